#include "app/ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstring>

#include "app/core/autostart.h"
#include "app/core/command_text.h"
#include "app/core/strings.h"
#include "app/ui/dialogs.h"
#include "kokit.h"
#include "miru/platform/folders.h"

namespace miru::ui {

namespace {

QString rs(int32_t id) { return QString::fromStdString(core::strings().text(id)); }

// The launch entries: command = 39001 + type, name string, group.
struct LaunchEntry {
    int type;
    int32_t name;
    int group;
};
constexpr LaunchEntry kLaunch[] = {
    {34, 1003, 0}, {41, 1021, 0}, {36, 1007, 0}, {35, 1009, 0}, {32, 1015, 0}, {37, 1027, 0}, {33, 1017, 0},
    {38, 1029, 0}, {31, 1019, 0}, {24, 1005, 1}, {21, 1013, 1}, {3, 1025, 1},  {13, 1023, 1},
};
constexpr int kStreamCommand = 39042;

const char* kindName(core::CommandKind k) {
    switch (k) {
        case core::CommandKind::ShowWindow: return "show";
        case core::CommandKind::TrayStart: return "tray";
        case core::CommandKind::About: return "about";
        case core::CommandKind::Wizard: return "wizard";
        case core::CommandKind::DriveRoot: return "drive";
        case core::CommandKind::Document: return "document";
        case core::CommandKind::DiscImage: return "discimage";
        case core::CommandKind::CueSheet: return "cuesheet";
        case core::CommandKind::VideoTs: return "videots";
        case core::CommandKind::Invalid: return "invalid";
    }
    return "?";
}

}  // namespace

MainWindow::MainWindow(core::AppFrame& frame, QWidget* parent) : QMainWindow(parent), frame_(frame) {
    setObjectName("JJAPPMAIN");
    setWindowTitle(QString::fromLatin1(core::kAppName));
    setMinimumSize(480, 300);

    QMenu* file = menuBar()->addMenu("&File");
    addCommand(file, 40121, "&Open...", QKeySequence("Ctrl+O"));
    file->addSeparator();
    addCommand(file, 40090, "E&xit");

    QMenu* action = menuBar()->addMenu("&Action");
    launchMenu_ = action->addMenu("&Launch");
    launchMenu_->setObjectName("menuLaunch");
    for (const LaunchEntry& e : kLaunch) {
        QAction* a = addCommand(launchMenu_, 39001 + e.type, rs(e.name));
        if (39001 + e.type == kStreamCommand) a->setVisible(false);  // only with the robot
    }

    QMenu* drive = menuBar()->addMenu("&Drive");
    addCommand(drive, 40078, "&Re-Scan for Drives");

    QMenu* tools = menuBar()->addMenu("&Tools");
    addCommand(tools, 40094, "Op&tions...", QKeySequence("Ctrl+T"));
    tools->addSeparator();
    addCommand(tools, 40158, "&Reset Options and Defaults...");
    addCommand(tools, 40214, "&Save Options and Defaults");

    QMenu* help = menuBar()->addMenu("&Help");
    addCommand(help, 40097, QString("&About %1").arg(core::kAppName), QKeySequence("Ctrl+Shift+A"));

    driveList_ = new QTreeWidget(this);
    driveList_->setObjectName("driveList");
    driveList_->setRootIsDecorated(false);
    driveList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    driveList_->setHeaderLabels({rs(511), rs(512), rs(513), rs(514)});
    driveList_->header()->resizeSection(3, 250);
    setCentralWidget(driveList_);

    // Four parts whose right edges lie at 214, 340 and 420 pixels; the third
    // shows the transport.
    const int widths[3] = {214, 126, 80};
    for (int i = 0; i < 4; ++i) {
        status_[i] = new QLabel(this);
        status_[i]->setObjectName(QString("status%1").arg(i));
        if (i < 3) {
            status_[i]->setMinimumWidth(widths[i]);  // a longer text widens its part rather than being cut
            statusBar()->addWidget(status_[i]);
        } else {
            statusBar()->addWidget(status_[i], 1);
        }
    }
    status_[2]->setText(QString::fromStdString(frame_.transportLabel()));
    statusBar()->setVisible(frame_.settings().statusBar != 0);
    updateTray();
}

MainWindow::~MainWindow() = default;

QAction* MainWindow::addCommand(QMenu* menu, int id, const QString& text, const QKeySequence& keys) {
    QAction* a = menu->addAction(text);
    a->setObjectName(QString("cmd%1").arg(id));
    a->setData(id);
    if (!keys.isEmpty()) a->setShortcut(keys);
    connect(a, &QAction::triggered, this, [this, id] { command(id); });
    commands_.insert(id, a);
    return a;
}

void MainWindow::setRobot(robotics::PluginHost* robot) {
    robot_ = robot;
    if (!robot_) return;
    if (QAction* stream = commands_.value(kStreamCommand)) stream->setVisible(true);
    const auto& info = robot_->info();
    robotMenu_ = menuBar()->addMenu(info.menuTitle.empty() ? QString("&Robot") : QString::fromStdString(info.menuTitle));
    robotMenu_->setObjectName("menuRobot");
    addCommand(robotMenu_, 40167, "&Load Disc");
    addCommand(robotMenu_, 40168, "&Unload Disc");
    addCommand(robotMenu_, 40169, "&Reject Disc");
    robotMenu_->addSeparator();
    for (int i = 0; i < 4; ++i) {
        QAction* a = addCommand(robotMenu_, 40170 + i, QString::fromStdString(info.itemTexts[std::size_t(i)]));
        a->setVisible(info.itemShown[std::size_t(i)]);
    }
    if (!info.statusText.empty()) status_[1]->setText(QString::fromStdString(info.statusText));
    rebuildDriveRows();
}

void MainWindow::placeFromSettings() {
    const core::Rect32 r = frame_.settings().mainWindowRect;
    QRect rect(r.left, r.top, r.right - r.left, r.bottom - r.top);
    bool onScreen = false;
    for (QScreen* s : QGuiApplication::screens())
        if (s->availableGeometry().intersects(rect)) onScreen = true;
    // Defaults (nothing stored) are centred on this screen, and a stored
    // rectangle left over from another screen layout is replaced by them.
    if (!onScreen || !frame_.settingsStored()) {
        QScreen* screen = QGuiApplication::primaryScreen();
        const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
        const core::Rect32 d = core::defaultMainWindowRect({area.x(), area.y(), area.width(), area.height()});
        rect = QRect(d.left, d.top, d.right - d.left, d.bottom - d.top);
        frame_.settings().mainWindowRect = d;
    }
    setGeometry(rect);
}

bool MainWindow::trayAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void MainWindow::showAsSaved() {
    if (frame_.settings().mainWindowMaximized) showMaximized();
    else showNormal();
}

void MainWindow::startHidden() {
    if (tray_ && trayAvailable()) {
        hide();
    } else {
        showMinimized();
    }
}

void MainWindow::updateTray() {
    const bool want = frame_.settings().taskbarMode > 0 && trayAvailable();
    if (want && !tray_) {
        tray_ = new QSystemTrayIcon(QApplication::windowIcon(), this);
        tray_->setToolTip(QString::fromLatin1(core::kAppName));
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason) { showAsSaved(); activateWindow(); });
        tray_->show();
    } else if (!want && tray_) {
        tray_->hide();
        tray_->deleteLater();
        tray_ = nullptr;
    }
}

