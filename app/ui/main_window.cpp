/*
 * Runs the program's main window and routes what the user, other starts and the plug-in ask of it.
 * Menu tables become actions that carry a numeric id, and command() turns an id into a changed
 * setting, a job for the drive worker or a window opened through launch(). Command texts wait in
 * commandText() until setReady(), then handleText() classifies them. Scan results replace rows_,
 * whose index is also the row number in the drive list, in the worker's tracker and in the robot's
 * drive list, so these must stay in one order. View state lives in the settings record of frame_,
 * which applyView() and updateRow() read back. requestClose() decides about leaving and emits
 * quitRequested() when the program is to end.
 */
#include "app/ui/main_window.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMenuBar>
#include <QMimeData>
#include <QProcess>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>
#include <QStyle>
#include <QTextStream>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <numeric>
#include <thread>
#include <utility>

#include "app/core/autostart.h"
#include "app/core/command_text.h"
#include "app/core/drive_tracker.h"
#include "app/core/drive_view.h"
#include "app/core/log_panel.h"
#include "app/core/recent_list.h"
#include "app/core/recently_used.h"
#include "app/core/settings.h"
#include "app/core/strings.h"
#include "app/ui/action_windows.h"
#include "app/ui/dialogs.h"
#include "app/ui/command_log_window.h"
#include "app/ui/desktop_session.h"
#include "app/ui/drive_worker.h"
#include "app/ui/log_panel_window.h"
#include "app/ui/tray_probe.h"
#include "kokit.h"
#include "miru/platform/folders.h"
#include "miru/platform/keyboard.h"

#ifndef MIRU_WEB_SITE
// A value defined by the build takes precedence. It must be a plain string literal, because
// command() wraps it in QStringLiteral.
#define MIRU_WEB_SITE "https://velmartech.example/"
#endif

namespace miru::ui {

namespace {

// Column titles and menu texts are fetched once, while their widgets are built, so a translation
// has to be loaded before the window is constructed, as main() does.
QString rs(int32_t id) { return QString::fromStdString(core::strings().text(id)); }
// The length is passed along, so an empty string gives an empty QString and a zero byte inside the
// text does not cut it short.
QString qs(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
// Id of the Stream entry among the launch commands. buildMenus() hides the entry while there is no
// robot and setRobot() shows it again.
constexpr int kStreamCommand = 39042;
constexpr int kMaxDroppedFiles = 64;  // a drop of thousands of files opens no thousands of windows

// Gives the short word that handleText() writes to stderr for a classified text. The switch has no
// default branch, which lets the compiler warn when a new enumerator is not handled here.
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
    // Reached just for a value outside the enumerators above.
    return "?";
}

// The menu text without its accelerator column, with the program's name.
QString menuText(const core::MenuEntry& e) {
    // Keeps what stands before the first tab. A table text such as "&About %s\tF1" becomes "&About
    // " followed by the program's name; the key after the tab is not needed, since addCommand()
    // takes the shortcut from e.keys.
    QString t = QString::fromLatin1(e.text).section('\t', 0, 0);
    return t.contains("%s") ? t.replace("%s", core::kAppName) : t;
}

// Readers and writers share a picture, because Qt's standard icons have one for CD drives and one
// for DVD drives but none for writers.
QIcon driveIcon(core::DriveIcon kind) {
    QStyle* s = QApplication::style();
    switch (kind) {
        case core::DriveIcon::CdRom: return s->standardIcon(QStyle::SP_DriveCDIcon);
        case core::DriveIcon::CdWriter: return s->standardIcon(QStyle::SP_DriveCDIcon);
        case core::DriveIcon::DvdRom: return s->standardIcon(QStyle::SP_DriveDVDIcon);
        case core::DriveIcon::DvdWriter: return s->standardIcon(QStyle::SP_DriveDVDIcon);
    }
    // A value outside the enumerators gives an empty icon, which leaves the cell without a
    // picture.
    return {};
}

// The mount point of a drive's block device, when the system mounted it.
QString mountPointOf(const core::ListedDrive& d) {
    // A drive is known by two names, so both are tried as device paths: with busName "sr0" the
    // first is "/dev/sr0". The comparison is exact, and the first match in the mount list wins.
    const std::string want[] = {"/dev/" + d.busName, "/dev/" + d.facts.letter};
    for (const auto& [device, dir] : core::systemMounts())
        for (const std::string& w : want)
            if (device == w) return qs(dir);
    // An empty result means not mounted; command() answers it with message 403.
    return {};
}

}  // namespace

// The order of the parts matters. The main menus come first, as they fill commands_ and
// launchMenu_, from which the toolbar and the launch pad's menu take their actions. The tray menu
// follows the main menus, the worker is created once the labels and lists it reports to exist, and
// applyView() runs after the widgets it shows or hides have been made.
MainWindow::MainWindow(core::AppFrame& frame, QWidget* parent) : QMainWindow(parent), frame_(frame) {
    setObjectName("JJAPPMAIN");
    setAccessibleName(QString::fromLatin1(core::kAppName));
    setWindowTitle(QString::fromLatin1(core::kAppName));
    setMinimumSize(480, 300);
    setAcceptDrops(true);

    // Menu bar (105) from the table.
    const auto main = core::mainMenu();
    // The loop has no step of its own: buildMenus() moves the shared position past the rows of
    // this menu, End row included, so that the next turn starts at the title of the next menu.
    for (std::size_t at = 0; at < main.size();) {
        const core::MenuEntry& e = main[at];
        QMenu* m = menuBar()->addMenu(QString::fromLatin1(e.text));
        m->setObjectName(QString("menu%1").arg(QString::fromLatin1(e.text).remove('&').remove(' ')));
        m->setAccessibleName(QString::fromLatin1(e.text).remove('&'));
        // Id 1 marks the menu that also serves as the context menu of the drive list. It is a mark
        // in the table and not a command; id 2 does the same for the list header's menu in
        // buildMenus().
        if (e.id == 1) driveMenu_ = m;
        ++at;
        buildMenus(m, main, at);
    }
    // F5 with Ctrl: a full refresh.
    auto* fullRefresh = new QShortcut(QKeySequence("Ctrl+F5"), this);
    connect(fullRefresh, &QShortcut::activated, this, [this] {
        // The row number is captured by value and used by the tracker, so row i must mean the same
        // drive on both sides. Busy rows are left out, since a running action owns their drive.
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (rows_[i].busy) continue;
            worker_->post([i](DriveWorker& w) { w.tracker().requestRefresh(i, core::kRefreshFull); });
        }
    });

    // Toolbar band (145): buttons in their order, the logo at the right edge.
    toolbar_ = addToolBar("Toolbar");
    toolbar_->setObjectName("dlg145");
    toolbar_->setAccessibleName("Toolbar");
    toolbar_->setIconSize(QSize(20, 20));
    toolbar_->setMovable(false);
    // The order here is the order on the toolbar, and an id of 0 stands for a separator.
    const struct {
        int id;
        QStyle::StandardPixmap icon;
    } buttons[] = {{40116, QStyle::SP_FileDialogContentsView}, {40115, QStyle::SP_MediaPlay}, {40121, QStyle::SP_DialogOpenButton},
                   {0, {}}, {40009, QStyle::SP_DriveCDIcon}, {40091, QStyle::SP_ArrowUp}, {40092, QStyle::SP_ArrowDown},
                   {40051, QStyle::SP_FileDialogInfoView}, {0, {}}, {40093, QStyle::SP_BrowserReload},
                   {40201, QStyle::SP_FileDialogListView}, {40027, QStyle::SP_FileDialogDetailedView}, {0, {}},
                   {40011, QStyle::SP_FileIcon}, {40094, QStyle::SP_ComputerIcon}, {0, {}}, {40095, QStyle::SP_DialogHelpButton}};
    for (const auto& b : buttons) {
        if (!b.id) {
            toolbar_->addSeparator();
            continue;
        }
        // Launch gets a button of its own type in place of a menu action. With InstantPopup a
        // click opens launchMenu_ at once, so the button itself triggers no command.
        if (b.id == 40115) {
            auto* drop = new QToolButton(toolbar_);
            drop->setObjectName("tool40115");
            drop->setAccessibleName("Launch");
            drop->setToolTip("Launch");
            drop->setIcon(style()->standardIcon(b.icon));
            drop->setPopupMode(QToolButton::InstantPopup);
            drop->setMenu(launchMenu_);
            toolbar_->addWidget(drop);
            continue;
        }
        // The toolbar shows the same QAction as the menu, so text, check mark and visibility stay
        // alike in both places. An id that no menu registered gives null, and its button is left
        // out.
        QAction* a = commands_.value(b.id);
        if (!a) continue;
        a->setIcon(style()->standardIcon(b.icon));
        toolbar_->addAction(a);
        if (QWidget* w = toolbar_->widgetForAction(a)) {
            w->setObjectName(QString("tool%1").arg(b.id));
            w->setAccessibleName(a->text().remove('&'));
        }
    }
    // This empty widget takes up the free width. Without it the logo would stand right after the
    // last button.
    auto* spacer = new QWidget(toolbar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);
    logo_ = new QLabel(toolbar_);
    logo_->setObjectName("logo");
    logo_->setAccessibleName("Logo");
    logo_->setPixmap(QApplication::windowIcon().pixmap(20, 20));
    toolbar_->addWidget(logo_);

