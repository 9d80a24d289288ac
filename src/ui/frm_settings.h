#pragma once

#include <QDialog>
#include <QString>
#include <functional>

// The prompt that asks whether a program may use the webcam. Its owner creates it once
// and reuses it for every question.
class CFrmSettings : public QDialog {
    Q_OBJECT

public:
    CFrmSettings();

    // Keeps the user's answer (true: ACCEPT) before its follow-up box is shown; false when
    // it could not be kept, which that box then says.
    using Remember = std::function<bool(bool accepted)>;

    // Shows programText above " is trying to access your webcam." and waits for the
    // answer: 1 for ACCEPT, 0 for BLOCK or a prompt closed without a choice. A button's
    // answer goes to remember, when given, before its follow-up box; a prompt closed
    // without a choice calls nothing.
    int showPrompt(QString programText, Remember remember = {});
    // The same for a program that asks through the desktop's media server, which holds it
    // while the user decides instead of refusing it.
    int showMediaServerPrompt(QString programText, Remember remember = {});

private slots:
    void acceptSlot();
    void denySlot();

private:
    void setupForm();
    // Whether the answer was kept; true when nobody asked to keep it.
    bool keep(bool accepted);
    void applyTexts();

    int ask(QString programText, Remember remember, bool throughMediaServer);

    Remember remember_;
    bool throughMediaServer_ = false;
};
