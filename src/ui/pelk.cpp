#include "pelk.h"

#include <QAction>
#include <QCloseEvent>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTimer>
#include <optional>

#include "frm_settings.h"
#include "main_window_layout.h"
#include "process_exit.h"

namespace {

// Shown in the tray when the icon file cannot be loaded: an empty icon shows nothing on
// Linux, and the window would be unreachable.
constexpr const char* kEmbeddedTrayIcon = ":/icons/icons/locked.png";

QIcon trayIconFrom(const std::string& file) {
    const QIcon icon(QString::fromStdString(file));
    if (!icon.pixmap(QSize(16, 16)).isNull()) {
        return icon;
    }
    return QIcon(kEmbeddedTrayIcon);
}

}  // namespace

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
    trayIcon->setIcon(trayIconFrom(trayIconFile));
    trayIcon->setContextMenu(trayIconMenu);

    // Gone at once, not at the next turn of the event loop.
    QStatusBar* statusbar = findChild<QStatusBar*>("statusbar");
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

    // Not in the resource tree: the window's own icon stays without an image.
    setWindowIcon(QIcon(":/images/icon.png"));

    promptDialog = std::make_unique<CFrmSettings>();
    controllerPrompt = std::make_unique<CFrmSettings>();
    deviceHandle = std::move(device);
    packetBuffer = std::make_unique_for_overwrite<PacketBuffer>();

    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &CPelk::timerSlot);
    timer->start(1000);

    trayIcon->setVisible(true);
    activityChanged = false;
}

CPelk::~CPelk() = default;

void CPelk::showTrayMessage(const QString& title, const QString& text) {
    trayIcon->showMessage(title, text, QSystemTrayIcon::Information, 10000);
    ++trayMessagesShown_;
    lastTrayMessage_ = {title, text};
}

void CPelk::setTrayStatus(const QString& status) {
    trayIcon->setToolTip("camwarden: " + status);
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
    event->ignore();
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
    table->setRowCount(0);
    for (const auto& record : list) {
        const int row = table->rowCount();
        table->insertRow(row);
        table->setItem(row, 0, new QTableWidgetItem(record->path));
        table->setItem(row, 1, new QTableWidgetItem(record->path));
    }
    table->setSortingEnabled(sorting);
    if (currentRow < table->rowCount()) {
        table->setCurrentCell(currentRow, 0);
    }
}

}  // namespace

void CPelk::showLists(const ProgramLists::RecordList& allowed,
                      const ProgramLists::RecordList& blocked) {
    fillListTable(allowed, findChild<QTableWidget*>("whitelist"));
    MainWindowLayout::enableRemoveButton(this, "whitelist", "pushButton_2");
    fillListTable(blocked, findChild<QTableWidget*>("blacklist"));
    MainWindowLayout::enableRemoveButton(this, "blacklist", "pushButton_4");
}

void CPelk::clearListSelection() {
    for (const auto& [tableName, buttonName] :
         {std::pair{"whitelist", "pushButton_2"}, std::pair{"blacklist", "pushButton_4"}}) {
        if (auto* table = findChild<QTableWidget*>(tableName)) {
            table->setCurrentCell(-1, -1);
            table->clearSelection();
        }
        MainWindowLayout::enableRemoveButton(this, tableName, buttonName);
    }
}

bool CPelk::askUser(const QString& path, const Remember& remember) {
    return controllerPrompt->showPrompt(path, remember) == 1;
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
    box.exec();
}

void CPelk::endProgram(int status) {
    endProcessNow(status);
}