    // Drive list, running actions and launch pad between splitters.
    splitter_ = new QSplitter(Qt::Vertical, this);
    splitter_->setObjectName("splitter");
    splitter_->setAccessibleName("Drives, actions and launch pad");
    splitter_->setHandleWidth(3);
    // Keeps the user from dragging a pane shut. A pane can still have the size 0 when applyView()
    // hides it, which storeGeometry() allows for.
    splitter_->setChildrenCollapsible(false);
    driveList_ = new QTreeWidget(splitter_);
    driveList_->setObjectName("driveList");
    driveList_->setAccessibleName("Drives");
    driveList_->setRootIsDecorated(false);
    driveList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    driveList_->setSelectionBehavior(QAbstractItemView::SelectRows);
    QStringList titles;
    for (int32_t id : core::kDriveColumnTitles) titles << rs(id);
    driveList_->setHeaderLabels(titles);
    driveList_->header()->resizeSection(core::ColContent, core::kContentColumnWidth);
    driveList_->header()->setSectionsMovable(true);
    driveList_->header()->setContextMenuPolicy(Qt::CustomContextMenu);
    // The guard is needed because driveListMenu_ is set only when the menu table holds a submenu
    // with id 2.
    connect(driveList_->header(), &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { if (driveListMenu_) driveListMenu_->popup(driveList_->header()->mapToGlobal(p)); });
    driveList_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(driveList_, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
        if (!driveMenu_) return;
        // Marks the entry that a plain activation of a row would run, so that the menu agrees with
        // the itemActivated handler below.
        driveMenu_->setDefaultAction(commands_.value(40009));
        driveMenu_->popup(driveList_->viewport()->mapToGlobal(p));
    });
    // Activation opens the disc content, or the drive's properties while Shift is held. Both
    // commands work on the selection and not on the activated item, so several selected rows open
    // several windows.
    connect(driveList_, &QTreeWidget::itemActivated, this, [this] {
        command(QApplication::keyboardModifiers() & Qt::ShiftModifier ? 40051 : 40009);
    });
    connect(driveList_, &QTreeWidget::itemSelectionChanged, this, &MainWindow::saveSelection);

    actionList_ = new QTreeWidget(splitter_);
    actionList_->setObjectName("actionList");
    actionList_->setAccessibleName("Running actions");
    actionList_->setRootIsDecorated(false);
    actionList_->setHeaderLabels({rs(601), rs(602), rs(603)});
    connect(actionList_, &QTreeWidget::itemActivated, this, [this] { command(40204); });

    launchPad_ = new QListWidget(splitter_);
    launchPad_->setObjectName("launchPad");
    launchPad_->setAccessibleName("Action launch pad");
    launchPad_->setViewMode(QListView::IconMode);
    launchPad_->setResizeMode(QListView::Adjust);
    launchPad_->setMovement(QListView::Static);
    launchPad_->setWordWrap(true);
    launchPad_->setContextMenuPolicy(Qt::CustomContextMenu);
    // The second argument makes command() take the type from the pad's current item; without it
    // 40115 would open the launch menu instead.
    connect(launchPad_, &QListWidget::itemActivated, this, [this] { command(40115, true); });
    connect(launchPad_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { padMenu_->popup(launchPad_->viewport()->mapToGlobal(p)); });
    setCentralWidget(splitter_);

    padMenu_ = new QMenu(this);
    padMenu_->setObjectName("menu124");
    for (const core::MenuEntry& e : core::launchPadMenu()) {
        if (e.row == core::MenuRow::Separator) {
            padMenu_->addSeparator();
            continue;
        }
        // Pad actions are separate copies and are not put into commands_, where they would take
        // the place of the menu's action with the same id.
        QAction* a = padMenu_->addAction(menuText(e));
        a->setObjectName(QString("pad%1").arg(e.id));
        const int id = e.id;
        // The copy follows the shared action. Say a setting is 1 and both are checked: the click
        // unchecks the copy, command() makes the setting 0, applyView() unchecks the shared
        // action, and its toggled signal sets the copy to unchecked, which it already is. A change
        // made through the main menu reaches the copy by the same signal.
        if (e.checkable) {
            QAction* shared = commands_.value(id);
            a->setCheckable(true);
            if (shared) {
                a->setChecked(shared->isChecked());
                connect(shared, &QAction::toggled, a, &QAction::setChecked);
            }
        }
        connect(a, &QAction::triggered, this, [this, id] { command(id, true); });
    }

    // Status bar: four parts with right edges at 214, 340 and 420 pixels.
    statusBar()->setAccessibleName("Status bar");
    // Widths are the differences between the right edges: 214, then 340 - 214 = 126, then 420 -
    // 340 = 80. The fourth part has no width of its own and stretches over the rest.
    const int widths[3] = {214, 126, 80};
    for (int i = 0; i < 4; ++i) {
        status_[i] = new QLabel(this);
        status_[i]->setObjectName(QString("status%1").arg(i));
        status_[i]->setAccessibleName(QString("Status %1").arg(i + 1));
        if (i < 3) {
            status_[i]->setMinimumWidth(widths[i]);
            statusBar()->addWidget(status_[i]);
        } else {
            statusBar()->addWidget(status_[i], 1);
        }
    }
    // The third part shows the transport and is set once here; passing messages go to the second
    // part.
    status_[2]->setText(QString::fromStdString(frame_.transportLabel()));

    // Tray menu (119).
    trayMenu_ = new QMenu(this);
    trayMenu_->setObjectName("menu119");
    {
        // trayMenu_ must be set before this call. buildMenus() and addCommand() compare against it
        // to give tray names, leave out shortcuts and keep these actions out of commands_, which
        // would otherwise lose the main menu's entries.
        const auto tray = core::trayMenu();
        std::size_t at = 0;
        buildMenus(trayMenu_, tray, at);
    }

    // Windows through the registry: what exists now, and placeholders.
    launcher_.setPlaceholder([this](const core::LaunchRequest& r) -> std::unique_ptr<core::ActionWindow> {
        // A request names drives by row number, so numbers outside the present list are passed
        // over before they are used as an index.
        QStringList names;
        for (int d : r.drives)
            if (d >= 0 && std::size_t(d) < rows_.size()) names << qs(rows_[std::size_t(d)].drive.facts.letter);
        const core::ActionType* t = core::actionType(r.type);
        // A type that the action table does not know still gets a window, titled with its bare
        // number.
        auto w = std::make_unique<PlaceholderWindow>(r, t ? rs(t->name) : QString("Window %1").arg(r.type), names);
        w->show();
        return w;
    });
    launcher_.registerType(core::KindDriveProperties, [this](const core::LaunchRequest& r) -> std::unique_ptr<core::ActionWindow> {
        // Properties belong to a single drive, the first of the request. Without one in the
        // present list no window is made.
        const int d = r.drives.empty() ? -1 : r.drives.front();
        if (d < 0 || std::size_t(d) >= rows_.size()) return nullptr;
        auto w = std::make_unique<DrivePropertiesWindow>(r, rows_[std::size_t(d)].drive.facts);
        w->show();
        return w;
    });
    launcher_.registerType(core::KindWizard, [this](const core::LaunchRequest& r) -> std::unique_ptr<core::ActionWindow> {
        // The zero timer puts the command off until the wizard's own handler has returned, so the
        // new window is not opened from inside it. Having this window as context drops the call if
        // the window is destroyed first.
        auto w = std::make_unique<WizardWindow>(r, [this](int type) {
            QTimer::singleShot(0, this, [this, type] { command(core::kLaunchCommandBase + type); });
        });
        w->show();
        return w;
    });
    launcher_.registerType(core::KindAbout, [this](const core::LaunchRequest& r) -> std::unique_ptr<core::ActionWindow> {
        auto w = std::make_unique<AboutWindow>(r, platform::capsLockOn(), qs(frame_.build()), qs(frame_.transportLabel()));
        w->show();
        return w;
    });

    worker_ = std::make_unique<DriveWorker>();
    connect(worker_.get(), &DriveWorker::scanned, this, &MainWindow::onScanned);
    // Rows are replaced by a scan and removed at shutdown, so a number reported by the worker is
    // checked against the list as it is now. The new facts are stored before updateRow() reads
    // them.
    connect(worker_.get(), &DriveWorker::rowChanged, this, [this](int i, const core::DiscFacts& f) {
        if (i < 0 || std::size_t(i) >= rows_.size()) return;
        rows_[std::size_t(i)].facts = f;
        updateRow(i);
    });
    connect(worker_.get(), &DriveWorker::pendingText, this, [this](const QString& t) { status_[1]->setText(t); });
    const core::SettingsRecord& s = frame_.settings();
    // Both values are copied into locals, so that the task carries them along and the worker never
    // reads the settings record while this window may be changing it.
    const bool priv = s.privateTracking != 0;
    const int32_t interval = s.trackingInterval;
    worker_->post([priv, interval](DriveWorker& w) { w.setTracking(priv, interval); });

    commandLogs_ = new CommandLogHost(this);

    // While blockAutoplay is on, the GNOME session mounts no inserted disc.
    automount_ = new SessionInhibitor(16, "Recording discs", this);
    // Set here from the stored setting, again by the options sheet when its changes are applied,
    // and switched off in requestClose() when the program quits.
    automount_->set(s.blockAutoplay != 0);
    // While an action uses a drive, neither sleep nor logout cuts it off.
    logout_ = new SessionInhibitor(1, "An action is recording or reading discs", this);
    sleep_ = new SleepInhibitor(this);

    rebuildLaunchPad();
    rebuildRecentMenu();
    applyView();
    // No tray call before the probe answers (milliseconds on a working desktop).
    trayProbe_ = new TrayProbe(this);
    // Connected before start(), so that the answer cannot come before there is a receiver.
    connect(trayProbe_, &TrayProbe::answered, this, &MainWindow::trayProbed);
    trayProbe_->start();
}