void MainWindow::setReady() {
    ready_ = true;
    std::vector<QByteArray> queued;
    queued.swap(pending_);
    for (const QByteArray& t : queued) handleText(t);
}

void MainWindow::commandText(const QByteArray& text, int delayMs) {
    if (!ready_) {
        pending_.push_back(text);
        return;
    }
    if (delayMs > 0) QTimer::singleShot(delayMs, this, [this, text] { handleText(text); });
    else handleText(text);
}

void MainWindow::handleText(const QByteArray& bytes) {
    const std::string text = bytes.toStdString();
    const core::CommandClass c = core::classifyCommand(text);
    std::fprintf(stderr, "miru: command text (%s): %s\n", kindName(c.kind), text.c_str());
    std::fflush(stderr);
    switch (c.kind) {
        case core::CommandKind::ShowWindow:
            if (isMinimized() || isHidden()) showAsSaved();
            raise();
            activateWindow();
            break;
        case core::CommandKind::TrayStart:
            if (frame_.settings().taskbarMode == 0) {
                frame_.settings().taskbarMode = 1;
                updateTray();
            }
            if (tray_) tray_->showMessage(QString::fromLatin1(core::kAppName), rs(35));
            break;
        case core::CommandKind::Invalid:
            showMessage(this, QString::fromStdString(core::invalidLaunchText(text)), BoxIcon::Warning, false);
            break;
        default:
            // The actions that open documents and images come later; the window
            // shows what is waiting for them.
            if (isMinimized() || isHidden()) showAsSaved();
            setStatusText("Pending: " + QString::fromUtf8(bytes));
            status_[3]->setProperty("pendingPath", QString::fromUtf8(bytes));
            break;
    }
}

