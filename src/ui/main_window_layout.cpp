/*
 * Builds the main window's widgets in code and gives them their texts. setup creates four tab
 * pages, the bottom bar, the menu bar and the status bar, then calls applyTexts, which finds the
 * widgets again by object name. Those names tie the parts together: renaming a widget where it is
 * made, but not where it is looked up, leaves it without its text and raises no error. Nothing
 * here connects signals or fills the tables with rows; that is left to the code that uses the
 * window.
 */
#include "main_window_layout.h"

#include <QAbstractItemView>
#include <QCommandLinkButton>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

using MainWindowLayout::kHistoryColumns;
using MainWindowLayout::kHistoryUserColumn;

// As a maximum width this sets no practical limit, so a widget can be capped in height alone.
constexpr int kFree = 16777215;  // QWIDGETSIZE_MAX

QFont fontOfSize(int pointSize) {
    QFont font;
    font.setPointSize(pointSize);
    return font;
}

// The empty QSize leaves the size to the image file. The ":/icons/" paths used here resolve only
// while the bundle is registered, so registerEmbeddedImages has to run before setup.
QIcon resourceIcon(const char* path) {
    QIcon icon;
    icon.addFile(path, QSize(), QIcon::Normal, QIcon::Off);
    return icon;
}

// Gives the window fixed light colours in place of those of the desktop theme. Only WindowText,
// Text and ButtonText have a different disabled colour, grey instead of black; the other roles
// look the same when disabled.
QPalette windowPalette() {
    QPalette palette;
    const QColor black(0, 0, 0), white(255, 255, 255), grey(127, 127, 127);
    const struct {
        QPalette::ColorRole role;
        QColor active;
        QColor disabled;
    } colours[] = {
        {QPalette::WindowText, black, grey},
        {QPalette::Button, white, white},
        {QPalette::Light, white, white},
        {QPalette::Midlight, white, white},
        {QPalette::Dark, grey, grey},
        {QPalette::Mid, QColor(170, 170, 170), QColor(170, 170, 170)},
        {QPalette::Text, black, grey},
        {QPalette::BrightText, white, white},
        {QPalette::ButtonText, black, grey},
        {QPalette::Base, white, white},
        {QPalette::Window, white, white},
        {QPalette::Shadow, black, black},
        {QPalette::AlternateBase, white, white},
        {QPalette::ToolTipBase, QColor(255, 255, 220), QColor(255, 255, 220)},
        {QPalette::ToolTipText, black, black},
    };
    for (const auto& c : colours) {
        palette.setBrush(QPalette::Active, c.role, QBrush(c.active));
        // Inactive takes the active colours, so the window does not change its look when it loses
        // the focus.
        palette.setBrush(QPalette::Inactive, c.role, QBrush(c.active));
        palette.setBrush(QPalette::Disabled, c.role, QBrush(c.disabled));
    }
    return palette;
}

// Places a label at fixed coordinates inside its parent. This holds only in a parent without a
// layout, since a layout would move the label.
QLabel* fixedLabel(QWidget* parent, const char* name, QRect geometry, int pointSize) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setGeometry(geometry);
    // A point size of 0 means that no font is set and the label inherits its parent's, as label_6
    // does.
    if (pointSize > 0) {
        label->setFont(fontOfSize(pointSize));
    }
    return label;
}

QFrame* boxFrame(QWidget* parent, const char* name, QFrame::Shape shape, QFrame::Shadow shadow) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setFrameShape(shape);
    frame->setFrameShadow(shadow);
    return frame;
}

void setupListTable(QTableWidget* table) {
    // The columns must exist before the header items are set, because QTableWidget does not take
    // an item for a column beyond its count. A new table has none, so this makes two.
    if (table->columnCount() < 2) {
        table->setColumnCount(2);
    }
    // The header items start empty but have to be there: applyTexts calls setText on both without
    // a null test.
    table->setHorizontalHeaderItem(0, new QTableWidgetItem());
    table->setHorizontalHeaderItem(1, new QTableWidgetItem());
    table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setProperty("showDropIndicator", QVariant(true));
    // Together with whole-row selection this limits the user to one program at a time, which is
    // the row a Remove button refers to.
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // With sorting on, setting an item in the sorted column can move its row at once. Code that
    // fills several cells of a row should turn sorting off first and on again afterwards.
    table->setSortingEnabled(true);
    table->horizontalHeader()->setDefaultSectionSize(100);
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setStretchLastSection(false);
}