// The worker stops first, because its signals write to the rows and labels that are about to go.
// releaseDriveHandles() may have stopped it already, so stop() has to bear a second call.
MainWindow::~MainWindow() {
    worker_->stop();
    for (Row& r : rows_) r.drive.handle = 0;
}

// Fills one menu level and calls itself for a submenu. The position is shared by reference, so a
// nested call uses up its rows together with its End row. With the rows Item, Submenu, Item, End,
// Item, End the outer call takes row 0, the nested one rows 2 and 3, and the outer one goes on
// with row 4, returns at row 5 and leaves the position at 6.
void MainWindow::buildMenus(QMenu* menu, std::span<const core::MenuEntry> entries, std::size_t& at) {
    while (at < entries.size()) {
        // The position moves on before the row is handled, so a return at End already leaves it on
        // the row after.
        const core::MenuEntry& e = entries[at++];
        switch (e.row) {
            case core::MenuRow::End: return;
            case core::MenuRow::Separator: menu->addSeparator(); break;
            case core::MenuRow::Item: addCommand(menu, e); break;
            case core::MenuRow::Submenu: {
                QMenu* sub = menu->addMenu(QString::fromLatin1(e.text));
                const QString plain = QString::fromLatin1(e.text).remove('&').remove(' ');
                sub->setObjectName("menu" + plain);
                sub->setAccessibleName(QString::fromLatin1(e.text).remove('&'));
                if (e.id == 2) driveListMenu_ = sub;
                buildMenus(sub, entries, at);
                break;
            }
            case core::MenuRow::LaunchEntries: {
                // The first menu outside the tray that holds the launch entries becomes the
                // toolbar's drop-down menu.
                if (menu != trayMenu_ && !launchMenu_) launchMenu_ = menu;
                int group = 0;
                // A row with type -1 ends the table; it must stay last, since there is no count to
                // stop the loop.
                for (const core::ActionType* t = core::kActionTypeTable; t->type != -1; ++t) {
                    // A separator goes in where the group changes. As group starts at 0, the
                    // groups 0, 0, 1 give one separator, before the third entry.
                    if (t->group != group) menu->addSeparator();
                    group = t->group;
                    const int id = core::kLaunchCommandBase + t->type;
                    QAction* a = menu->addAction(rs(t->name));
                    a->setObjectName(menu == trayMenu_ ? QString("tray%1").arg(id) : QString("cmd%1").arg(id));
                    a->setData(id);
                    if (id == kStreamCommand) a->setVisible(robot_ != nullptr);  // Stream needs the robot
                    connect(a, &QAction::triggered, this, [this, id] { command(id); });
                    if (menu != trayMenu_) commands_.insert(id, a);
                }
                break;
            }
            // This row and the next just remember the menu. rebuildRecentMenu() and
            // refreshActionList() fill it later, and both clear it first, so the menu should hold
            // nothing else.
            case core::MenuRow::RecentEntries: recentMenu_ = menu; break;
            case core::MenuRow::CurrentActions: currentMenu_ = menu; break;
        }
    }
}

// Makes one action from a table row and connects it to command(). Actions outside the tray are
// also registered in commands_, which is how the toolbar, applyView() and setRobot() find them by
// id.
QAction* MainWindow::addCommand(QMenu* menu, const core::MenuEntry& e) {
    // The second test finds a submenu directly below the tray menu, since QMenu::addMenu() makes
    // the new menu a child of the one it is added to. A deeper level would not be recognised.
    const bool tray = menu == trayMenu_ || (menu->parent() == trayMenu_);
    QAction* a = menu->addAction(menuText(e));
    a->setObjectName(QString(tray ? "tray%1" : "cmd%1").arg(e.id));
    a->setData(e.id);
    // Tray copies get no shortcut: with the same keys on two actions Qt would see an ambiguous
    // shortcut and trigger neither.
    if (e.keys && !tray) {
        a->setShortcut(QKeySequence(QString::fromLatin1(e.keys)));
        a->setShortcutContext(Qt::WindowShortcut);
    }
    if (e.checkable) a->setCheckable(true);
    // The id is copied because the entry belongs to a table that may be gone when the action is
    // triggered; setRobot() even passes a local variable.
    const int id = e.id;
    connect(a, &QAction::triggered, this, [this, id] { command(id); });
    if (!tray) commands_.insert(id, a);
    if (id == 40119) a->setVisible(frame_.transport() == 11);  // only the device service reports bus types
    return a;
}

// Meant to be called once, after the plug-in has started: a further call with a robot would add a
// second menu. The pointer is kept but not owned, so the plug-in has to outlive its use here.
void MainWindow::setRobot(robotics::PluginHost* robot) {
    robot_ = robot;
    if (!robot_) return;
    if (QAction* stream = commands_.value(kStreamCommand)) stream->setVisible(true);
    const auto& info = robot_->info();
    robotMenu_ = menuBar()->addMenu(info.menuTitle.empty() ? QString("&Robot") : QString::fromStdString(info.menuTitle));
    robotMenu_->setObjectName("menuRobot");
    const char* texts[3] = {"&Load Disc", "&Unload Disc", "&Reject Disc"};
    // Load, unload and reject get the ids 40167 to 40169, and the four texts of the plug-in 40170
    // to 40173. command() turns an id back into a plug-in code by subtraction, so the order here
    // is binding.
    for (int i = 0; i < 3; ++i) {
        core::MenuEntry e{core::MenuRow::Item, 40167 + i, texts[i], nullptr};
        addCommand(robotMenu_, e);
    }
    robotMenu_->addSeparator();
    for (int i = 0; i < 4; ++i) {
        const std::string& t = info.itemTexts[std::size_t(i)];
        core::MenuEntry e{core::MenuRow::Item, 40170 + i, t.c_str(), nullptr};
        QAction* a = addCommand(robotMenu_, e);
        // The text is set again because addCommand() goes through menuText(), which reads Latin-1
        // and cuts at a tab. This puts the plug-in's UTF-8 text in as it was given.
        a->setText(QString::fromStdString(t));
        // An item that is not shown is still created, so the ids of the ones after it do not
        // shift.
        a->setVisible(info.itemShown[std::size_t(i)]);
    }
    if (!info.statusText.empty()) status_[1]->setText(QString::fromStdString(info.statusText));
    // Launch pad and rows were built without a robot. They are redone now, so that the type held
    // back by rebuildLaunchPad() and the robot's labels appear.
    rebuildLaunchPad();
    for (std::size_t i = 0; i < rows_.size(); ++i) updateRow(int(i));
}

// Restores the saved place, or takes the default one when nothing was stored or the saved
// rectangle touches no screen, for instance after a monitor was removed. The record holds edges
// and QRect wants sizes: left 100 and right 740 give a width of 640.
void MainWindow::placeFromSettings() {
    const core::Rect32 r = frame_.settings().mainWindowRect;
    QRect rect(r.left, r.top, r.right - r.left, r.bottom - r.top);
    bool onScreen = false;
    for (QScreen* s : QGuiApplication::screens())
        if (s->availableGeometry().intersects(rect)) onScreen = true;
    if (!onScreen || !frame_.settingsStored()) {
        QScreen* screen = QGuiApplication::primaryScreen();
        const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
        const core::Rect32 d = core::defaultMainWindowRect({area.x(), area.y(), area.width(), area.height()});
        rect = QRect(d.left, d.top, d.right - d.left, d.bottom - d.top);
        // The default goes into the record as well, so that the settings agree with what is on the
        // screen.
        frame_.settings().mainWindowRect = d;
    }
    setGeometry(rect);
    // The list heights: at least 50 pixels, at most what the window holds.
    core::SettingsRecord& s = frame_.settings();
    // For a window 600 high room is 480. A stored drive list of 500 is cut to 380, an action list
    // of 300 then to 50, and the launch pad gets the last 50. The inner std::max(50, ...) keeps
    // the upper bound from falling below the lower one, which std::clamp requires.
    const int room = std::max(150, rect.height() - 120);
    s.driveListHeight = std::clamp(s.driveListHeight, 50, std::max(50, room - 100));
    s.actionListHeight = std::clamp(s.actionListHeight, 50, std::max(50, room - s.driveListHeight - 50));
    splitter_->setSizes({s.driveListHeight, s.actionListHeight, std::max(50, room - s.driveListHeight - s.actionListHeight)});
}

