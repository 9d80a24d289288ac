/*
 * Drives the main window and its tray icon as a view: the controller pushes state in through the
 * show methods, and the user's clicks go out as signals, so a list or the history changes on
 * screen only when new data is pushed. The constructor builds the widget tree first, because
 * widgets are later looked up in it by object name. The tray's tooltip and icon are composed from
 * two stored parts, the status line and the camera uses, so either may arrive first. Closing
 * merely hides the window; the process is ended by a confirmed quitSlot() or by endProgram().
 */
#include "pelk.h"

#include <QAction>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <optional>

#include "csv_file.h"
#include "frm_settings.h"
#include "history_text.h"
#include "main_window_layout.h"
#include "process_exit.h"
#include "user_name.h"

namespace {

// Shown in the tray when the icon file cannot be loaded: an empty icon shows nothing on
// Linux, and the window would be unreachable.
constexpr const char* kEmbeddedTrayIcon = ":/icons/icons/locked.png";

// A QIcon made from a missing or unreadable file need not be null itself, so the test asks it for
// an actual 16 by 16 pixmap and falls back when none comes.
QIcon trayIconFrom(const std::string& file) {
    const QIcon icon(QString::fromStdString(file));
    if (!icon.pixmap(QSize(16, 16)).isNull()) {
        return icon;
    }
    return QIcon(kEmbeddedTrayIcon);
}

// The icon with a red dot at its lower right, at the sizes trays draw.
QIcon cameraInUseIcon(const QIcon& icon) {
    QIcon marked;
    // The mark is painted for each size separately, so that it stays sharp instead of being
    // scaled. A size for which the icon yields no pixmap is skipped; if none yields one, the
    // result is an empty icon.
    for (const int side : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap = icon.pixmap(QSize(side, side));
        if (pixmap.isNull()) {
            continue;
        }
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // Measured from the pixmap received, which may be smaller than the size asked for. A
        // pixmap 32 wide gets a dot 16 across starting at x = 16, with a white outline 2 wide; one
        // 16 wide gets a dot of 8 with an outline of 1.
        const qreal diameter = pixmap.width() * 0.5;
        const QRectF dot(pixmap.width() - diameter, pixmap.height() - diameter, diameter, diameter);
        painter.setPen(QPen(Qt::white, std::max(1.0, diameter / 8)));
        painter.setBrush(QColor(220, 30, 30));
        // The outline is drawn centred on the ellipse's edge. The half pixel inset keeps an
        // outline 1 wide inside the pixmap instead of cutting off its outer half.
        painter.drawEllipse(dot.adjusted(0.5, 0.5, -0.5, -0.5));
        // The painter must let go of the pixmap before the pixmap is copied into the icon.
        painter.end();
        marked.addPixmap(pixmap);
    }
    return marked;
}

// A program's name for the tooltip: its file's name, a sandbox's as given, or its process.
QString programLabel(const CameraUseRecord& use) {
    if (use.program.empty()) {
        return QString("process %1").arg(use.processId);
    }
    const QString program = QString::fromStdString(use.program);
    // "/usr/bin/viewer" becomes "viewer"; a name without a leading slash is not a path and stays
    // whole, even if it has slashes further on.
    return program.startsWith('/') ? QFileInfo(program).fileName() : program;
}

// At most this many lines of uses in the tooltip.
constexpr int kUsesInTooltip = 5;

}  // namespace