void MainWindow::setStatusText(const QString& text) { status_[1]->setText(text); }

void MainWindow::releaseDriveHandles() {
    for (const DriveEntry& d : drives_) KoReleaseDriveHandle(d.handle);
    drives_.clear();
    driveList_->clear();
}

void MainWindow::scanDrives() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    setStatusText(rs(96));
    releaseDriveHandles();
    int32_t count = 0;
    std::vector<char> names(KO_DRIVE_NAME_LIST_SIZE, '\0');
    KoScanDrives(&count, names.data());
    names.back() = '\0';
    for (std::size_t at = 0; at < names.size() && names[at] && drives_.size() < 26;) {
        const std::string name(&names[at]);
        at += name.size() + 1;
        DriveEntry e;
        e.busName = name;
        if (KoGetDriveHandle(name.c_str(), &e.handle) != 0) continue;
        char vendor[16] = {}, product[24] = {}, revision[8] = {}, serial[32] = {}, display[64] = {}, media[64] = {};
        KoDriveDescr(e.handle, &e.bus, &e.target, &e.lun, &e.busType, &e.mediaBits, &e.capabilities, nullptr, vendor,
                     product, revision, serial, display, media);
        display[sizeof display - 1] = media[sizeof media - 1] = '\0';
        e.vendor = vendor;
        e.product = product;
        e.revision = revision;
        e.mediaText = media;
        // Drives keep letter names where the platform gives one ("E:"); the
        // others (virtual recorders among them) show their bus name.
        e.letter = (display[0] && display[1] == ':') ? std::string(display, 2) : name;
        drives_.push_back(std::move(e));
    }
    rebuildDriveRows();
    openCommandLogs();
    setStatusText(QString());
    QApplication::restoreOverrideCursor();
    if (robot_) {
        robot_->setDrives(robotDrives());
        robot_->drivesChanged();
        rebuildDriveRows();
    }
}

void MainWindow::openCommandLogs() {
    if (!frame_.debug().commandLog) return;
    for (std::size_t i = 0; i < drives_.size(); ++i) {
        const DriveEntry& d = drives_[i];
        const char letter = (d.letter.size() >= 2 && d.letter[1] == ':') ? d.letter[0] : char('D' + i);
        const std::string path = core::expandLogPattern(frame_.debug().commandLogPattern, letter);
        KoCommandLogFileOpen(d.handle, path.c_str());
    }
}

std::vector<TavoxDrive> MainWindow::robotDrives() const {
    std::vector<TavoxDrive> out;
    for (const DriveEntry& d : drives_) out.push_back(robotics::describeDrive(d.handle, d.busName));
    return out;
}

void MainWindow::rebuildDriveRows() {
    driveList_->clear();
    for (std::size_t i = 0; i < drives_.size(); ++i) {
        const DriveEntry& d = drives_[i];
        auto* item = new QTreeWidgetItem(driveList_);
        item->setText(0, QString::fromStdString("(" + d.letter + ")"));
        item->setText(1, QString::fromStdString(d.vendor + " " + d.product));
        item->setText(2, QString::fromStdString(d.mediaText));
        QString state;
        int32_t present = 0, open = 0;
        if (KoGetMediumStatus(d.handle, &present, &open) == 0) state = open ? "Tray open" : present ? "Disc" : "No disc";
        if (robot_ && robot_->robotic(i)) state += " | " + QString::fromStdString(robot_->info().labels[i]);
        item->setText(3, state);
        item->setData(0, Qt::UserRole, d.handle);
    }
    if (driveList_->topLevelItemCount() > 0) driveList_->topLevelItem(0)->setSelected(true);
}