// The probe's verdict is tested before the toolkit is asked, and the short circuit matters: with a
// watcher that does not answer, the toolkit is not called at all.
bool MainWindow::trayAvailable() const {
    // Before the probe's answer, or with a silent watcher: no tray.
    return trayProbe_ && trayProbe_->verdict() == TrayVerdict::AskToolkit && QSystemTrayIcon::isSystemTrayAvailable();
}

void MainWindow::showAsSaved() {
    if (frame_.settings().mainWindowMaximized) showMaximized();
    else showNormal();
}

// With an icon the window is hidden outright. Otherwise it starts minimised, so that there is a
// way back to it, and the wish to hide is kept only while the probe has given no verdict;
// trayProbed() then acts on it.
void MainWindow::startHidden() {
    if (tray_ && trayAvailable()) {
        hide();
        return;
    }
    showMinimized();
    hideWhenTrayed_ = trayProbe_->verdict() == TrayVerdict::Unknown;
}

void MainWindow::trayProbed() {
    // The old state is kept so that the message appears when the watcher turns silent and not
    // again after a repeated probe, which applyTaskbarMode() starts.
    const bool wasSilent = silentTray_;
    silentTray_ = trayProbe_->verdict() == TrayVerdict::Silent;
    if (silentTray_ && !wasSilent) {
        std::fprintf(stderr, "miru: no tray icon: the notification area's watcher (org.kde.StatusNotifierWatcher) "
                             "does not answer\n");
        std::fflush(stderr);
    }
    // Must come before the test below, since this call creates the icon that the test looks for.
    updateTray();
    // A start in the tray asked for before the answer; not when the user has
    // brought the window up meanwhile.
    if (std::exchange(hideWhenTrayed_, false) && tray_ && isMinimized()) hide();
}

// Brings the icon in line with the setting and the tray's presence. It acts only where the wish
// and the present state differ, so it can be called at any time without making a second icon.
void MainWindow::updateTray() {
    const bool want = frame_.settings().taskbarMode > 0 && trayAvailable();
    if (want && !tray_) {
        tray_ = new QSystemTrayIcon(QApplication::windowIcon(), this);
        tray_->setObjectName("tray1126");
        tray_->setToolTip(QString::fromLatin1(core::kAppName));
        tray_->setContextMenu(trayMenu_);
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
            // A context request already opens the menu set above, so it must not bring up a window
            // too.
            if (why == QSystemTrayIcon::Context) return;
            // A single click on StatusNotifier hosts counts as the double click.
            if (options_) {
                options_->raise();
                options_->activateWindow();
                return;
            }
            // An open wizard takes precedence over the main window, as the options sheet does
            // before it.
            if (launcher_.kindOpen(core::KindWizard)) {
                launcher_.open(core::KindWizard, {});
                return;
            }
            showAsSaved();
            raise();
            activateWindow();
        });
        tray_->show();
    } else if (!want && tray_) {
        // The object is destroyed on a later turn of the event loop, while tray_ becomes null at
        // once, so that other methods see straight away that there is no icon.
        tray_->hide();
        tray_->deleteLater();
        tray_ = nullptr;
        // The icon was the way back to a hidden window.
        if (ready_ && !closing_ && isHidden() && !launcher_.kindOpen(core::KindWizard)) showAsSaved();
    }
}

void MainWindow::showBalloon(const QString& text, int kind, int seconds) {
    if (!tray_) return;  // balloons only with the icon
    // Kind 3 gives the critical icon, 2 the warning, and other values the plain information.
    const QSystemTrayIcon::MessageIcon icon = kind == 3 ? QSystemTrayIcon::Critical
                                              : kind == 2 ? QSystemTrayIcon::Warning
                                                          : QSystemTrayIcon::Information;
    // Qt wants milliseconds: 10 seconds become 10000, and 0 or a negative number is raised to one
    // second.
    tray_->showMessage(QString::fromLatin1(core::kAppName), text, icon, std::max(1, seconds) * 1000);
}

// Opens the way for command texts and handles the ones that came early, in their order of arrival.
// The flag is set first and the queue moved to a local, so that a text arriving meanwhile is
// handled directly and cannot change the vector being walked.
void MainWindow::setReady() {
    ready_ = true;
    std::vector<QByteArray> queued;
    queued.swap(pending_);
    for (const QByteArray& t : queued) handleText(t);
}

// Takes a text from this start or a later one. The delay counts only when the window is ready; a
// text that has to be queued is handled by setReady() without it.
void MainWindow::commandText(const QByteArray& text, int delayMs) {
    if (!ready_) {
        pending_.push_back(text);
        return;
    }
    if (delayMs > 0) QTimer::singleShot(delayMs, this, [this, text] { handleText(text); });
    else handleText(text);
}

// Opens a document's action window, or raises the one that already shows it. Unknown types are
// refused before anything is recorded, so they do not enter the recent lists.
void MainWindow::openDocument(const std::string& path) {
    const int type = core::documentActionType(path);
    if (!core::knownDocumentType(type)) {
        showMessage(this, rs(410).replace("%s", qs(path)), BoxIcon::Warning, false);
        return;
    }
    if (type == core::kVideoCdType) return;  // a Video CD document opens nothing
    if (const auto slot = launcher_.findDocument(type, path)) {
        launcher_.window(*slot)->raise();
        return;
    }
    // The list changes first and the menu is rebuilt right after, because a recent command finds
    // its entry by position. This happens before launch(), so a document stays listed even when
    // its window is then refused.
    core::listPushFront(frame_.settings().recentDocuments, sizeof frame_.settings().recentDocuments, path);
    core::addRecentlyUsed(path, "application/x-miru-action", std::time(nullptr));
    rebuildRecentMenu();
    launch(type, selectedDrives(false), path);
}

// Common way in for texts from the command line, later starts, the file dialog, dropped files and
// the recent menu. About and the wizard go on through command(), so that the checks made there,
// such as the one for an empty drive list, hold here too.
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
            // showBalloon() does nothing without an icon, so a mode of 0 is raised to 1 and the
            // icon brought up to date before the message.
            if (frame_.settings().taskbarMode == 0) {
                frame_.settings().taskbarMode = 1;
                updateTray();
            }
            showBalloon(rs(35), 1, 10);
            break;
        case core::CommandKind::About: command(40097); break;
        case core::CommandKind::Wizard: command(40116); break;
        case core::CommandKind::DriveRoot: {
            if (isMinimized() || isHidden()) showAsSaved();
            // The classifier gives either a device name or a single letter: the letter E becomes
            // "E:". Rows are compared with both of their names, and rows that do not match are
            // deselected, so an unknown drive leaves nothing selected.
            const std::string letter = c.device.empty() ? std::string(1, c.drive) + ":" : c.device;
            for (std::size_t i = 0; i < rows_.size(); ++i)
                if (QTreeWidgetItem* item = driveList_->topLevelItem(int(i)))
                    item->setSelected(rows_[i].drive.facts.letter == letter || rows_[i].drive.busName == letter);
            break;
        }
        case core::CommandKind::Document: openDocument(c.path); break;
        case core::CommandKind::DiscImage:
        case core::CommandKind::CueSheet:
        case core::CommandKind::VideoTs:
            if (isMinimized() || isHidden()) showAsSaved();
            // The path goes in as the source, and the document stays empty, which tells the window
            // what to read rather than which saved action to load.
            launch(c.actionType, selectedDrives(false), {}, c.path);
            break;
        case core::CommandKind::Invalid:
            showMessage(this, QString::fromStdString(core::invalidLaunchText(text)), BoxIcon::Warning, false);
            break;
    }
}

// The second status part is shared with the worker's pending text and the plug-in's texts; the
// last one written is what shows.
void MainWindow::setStatusText(const QString& text) { status_[1]->setText(text); }

void MainWindow::postEvent(uint16_t id, std::vector<std::string> args) {
    // The work is queued to the window's own thread, so the method can be called from another one,
    // and log and panel are touched by one thread. The arguments are moved into the task because
    // the caller's vector is gone by then.
    QMetaObject::invokeMethod(this, [this, id, args = std::move(args)] {
        const std::size_t dropped = frame_.log().append(id, args);
        if (logPanel_) {
            // The record appended just above is the last one, so back() is what an open panel
            // still has to show. Without a panel the event is just logged.
            const auto records = frame_.log().records();
            if (!records.empty()) logPanel_->appended(records.back(), dropped);
        }
    }, Qt::QueuedConnection);
}

// Part of the shutdown in main(). The worker has to stop before the rows go, as it works with
// their handles and reports into them.
void MainWindow::releaseDriveHandles() {
    worker_->stop();
    rows_.clear();
    driveList_->clear();
}

