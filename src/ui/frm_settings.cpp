/*
 * Builds the webcam prompt and runs one question at a time. Widgets are found by object name, so
 * setupForm has to finish before the constructor connects the buttons. ask() sets the texts, the
 * mode and the callback, then blocks in exec(); the slot of the pressed button hands the answer to
 * keep(), shows its message box and only then closes the dialog, which lets ask() return.
 */
#include "frm_settings.h"

#include <QAction>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>

namespace {

QFont pointSizeFont(int pointSize) {
    QFont font;
    font.setPointSize(pointSize);
    return font;
}

}  // namespace

CFrmSettings::CFrmSettings() : QDialog(nullptr) {
    setupForm();
    connect(findChild<QPushButton*>("btnAccept"), &QPushButton::clicked, this,
            &CFrmSettings::acceptSlot);
    connect(findChild<QPushButton*>("btnBlock"), &QPushButton::clicked, this,
            &CFrmSettings::denySlot);

    auto* picture = findChild<QLabel*>("label_3");
    picture->setBackgroundRole(QPalette::Base);
    // Stretches a picture of whatever size to the label's 121 by 90 pixels.
    picture->setScaledContents(true);
    // A file beside the program, not an embedded image: the prompt works without it.
    const QImage alert("./icons/alert.png");
    // When the picture cannot be loaded the label keeps the text that applyTexts gave it.
    if (!alert.isNull()) {
        picture->setPixmap(QPixmap::fromImage(alert));
    }
    // A plain top-level window with the usual title-bar buttons.
    setWindowFlags(Qt::Widget);
}

void CFrmSettings::setupForm() {
    if (objectName().isEmpty()) {
        setObjectName("Dialog");
    }
    resize(412, 122);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setMinimumSize(0, 0);
    setMaximumSize(16777215, 16777215);
    setPalette(QPalette(QColor(255, 255, 255)));

    auto* settingsAction = new QAction(this);
    settingsAction->setObjectName("actionCSettingsOK");

    QFont buttonFont = pointSizeFont(10);
    buttonFont.setBold(true);

    auto* accept = new QPushButton(this);
    accept->setObjectName("btnAccept");
    accept->setGeometry(179, 87, 91, 23);
    accept->setFont(buttonFont);
    accept->setFlat(true);
    // Most styles leave a flat button's background unpainted; filling it is what makes the green
    // of the palette show. The red button below relies on the same pair of settings.
    accept->setAutoFillBackground(true);
    accept->setPalette(QPalette(QColor(0, 255, 0)));

    auto* question = new QLabel(this);
    question->setObjectName("label");
    question->setGeometry(110, 40, 291, 20);
    QFont questionFont = pointSizeFont(10);
    questionFont.setBold(false);
    questionFont.setItalic(false);
    question->setFont(questionFont);
    question->setAlignment(Qt::AlignCenter);
    question->setWordWrap(true);

    auto* block = new QPushButton(this);
    block->setObjectName("btnBlock");
    block->setGeometry(289, 87, 91, 23);
    block->setFont(buttonFont);
    block->setFlat(true);
    block->setAutoFillBackground(true);
    block->setPalette(QPalette(QColor(255, 0, 0)));

    auto* program = new QLabel(this);
    program->setObjectName("label_2");
    program->setGeometry(110, 0, 291, 41);
    program->setFont(pointSizeFont(10));
    program->setAlignment(Qt::AlignCenter);
    program->setWordWrap(true);

    auto* picture = new QLabel(this);
    picture->setObjectName("label_3");
    picture->setGeometry(18, 15, 121, 90);

    // Has to follow the creation of every widget and the action above, because applyTexts uses
    // each lookup without a null test.
    applyTexts();
    QMetaObject::connectSlotsByName(this);
}

