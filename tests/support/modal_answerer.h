#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <deque>

// Answers the modal dialogs and message boxes that the code under test opens, one
// scripted answer per new modal widget, in order. Create it before the call that
// opens them; it watches from the event loop the modal widget runs.
class ModalAnswerer : public QObject {
    Q_OBJECT

public:
    struct Answer {
        enum class Kind { Press, Escape, Close } kind;
        QString button;  // object name or text (without '&') of the button to press
    };
    static Answer press(const QString& button) { return {Answer::Kind::Press, button}; }
    static Answer escape() { return {Answer::Kind::Escape, {}}; }
    static Answer close() { return {Answer::Kind::Close, {}}; }

    explicit ModalAnswerer(std::initializer_list<Answer> script);

    // What each modal widget showed, in the order seen: a message box gives its text
    // (and informative text after " | " when it has one), any other widget its title.
    const QStringList& seen() const { return seen_; }
    // True when every scripted answer was used.
    bool finished() const { return script_.empty(); }

private:
    void look();
    void answer(QWidget* modal, const Answer& reply);
    bool eventFilter(QObject* watched, QEvent* event) override;

    std::deque<Answer> script_;
    QStringList seen_;
    // Answered widgets that are still shown: one stays modal under the box it opened, and
    // must not be taken for a new question until it has been hidden.
    QList<QPointer<QWidget>> answered_;
    QTimer timer_;
};