// Starts a scan and returns at once; the result arrives in onScanned(), which also clears the
// status text set here.
void MainWindow::scanDrives() {
    setStatusText(rs(96));
    worker_->post([](DriveWorker& w) { w.scan(); });
}

// Replaces the whole list. Rows start without disc facts and not busy, and the tree gets its items
// in the order of rows_, so that one index serves both.
void MainWindow::onScanned(std::vector<core::ListedDrive> drives, QString) {
    rows_.clear();
    for (auto& d : drives) rows_.push_back(Row{std::move(d), {}, false});
    // With signals blocked, saveSelection() does not run for each restored row and store a
    // half-restored selection. It is called once below, when rows and items agree again.
    driveList_->blockSignals(true);
    driveList_->clear();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        auto* item = new QTreeWidgetItem(driveList_);
        item->setData(0, Qt::UserRole, rows_[i].drive.handle);
        updateRow(int(i));
    }
    const core::SettingsRecord& s = frame_.settings();
    std::vector<std::string> names;
    for (const Row& r : rows_) names.push_back(r.drive.facts.letter);
    // The selection is stored by drive name and not by row number, so it finds its drives again
    // when a scan lists them in another order.
    for (std::size_t i : core::restoreSelection(names, core::decodeDriveSelection(s.driveSelection, sizeof s.driveSelection)))
        driveList_->topLevelItem(int(i))->setSelected(true);
    driveList_->blockSignals(false);
    saveSelection();
    setStatusText(QString());
    openCommandLogs();
    std::fprintf(stderr, "miru: drive list: %zu drives\n", rows_.size());
    std::fflush(stderr);
    // The robot gets the new list before it is told of the change, so that it does not answer from
    // the old one.
    if (robot_) {
        robot_->setDrives(robotDrives());
        robot_->drivesChanged();
    }
}

// Starts one command log per drive when the debug setting asks for it. It runs after a scan,
// because the log is opened on the handle the scan delivered.
void MainWindow::openCommandLogs() {
    if (!frame_.debug().commandLog) return;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const core::ListedDrive& d = rows_[i].drive;
        // A name like "E:" gives the letter E. Any other name gets one by position, starting at D,
        // so the third row (index 2) logs under F.
        const char letter = (d.facts.letter.size() >= 2 && d.facts.letter[1] == ':') ? d.facts.letter[0] : char('D' + i);
        const std::string path = core::expandLogPattern(frame_.debug().commandLogPattern, letter);
        KoCommandLogFileOpen(d.handle, path.c_str());
    }
}

// The order of rows_ is kept on purpose: updateRow() later asks the robot about a drive, and takes
// its label, by row number.
std::vector<TavoxDrive> MainWindow::robotDrives() const {
    std::vector<TavoxDrive> out;
    for (const Row& r : rows_) out.push_back(robotics::describeDrive(r.drive.handle, r.drive.busName));
    return out;
}

// Writes one row from its stored facts and the present settings. The options are read afresh on
// each call, so a changed setting shows once the rows are updated.
void MainWindow::updateRow(int index) {
    QTreeWidgetItem* item = driveList_->topLevelItem(index);
    if (!item || std::size_t(index) >= rows_.size()) return;
    const Row& r = rows_[std::size_t(index)];
    const core::CellOptions o = core::cellOptions(frame_.settings(), frame_.thousandsSeparator());
    // Busy is put on a copy. The row keeps the facts last reported, which show again when the
    // action ends.
    core::DiscFacts facts = r.facts;
    if (r.busy) facts.state = core::DiscState::Busy;
    auto cells = core::driveCells(r.drive.facts, facts, o);
    if (robot_ && robot_->robotic(std::size_t(index)))
        cells[core::ColContent] += " | " + robot_->info().labels[std::size_t(index)];
    // The old text is read before it is overwritten and compared afterwards, so a refresh that
    // changes nothing in the content column prints nothing.
    const QString before = item->text(core::ColContent);
    for (int c = 0; c < core::kDriveColumns; ++c) item->setText(c, qs(cells[std::size_t(c)]));
    // One line per change of a row's disc: what scripts and tests watch.
    if (before != item->text(core::ColContent)) {
        std::fprintf(stderr, "miru: drive row %d: %s\n", index, cells[core::ColContent].c_str());
        std::fflush(stderr);
    }
    item->setIcon(0, driveIcon(core::driveIcon(r.drive.facts.mediaBits)));
}

void MainWindow::applyDriveColumns() {
    const core::SettingsRecord& s = frame_.settings();
    QHeaderView* h = driveList_->header();
    // Hides the column without taking it out of the order, so it comes back in its place.
    h->setSectionHidden(core::ColCapabilities, !s.showCapabilities);
    // Columns are placed from left to right, so a move does not disturb the ones already placed.
    // For the order 2, 0, 1, 3, 4 the first step brings column 2 to the front, and the remaining
    // steps find their columns in place.
    for (int visual = 0; visual < 5; ++visual) {
        const int logical = s.driveColumnOrder[visual];
        // A stored number outside the five columns is skipped and not passed to the header.
        if (logical < 0 || logical > 4) continue;
        h->moveSection(h->visualIndex(logical), visual);
    }
    driveList_->setAlternatingRowColors(false);
    // A QTreeView has no grid of its own, so the lines are drawn as item borders; an empty style
    // sheet takes them away again.
    driveList_->setStyleSheet(s.gridLines ? "QTreeView::item { border-bottom: 1px solid palette(mid); border-right: 1px solid palette(mid); }" : QString());
    for (std::size_t i = 0; i < rows_.size(); ++i) updateRow(int(i));
}

// Brings widgets, check marks and rows in line with the settings record. command() changes a field
// and then calls this, so nothing else has to remember what was switched.
void MainWindow::applyView() {
    core::SettingsRecord& s = frame_.settings();
    toolbar_->setVisible(s.toolbar != 0);
    logo_->setVisible(s.logo != 0);
    statusBar()->setVisible(s.statusBar != 0);
    actionList_->setVisible(s.actionList != 0);
    launchPad_->setVisible(s.launchPad != 0);
    // Pairs a command id with its field. A new toggle needs an entry here for its check mark and a
    // case in command() for its effect.
    const struct {
        int id;
        int32_t* field;
    } toggles[] = {{40071, &s.toolbar},        {40074, &s.logo},          {40075, &s.statusBar},
                   {40081, &s.showPhysicalAddress}, {40118, &s.showFirmware}, {40119, &s.showBusType},
                   {40063, &s.showCapabilities}, {40076, &s.gridLines},    {40201, &s.actionList},
                   {40027, &s.launchPad},      {40111, &s.actionDescription}, {40213, &s.showGroups}};
    // setChecked() emits toggled but not triggered, so command() is not run again from here, while
    // the copies in the launch pad's menu still follow.
    for (const auto& t : toggles)
        if (QAction* a = commands_.value(t.id)) a->setChecked(*t.field != 0);
    applyDriveColumns();
    rebuildLaunchPad();
}

// Stores the names of the selected drives. There must be a tree item for each entry of rows_ when
// this runs, which is why onScanned() calls it at its end.
void MainWindow::saveSelection() {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (driveList_->topLevelItem(int(i))->isSelected()) names.push_back(rows_[i].drive.facts.letter);
    core::SettingsRecord& s = frame_.settings();
    const std::string text = core::encodeDriveSelection(names, sizeof s.driveSelection);
    // The field is cleared first, and at most its size less one byte is copied, so it always ends
    // in a zero and keeps nothing of a longer earlier text.
    std::memset(s.driveSelection, 0, sizeof s.driveSelection);
    std::memcpy(s.driveSelection, text.data(), std::min(text.size(), sizeof s.driveSelection - 1));
}

// Returns row numbers in ascending order. With selectFirstWhenNone the first row is really
// selected, which the user sees and saveSelection() stores. The result is still empty when there
// are no drives, so callers that use front() check for that.
std::vector<int> MainWindow::selectedDrives(bool selectFirstWhenNone) {
    std::vector<int> out;
    for (int i = 0; i < driveList_->topLevelItemCount(); ++i)
        if (driveList_->topLevelItem(i)->isSelected()) out.push_back(i);
    if (out.empty() && selectFirstWhenNone && driveList_->topLevelItemCount() > 0) {
        driveList_->topLevelItem(0)->setSelected(true);
        out.push_back(0);
    }
    return out;
}