// The order matters: the tree must exist before the lookups by name below, and the tray icon gets
// its image and menu before it is made visible.
CPelk::CPelk(const std::string& trayIconFile, std::unique_ptr<ControlDevice> device)
    : QMainWindow(nullptr) {
    MainWindowLayout::setup(this);

    minimizeAction = new QAction(tr("Mi&nimize"), this);
    connect(minimizeAction, &QAction::triggered, this, &CPelk::hideSlot);
    restoreAction = new QAction(tr("&Restore"), this);
    connect(restoreAction, &QAction::triggered, this, &CPelk::showNormalSlot);
    quitAction = new QAction(tr("&Quit"), this);
    connect(quitAction, &QAction::triggered, this, &CPelk::quitSlot);

    trayIconMenu = new QMenu(this);
    trayIconMenu->addAction(minimizeAction);
    trayIconMenu->addAction(restoreAction);
    trayIconMenu->addSeparator();
    trayIconMenu->addAction(quitAction);

    trayIcon = new QSystemTrayIcon(this);
    trayIcon_ = trayIconFrom(trayIconFile);
    inUseTrayIcon_ = cameraInUseIcon(trayIcon_);
    trayIcon->setIcon(trayIcon_);
    trayIcon->setContextMenu(trayIconMenu);

    // Gone at once, not at the next turn of the event loop.
    QStatusBar* statusbar = findChild<QStatusBar*>("statusbar");
    // Taking the bar off the window only schedules its deletion. The direct delete is allowed on
    // top of that, since a QObject's destructor drops its own pending deletion, and the pointer
    // has to be fetched before the bar is detached.
    setStatusBar(nullptr);
    delete statusbar;

    connect(findChild<QTableWidget*>("whitelist"), &QTableWidget::itemSelectionChanged, this,
            &CPelk::whiteListClickedSlot);
    connect(findChild<QTableWidget*>("blacklist"), &QTableWidget::itemSelectionChanged, this,
            &CPelk::blackListClickedSlot);
    connect(findChild<QPushButton*>("pushButton_2"), &QPushButton::clicked, this,
            &CPelk::removeFromWhiteListClickSlot);
    connect(findChild<QPushButton*>("pushButton_4"), &QPushButton::clicked, this,
            &CPelk::removeFromBlackListClickSlot);
    connect(findChild<QPushButton*>("testButton"), &QPushButton::clicked, this, &CPelk::debugSlot);
    connect(findChild<QPushButton*>("pushButton"), &QPushButton::clicked, this,
            &CPelk::shutAllSlot);
    connect(findChild<QPushButton*>("saveHistoryButton"), &QPushButton::clicked, this,
            &CPelk::saveHistorySlot);
    // Switching tabs sends the window no show or hide event, so this is the third trigger for
    // noteHistoryShown() besides showEvent() and hideEvent().
    connect(findChild<QTabWidget*>("tabWidget"), &QTabWidget::currentChanged, this,
            &CPelk::noteHistoryShown);

    // Not in the resource tree: the window's own icon stays without an image.
    setWindowIcon(QIcon(":/images/icon.png"));

    promptDialog = std::make_unique<CFrmSettings>();
    controllerPrompt = std::make_unique<CFrmSettings>();
    deviceHandle = std::move(device);
    // Default-initialised, not zero-filled: do not count on its contents before something has
    // written them.
    packetBuffer = std::make_unique_for_overwrite<PacketBuffer>();

    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &CPelk::timerSlot);
    timer->start(1000);

    trayIcon->setVisible(true);
    activityChanged = false;
}

// Defined here and not in the header, because the unique_ptr members need the complete
// CFrmSettings to delete it and the header only declares that class.
CPelk::~CPelk() = default;

void CPelk::showTrayMessage(const QString& title, const QString& text) {
    trayIcon->showMessage(title, text, QSystemTrayIcon::Information, 10000);
    ++trayMessagesShown_;
    lastTrayMessage_ = {title, text};
}

void CPelk::setTrayStatus(const QString& status) {
    trayStatusLine_ = status;
    updateTray();
}

// Rebuilds the whole tooltip from the stored parts on each call. Uses that give the same text are
// listed once, so one program holding a camera twice takes one line.
void CPelk::updateTray() {
    QStringList lines;
    for (const CameraUseRecord& use : cameraUses_) {
        const QString line =
            QString("%1 uses %2").arg(programLabel(use), QString::fromStdString(use.camera));
        if (!lines.contains(line)) {
            lines << line;
        }
    }
    // The last line is given up for the summary. Seven distinct lines give more = 7 - 4 = 3: four
    // are kept and "and 3 more" is the fifth. Exactly five are shown in full, so the summary never
    // stands for a single use.
    if (lines.size() > kUsesInTooltip) {
        const auto more = lines.size() - (kUsesInTooltip - 1);
        lines.resize(kUsesInTooltip - 1);
        lines << QString("and %1 more").arg(more);
    }
    QString tooltip = "camwarden: " + trayStatusLine_;
    if (!lines.isEmpty()) {
        tooltip += "\n" + lines.join('\n');
    }
    trayIcon->setToolTip(tooltip);
    const bool inUse = !cameraUses_.empty();
    // The icon is replaced only when use begins or ends. The flag starts false, which matches the
    // plain icon set by the constructor.
    if (inUse != showsCameraInUse_) {
        showsCameraInUse_ = inUse;
        trayIcon->setIcon(inUse ? inUseTrayIcon_ : trayIcon_);
    }
}