// The context "Dialog" is part of the translation key, and ask() uses the same one. The texts of
// label and label_2 set here last only until ask() replaces them for the first question.
void CFrmSettings::applyTexts() {
    auto tr = [](const char* text) { return QCoreApplication::translate("Dialog", text); };
    setWindowTitle(tr("Tarqpelk - Warning"));
    findChild<QAction*>("actionCSettingsOK")->setText(tr("CSettingsOK"));
    findChild<QPushButton*>("btnAccept")->setText(tr("ACCEPT"));
    findChild<QLabel*>("label")->setText(tr(" is trying to access your webcam."));
    findChild<QPushButton*>("btnBlock")->setText(tr("BLOCK"));
    findChild<QLabel*>("label_2")->setText(tr("C:/Program Files/wxp/trojan.exe"));
    findChild<QLabel*>("label_3")->setText(tr("TextLabel"));
}

int CFrmSettings::showPrompt(QString programText, Remember remember) {
    return ask(std::move(programText), std::move(remember), false);
}

int CFrmSettings::showMediaServerPrompt(QString programText, Remember remember) {
    return ask(std::move(programText), std::move(remember), true);
}

// The dialog is reused, so whatever differs between the two kinds of question is set again on each
// call.
int CFrmSettings::ask(QString programText, Remember remember, bool throughMediaServer) {
    findChild<QLabel*>("label_2")->setText(programText);
    throughMediaServer_ = throughMediaServer;
    auto* question = findChild<QLabel*>("label");
    question->setText(
        throughMediaServer
            ? QCoreApplication::translate(
                  "Dialog", " is trying to access your webcam through the media server.")
            : QCoreApplication::translate("Dialog", " is trying to access your webcam."));
    // The longer wording may need two lines. At 44 pixels the label ends at y = 84, just above the
    // buttons at 87; the short wording sets the height back to 20.
    question->setGeometry(110, 40, 291, throughMediaServer ? 44 : 20);
    raise();
    remember_ = std::move(remember);
    // exec() returns 1 after accept() and 0 after reject(). Closing the window rejects the dialog
    // without running denySlot, so that path gives 0 and leaves the callback uncalled.
    const int answer = exec();
    // Drops the callback with whatever it captured, so it cannot be called for a later question.
    remember_ = nullptr;
    return answer;
}

bool CFrmSettings::keep(bool accepted) {
    // The empty test comes first because calling an empty std::function throws.
    return !remember_ || remember_(accepted);
}

namespace {

// Said when an answer could not be kept: nothing may claim it was.
constexpr const char* kNotKept = "It could not be saved, so you will be asked again next time.";

}  // namespace

// The answer is kept before the box opens, so a box left standing does not delay it. accept()
// comes last, which means ask() returns only after the user has closed the box.
void CFrmSettings::acceptSlot() {
    const bool kept = keep(true);
    QMessageBox granted;
    granted.setText("Webcam Access Has Been Granted.");
    // The guard refuses an open at once while the user decides; it cannot hold it back.
    const QString refusedOnce =
        "The program was refused the camera while you decided: start its camera again.";
    // The media server holds its client while the user decides, and starts it now.
    const QString started = "The program gets the camera now.";
    const QString after = throughMediaServer_ ? started : refusedOnce;
    // A direct request whose answer could not be kept shows the refusedOnce sentence, a line break
    // and then kNotKept.
    granted.setInformativeText(kept ? after : after + "\n" + kNotKept);
    granted.exec();
    accept();
}

// BLOCK is passed on before the report question is asked, so neither reply to that question
// changes it. Both replies end in reject() and give the caller 0.
void CFrmSettings::denySlot() {
    const bool kept = keep(false);
    QMessageBox denied;
    denied.setText(kept ? QString("Webcam Access Has Been Denied.")
                        : QString("Webcam Access Has Been Denied. ") + kNotKept);
    denied.setInformativeText("Do You Want To Report The Program to TarqPelk?");
    denied.setStandardButtons(QMessageBox::Ok | QMessageBox::No);
    denied.setDefaultButton(QMessageBox::Ok);
    if (denied.exec() == QMessageBox::Ok) {
        // Reporting sends and stores nothing; the user is only told.
        denied.setText("Program Has Been Reported To TarqPelk.");
        denied.setInformativeText("");
        denied.setStandardButtons(QMessageBox::Ok);
        denied.exec();
    }
    reject();
}