// Opens a window through the launcher and shows its refusal, if there is one. Only a newly opened
// window goes on to the set-up below; for other outcomes nothing is left to do.
void MainWindow::launch(int typeOrKind, std::vector<int> drives, std::string document, std::string source) {
    const core::LaunchResult r = launcher_.open(typeOrKind, drives, document, source);
    if (!r.message.empty()) {
        showMessage(this, qs(r.message), BoxIcon::Warning, false);
        return;
    }
    if (r.outcome != core::LaunchOutcome::Opened) return;
    // Windows closed by hand give their slot (or their kind) back.
    core::ActionWindow* w = r.slot >= 0 ? launcher_.window(r.slot) : nullptr;
    // A cast of null gives null, so a window without a slot (a negative number) takes the search
    // below as well.
    auto* base = dynamic_cast<WindowBase*>(w);
    const int slot = r.slot, kind = typeOrKind;
    if (!base) {
        // A singleton window: found through its object tree.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            // A window whose closedByUser is still empty has not been set up yet, which tells the
            // new one from an older window of the same type.
            auto* b = dynamic_cast<WindowBase*>(top);
            if (b && b->request().type == kind && !b->closedByUser) base = b;
        }
    }
    if (base) {
        // Either the slot or the kind is given back, depending on how the window was registered.
        // The numbers are captured by value, as the callback runs long after launch() has
        // returned.
        base->closedByUser = [this, slot, kind] {
            if (slot >= 0) launcher_.release(slot);
            else launcher_.releaseKind(kind);
            refreshActionList();
        };
    }
    std::fprintf(stderr, "miru: opened window %d in slot %d\n", typeOrKind, slot);
    std::fflush(stderr);
    refreshActionList();
}

// Rebuilds list and menu from the launcher's open slots rather than patching them, so it can be
// called after any change. Windows without a slot do not appear.
void MainWindow::refreshActionList() {
    actionList_->clear();
    if (currentMenu_) currentMenu_->clear();
    for (int slot : launcher_.openSlots()) {
        core::ActionWindow* w = launcher_.window(slot);
        auto* base = dynamic_cast<WindowBase*>(w);
        auto* item = new QTreeWidgetItem(actionList_);
        // The slot number travels with the item, and the commands for running actions read it from
        // here. The row number would not do, as slots may have gaps.
        item->setData(0, Qt::UserRole, slot);
        item->setText(0, base ? base->windowTitle() : QString::number(slot));
        QStringList drives;
        // Drive numbers come from the time the window was opened; ones beyond the present list are
        // left out.
        if (base)
            for (int d : base->request().drives)
                if (d >= 0 && std::size_t(d) < rows_.size()) drives << qs(rows_[std::size_t(d)].drive.facts.letter);
        item->setText(1, drives.join(", "));
        item->setText(2, qs(w ? w->statusText() : std::string()));
        if (currentMenu_) {
            QAction* a = currentMenu_->addAction(item->text(0));
            a->setObjectName(QString("cmd%1").arg(39801 + slot));
            // The window is looked up again at the click and not captured as a pointer, because it
            // may have been closed meanwhile.
            connect(a, &QAction::triggered, this, [this, slot] { if (auto* x = launcher_.window(slot)) x->raise(); });
        }
    }
    if (currentMenu_) currentMenu_->setEnabled(!launcher_.openSlots().empty());
}

// The position in the list becomes both the number shown (from 1) and the command id (from 0 above
// the base). command() reads the list again by that position, so the menu has to be rebuilt
// whenever the list changes.
void MainWindow::rebuildRecentMenu() {
    if (!recentMenu_) return;
    recentMenu_->clear();
    const auto& s = frame_.settings();
    const auto entries = core::listEntries(s.recentDocuments, sizeof s.recentDocuments);
    for (std::size_t i = 0; i < entries.size() && i < core::kRecentMenuEntries; ++i) {
        QAction* a = recentMenu_->addAction(qs(core::recentMenuText(i + 1, entries[i])));
        const int id = core::kRecentCommandBase + int(i);
        a->setObjectName(QString("cmd%1").arg(id));
        connect(a, &QAction::triggered, this, [this, id] { command(id); });
    }
    recentMenu_->setEnabled(!entries.empty());
}

// Refills the pad from the action table. It depends on the groups and description settings and on
// the robot, so applyView() and setRobot() both call it.
void MainWindow::rebuildLaunchPad() {
    launchPad_->clear();
    const core::SettingsRecord& s = frame_.settings();
    // Starts at -1, unlike in buildMenus(), so that the first group gets its heading too.
    int group = -1;
    const QIcon icon = style()->standardIcon(QStyle::SP_MediaPlay);
    for (const core::ActionType* t = core::kActionTypeTable; t->type != -1; ++t) {
        if (t->type == 41 && !robot_) continue;
        if (s.showGroups && t->group != group) {
            auto* header = new QListWidgetItem(rs(t->group == 0 ? 996 : 997), launchPad_);
            // A heading cannot be selected, and it carries no type under UserRole, which is how
            // command() tells it from an action.
            header->setFlags(Qt::NoItemFlags);
            QFont f = header->font();
            f.setBold(true);
            header->setFont(f);
        }
        group = t->group;
        QString text = rs(t->name);
        // The description is the text right after the name in the string table: name n,
        // description n + 1. New action texts have to keep that pairing.
        if (s.actionDescription) text += "\n" + rs(t->name + 1);
        auto* item = new QListWidgetItem(icon, text, launchPad_);
        item->setData(Qt::UserRole, t->type);
        item->setData(Qt::AccessibleTextRole, rs(t->name));
        item->setToolTip(rs(t->name + 1));
    }
}

// Opens the panel, or closes it when it is open. Closing deletes it, and the destroyed signal then
// clears the check mark, so the mark is right when the user closes the panel by its own button
// too.
void MainWindow::toggleLogPanel() {
    if (logPanel_) {
        logPanel_->close();
        return;
    }
    const core::MenuEntry* e = core::menuEntry(40011);
    const QString title = qs(core::logPanelTitle(e ? e->text : "&Log Panel", core::kAppName));
    logPanel_ = new LogPanelWindow(frame_.log(), title, this);
    logPanel_->setAttribute(Qt::WA_DeleteOnClose);
    core::Rect32& r = frame_.settings().logPanelRect;
    QRect rect(r.left, r.top, r.right - r.left, r.bottom - r.top);
    // A stored rectangle is used when it is at least 100 by 60 and touches a screen. An empty
    // record fails the first test and leads to the default size at the top left.
    bool onScreen = rect.width() >= 100 && rect.height() >= 60;
    if (onScreen) {
        onScreen = false;
        for (QScreen* s : QGuiApplication::screens())
            if (s->availableGeometry().intersects(rect)) onScreen = true;
    }
    if (!onScreen) rect = QRect(0, 0, core::kLogPanelWidth, core::kLogPanelHeight);
    logPanel_->setGeometry(rect);
    connect(logPanel_, &LogPanelWindow::geometryChanged, this, [this](const QRect& g) {
        // Stored as edges, with right = x + width, so that right - left gives the width back: x 10
        // and width 300 are kept as 10 and 310.
        frame_.settings().logPanelRect = {g.x(), g.y(), g.x() + g.width(), g.y() + g.height()};
    });
    connect(logPanel_, &QObject::destroyed, this, [this] {
        if (QAction* a = commands_.value(40011)) a->setChecked(false);
    });
    if (QAction* a = commands_.value(40011)) a->setChecked(true);
    logPanel_->show();
}

