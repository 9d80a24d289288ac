/*
 * Drives the camera prompt as a user would and checks its result, its follow-up boxes, its form
 * and its colours. showPrompt returns only once the prompt has been answered, so a ModalAnswerer
 * holding the scripted answers has to exist before the call; afterwards seen() lists the windows
 * that appeared and finished() tells whether the script was used up. The picture, form and palette
 * tests do not show the dialog at all and look up its children by object name.
 */
#include "frm_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QImage>
#include <QLabel>
#include <QPushButton>

#include "modal_answerer.h"
#include "temporary_directory.h"
#include "test_printers.h"

namespace {

using Answer = ModalAnswerer;

// The script holds one answer for each window in the order they open, the prompt first. An
// initializer_list does not own its elements: the copies gtest makes still refer to the arrays
// behind kPromptCases, which live as long as the program.
struct PromptCase {
    const char* name;
    std::initializer_list<ModalAnswerer::Answer> script;
    int result;
    QStringList boxes;  // what the user saw after the prompt itself
};

// Without this gtest would print the case as raw bytes.
void PrintTo(const PromptCase& c, std::ostream* out) {
    *out << c.name;
}

class PromptAnswers : public ::testing::TestWithParam<PromptCase> {};

TEST_P(PromptAnswers, ReturnsTheAnswerAfterItsMessages) {
    const PromptCase& c = GetParam();
    CFrmSettings prompt;
    ModalAnswerer answerer(c.script);

    EXPECT_EQ(prompt.showPrompt("/usr/bin/cheese"), c.result);
    // An answer left over would mean that an expected box did not open.
    EXPECT_TRUE(answerer.finished());
    // The prompt is the first window seen and is listed by its title; the boxes follow in order.
    QStringList expected{"Tarqpelk - Warning"};
    expected << c.boxes;
    EXPECT_EQ(answerer.seen(), expected);
    EXPECT_FALSE(prompt.isVisible());
}

const QString kDenied =
    "Webcam Access Has Been Denied. | Do You Want To Report The Program to TarqPelk?";

// The guard refused the program while the user decided, and the box says so.
const QString kGranted =
    "Webcam Access Has Been Granted. | The program was refused the camera while you decided: "
    "start its camera again.";

// Must stay below kDenied and kGranted, which are initialised in order of definition and copied
// here. Buttons are pressed by caption or by object name. Once ACCEPT is pressed, escaping the box
// keeps the result at 1; escaping the report question counts as No, and leaving the prompt without
// a choice gives 0 with no further box.
const PromptCase kPromptCases[] = {
    {"Accept", {Answer::press("ACCEPT"), Answer::press("OK")}, 1, {kGranted}},
    {"AcceptThenEscapeTheBox", {Answer::press("btnAccept"), Answer::escape()}, 1, {kGranted}},
    {"BlockAndReport",
     {Answer::press("BLOCK"), Answer::press("OK"), Answer::press("OK")},
     0,
     {kDenied, "Program Has Been Reported To TarqPelk."}},
    {"BlockWithoutReport", {Answer::press("BLOCK"), Answer::press("No")}, 0, {kDenied}},
    {"BlockThenEscapeTheQuestion", {Answer::press("BLOCK"), Answer::escape()}, 0, {kDenied}},
    {"Escape", {Answer::escape()}, 0, {}},
    {"CloseButton", {Answer::close()}, 0, {}},
};

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PromptAnswers, ::testing::ValuesIn(kPromptCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same dialog serves both calls, so text or a result left from the first would show in the
// second.
TEST(Prompt, TwoPromptsInARowShowTheirOwnTextAndAnswer) {
    CFrmSettings prompt;
    auto* program = prompt.findChild<QLabel*>("label_2");
    {
        // The scope ends this answerer before the next one is made, so the two scripts do not
        // overlap.
        ModalAnswerer answerer({Answer::press("BLOCK"), Answer::press("No")});
        EXPECT_EQ(prompt.showPrompt("/opt/first"), 0);
    }
    EXPECT_EQ(program->text(), "/opt/first");
    {
        ModalAnswerer answerer({Answer::press("ACCEPT"), Answer::press("OK")});
        EXPECT_EQ(prompt.showPrompt("/opt/second program with a very long name that wraps"), 1);
        EXPECT_TRUE(answerer.finished());
    }
    EXPECT_EQ(program->text(), "/opt/second program with a very long name that wraps");
    EXPECT_TRUE(program->wordWrap());
}

// The callback gets the user's choice and returns whether it could be stored. A failed store
// changes the text of the follow-up box but not the result of showPrompt.
TEST(Prompt, AnswerIsKeptBeforeItsFollowUpWhichSaysWhenItCouldNotBe) {
    const QString notKept = "It could not be saved, so you will be asked again next time.";
    const struct {
        const char* name;
        std::initializer_list<ModalAnswerer::Answer> script;
        // kept is what the callback returns; remembered is what it should have been called with,
        // empty when it should not be called.
        bool kept;
        int result;
        std::vector<bool> remembered;
        QString followUp;
    } cases[] = {
        {"accept kept", {Answer::press("ACCEPT"), Answer::press("OK")}, true, 1, {true}, kGranted},
        {"accept lost",
         {Answer::press("ACCEPT"), Answer::press("OK")},
         false,
         1,
         {true},
         kGranted + "\n" + notKept},
        {"block kept", {Answer::press("BLOCK"), Answer::press("No")}, true, 0, {false}, kDenied},
        {"block lost",
         {Answer::press("BLOCK"), Answer::press("No")},
         false,
         0,
         {false},
         "Webcam Access Has Been Denied. " + notKept +
             " | Do You Want To Report The Program to TarqPelk?"},
        // No choice made: nothing to keep here; the caller takes it as a refusal.
        {"closed", {Answer::close()}, false, 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFrmSettings prompt;
        ModalAnswerer answerer(c.script);
        std::vector<bool> remembered;
        // Stays at -1 if the callback is not called.
        qsizetype boxesSeenWhenKept = -1;
        EXPECT_EQ(prompt.showPrompt("/usr/bin/cheese",
                                    [&](bool accepted) {
                                        remembered.push_back(accepted);
                                        // Counting the windows at this moment proves the order: 1
                                        // means that only the prompt had opened, so the answer was
                                        // stored before the follow-up box could report on it.
                                        boxesSeenWhenKept = answerer.seen().size();
                                        return c.kept;
                                    }),
                  c.result);
        EXPECT_EQ(remembered, c.remembered);
        if (!c.remembered.empty()) {
            EXPECT_EQ(boxesSeenWhenKept, 1) << "kept before the follow-up box";
            EXPECT_EQ(answerer.seen(), (QStringList{"Tarqpelk - Warning", c.followUp}));
        }
    }
}

// Changes the current directory for the whole process and puts it back on destruction, also when a
// failed ASSERT leaves the test early. Nothing else may rely on the current directory meanwhile.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& path)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~WorkingDirectory() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

TEST(Prompt, AlertPictureComesFromTheCurrentDirectory) {
    TemporaryDirectory directory;
    // Declared after the temporary directory so that it is destroyed first: the process leaves the
    // folder before the folder is removed.
    WorkingDirectory here(directory.path());
    {
        // With no icons folder here yet, the label keeps the text from its form.
        CFrmSettings prompt;
        auto* picture = prompt.findChild<QLabel*>("label_3");
        EXPECT_TRUE(picture->pixmap().isNull());
        EXPECT_EQ(picture->text(), "TextLabel");
    }
    std::filesystem::create_directory(directory / "icons");
    // The same size as label_3, 121 by 90, so scaling the contents leaves the picture undistorted.
    QImage alert(121, 90, QImage::Format_ARGB32);
    alert.fill(Qt::red);
    ASSERT_TRUE(alert.save(QString::fromStdString((directory / "icons" / "alert.png").string())));

    // A second dialog is needed because the picture is looked up while the dialog is built:
    // neither one is shown before its label is checked.
    CFrmSettings prompt;
    auto* picture = prompt.findChild<QLabel*>("label_3");
    EXPECT_EQ(picture->pixmap().size(), QSize(121, 90));
    EXPECT_TRUE(picture->hasScaledContents());
    EXPECT_EQ(picture->backgroundRole(), QPalette::Base);
}

TEST(Prompt, FormHasItsNamesGeometryFontsAndTexts) {
    CFrmSettings prompt;
    EXPECT_EQ(prompt.objectName(), "Dialog");
    EXPECT_EQ(prompt.size(), QSize(412, 122));
    EXPECT_EQ(prompt.windowTitle(), "Tarqpelk - Warning");
    EXPECT_EQ(prompt.parent(), nullptr);
    EXPECT_TRUE(prompt.isWindow());
    EXPECT_EQ(prompt.findChild<QAction*>("actionCSettingsOK")->text(), "CSettingsOK");

    struct Child {
        const char* name;
        QRect geometry;
        int pointSize;  // 0: the toolkit's default font
        bool bold;
        QString text;
    };
    const Child children[] = {
        {"btnAccept", {179, 87, 91, 23}, 10, true, "ACCEPT"},
        {"label", {110, 40, 291, 20}, 10, false, " is trying to access your webcam."},
        {"btnBlock", {289, 87, 91, 23}, 10, true, "BLOCK"},
        {"label_2", {110, 0, 291, 41}, 10, false, "C:/Program Files/wxp/trojan.exe"},
        {"label_3", {18, 15, 121, 90}, 0, false, "TextLabel"},
    };
    // Direct children come in the order they were created, which is also their default stacking
    // and tab order. The QAction is not a widget and so is not among them.
    const QList<QWidget*> order = prompt.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    // Fatal on a mismatch, because the loop below indexes order by the table's positions.
    ASSERT_EQ(order.size(), static_cast<qsizetype>(std::size(children)));
    for (std::size_t i = 0; i < std::size(children); ++i) {
        const Child& c = children[i];
        SCOPED_TRACE(c.name);
        QWidget* widget = order[static_cast<qsizetype>(i)];
        EXPECT_EQ(widget->objectName(), c.name);  // created in this order
        EXPECT_EQ(widget->geometry(), c.geometry);
        if (c.pointSize != 0) {
            EXPECT_EQ(widget->font().pointSize(), c.pointSize);
        }
        EXPECT_EQ(widget->font().bold(), c.bold);
        // qobject_cast gives null for another type, so whatever is not a label is read as a
        // button; the table holds only these two kinds.
        const QString text = qobject_cast<QLabel*>(widget)
                                 ? qobject_cast<QLabel*>(widget)->text()
                                 : qobject_cast<QPushButton*>(widget)->text();
        EXPECT_EQ(text, c.text);
    }
    // Most styles leave the background of a flat button unpainted, so without the automatic fill
    // its green or red would not show.
    for (const char* button : {"btnAccept", "btnBlock"}) {
        auto* b = prompt.findChild<QPushButton*>(button);
        EXPECT_TRUE(b->isFlat());
        EXPECT_TRUE(b->autoFillBackground());
    }
    EXPECT_EQ(prompt.findChild<QLabel*>("label")->alignment(), Qt::AlignCenter);
    EXPECT_EQ(prompt.findChild<QLabel*>("label_2")->alignment(), Qt::AlignCenter);
}

// Colours as the user sees them: 8 bits a channel.
std::string hex(const QColor& colour) {
    return colour.name(QColor::HexArgb).toStdString();
}

// The palette each part of the prompt derives from one colour.
TEST(Prompt, PalettesAreThoseDerivedFromWhiteGreenAndRed) {
    CFrmSettings prompt;
    struct Expected {
        QPalette::ColorRole role;
        QColor white, green, red;
    };
    // From green (0, 255, 0), Light lifts the zero channels halfway to 255, giving 127, and
    // Midlight a quarter of the way, giving 63. Dark halves the full channel to 127 and Mid takes
    // two thirds of it, 170. White has no room to get lighter, so its Light and Midlight stay
    // white.
    const Expected table[] = {
        {QPalette::Window, {255, 255, 255}, {0, 255, 0}, {255, 0, 0}},
        {QPalette::Button, {255, 255, 255}, {0, 255, 0}, {255, 0, 0}},
        {QPalette::Light, {255, 255, 255}, {127, 255, 127}, {255, 127, 127}},
        {QPalette::Midlight, {255, 255, 255}, {63, 255, 63}, {255, 63, 63}},
        {QPalette::Dark, {127, 127, 127}, {0, 127, 0}, {127, 0, 0}},
        {QPalette::Mid, {170, 170, 170}, {0, 170, 0}, {170, 0, 0}},
        {QPalette::WindowText, Qt::black, Qt::black, Qt::black},
        {QPalette::Text, Qt::black, Qt::black, Qt::black},
        {QPalette::ButtonText, Qt::black, Qt::black, Qt::black},
        {QPalette::BrightText, Qt::white, Qt::white, Qt::white},
        {QPalette::Base, Qt::white, Qt::white, Qt::white},
        {QPalette::AlternateBase, {255, 255, 255}, {127, 255, 127}, {255, 127, 127}},
        {QPalette::Shadow, Qt::black, Qt::black, Qt::black},
        {QPalette::ToolTipText, Qt::black, Qt::black, Qt::black},
        {QPalette::ToolTipBase, {255, 255, 220}, {255, 255, 220}, {255, 255, 220}},
    };
    // The dialog itself carries the white palette and each button its own, matching the columns of
    // the table.
    const QPalette white = prompt.palette();
    const QPalette green = prompt.findChild<QPushButton*>("btnAccept")->palette();
    const QPalette red = prompt.findChild<QPushButton*>("btnBlock")->palette();
    for (const Expected& e : table) {
        SCOPED_TRACE(e.role);
        // Disabled is left out because some of its roles differ; those are checked after the loop.
        for (const auto group : {QPalette::Active, QPalette::Inactive}) {
            EXPECT_EQ(hex(white.color(group, e.role)), hex(e.white));
            EXPECT_EQ(hex(green.color(group, e.role)), hex(e.green));
            EXPECT_EQ(hex(red.color(group, e.role)), hex(e.red));
        }
    }
    // Disabled: text roles take Dark, the base roles take Window.
    EXPECT_EQ(hex(green.color(QPalette::Disabled, QPalette::ButtonText)), hex(QColor(0, 127, 0)));
    EXPECT_EQ(hex(red.color(QPalette::Disabled, QPalette::Text)), hex(QColor(127, 0, 0)));
    EXPECT_EQ(hex(white.color(QPalette::Disabled, QPalette::WindowText)),
              hex(QColor(127, 127, 127)));
    EXPECT_EQ(hex(green.color(QPalette::Disabled, QPalette::Base)), hex(QColor(0, 255, 0)));
    // The active AlternateBase is (255, 127, 127), so this shows that the disabled group really
    // differs.
    EXPECT_EQ(hex(red.color(QPalette::Disabled, QPalette::AlternateBase)), hex(QColor(255, 0, 0)));
    // Light is the same as in the active group.
    EXPECT_EQ(hex(red.color(QPalette::Disabled, QPalette::Light)), hex(QColor(255, 127, 127)));
}

}  // namespace