QString CPelk::trayStatus() const {
    return trayIcon->toolTip();
}

void CPelk::closeEvent(QCloseEvent* event) {
    if (trayIcon->isVisible()) {
        QMessageBox::information(this, tr("Systray"),
                                 tr("The program will keep running in the system tray. To "
                                    "terminate the program, choose <b>Quit</b> in the context "
                                    "menu of the system tray entry."));
    }
    hide();
    // Without this Qt would go on to close the window; ignoring the event leaves it merely hidden,
    // to be shown again from the tray menu.
    event->ignore();
}

void CPelk::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    noteHistoryShown();
}

void CPelk::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    noteHistoryShown();
}

// Reached from showEvent(), hideEvent() and the tab change, and emits only when the answer differs
// from the last one. Showing the window on its first tab emits nothing, moving to the History tab
// emits true, and hiding the window then emits false. Qt counts a minimised window as visible, so
// minimising by itself does not end the sight of the tab.
void CPelk::noteHistoryShown() {
    const auto* tabs = findChild<QTabWidget*>("tabWidget");
    const bool shown =
        isVisible() && tabs != nullptr && tabs->currentIndex() == MainWindowLayout::kHistoryTab;
    if (shown != historyShown_) {
        historyShown_ = shown;
        emit historyShownChanged(shown);
    }
}

void CPelk::timerSlot() {}

void CPelk::hideSlot() {
    hide();
}

void CPelk::showNormalSlot() {
    show();
}

void CPelk::quitSlot() {
    QMessageBox question;
    question.setText("Are you sure that you want to leave the program?");
    question.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    question.setDefaultButton(QMessageBox::No);
    if (question.exec() == QMessageBox::Yes) {
        // Closing the window would end up in closeEvent() and only hide it, so quitting ends the
        // process directly. Dismissing the question in another way than Yes keeps the program
        // running.
        endProcessNow(0);
    }
}

void CPelk::whiteListClickedSlot() {
    MainWindowLayout::enableRemoveButton(this, "whitelist", "pushButton_2");
}

void CPelk::blackListClickedSlot() {
    MainWindowLayout::enableRemoveButton(this, "blacklist", "pushButton_4");
}

namespace {

// The program path in column 1 of the table's current row; none without a current row.
std::optional<QString> currentProgramPath(QTableWidget* table) {
    // A table without a current row reports -1. The caller then emits nothing, as it does for a
    // row whose cell has no item.
    if (table == nullptr || table->currentRow() < 0) {
        return std::nullopt;
    }
    const QTableWidgetItem* item = table->item(table->currentRow(), 1);
    if (item == nullptr) {
        return std::nullopt;
    }
    return item->text();
}

}  // namespace

// Only asks for the removal: the row stays in the table until showLists() fills it again. The path
// is copied out of the cell before the signal goes out, so a refill during the signal cannot
// invalidate it.
void CPelk::removeFromWhiteListClickSlot() {
    if (const auto path = currentProgramPath(findChild<QTableWidget*>("whitelist"))) {
        emit removeFromWhiteListRequested(*path);
    }
}

void CPelk::removeFromBlackListClickSlot() {
    if (const auto path = currentProgramPath(findChild<QTableWidget*>("blacklist"))) {
        emit removeFromBlackListRequested(*path);
    }
}

void CPelk::debugSlot() {
    emit checkRequested();
}

void CPelk::shutAllSlot() {
    emit shutAllRequested();
}

// ---- the controller's view ------------------------------------------------------------

void CPelk::setLabelPicture(const QString& objectName, const QString& imagePath) {
    auto* label = findChild<QLabel*>(objectName);
    if (label == nullptr) {
        return;
    }
    label->setBackgroundRole(QPalette::Base);
    label->setScaledContents(false);
    const QImage image(imagePath);
    // An image that fails to load leaves the label's earlier picture in place.
    if (!image.isNull()) {
        label->setPixmap(QPixmap::fromImage(image));
    }
}