// Carries out a command by its id, whether it came from a menu, the toolbar, a shortcut, the tray
// or a text. Single ids are handled in the switch; the ranges for recent documents, robot and
// launch entries follow after it, and an id that fits nowhere does nothing. fromLaunchPad matters
// to 40115 alone.
void MainWindow::command(int id, bool fromLaunchPad) {
    core::SettingsRecord& s = frame_.settings();
    // Any value but 0 counts as on and becomes 0. The caller's field must belong to the settings
    // record, since applyView() reads the new state from there.
    const auto toggle = [this](int32_t& field) {
        field = field ? 0 : 1;
        applyView();
    };
    // Hands a drive call to the worker for the selected drives that are not busy, so that a slow
    // drive does not hold up the window. Just the handle travels with the task, as the row may be
    // replaced before it runs.
    const auto forSelectedIdle = [this](auto&& task) {
        for (int i : selectedDrives(false)) {
            if (rows_[std::size_t(i)].busy) continue;  // the action owns the drive
            const int32_t h = rows_[std::size_t(i)].drive.handle;
            worker_->post([h, task](DriveWorker&) { task(h); });
        }
    };
    switch (id) {
        case 40090: requestClose(0); return;
        case 40203: requestClose(70); return;
        case 40161: requestClose(69); return;
        case 40160:
            showAsSaved();
            raise();
            activateWindow();
            return;
        case 40121: {
            // "*" rather than "*.*": Linux file names need no dot.
            const QString filter = QString("%1 %2 (*.kwd);;%3 (*)").arg(core::kAppName, rs(13), rs(14));
            const QString path = QFileDialog::getOpenFileName(this, QString(), QString(), filter);
            // The chosen path takes the same way as a command text, so documents and disc images
            // are told apart in one place.
            if (!path.isEmpty()) handleText(path.toUtf8());
            return;
        }
        case 40116:
            if (rows_.empty()) {
                showMessage(this, rs(291), BoxIcon::Warning, false);
                return;
            }
            launch(core::KindWizard, selectedDrives(true));
            return;
        case 40115:
            if (fromLaunchPad) {
                // Headings have no type, so activating one ends here without a command.
                if (QListWidgetItem* item = launchPad_->currentItem())
                    if (item->data(Qt::UserRole).isValid()) command(core::kLaunchCommandBase + item->data(Qt::UserRole).toInt());
            } else if (launchMenu_) {
                launchMenu_->popup(QCursor::pos());
            }
            return;
        case 40009:
            // One window is opened per selected drive, each with its own request; without a
            // selection nothing happens.
            for (int i : selectedDrives(false)) launch(core::KindDiscContent, {i});
            return;
        case 40051:
            for (int i : selectedDrives(false)) launch(core::KindDriveProperties, {i});
            return;
        case 40091:
        case 40092: {
            setStatusText(rs(id == 40091 ? 97 : 98));
            // The immediate form is reached by adding 1, so for open and for close the code one
            // higher must be the immediate variant.
            const int32_t mode = (id == 40091 ? KO_EJECT_OPEN : KO_EJECT_CLOSE) + (s.immediateEject ? 1 : 0);
            forSelectedIdle([mode](int32_t h) { KoEject(h, mode); });
            // The text goes after two seconds by the clock. The eject runs in the worker and
            // reports nothing back here.
            QTimer::singleShot(2000, this, [this] { setStatusText(QString()); });
            return;
        }
        case 40024: forSelectedIdle([](int32_t h) { KoReserve(h, KO_RESERVE_LOCK); }); return;
        case 40044: forSelectedIdle([](int32_t h) { KoReserve(h, KO_RESERVE_UNLOCK); }); return;
        case 40045: forSelectedIdle([](int32_t h) { KoReserve(h, KO_RESERVE_GUARD_ON); }); return;
        case 40046: forSelectedIdle([](int32_t h) { KoReserve(h, KO_RESERVE_GUARD_OFF); }); return;
        case 40109:
            setStatusText(rs(100));
            forSelectedIdle([](int32_t h) {
                KoResetDrive(h, 0);
                // The pause is spent in the worker and follows the reset of each drive, while the
                // window goes on answering.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            });
            return;
        case 40022:
        case 40031: {
            // Just the first selected drive counts here. No selection and a drive that is not
            // mounted both end with an empty path and the same message.
            const auto sel = selectedDrives(false);
            const QString mount = sel.empty() ? QString() : mountPointOf(rows_[std::size_t(sel.front())].drive);
            if (mount.isEmpty()) {
                showMessage(this, rs(403), BoxIcon::Warning, false);
                return;
            }
            if (id == 40022) {
                QDesktopServices::openUrl(QUrl::fromLocalFile(mount));
            } else {
                // Asynchronous: an absent file manager leaves the window answering.
                QProcess::startDetached("gdbus", {"call", "--session", "--timeout", "5", "--dest", "org.freedesktop.FileManager1",
                                                  "--object-path", "/org/freedesktop/FileManager1", "--method",
                                                  "org.freedesktop.FileManager1.ShowItemProperties",
                                                  "['" + QUrl::fromLocalFile(mount).toString(QUrl::FullyEncoded) + "']", ""});
            }
            return;
        }
        case 40100:
        case 40101:
        case 40102:
            for (int i = 0; i < driveList_->topLevelItemCount(); ++i) {
                QTreeWidgetItem* item = driveList_->topLevelItem(i);
                item->setSelected(id == 40100 ? true : id == 40101 ? false : !item->isSelected());
            }
            return;
        case 40071: toggle(s.toolbar); return;
        case 40074: toggle(s.logo); return;
        case 40075: toggle(s.statusBar); return;
        case 40081: toggle(s.showPhysicalAddress); return;
        case 40118: toggle(s.showFirmware); return;
        case 40119: toggle(s.showBusType); return;
        case 40063: toggle(s.showCapabilities); return;
        case 40076: toggle(s.gridLines); return;
        case 40201: toggle(s.actionList); return;
        case 40027: toggle(s.launchPad); return;
        case 40111: toggle(s.actionDescription); return;
        case 40213: toggle(s.showGroups); return;
        case 40069: {
            core::setDriveListDefaults(s);
            applyView();
            // Room for up to eight rows.
            const int rowHeight = std::max(18, driveList_->sizeHintForRow(0));
            // With a header of 24, rows of 20 and 3 drives the list wants 24 + 60 + 6 = 90 pixels;
            // 12 drives count as 8 and want 190. An empty list counts as one row. The limit below
            // leaves 100 pixels to the other panes when the window is tall enough.
            const int want = driveList_->header()->height() + rowHeight * std::min<int>(8, std::max<int>(1, int(rows_.size()))) + 6;
            QList<int> sizes = splitter_->sizes();
            if (!sizes.isEmpty()) {
                const int total = std::accumulate(sizes.begin(), sizes.end(), 0);
                sizes[0] = std::min(want, std::max(50, total - 100));
                splitter_->setSizes(sizes);
            }
            return;
        }
        case 40093: {
            // Ctrl raises the level to the one that Ctrl+F5 uses, here for all drives at once.
            const int level = QApplication::keyboardModifiers() & Qt::ControlModifier ? core::kRefreshFull : core::kRefreshNormal;
            worker_->post([level](DriveWorker& w) { w.tracker().requestAll(level); });
            return;
        }
        case 40078:
            setStatusText(rs(96));
            worker_->post([](DriveWorker& w) { w.tracker().userRescan(); });
            return;
        case 40011: toggleLogPanel(); return;
        case 40094: openOptions(); return;
        case 40158:
            if (askYesNo(this, rs(417), true)) {
                // The old mode is read before the reset overwrites it, since applyTaskbarMode()
                // needs it to see whether the autostart entry must go. The window leaves a
                // maximised or minimised state first, so that the default place applies to a
                // normal window.
                const int32_t oldMode = s.taskbarMode;
                showNormal();
                frame_.resetSettings();
                placeFromSettings();
                applyView();
                applyTaskbarMode(oldMode);
            }
            return;
        case 40214:
            // Size, splitter and column order are kept in the widgets until now, so they are
            // copied into the record before it is saved.
            storeGeometry();
            frame_.saveSettings();
            return;
        case 40097: launch(core::KindAbout, {}); return;
        case 40095: {
            // The help is found relative to the program: /opt/miru/bin/miru leads to
            // /opt/miru/bin/../share/doc/miru/html/index.html. Its existence is tested first,
            // because canonicalFilePath() gives an empty text for a missing file.
            const QString help = QFileInfo(QString::fromStdString(platform::executablePath())).absolutePath() +
                                 "/../share/doc/miru/html/index.html";
            if (!QFileInfo::exists(help) || !QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(help).canonicalFilePath())))
                showMessage(this, "The help is not installed: " + help, BoxIcon::Warning, false);
            return;
        }
        case 40096: QDesktopServices::openUrl(QUrl(QStringLiteral(MIRU_WEB_SITE))); return;
        case 40204:
        case 40210:
        case 40208:
        case 40209:
        case 40205:
        case 40207: {
            QTreeWidgetItem* item = actionList_->currentItem();
            if (!item) return;
            // The slot was stored by refreshActionList(). The window is looked up and checked, as
            // the list may be older than the launcher's state.
            const int slot = item->data(0, Qt::UserRole).toInt();
            core::ActionWindow* w = launcher_.window(slot);
            if (!w) return;
            if (id == 40204) w->raise();
            else if (id == 40210) {
                // A window may refuse to close; its slot is then kept.
                if (w->close()) launcher_.release(slot);
            } else if (id == 40208 || id == 40209) launcher_.moveSlot(slot, id == 40208 ? -1 : 1);
            refreshActionList();
            return;
        }
        case 40023:
            // The engine opens the window on a thread of its own and calls back.
            for (int i : selectedDrives(false)) {
                // Handle and title are copied into the task, so the text behind c_str() exists
                // while the engine's call runs.
                const int32_t h = rows_[std::size_t(i)].drive.handle;
                const std::string title = "Commands Log - (" + rows_[std::size_t(i)].drive.facts.letter + ")";
                worker_->post([h, title](DriveWorker&) { KoShowCommandLog(h, title.c_str()); });
            }
            return;
    }
    if (id >= core::kRecentCommandBase && id < core::kRecentCommandBase + int(core::kRecentMenuEntries)) {
        const auto entries = core::listEntries(s.recentDocuments, sizeof s.recentDocuments);
        const std::size_t n = std::size_t(id - core::kRecentCommandBase);
        // A position past the end is ignored, which covers a list that has become shorter since
        // the menu was built.
        if (n < entries.size()) handleText(QByteArray::fromStdString(entries[n]));
        return;
    }
    if (id >= 40167 && id <= 40173 && robot_) {
        if (id <= 40169) {
            const auto sel = selectedDrives(false);
            // The robot works on one drive, the first selected, and leaves a busy one alone.
            if (sel.empty() || rows_[std::size_t(sel.front())].busy) return;
            const Row& r = rows_[std::size_t(sel.front())];
            // The three codes are taken to follow one another: 40167 gives TAVOX_LOAD, 40168 the
            // code after it and 40169 the one after that.
            robot_->disc(TAVOX_LOAD + (id - 40167), robotics::describeDrive(r.drive.handle, r.drive.busName));
            updateRow(sel.front());
        } else {
            // The order matches the four texts added in setRobot(): 40172 - 40170 = 2 picks
            // TAVOX_CALIBRATE.
            const int32_t commands[] = {TAVOX_OPTIONS, TAVOX_CUSTOMIZE, TAVOX_CALIBRATE, TAVOX_ABOUT};
            robot_->menuCommand(commands[id - 40170]);
        }
        return;
    }
    // The upper end is inclusive, so type 41 still belongs to the range. A type with a higher
    // number would be ignored until the bound is raised.
    if (id >= core::kLaunchCommandBase && id <= core::kLaunchCommandBase + 41) {
        const int type = id - core::kLaunchCommandBase;
        if (type == core::kVideoCdType) {
            showMessage(this, core::kVideoCdText, BoxIcon::Info, false);
            return;
        }
        // These two types take exactly one drive: the first selected, or the first in the list
        // when none is. As the empty list is refused beforehand, front() has something to return.
        // The types further down get the whole selection, which may be empty.
        if (type == 21 || type == 24) {
            if (rows_.empty()) {
                showMessage(this, rs(291), BoxIcon::Warning, false);
                return;
            }
            const auto sel = selectedDrives(true);
            launch(type, {sel.front()});
            return;
        }
        if (type == 3) {
            launch(core::KindDiscImageManager, {});
            return;
        }
        launch(type, selectedDrives(false));
    }
}