void MainWindow::command(int id) {
    switch (id) {
        case 40090: requestClose(0); return;
        case 40121: {
            const QString path = QFileDialog::getOpenFileName(this, QString(), QString(),
                                                              QString("%1 %2 (*.kwd);;%3 (*)")
                                                                  .arg(core::kAppName, rs(13), rs(14)));
            if (!path.isEmpty()) commandText(path.toUtf8(), 0);
            return;
        }
        case 40078:
            setStatusText(rs(96));
            QTimer::singleShot(100, this, &MainWindow::scanDrives);
            return;
        case 40094: openOptions(); return;
        case 40158:
            if (askYesNo(this, rs(417), true)) {
                const int32_t oldMode = frame_.settings().taskbarMode;
                showNormal();
                frame_.resetSettings();
                placeFromSettings();
                statusBar()->setVisible(frame_.settings().statusBar != 0);
                applyTaskbarMode(oldMode);
            }
            return;
        case 40214:
            storeGeometry();
            frame_.saveSettings();
            return;
        case 40097:
            showMessage(this, QString("%1 %2").arg(core::kAppName, QString::fromStdString(frame_.build())), BoxIcon::Info, false);
            return;
    }
    if (id >= 40167 && id <= 40173 && robot_) {
        if (id <= 40169) {
            const auto selected = driveList_->selectedItems();
            if (selected.isEmpty()) return;
            const int row = driveList_->indexOfTopLevelItem(selected.first());
            if (row < 0 || std::size_t(row) >= drives_.size()) return;
            const TavoxDrive d = robotics::describeDrive(drives_[std::size_t(row)].handle, drives_[std::size_t(row)].busName);
            robot_->disc(TAVOX_LOAD + (id - 40167), d);
            rebuildDriveRows();
        } else {
            const int32_t commands[] = {TAVOX_OPTIONS, TAVOX_CUSTOMIZE, TAVOX_CALIBRATE, TAVOX_ABOUT};
            robot_->menuCommand(commands[id - 40170]);
        }
        return;
    }
    if (id >= 39001 && id <= 39042) {
        // Action windows come with the actions themselves.
        setStatusText("Not available yet");
    }
}

void MainWindow::openOptions() {
    if (options_) {
        options_->raise();
        options_->activateWindow();
        return;
    }
    options_ = new OptionsSheet(frame_.settings(), frame_.osCode(), optionsPage_, this);
    options_->setAttribute(Qt::WA_DeleteOnClose);
    options_->applied = [this](int32_t oldMode) {
        frame_.applyAutoplay();
        applyTaskbarMode(oldMode);
        frame_.saveSettings();
    };
    connect(options_, &QDialog::finished, this, [this] {
        if (options_) optionsPage_ = options_->currentPage();
    });
    options_->show();
}

void MainWindow::applyTaskbarMode(int32_t oldMode) {
    const int32_t mode = frame_.settings().taskbarMode;
    updateTray();
    if (mode == 3 && oldMode != 3) core::writeAutostart(platform::executablePath());
    if (mode != 3 && oldMode == 3) core::removeAutostart();
    if (mode < 2 && isHidden()) showAsSaved();
}

void MainWindow::storeGeometry() {
    frame_.settings().mainWindowMaximized = isMaximized() ? 1 : 0;
    const QRect r = isMaximized() || isMinimized() ? normalGeometry() : geometry();
    if (r.width() > 0 && r.height() > 0) frame_.settings().mainWindowRect = {r.x(), r.y(), r.x() + r.width(), r.y() + r.height()};
}

void MainWindow::requestClose(int reason) {
    const int32_t mode = frame_.settings().taskbarMode;
    if (reason == 0 && mode >= 2) {
        // The icon keeps the program; without a notification area a hidden
        // window could not come back, so it is only minimised.
        if (tray_ && trayAvailable()) hide();
        else showMinimized();
        return;
    }
    closing_ = true;
    storeGeometry();
    if (tray_) tray_->hide();
    emit quitRequested(0);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (closing_) {
        event->accept();
        return;
    }
    event->ignore();
    requestClose(0);
}

}  // namespace miru::ui