// One list tab: a table, its instruction line and a Remove button under a spacer.
QWidget* listTab(const char* tabName, const char* tabLayout, const char* frameName,
                 const char* frameLayout, const char* tableName, const char* labelName,
                 const char* buttonFrameName, const char* buttonLayout, int spacerWidth,
                 const char* buttonName) {
    // Created without a parent; the tab widget takes ownership when setup adds the page. The
    // layout and the frame below are made as children of this page and go with it.
    auto* tab = new QWidget();
    tab->setObjectName(tabName);
    auto* tabBox = new QVBoxLayout(tab);
    tabBox->setObjectName(tabLayout);
    tabBox->setSpacing(2);
    tabBox->setContentsMargins(2, 2, 2, 2);

    auto* frame = boxFrame(tab, frameName, QFrame::StyledPanel, QFrame::Raised);
    frame->setMinimumSize(0, 80);
    // The frame stacks the table, the instruction and the button row. The table's expanding policy
    // gives it the spare height.
    auto* frameBox = new QVBoxLayout(frame);
    frameBox->setObjectName(frameLayout);
    frameBox->setSpacing(1);
    frameBox->setContentsMargins(1, 1, 1, 1);

    auto* table = new QTableWidget(frame);
    table->setObjectName(tableName);
    setupListTable(table);
    frameBox->addWidget(table);

    auto* label = new QLabel(frame);
    label->setObjectName(labelName);
    label->setMinimumSize(0, 25);
    label->setFont(fontOfSize(8));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    frameBox->addWidget(label);

    auto* buttonFrame = boxFrame(frame, buttonFrameName, QFrame::StyledPanel, QFrame::Raised);
    auto* buttonBox = new QHBoxLayout(buttonFrame);
    buttonBox->setObjectName(buttonLayout);
    // The expanding spacer takes the free width and pushes the button to the right edge.
    // spacerWidth is only its preferred width, and the layout owns the item once it is added.
    buttonBox->addItem(
        new QSpacerItem(spacerWidth, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto* remove = new QPushButton(buttonFrame);
    remove->setObjectName(buttonName);
    remove->setMinimumSize(0, 40);
    remove->setFont(fontOfSize(12));
    buttonBox->addWidget(remove);
    frameBox->addWidget(buttonFrame);

    tabBox->addWidget(frame);
    return tab;
}

// Stacks the test button, the banner and two frames from top to bottom. The layout sizes the
// frames, while the labels and the button inside them stay at the coordinates given here.
QWidget* statusTab() {
    auto* tab = new QWidget();
    tab->setObjectName("tab");
    auto* box = new QVBoxLayout(tab);
    box->setObjectName("verticalLayout_4");
    box->setSpacing(1);
    box->setContentsMargins(4, 1, 4, 1);

    auto* testButton = new QPushButton(tab);
    testButton->setObjectName("testButton");
    box->addWidget(testButton);

    auto* banner = new QLabel(tab);
    banner->setObjectName("morvane");
    // Equal minimum and maximum heights pin the banner at 95 pixels, and the width stays free.
    banner->setMinimumSize(0, 95);
    banner->setMaximumSize(kFree, 95);
    banner->setAlignment(Qt::AlignCenter);
    box->addWidget(banner);

    // The frames have no layout: their children keep fixed places.
    auto* statusFrame = boxFrame(tab, "frame", QFrame::Box, QFrame::Sunken);
    auto* statusCaption = fixedLabel(statusFrame, "label_2", {10, 10, 371, 15}, 10);
    statusCaption->setMaximumSize(5000, 15);
    statusCaption->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    // Starts at x = 150 and is 64 pixels wide, like the shut-off button in the frame below, so the
    // two line up.
    fixedLabel(statusFrame, "label_6", {150, 10, 64, 64}, 0)->setAlignment(Qt::AlignCenter);
    // As wide as the frame and two lines high: "Webcam is currently NOT protected." does not
    // fit 271 pixels at 12 points in the usual fonts, and a status cut at both ends is no
    // status at all.
    auto* statusLine = fixedLabel(statusFrame, "label_4", {10, 96, 371, 44}, 12);
    // The maximum has to grow along with the geometry: Qt clamps a widget to its maximum size, so
    // a smaller limit here would cut off the second line.
    statusLine->setMaximumSize(kFree, 44);
    statusLine->setAlignment(Qt::AlignCenter);
    statusLine->setWordWrap(true);
    box->addWidget(statusFrame);

    auto* shutOffFrame = boxFrame(tab, "frame_2", QFrame::Box, QFrame::Sunken);
    fixedLabel(shutOffFrame, "label_3", {10, 10, 371, 15}, 10)->setMaximumSize(kFree, 15);
    auto* hint = fixedLabel(shutOffFrame, "label_5", {20, 100, 351, 20}, 12);
    hint->setMaximumSize(kFree, 20);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    auto* shutOff = new QPushButton(shutOffFrame);
    shutOff->setObjectName("pushButton");
    // The button is exactly as large as its 64-pixel icon and flat, so normally only the icon is
    // seen.
    shutOff->setGeometry(150, 20, 64, 64);
    shutOff->setIcon(resourceIcon(":/icons/icons/notlocked.png"));
    shutOff->setIconSize(QSize(64, 64));
    shutOff->setFlat(true);
    box->addWidget(shutOffFrame);
    return tab;
}

// The History tab: a note that stands in for the table when there is nothing to list, the
// events newest first, and the button that saves them.
QWidget* historyTab() {
    auto* tab = new QWidget();
    tab->setObjectName("tab_4");
    auto* tabBox = new QVBoxLayout(tab);
    tabBox->setObjectName("verticalLayout_9");
    tabBox->setSpacing(2);
    tabBox->setContentsMargins(2, 2, 2, 2);

    auto* frame = boxFrame(tab, "frame_8", QFrame::StyledPanel, QFrame::Raised);
    auto* frameBox = new QVBoxLayout(frame);
    frameBox->setObjectName("verticalLayout_10");
    frameBox->setSpacing(1);
    frameBox->setContentsMargins(1, 1, 1, 1);

    auto* note = new QLabel(frame);
    note->setObjectName("historyNote");
    note->setFont(fontOfSize(10));
    note->setAlignment(Qt::AlignCenter);
    note->setWordWrap(true);
    // Hidden until there is something to say. A hidden widget takes no room in the layout, so the
    // table has the frame to itself until the note is shown.
    note->hide();
    frameBox->addWidget(note);

    auto* table = new QTableWidget(frame);
    table->setObjectName("history");
    table->setColumnCount(kHistoryColumns);
    // Each column needs a header item here, because applyTexts sets the headings on existing items
    // and does not create them.
    for (int column = 0; column < kHistoryColumns; ++column) {
        table->setHorizontalHeaderItem(column, new QTableWidgetItem());
    }
    table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Newest first, as the driver gives them.
    table->setSortingEnabled(false);
    table->setWordWrap(false);
    table->horizontalHeader()->setDefaultSectionSize(100);
    table->horizontalHeader()->setStretchLastSection(true);
    // Columns 0 and 2, headed "When" and "What happened", get their own widths. The others start
    // from the 100-pixel default, and the last visible one stretches to fill the row.
    table->setColumnWidth(0, 112);
    table->setColumnWidth(2, 150);
    table->verticalHeader()->setVisible(false);
    // A line per event: the history is read in its hundreds.
    table->verticalHeader()->setDefaultSectionSize(20);
    // Only root sees other users' events.
    table->setColumnHidden(kHistoryUserColumn, true);
    frameBox->addWidget(table);

    auto* buttonFrame = boxFrame(frame, "frame_9", QFrame::StyledPanel, QFrame::Raised);
    auto* buttonBox = new QHBoxLayout(buttonFrame);
    buttonBox->setObjectName("horizontalLayout_4");
    // Keeps the save button at the right, as in the list tabs.
    buttonBox->addItem(new QSpacerItem(175, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto* save = new QPushButton(buttonFrame);
    save->setObjectName("saveHistoryButton");
    save->setMinimumSize(0, 40);
    save->setFont(fontOfSize(12));
    buttonBox->addWidget(save);
    frameBox->addWidget(buttonFrame);

    tabBox->addWidget(frame);
    return tab;
}

QFrame* bottomBar(QWidget* parent) {
    auto* bar = boxFrame(parent, "frame_7", QFrame::StyledPanel, QFrame::Raised);
    // Caps the height only, so the tabs above get the rest of the window.
    bar->setMaximumSize(kFree, 43);
    bar->setStyleSheet("");
    auto* box = new QHBoxLayout(bar);
    box->setObjectName("horizontalLayout_3");
    box->setSpacing(2);
    box->setContentsMargins(2, 2, 2, 2);

    auto* help = new QCommandLinkButton(bar);
    help->setObjectName("commandLinkButton");
    QFont helpFont;
    helpFont.setFamilies({"Segoe UI"});
    helpFont.setPointSize(10);
    help->setFont(helpFont);
    help->setStyleSheet("color: rgb(0, 0, 255);");
    help->setIcon(resourceIcon(":/icons/icons/help.png"));
    help->setIconSize(QSize(16, 16));
    box->addWidget(help);

    // Takes up the width between the two buttons, which holds Help at the left edge and OK at the
    // right.
    box->addItem(new QSpacerItem(131, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    auto* ok = new QPushButton(bar);
    ok->setObjectName("pushButton_5");
    ok->setMinimumSize(0, 30);
    ok->setAutoDefault(false);
    ok->setFlat(false);
    box->addWidget(ok);
    return bar;
}

}  // namespace

namespace MainWindowLayout {

// Meant for a window that has no central widget yet, since each call builds a complete new set of
// widgets. The order matters at the end: the texts can be applied only after the pages, their
// tables and the bottom bar are in the window.
void setup(QMainWindow* window) {
    // A name the caller has already given is kept.
    if (window->objectName().isEmpty()) {
        window->setObjectName("MainWindow");
    }
    window->resize(405, 516);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHorizontalStretch(1);
    policy.setVerticalStretch(0);
    // Carries this flag over from the window's present policy, which the new one replaces as a
    // whole.
    policy.setHeightForWidth(window->sizePolicy().hasHeightForWidth());
    window->setSizePolicy(policy);
    // The minimum and the maximum are the same, so the user cannot resize the window. The fixed
    // coordinates on the status page count on this width: its widest labels end at x = 381, inside
    // the 405 pixels.
    window->setMinimumSize(405, 516);
    window->setMaximumSize(405, 516);
    window->setPalette(windowPalette());
    window->setWindowIcon(resourceIcon(":/icons/icons/notlocked.png"));
    window->setWindowOpacity(1.0);
    window->setAutoFillBackground(true);
    window->setStyleSheet("");

    auto* central = new QWidget(window);
    central->setObjectName("centralwidget");
    auto* centralBox = new QVBoxLayout(central);
    centralBox->setObjectName("verticalLayout_3");

    auto* tabs = new QTabWidget(central);
    tabs->setObjectName("tabWidget");
    tabs->setFont(fontOfSize(8));
    tabs->setAutoFillBackground(false);
    tabs->setStyleSheet(
        "QTabBar::tab {padding:0; }\n"
        "QTabBar::tab:selected { background: rgb(245, 245, 245) }\n"
        "QTabBar::tab {  background:white; }\n\n\n");
    tabs->setTabShape(QTabWidget::Rounded);
    tabs->setIconSize(QSize(80, 64));
    tabs->setDocumentMode(false);
    // The tab widget's style sheet stops Qt from passing its font on to the pages, so
    // they are given it: everything inside the tabs shows 8 pt.
    const auto page = [tabs](QWidget* tab) {
        // Reaches the children that have not chosen a size of their own. Those that have, such as
        // the 12-point Remove buttons, keep it.
        tab->setFont(tabs->font());
        return tab;
    };
    // The order of the addTab calls fixes the tab indexes, 0 for the status page up to 3 for the
    // history. kHistoryTab has to match the place of the history page, or applyTexts puts the
    // tooltip on another tab.
    tabs->addTab(page(statusTab()), resourceIcon(":/icons/icons/info.png"), QString());
    // The two list pages share one builder and differ in their object names and spacer width. The
    // table and button names given here are the ones to pass to enableRemoveButton.
    tabs->addTab(page(listTab("tab_2", "verticalLayout", "frame_3", "verticalLayout_2", "whitelist",
                              "label", "frame_4", "horizontalLayout", 175, "pushButton_2")),
                 resourceIcon(":/icons/icons/white_list.png"), QString());
    tabs->addTab(
        page(listTab("tab_3", "verticalLayout_8", "frame_5", "verticalLayout_7", "blacklist",
                     "label_8", "frame_6", "horizontalLayout_2", 182, "pushButton_4")),
        resourceIcon(":/icons/icons/black_list.png"), QString());
    tabs->addTab(page(historyTab()), resourceIcon(":/icons/icons/history.png"), QString());
    centralBox->addWidget(tabs);
    centralBox->addWidget(bottomBar(central));
    // The window takes ownership of the central widget, and of the menu bar and status bar set
    // below.
    window->setCentralWidget(central);

    auto* menuBar = new QMenuBar(window);
    menuBar->setObjectName("menubar");
    menuBar->setGeometry(0, 0, 405, 21);
    window->setMenuBar(menuBar);
    auto* statusBar = new QStatusBar(window);
    statusBar->setObjectName("statusbar");
    window->setStatusBar(statusBar);

    applyTexts(window);
    tabs->setCurrentIndex(0);
}

// Creates nothing, so it can run again on a finished window, for instance after a change of
// language. It also puts label_4 and label_6 back to their starting texts, so a caller that shows
// a live status there has to set it again afterwards.
void applyTexts(QMainWindow* window) {
    auto tr = [](const char* text) { return QCoreApplication::translate("MainWindow", text); };
    auto setText = [window](const char* name, const QString& text) {
        // The search covers nested children too. A name that is not found gives null, both casts
        // then give null as well, and the call does nothing.
        QWidget* widget = window->findChild<QWidget*>(name);
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            label->setText(text);
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            button->setText(text);
        }
    };
    window->setWindowTitle(tr("Tarq Pelk Web Cam Protector v:0.99 (beta)"));
    window->setStatusTip(QString());
    setText("testButton", tr("PushButton"));
    setText("morvane", tr("TextLabel"));
    setText("label_2", tr("Status  :"));
    setText("label_6", tr("TextLabel"));
    setText("label_4", tr("You are protected."));
    setText("label_3", tr("Emergency Shut Off:"));
    setText("label_5", tr("Click to icon to disable all webcam activity"));
    setText("pushButton", QString());
    setText("label", tr("To remove a program from while list click on it and click remove button"));
    setText("pushButton_2", tr("Remove"));
    setText("label_8",
            tr("To remove a program from while list click on it and click remove button"));
    setText("pushButton_4", tr("Remove"));
    setText("saveHistoryButton", tr("Save as CSV…"));
    setText("commandLinkButton", tr("Help"));
    setText("pushButton_5", tr("OK"));

    auto* tabs = window->findChild<QTabWidget*>("tabWidget");
    for (int i = 0; tabs != nullptr && i < tabs->count(); ++i) {
        // The tabs show only their icons, which is why the history tab gets a tooltip below.
        tabs->setTabText(i, QString());
    }
    // The count is checked so that the tooltip is set only when that tab exists.
    if (tabs != nullptr && tabs->count() > kHistoryTab) {
        tabs->setTabToolTip(kHistoryTab, tr("History"));
    }
    for (const char* name : {"whitelist", "blacklist"}) {
        if (auto* table = window->findChild<QTableWidget*>(name)) {
            // Relies on the header items that setupListTable put in both columns.
            table->horizontalHeaderItem(0)->setText(tr("Program Name"));
            table->horizontalHeaderItem(1)->setText(tr("Program Path"));
        }
    }
    if (auto* table = window->findChild<QTableWidget*>("history")) {
        // The position in this array is the column index, so adding or moving a column means
        // changing this list too. With kHistoryColumns below five the array would not compile.
        const char* headers[kHistoryColumns] = {"When", "Program", "What happened", "Camera",
                                                "User"};
        for (int column = 0; column < kHistoryColumns; ++column) {
            table->horizontalHeaderItem(column)->setText(tr(headers[column]));
        }
    }
}

// Sets the button once from the present selection and does not follow later changes. It has to be
// called again when the selection changes or rows are removed, for example with "whitelist" and
// "pushButton_2". If either widget is not found, nothing changes.
void enableRemoveButton(QWidget* window, const char* tableName, const char* buttonName) {
    auto* table = window->findChild<QTableWidget*>(tableName);
    auto* button = window->findChild<QPushButton*>(buttonName);
    if (table != nullptr && button != nullptr) {
        button->setEnabled(!table->selectedItems().isEmpty());
    }
}

}  // namespace MainWindowLayout
