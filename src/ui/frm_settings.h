#pragma once

#include <QDialog>
#include <QString>

// The prompt that asks whether a program may use the webcam. Its owner creates it once
// and reuses it for every question.
class CFrmSettings : public QDialog {
    Q_OBJECT

public:
    CFrmSettings();

    // Shows programText above " is trying to access your webcam." and waits for the
    // answer: 1 for ACCEPT, 0 for BLOCK or a prompt closed without a choice.
    int showPrompt(QString programText);

private slots:
    void acceptSlot();
    void denySlot();

private:
    void setupForm();
    void applyTexts();
};