void CPelk::showStatus(const Status& status) {
    setLabelPicture("morvane", ":/icons/icons/morvane.png");
    setLabelPicture("label_6",
                    status.shielded ? ":/icons/icons/oksign.png" : ":/icons/icons/notoksign.png");
    if (auto* line = findChild<QLabel*>("label_4")) {
        line->setText(status.line);
    }
    // A line "On" with the note "paused" gives the tray "On (paused)", while the label in the
    // window shows the line alone.
    setTrayStatus(status.trayNote.isEmpty() ? status.line
                                            : status.line + " (" + status.trayNote + ")");
    if (auto* button = findChild<QPushButton*>("pushButton")) {
        button->setIcon(
            QIcon(status.shutOff ? ":/icons/icons/notlocked.png" : ":/icons/icons/locked.png"));
    }
    if (auto* hint = findChild<QLabel*>("label_5")) {
        hint->setText(status.shutOffHint);
    }
}

namespace {

void fillListTable(const ProgramLists::RecordList& list, QTableWidget* table) {
    if (table == nullptr) {
        return;
    }
    const int currentRow = table->currentRow();
    // A sorting table would move a row while its cells are set one by one.
    const bool sorting = table->isSortingEnabled();
    table->setSortingEnabled(false);
    // Dropping the rows also deletes their items, which the table owns.
    table->setRowCount(0);
    for (const auto& record : list) {
        const int row = table->rowCount();
        table->insertRow(row);
        table->setItem(row, 0, new QTableWidgetItem(record->path));
        // currentProgramPath() reads this column back and sends it with the remove request, so it
        // must hold the path unaltered.
        table->setItem(row, 1, new QTableWidgetItem(record->path));
    }
    table->setSortingEnabled(sorting);
    // The row is restored by its position, not by its program: after row 2 of five is removed, the
    // program that moved up to row 2 becomes current, and after the last row is removed none does.
    // Without an earlier current row the value is -1, which passes the test and again selects
    // nothing. This follows the sorting, which rearranges rows as soon as it is switched back on.
    if (currentRow < table->rowCount()) {
        table->setCurrentCell(currentRow, 0);
    }
}

}  // namespace

void CPelk::showLists(const ProgramLists::RecordList& allowed,
                      const ProgramLists::RecordList& blocked) {
    fillListTable(allowed, findChild<QTableWidget*>("whitelist"));
    // Set explicitly after the refill, so that the button matches the new rows whether or not the
    // refill signalled a selection change.
    MainWindowLayout::enableRemoveButton(this, "whitelist", "pushButton_2");
    fillListTable(blocked, findChild<QTableWidget*>("blacklist"));
    MainWindowLayout::enableRemoveButton(this, "blacklist", "pushButton_4");
}

void CPelk::clearListSelection() {
    for (const auto& [tableName, buttonName] :
         {std::pair{"whitelist", "pushButton_2"}, std::pair{"blacklist", "pushButton_4"}}) {
        if (auto* table = findChild<QTableWidget*>(tableName)) {
            // Both are needed: the remove slots go by the current row, while the Remove button
            // goes by the selection.
            table->setCurrentCell(-1, -1);
            table->clearSelection();
        }
        MainWindowLayout::enableRemoveButton(this, tableName, buttonName);
    }
}

void CPelk::showCameraUses(const std::vector<CameraUseRecord>& uses, bool activityOffered) {
    // When activity is not offered the uses passed in are dropped, which also returns the tray to
    // its plain icon and a tooltip with the status line only.
    cameraUses_ = activityOffered ? uses : std::vector<CameraUseRecord>{};
    updateTray();
}