// Marks a drive as in use or free and tells all who depend on it: the row's display, the two
// inhibitors and the worker's tracker.
void MainWindow::setDriveBusy(int index, bool busy) {
    if (index < 0 || std::size_t(index) >= rows_.size()) return;
    rows_[std::size_t(index)].busy = busy;
    updateRow(index);
    // All rows are counted, not just this one. When drives 0 and 1 are busy and 0 finishes, sleep
    // and logout stay blocked until 1 is done as well.
    const bool anyBusy = std::any_of(rows_.begin(), rows_.end(), [](const Row& r) { return r.busy; });
    logout_->set(anyBusy);
    sleep_->set(anyBusy);
    worker_->post([index, busy](DriveWorker& w) { w.tracker().setBusy(std::size_t(index), busy); });
}

// Tries the drive's letter and, if that fails, its bus name, since either may be the name the
// volume is known by.
void MainWindow::dismount(int index) {
    if (index < 0 || std::size_t(index) >= rows_.size()) return;
    const core::ListedDrive& d = rows_[std::size_t(index)].drive;
    if (!dismountVolume(qs(d.facts.letter))) dismountVolume(qs(d.busName));
}

// Allows one sheet at a time; a second request brings the open one to the front.
void MainWindow::openOptions() {
    if (options_) {
        options_->raise();
        options_->activateWindow();
        return;
    }
    options_ = new OptionsSheet(frame_.settings(), frame_.osCode(), optionsPage_, this);
    options_->setAttribute(Qt::WA_DeleteOnClose);
    // Runs when the sheet has written its changes. The old taskbar mode comes as an argument
    // because the record already holds the new one. Saving stands last, after the changes have
    // taken effect.
    options_->applied = [this](int32_t oldMode) {
        frame_.applyAutoplay();
        automount_->set(frame_.settings().blockAutoplay != 0);
        applyTaskbarMode(oldMode);
        const bool priv = frame_.settings().privateTracking != 0;
        const int32_t interval = frame_.settings().trackingInterval;
        worker_->post([priv, interval](DriveWorker& w) { w.setTracking(priv, interval); });
        for (std::size_t i = 0; i < rows_.size(); ++i) updateRow(int(i));
        frame_.saveSettings();
    };
    // The finished signal comes while the sheet still exists, so its page can be read and offered
    // again at the next opening.
    connect(options_, &QDialog::finished, this, [this] {
        if (options_) optionsPage_ = options_->currentPage();
    });
    options_->show();
}

void MainWindow::applyTaskbarMode(int32_t oldMode) {
    const int32_t mode = frame_.settings().taskbarMode;
    // The icon goes at once; one that is wanted comes with the new probe's
    // answer, which may find a watcher that was silent answering again.
    if (mode == 0) updateTray();
    // The answer arrives in trayProbed(), which calls updateTray(); that is where a newly wanted
    // icon is made.
    trayProbe_->start();
    // The autostart entry is touched only when mode 3 is entered or left: 1 to 3 writes it, 3 to 0
    // removes it, and 3 to 3 leaves it alone.
    if (mode == 3 && oldMode != 3) core::writeAutostart(platform::executablePath());
    if (mode != 3 && oldMode == 3) core::removeAutostart();
    // In modes 0 and 1 a hidden window is brought back when the mode is applied.
    if (mode < 2 && isHidden()) showAsSaved();
}

// Copies the window's present layout into the settings record. It does not write the record to
// disk; that is up to saveSettings().
void MainWindow::storeGeometry() {
    core::SettingsRecord& s = frame_.settings();
    s.mainWindowMaximized = isMaximized() ? 1 : 0;
    // A maximised or minimised window is stored with its normal rectangle, so that it can return
    // to that size later. An empty rectangle is not stored and the former one stays.
    const QRect r = isMaximized() || isMinimized() ? normalGeometry() : geometry();
    if (r.width() > 0 && r.height() > 0) s.mainWindowRect = {r.x(), r.y(), r.x() + r.width(), r.y() + r.height()};
    const QList<int> sizes = splitter_->sizes();
    if (sizes.size() >= 2) {
        // QSplitter reports 0 for a hidden pane. Such a size is not stored, so the pane comes back
        // with the height it last had.
        if (sizes[0] >= 50) s.driveListHeight = sizes[0];
        if (sizes[1] >= 50) s.actionListHeight = sizes[1];
    }
    // The column order as the user arranged the header.
    QHeaderView* h = driveList_->header();
    // Records which column stands at each position, the form in which applyDriveColumns() reads it
    // back.
    for (int visual = 0; visual < 5; ++visual) s.driveColumnOrder[visual] = h->logicalIndex(visual);
}

// Asks the launcher what a wish to close leads to, given the reason, the taskbar mode and whether
// a tray icon can be used. Just the Quit step goes past the switch; the others hide or minimise
// the window, explain, or bring the action list up to date.
void MainWindow::requestClose(int reason) {
    const core::Launcher::CloseResult r = launcher_.close(reason, frame_.settings().taskbarMode, tray_ && trayAvailable());
    switch (r.step) {
        case core::Launcher::CloseStep::Hide: hide(); return;
        case core::Launcher::CloseStep::Minimise: showMinimized(); return;
        case core::Launcher::CloseStep::Busy: showMessage(this, rs(412), BoxIcon::Warning, false); return;
        case core::Launcher::CloseStep::Cancelled:
        case core::Launcher::CloseStep::Stay: refreshActionList(); return;
        case core::Launcher::CloseStep::Quit: break;
    }
    // Set before anything else: from here on closeEvent() accepts, and updateTray() no longer
    // brings the hidden window back when the icon goes.
    closing_ = true;
    automount_->set(false);
    // The layout is read while the window still stands as the user left it. The signal at the end
    // makes main() leave its message loop, and the shutdown follows from there.
    storeGeometry();
    if (logPanel_) logPanel_->close();
    if (tray_) tray_->hide();
    emit quitRequested(0);
}

void MainWindow::endOnSignal() {
    // The wizard's entry is given up first, so that the decision in requestClose() is made without
    // it. The reason is the one that command 40161 uses.
    launcher_.releaseKind(core::KindWizard);
    requestClose(69);
}

// Qt's close request is turned down and handed to requestClose(), which may hide or minimise the
// window instead. The event is accepted once quitting has been decided.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (closing_) {
        event->accept();
        return;
    }
    event->ignore();
    requestClose(0);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* e) {
    // Judged by the presence of URLs alone; dropEvent() sorts out the ones that are not local.
    if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* e) {
    const QList<QUrl> urls = e->mimeData()->urls();
    bool remote = false;
    int opened = 0;
    for (const QUrl& u : urls) {
        // Remote addresses are remembered for one status message at the end and do not count
        // towards the limit.
        if (!u.isLocalFile()) {
            remote = true;
            continue;
        }
        // The count goes up after the comparison: files 1 to 64 see the values 0 to 63 and are
        // handled, and the next one sees 64 and ends the loop.
        if (opened++ >= kMaxDroppedFiles) break;
        const std::string path = QFileInfo(u.toLocalFile()).absoluteFilePath().toStdString();
        // handleText() returns nothing, so the path is classified here as well to learn whether it
        // was refused. The loop also ends when the action slots are full, as further files would
        // find no place.
        const core::CommandClass c = core::classifyCommand(path);
        handleText(QByteArray::fromStdString(path));
        // A refused file ends the drop: one message, not one per file.
        if (c.kind == core::CommandKind::Invalid || launcher_.openSlots().size() >= core::kActionSlots) break;
    }
    if (remote) setStatusText("Only local files can be opened");
    e->acceptProposedAction();
}

}  // namespace miru::ui
