#include "modal_answerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QTest>

ModalAnswerer::ModalAnswerer(std::initializer_list<Answer> script) : script_(script) {
    connect(&timer_, &QTimer::timeout, this, &ModalAnswerer::look);
    timer_.start(10);
}

void ModalAnswerer::look() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible() || answered_.contains(modal)) {
        return;
    }
    answered_.append(modal);
    // Once it hides, the same widget shown again counts as a new question.
    modal->installEventFilter(this);

    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        seen_ << (box->informativeText().isEmpty() ? box->text()
                                                   : box->text() + " | " + box->informativeText());
    } else {
        seen_ << modal->windowTitle();
    }
    // An unscripted widget is dismissed so that the test fails instead of hanging.
    const Answer reply = script_.empty() ? escape() : script_.front();
    if (!script_.empty()) {
        script_.pop_front();
    }
    answer(modal, reply);
}

void ModalAnswerer::answer(QWidget* modal, const Answer& reply) {
    QPointer<QWidget> target = modal;
    // Acting from a later event, not inside this timer's slot: the answer may open a
    // nested modal loop, and a timer is not delivered again while its slot still runs.
    QTimer::singleShot(0, modal, [target, reply] {
        if (!target) {
            return;
        }
        switch (reply.kind) {
            case Answer::Kind::Escape:
                QTest::keyClick(target, Qt::Key_Escape);
                return;
            case Answer::Kind::Close:
                target->close();
                return;
            case Answer::Kind::Press:
                for (QAbstractButton* button : target->findChildren<QAbstractButton*>()) {
                    if (button->objectName() == reply.button ||
                        button->text().remove('&') == reply.button) {
                        button->click();
                        return;
                    }
                }
                qWarning("ModalAnswerer: no button \"%s\"; closing the widget",
                         qPrintable(reply.button));
                target->close();
                return;
        }
    });
}

bool ModalAnswerer::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Hide) {
        watched->removeEventFilter(this);
        answered_.removeAll(watched);
    }
    return QObject::eventFilter(watched, event);
}
