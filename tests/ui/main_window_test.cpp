/*
 * Checks the main window, its tray icon and its embedded images through what a user or the Qt
 * object tree can see. The window tests build a fresh window over a device path that does not
 * exist, look widgets up by object name and compare them with tables of expected values, so
 * renaming a widget breaks tests even when the screen looks the same. Where an action opens a
 * modal box, the object that answers it is created first, because the call does not return until
 * the box is closed. The tests share no window or other state, but several rely on the same facts,
 * such as the order of the tray menu and the fixed size of 405 by 516.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QCommandLinkButton>
#include <QDirIterator>
#include <QFontMetrics>
#include <QFrame>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QResource>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>

#include "modal_answerer.h"
#include "pelk.h"
#include "temporary_directory.h"
#include "test_printers.h"

namespace {

// A window that neither finds a tray icon file nor a driver.
std::unique_ptr<CPelk> makeWindow(const std::string& trayIconFile = "/nonexistent/trayicon.png") {
    // The device path is fixed while the icon path is a parameter, so a tray test can supply a
    // real picture and still run without a driver.
    return std::make_unique<CPelk>(trayIconFile, makeControlDevice("/nonexistent/device"));
}

// The search goes through the whole tree below the window, not just direct children, and gives
// null when no widget has the name. The layout test asserts on that; callers that use the result
// directly would crash on a renamed widget.
QWidget* child(QWidget* window, const char* name) {
    return window->findChild<QWidget*>(name);
}

// Walks a flat table instead of nested checks: each row names its own parent, so the rows together
// pin down the tree, and a widget moved to another frame fails at its own row.
TEST(MainWindowLayout, WidgetTreeHasItsNamesClassesParentsAndLayoutPlaces) {
    const auto window = makeWindow();
    struct Node {
        const char* name;
        const char* className;
        const char* parent;  // object name of the parent widget
        const char* layout;  // the layout it is an item of, or null for fixed geometry
        int position;        // its place in that layout, from 0
    };
    // The pages of the tab widget have qt_tabwidget_stackedwidget as parent, because QTabWidget
    // puts its pages into an internal stack of that name. A row with a null layout skips the
    // layout checks, and its position of 0 is then unused.
    const Node tree[] = {
        {"centralwidget", "QWidget", "MainWindow", nullptr, 0},
        {"tabWidget", "QTabWidget", "centralwidget", "verticalLayout_3", 0},
        {"tab", "QWidget", "qt_tabwidget_stackedwidget", nullptr, 0},
        {"testButton", "QPushButton", "tab", "verticalLayout_4", 0},
        {"morvane", "QLabel", "tab", "verticalLayout_4", 1},
        {"frame", "QFrame", "tab", "verticalLayout_4", 2},
        {"label_2", "QLabel", "frame", nullptr, 0},
        {"label_6", "QLabel", "frame", nullptr, 0},
        {"label_4", "QLabel", "frame", nullptr, 0},
        {"frame_2", "QFrame", "tab", "verticalLayout_4", 3},
        {"label_3", "QLabel", "frame_2", nullptr, 0},
        {"label_5", "QLabel", "frame_2", nullptr, 0},
        {"pushButton", "QPushButton", "frame_2", nullptr, 0},
        {"tab_2", "QWidget", "qt_tabwidget_stackedwidget", nullptr, 0},
        {"frame_3", "QFrame", "tab_2", "verticalLayout", 0},
        {"whitelist", "QTableWidget", "frame_3", "verticalLayout_2", 0},
        {"label", "QLabel", "frame_3", "verticalLayout_2", 1},
        {"frame_4", "QFrame", "frame_3", "verticalLayout_2", 2},
        {"pushButton_2", "QPushButton", "frame_4", "horizontalLayout", 1},
        {"tab_3", "QWidget", "qt_tabwidget_stackedwidget", nullptr, 0},
        {"frame_5", "QFrame", "tab_3", "verticalLayout_8", 0},
        {"blacklist", "QTableWidget", "frame_5", "verticalLayout_7", 0},
        {"label_8", "QLabel", "frame_5", "verticalLayout_7", 1},
        {"frame_6", "QFrame", "frame_5", "verticalLayout_7", 2},
        {"pushButton_4", "QPushButton", "frame_6", "horizontalLayout_2", 1},
        {"tab_4", "QWidget", "qt_tabwidget_stackedwidget", nullptr, 0},
        {"frame_8", "QFrame", "tab_4", "verticalLayout_9", 0},
        {"historyNote", "QLabel", "frame_8", "verticalLayout_10", 0},
        {"history", "QTableWidget", "frame_8", "verticalLayout_10", 1},
        {"frame_9", "QFrame", "frame_8", "verticalLayout_10", 2},
        {"saveHistoryButton", "QPushButton", "frame_9", "horizontalLayout_4", 1},
        {"frame_7", "QFrame", "centralwidget", "verticalLayout_3", 1},
        {"commandLinkButton", "QCommandLinkButton", "frame_7", "horizontalLayout_3", 0},
        {"pushButton_5", "QPushButton", "frame_7", "horizontalLayout_3", 2},
        {"menubar", "QMenuBar", "MainWindow", nullptr, 0},
    };
    for (const Node& node : tree) {
        // The rows run through the same checks, so the trace is what tells which widget a failure
        // belongs to.
        SCOPED_TRACE(node.name);
        QWidget* widget = child(window.get(), node.name);
        // An ASSERT leaves the whole test, not just this round, so one missing widget hides the
        // results of the rows after it.
        ASSERT_NE(widget, nullptr);
        // The class name comes from the object itself and must match exactly. A lookup by type
        // would also accept a subclass.
        EXPECT_STREQ(widget->metaObject()->className(), node.className);
        ASSERT_NE(widget->parentWidget(), nullptr);
        EXPECT_EQ(widget->parentWidget()->objectName(), node.parent);
        if (node.layout != nullptr) {
            QLayout* layout = widget->parentWidget()->layout();
            ASSERT_NE(layout, nullptr);
            EXPECT_EQ(layout->objectName(), node.layout);
            // indexOf gives -1 for a widget that is not an item of this layout, so this also
            // catches a widget that has the right parent but was never added to the layout.
            // Spacers count as items: pushButton_2 is at 1 because a spacer is at 0.
            EXPECT_EQ(layout->indexOf(widget), node.position);
        }
    }
    // Spacers stand beside the Remove buttons and between Help and OK.
    for (const char* layout :
         {"horizontalLayout", "horizontalLayout_2", "horizontalLayout_3", "horizontalLayout_4"}) {
        SCOPED_TRACE(layout);
        QLayout* box = window->findChild<QLayout*>(layout);
        ASSERT_NE(box, nullptr);
        // horizontalLayout_3 holds Help at 0 and OK at 2, which leaves 1 for the spacer. The other
        // three have their button at 1, so the spacer comes first and pushes it to the right.
        const int spacerAt = QString(layout) == "horizontalLayout_3" ? 1 : 0;
        // A spacer is a plain layout item without an object name, so it can be reached only by its
        // position. spacerItem() gives null when a widget or a nested layout sits there.
        EXPECT_NE(box->itemAt(spacerAt)->spacerItem(), nullptr);
    }
    // Searches for the bar instead of calling statusBar(), since QMainWindow creates a status bar
    // on that call if there is none.
    EXPECT_EQ(window->findChild<QStatusBar*>(), nullptr) << "the status bar is removed";
    EXPECT_EQ(window->menuBar()->geometry(), QRect(0, 0, 405, 21));
    EXPECT_TRUE(window->menuBar()->actions().isEmpty());
}

// Pins the look of a window that was just built and never shown: equal minimum and maximum sizes
// make it fixed, and the lists start empty.
TEST(MainWindowLayout, FixedSizeTabsTablesAndTexts) {
    const auto window = makeWindow();
    EXPECT_EQ(window->objectName(), "MainWindow");
    EXPECT_EQ(window->size(), QSize(405, 516));
    EXPECT_EQ(window->minimumSize(), QSize(405, 516));
    EXPECT_EQ(window->maximumSize(), QSize(405, 516));
    EXPECT_EQ(window->windowTitle(), "Tarq Pelk Web Cam Protector v:0.99 (beta)");
    EXPECT_FALSE(window->isVisible());

    auto* tabs = window->findChild<QTabWidget*>("tabWidget");
    EXPECT_EQ(tabs->currentIndex(), 0);
    // Status, allowed, blocked, and the history.
    EXPECT_EQ(tabs->count(), 4);
    EXPECT_EQ(tabs->iconSize(), QSize(80, 64));
    for (int i = 0; i < tabs->count(); ++i) {
        // The tabs show icons alone, so a tab with a missing icon would be blank. That is why both
        // halves are checked for each one.
        EXPECT_TRUE(tabs->tabText(i).isEmpty());
        EXPECT_FALSE(tabs->tabIcon(i).isNull());
    }
    // Compared as one exact string, so even a change to the line breaks at its end has to be
    // repeated here.
    EXPECT_EQ(tabs->styleSheet(),
              "QTabBar::tab {padding:0; }\nQTabBar::tab:selected { background: rgb(245, 245, "
              "245) }\nQTabBar::tab {  background:white; }\n\n\n");

    for (const char* name : {"whitelist", "blacklist"}) {
        SCOPED_TRACE(name);
        auto* table = window->findChild<QTableWidget*>(name);
        EXPECT_EQ(table->columnCount(), 2);
        EXPECT_EQ(table->rowCount(), 0);
        EXPECT_EQ(table->horizontalHeaderItem(0)->text(), "Program Name");
        EXPECT_EQ(table->horizontalHeaderItem(1)->text(), "Program Path");
        EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);
        EXPECT_EQ(table->selectionMode(), QAbstractItemView::SingleSelection);
        EXPECT_EQ(table->selectionBehavior(), QAbstractItemView::SelectRows);
        EXPECT_TRUE(table->isSortingEnabled());
        EXPECT_TRUE(table->showDropIndicator());
        EXPECT_TRUE(table->horizontalHeader()->stretchLastSection());
        EXPECT_EQ(table->horizontalHeader()->defaultSectionSize(), 100);
        // isHidden() tells whether the header itself was hidden. isVisible() would be false for
        // any widget here, as the window has not been shown.
        EXPECT_TRUE(table->verticalHeader()->isHidden());
    }
    auto* history = window->findChild<QTableWidget*>("history");
    QStringList headers;
    // Collects as many headers as there are columns, so one comparison covers their number, texts
    // and order. A hidden column keeps its header item, which is why User is still in the expected
    // list.
    for (int column = 0; column < history->columnCount(); ++column) {
        headers << history->horizontalHeaderItem(column)->text();
    }
    EXPECT_EQ(headers, QStringList({"When", "Program", "What happened", "Camera", "User"}));
    EXPECT_TRUE(history->isColumnHidden(4)) << "the User column is root's";
    EXPECT_FALSE(history->isSortingEnabled()) << "newest first, as the driver gives them";
    EXPECT_EQ(history->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(tabs->tabToolTip(3), "History");
    // All four side by side in the fixed window, without scroll buttons.
    EXPECT_LE(tabs->tabBar()->sizeHint().width(), window->width() - 20);

    // The sizes are those of the resolved font, with what a widget inherits from its parents
    // included. OK lies outside the tab widget and is compared with the application's font, which
    // depends on the platform, so its size is read at run time.
    const struct {
        const char* name;
        const char* text;
        int pointSize;  // what the user sees: inside the tabs, the tab widget's 8 pt
    } texts[] = {
        {"testButton", "PushButton", 8},
        {"morvane", "TextLabel", 8},
        {"label_2", "Status  :", 10},
        {"label_6", "TextLabel", 8},
        {"label_4", "You are protected.", 12},
        {"label_3", "Emergency Shut Off:", 10},
        {"label_5", "Click to icon to disable all webcam activity", 12},
        {"pushButton", "", 8},
        {"label", "To remove a program from while list click on it and click remove button", 8},
        {"pushButton_2", "Remove", 12},
        {"label_8", "To remove a program from while list click on it and click remove button", 8},
        {"pushButton_4", "Remove", 12},
        {"saveHistoryButton", "Save as CSV…", 12},
        {"commandLinkButton", "Help", 10},
        {"pushButton_5", "OK", QApplication::font().pointSize()},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.name);
        QWidget* widget = child(window.get(), t.name);
        // The table mixes labels and buttons, which have no common text() in a base class. The
        // cast gives null for a widget that is not a label, and the text is then read as a
        // button's; a row naming any other kind of widget would crash here.
        const QString text = qobject_cast<QLabel*>(widget)
                                 ? qobject_cast<QLabel*>(widget)->text()
                                 : qobject_cast<QAbstractButton*>(widget)->text();
        EXPECT_EQ(text, t.text);
        EXPECT_EQ(widget->font().pointSize(), t.pointSize);
    }
    EXPECT_EQ(child(window.get(), "commandLinkButton")->font().family(), "Segoe UI");

    // The status frames have no layout: their children keep fixed places.
    EXPECT_EQ(child(window.get(), "frame")->layout(), nullptr);
    // Places are relative to the parent frame, not to the window. With no layout to move them, a
    // longer text or larger font does not make these widgets grow.
    EXPECT_EQ(child(window.get(), "label_6")->geometry(), QRect(150, 10, 64, 64));
    EXPECT_EQ(child(window.get(), "label_4")->geometry(), QRect(10, 96, 371, 44));
    EXPECT_EQ(child(window.get(), "label_5")->geometry(), QRect(20, 100, 351, 20));
    EXPECT_EQ(child(window.get(), "pushButton")->geometry(), QRect(150, 20, 64, 64));
    EXPECT_TRUE(window->findChild<QPushButton*>("pushButton")->isFlat());
}

// Measures the texts against the fixed label, 371 by 44 pixels, instead of comparing pictures. A
// new status text belongs in this list, since the label cannot grow to hold it.
TEST(MainWindowLayout, EveryStatusLineFitsWhole) {
    const auto window = makeWindow();
    auto* line = window->findChild<QLabel*>("label_4");
    ASSERT_NE(line, nullptr);
    ASSERT_TRUE(line->wordWrap());
    const QFontMetrics metrics(line->font());
    for (const char* status : {"You are protected", "Webcam is currently NOT protected."}) {
        // Wraps at the label's width but allows a height of 1000, so the result is the height the
        // text really needs. Only its size is used, because centring moves the rectangle's
        // position.
        const QRect needed = metrics.boundingRect(QRect(0, 0, line->width(), 1000),
                                                  Qt::AlignCenter | Qt::TextWordWrap, status);
        EXPECT_LE(needed.width(), line->width()) << status;
        EXPECT_LE(needed.height(), line->height()) << status;
        // A word is never broken: each fits a line of its own.
        for (const QString& word : QString(status).split(' ')) {
            EXPECT_LE(metrics.horizontalAdvance(word), line->width()) << word.toStdString();
        }
    }
}

TEST(MainWindowLayout, WindowPaletteIsWhiteWithGreyDisabledText) {
    const auto window = makeWindow();
    const QPalette palette = window->palette();
    // name() gives the colour as #rrggbb without its alpha, and a std::string prints readably when
    // a comparison fails.
    const auto rgb = [](const QColor& c) { return c.name().toStdString(); };
    // Both groups must agree, or the window would change colour when it loses the focus.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        EXPECT_EQ(rgb(palette.color(group, QPalette::Window)), "#ffffff");
        EXPECT_EQ(rgb(palette.color(group, QPalette::WindowText)), "#000000");
        EXPECT_EQ(rgb(palette.color(group, QPalette::Mid)), "#aaaaaa");
        EXPECT_EQ(rgb(palette.color(group, QPalette::ToolTipBase)), "#ffffdc");
    }
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        EXPECT_EQ(rgb(palette.color(QPalette::Disabled, role)), "#7f7f7f");
    }
    EXPECT_TRUE(window->autoFillBackground());
}

// Checks in both directions: each listed image must exist at its size, and the count at the end
// shows that the resources hold no file missing from the list. Adding an image therefore means
// adding a row.
TEST(EmbeddedImages, NineteenUncompressedImagesAtTheirSizes) {
    const struct {
        const char* file;
        QSize size;
    } images[] = {
        {"morvane.png", {378, 100}},    {"info.png", {100, 64}},    {"white_list.png", {100, 64}},
        {"black_list.png", {100, 64}},  {"updates.png", {100, 64}}, {"history.png", {100, 64}},
        {"notlocked.png", {64, 64}},    {"locked.png", {65, 63}},   {"oksign.png", {62, 61}},
        {"notoksign.png", {64, 64}},    {"help.png", {16, 16}},     {"first.png", {30, 30}},
        {"last.png", {30, 30}},         {"next.png", {30, 30}},     {"previous.png", {30, 30}},
        {"first_dis.png", {30, 30}},    {"last_dis.png", {30, 30}}, {"next_dis.png", {30, 30}},
        {"previous_dis.png", {30, 30}},
    };
    for (const auto& image : images) {
        const QString path = QString(":/icons/icons/") + image.file;
        SCOPED_TRACE(path.toStdString());
        // An image that cannot be loaded has a size of 0 by 0, so a missing or unreadable resource
        // fails here as well.
        EXPECT_EQ(QImage(path).size(), image.size);
        EXPECT_EQ(QResource(path).compressionAlgorithm(), QResource::NoCompression);
    }
    QStringList tree;
    QDirIterator it(":/icons", QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // next() has to come first, because fileInfo() describes the entry the iterator last
        // stepped to. Directories are passed over, so the count is of files alone.
        if (it.next(), it.fileInfo().isFile()) {
            tree << it.filePath();
        }
    }
    EXPECT_EQ(tree.size(), static_cast<qsizetype>(std::size(images)))
        << tree.join(", ").toStdString();
}

TEST(MainWindowTray, MenuAndIconWithAFallbackWhenTheFileIsMissing) {
    TemporaryDirectory directory;
    const std::string file = (directory / "trayicon.png").string();
    QImage picture(24, 24, QImage::Format_ARGB32);
    picture.fill(Qt::blue);
    ASSERT_TRUE(picture.save(QString::fromStdString(file)));

    const auto withFile = makeWindow(file);
    auto* tray = withFile->findChild<QSystemTrayIcon*>();
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(tray->isVisible());
    // The middle pixel is blue only if the picture from the file is really used; a non-null icon
    // alone could just as well be the fallback.
    EXPECT_EQ(tray->icon().pixmap(24, 24).toImage().pixelColor(12, 12), QColor(Qt::blue));

    QStringList entries;
    for (QAction* action : tray->contextMenu()->actions()) {
        entries << (action->isSeparator() ? "|" : action->text());
    }
    // The order matters beyond this test: the minimize and restore test triggers entries by
    // position, 0 for Minimize and 1 for Restore. The separator also takes a position, so Quit is
    // at 3.
    EXPECT_EQ(entries, QStringList({"Mi&nimize", "&Restore", "|", "&Quit"}));

    const auto withoutFile = makeWindow();
    EXPECT_FALSE(withoutFile->findChild<QSystemTrayIcon*>()->icon().isNull());
}

TEST(MainWindowTray, CameraInUseMarksTheIconAndNamesItsUsersUnderTheStatus) {
    TemporaryDirectory directory;
    const std::string file = (directory / "trayicon.png").string();
    QImage picture(32, 32, QImage::Format_ARGB32);
    picture.fill(Qt::blue);
    ASSERT_TRUE(picture.save(QString::fromStdString(file)));
    const auto window = makeWindow(file);
    auto* tray = window->findChild<QSystemTrayIcon*>();
    window->setTrayStatus("You are protected");
    // Fetches the icon anew on each call, so it shows the current state. The pixel at (27, 27) of
    // 32 lies near the lower right corner, inside the area the mark covers.
    const auto corner = [&] { return tray->icon().pixmap(32, 32).toImage().pixelColor(27, 27); };

    const std::vector<CameraUseRecord> uses = {
        {.processId = 41,
         .user = 1000,
         .beganMs = 1,
         .program = "/usr/bin/cheese",
         .camera = "/dev/video0"},
        // A child of the same program on the same camera, and a process tarqd could not name.
        {.processId = 42,
         .user = 1000,
         .beganMs = 2,
         .program = "/usr/bin/cheese",
         .camera = "/dev/video0"},
        {.processId = 43, .user = 1000, .beganMs = 3, .program = "", .camera = "/dev/video2"},
    };
    // Three records give two lines: processes 41 and 42 share program and camera and become one,
    // and 43 has no program, so its process id stands in. The path is cut to its last part,
    // cheese.
    window->showCameraUses(uses, true);
    EXPECT_TRUE(window->trayShowsCameraInUse());
    EXPECT_EQ(window->trayStatus(),
              "camwarden: You are protected\ncheese uses /dev/video0\nprocess 43 uses /dev/video2");
    // Bounds instead of an exact colour leave the shade of the mark open. The plain icon has red 0
    // and blue 255 and would fail both.
    EXPECT_GT(corner().red(), 150);
    EXPECT_LT(corner().blue(), 100);

    // A driver without activity shows none, whatever it is given.
    window->showCameraUses(uses, false);
    EXPECT_FALSE(window->trayShowsCameraInUse());
    EXPECT_EQ(window->trayStatus(), "camwarden: You are protected");
    // The exact blue is back, so the mark must not be painted into the picture kept for the plain
    // icon.
    EXPECT_EQ(corner(), QColor(Qt::blue));

    // Marks the icon again first, so that the empty list in the next call has something to clear.
    window->showCameraUses(uses, true);
    window->showCameraUses({}, true);
    EXPECT_FALSE(window->trayShowsCameraInUse());
    EXPECT_EQ(corner(), QColor(Qt::blue));
}

TEST(MainWindowBehaviour, CloseShowsTheSystrayBoxEveryTimeAndHidesTheWindow) {
    const auto window = makeWindow();
    // The second round would fail if the box were shown only at the first close.
    for (int round = 0; round < 2; ++round) {
        window->show();
        // Must exist before close(), which waits inside the modal box until somebody answers it.
        ModalAnswerer answerer({ModalAnswerer::press("OK")});
        // close() reports false because the event was ignored, yet the window ends up hidden.
        // Accepting the event instead would change this result though the window would look just
        // as closed.
        EXPECT_FALSE(window->close()) << "the close is ignored";
        EXPECT_TRUE(answerer.finished());
        EXPECT_EQ(answerer.seen(),
                  QStringList({"The program will keep running in the system tray. To terminate "
                               "the program, choose <b>Quit</b> in the context menu of the system "
                               "tray entry."}));
        EXPECT_FALSE(window->isVisible());
    }
    EXPECT_TRUE(window->findChild<QSystemTrayIcon*>()->isVisible());
}

TEST(MainWindowBehaviour, MinimizeAndRestoreHideAndShow) {
    const auto window = makeWindow();
    QMenu* menu = window->findChild<QSystemTrayIcon*>()->contextMenu();
    menu->actions()[1]->trigger();
    EXPECT_TRUE(window->isVisible());
    // Restoring a window that is already visible must leave it visible, so the entry does not act
    // as a toggle.
    menu->actions()[1]->trigger();
    EXPECT_TRUE(window->isVisible());
    menu->actions()[0]->trigger();
    EXPECT_FALSE(window->isVisible());
}

// If any of these answers let the quit go through, the test process itself would end, so reaching
// the checks is already part of the result.
TEST(MainWindowBehaviour, QuitAnsweredOtherwiseThanYesKeepsTheProgram) {
    const auto window = makeWindow();
    for (const auto& answer :
         {ModalAnswerer::press("No"), ModalAnswerer::escape(), ModalAnswerer::close()}) {
        // A new answerer for each round keeps seen() to the one question of that round.
        ModalAnswerer answerer({answer});
        // Calls the slot by name through the meta-object. On the same thread the call is direct,
        // so it returns only after the question has been answered.
        QMetaObject::invokeMethod(window.get(), "quitSlot");
        EXPECT_EQ(answerer.seen(),
                  QStringList({"Are you sure that you want to leave the program?"}));
    }
    EXPECT_TRUE(window->findChild<QSystemTrayIcon*>()->isVisible());
}

TEST(MainWindowBehaviourDeathTest, QuitAnsweredYesEndsTheProcessWithStatusZero) {
    // In this style the child runs the test binary anew up to the statement instead of continuing
    // from a bare fork, which matters once a library has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The window is built inside the statement, so it exists in the child process alone. If the
    // slot came back instead of ending the process, the statement would finish and the test would
    // fail.
    EXPECT_EXIT(
        {
            const auto window = makeWindow();
            window->show();
            ModalAnswerer answerer({ModalAnswerer::press("Yes")});
            QMetaObject::invokeMethod(window.get(), "quitSlot");
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MainWindowBehaviour, RemoveButtonsFollowTheirTablesSelection) {
    const auto window = makeWindow();
    for (const auto& [tableName, buttonName] :
         {std::pair{"whitelist", "pushButton_2"}, std::pair{"blacklist", "pushButton_4"}}) {
        SCOPED_TRACE(tableName);
        auto* table = window->findChild<QTableWidget*>(tableName);
        auto* button = window->findChild<QPushButton*>(buttonName);
        table->setRowCount(2);
        for (int row = 0; row < 2; ++row) {
            for (int column = 0; column < 2; ++column) {
                // The table takes ownership of each item, so nothing here has to delete them.
                table->setItem(row, column, new QTableWidgetItem(QString("/bin/p%1").arg(row)));
            }
        }
        // Selecting and clearing are done on the table alone; the button has to follow through the
        // window's own connection.
        table->selectRow(1);
        EXPECT_TRUE(button->isEnabled());
        table->clearSelection();
        EXPECT_FALSE(button->isEnabled());
    }
}

TEST(MainWindowBehaviour, HelpAndOkDoNothing) {
    const auto window = makeWindow();
    window->show();
    // With an empty script no box is expected, and seen() would list one that appeared.
    ModalAnswerer answerer({});
    window->findChild<QCommandLinkButton*>("commandLinkButton")->click();
    window->findChild<QPushButton*>("pushButton_5")->click();
    // Lets queued events run before the checks, so an effect that a click merely posted would
    // still show up.
    QApplication::processEvents();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(answerer.seen().isEmpty());
    EXPECT_EQ(window->findChild<QTabWidget*>("tabWidget")->currentIndex(), 0);
}

}  // namespace