void CPelk::showHistory(const History& history) {
    auto* table = findChild<QTableWidget*>("history");
    auto* note = findChild<QLabel*>("historyNote");
    if (table == nullptr || note == nullptr) {
        return;
    }
    // The cases are tested in order, so "Nothing has happened yet." appears only for a history
    // that was really read and is empty. An empty text hides the note.
    const QString noteText =
        history.reading == History::Reading::notKept ? "This camera guard keeps no history."
        : history.reading == History::Reading::unreadable
            ? "The camera guard does not answer: the history cannot be read now."
        : history.events.empty() ? "Nothing has happened yet."
                                 : QString();
    note->setText(noteText);
    note->setVisible(!noteText.isEmpty());
    // A history that could not be read now keeps what was read before.
    if (history.reading == History::Reading::unreadable) {
        return;
    }
    // The User column appears only when ownUser equals 0. historyRows() leaves hidden columns out,
    // so this also decides what the CSV holds.
    table->setColumnHidden(MainWindowLayout::kHistoryUserColumn, history.ownUser != 0u);
    // A user reading further down keeps the place while new events come in on top.
    const int scrolled = table->verticalScrollBar()->value();
    // Emptying the table first discards the old items and sends the scroll bar back to its start,
    // which is why its value was taken beforehand. The full row count is then set in one step
    // instead of growing row by row.
    table->setRowCount(0);
    table->setRowCount(static_cast<int>(history.events.size()));
    int row = 0;
    for (const HistoryRecord& event : history.events) {
        // The order here is the column order that kHistoryColumns and kHistoryUserColumn describe;
        // a change has to be made in both places and in the table's headers.
        const QString cells[MainWindowLayout::kHistoryColumns] = {
            QDateTime::fromMSecsSinceEpoch(event.timeMs).toString("yyyy-MM-dd HH:mm:ss"),
            historyProgram(event),
            historyWhat(event, history.ownUser, &userName),
            QString::fromStdString(event.camera),
            userName(event.user),
        };
        for (int column = 0; column < MainWindowLayout::kHistoryColumns; ++column) {
            auto* item = new QTableWidgetItem(cells[column]);
            item->setToolTip(cells[column]);
            table->setItem(row, column, item);
        }
        ++row;
    }
    // The time whole, whatever the font.
    if (!history.events.empty()) {
        table->resizeColumnToContents(0);
    }
    table->verticalScrollBar()->setValue(scrolled);
    // A history that is not kept hides the table and leaves only the note; the next one that is
    // read brings it back.
    table->setVisible(history.reading == History::Reading::read);
}

std::vector<QStringList> CPelk::historyRows() const {
    std::vector<QStringList> rows;
    const auto* table = findChild<QTableWidget*>("history");
    if (table == nullptr) {
        return rows;
    }
    QStringList header;
    for (int column = 0; column < table->columnCount(); ++column) {
        if (!table->isColumnHidden(column)) {
            header << table->horizontalHeaderItem(column)->text();
        }
    }
    // The header goes in even when there are no events, so a saved empty history has one row. Only
    // a missing table gives no rows at all.
    rows.push_back(header);
    for (int row = 0; row < table->rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < table->columnCount(); ++column) {
            if (!table->isColumnHidden(column)) {
                const QTableWidgetItem* item = table->item(row, column);
                // A cell without an item still contributes an empty text; otherwise the later
                // cells of the row would slip under the wrong headers.
                cells << (item != nullptr ? item->text() : QString());
            }
        }
        rows.push_back(cells);
    }
    return rows;
}

void CPelk::saveHistorySlot() {
    const QString path =
        QFileDialog::getSaveFileName(this, tr("Save the history as CSV"), "camera-history.csv",
                                     tr("CSV files (*.csv);;All files (*)"));
    // Cancelling the dialog gives an empty path and is not an error. The rows are collected only
    // after the dialog closes, so the file holds what the table shows by then, including a refresh
    // that came in meanwhile.
    if (path.isEmpty()) {
        return;
    }
    QString error;
    if (!writeCsvFile(path, historyRows(), &error)) {
        QMessageBox::warning(this, tr("History"),
                             tr("The history could not be saved in %1: %2").arg(path, error));
    }
}

bool CPelk::askUser(const QString& path, const Remember& remember) {
    // Only a result of exactly 1 counts as yes; any other way out of the prompt is a no.
    return controllerPrompt->showPrompt(path, remember) == 1;
}

bool CPelk::askUserAboutMediaClient(const QString& path, const Remember& remember) {
    return controllerPrompt->showMediaServerPrompt(path, remember) == 1;
}

void CPelk::showMessage(const Message& message) {
    QMessageBox box;
    switch (message.icon) {
        case Message::Icon::None:
            break;
        case Message::Icon::Warning:
            box.setIcon(QMessageBox::Warning);
            break;
        case Message::Icon::Critical:
            box.setIcon(QMessageBox::Critical);
            break;
    }
    if (!message.title.isEmpty()) {
        box.setWindowTitle(message.title);
    }
    box.setText(message.text);
    box.setInformativeText(message.informativeText);
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    // Blocks the caller until the box is dismissed, while events go on being handled, so other
    // slots of the window may run in between.
    box.exec();
}

void CPelk::endProgram(int status) {
    // The method is declared noreturn, so this call must not come back. Unlike quitSlot() it asks
    // nothing and passes the caller's status on.
    endProcessNow(status);
}
