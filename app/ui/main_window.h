// The main window: toolbar, drive list, running actions, launch pad and
// status bar; menus from the core's menu table; drive work on the drive
// worker; windows opened through the core's launcher.
#pragma once
#include <QByteArray>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <QTreeWidget>
#include <memory>
#include <span>
#include <vector>

#include "app/core/drive_cells.h"
#include "app/core/kokit_drives.h"
#include "app/core/launcher.h"
#include "app/core/menu_table.h"
#include "app/core/startup.h"
#include "app/robotics/plugin_host.h"

namespace miru::ui {

class OptionsSheet;
class DriveWorker;
class LogPanelWindow;
class SessionInhibitor;
class CommandLogHost;
class TrayProbe;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(core::AppFrame& frame, QWidget* parent = nullptr);
    ~MainWindow() override;

    void setRobot(robotics::PluginHost* robot);
    void placeFromSettings();
    void showAsSaved();
    void startHidden();
    // Message 1125: a command text, handled after delayMs; texts that arrive
    // before the window is ready are queued.
    void commandText(const QByteArray& text, int delayMs);
    void setReady();

    // A scan on the drive worker; the rows follow when it is done.
    void scanDrives();
    void releaseDriveHandles();
    std::vector<TavoxDrive> robotDrives() const;
    // The close request with its reason (0 normal, 69 taskbar Exit, 70 Close All).
    void requestClose(int reason);
    // SIGTERM/SIGINT: as the taskbar's Exit, but an open wizard does not keep
    // the program (it would only hide the window of a process asked to end).
    void endOnSignal();
    void setStatusText(const QString& text);
    bool trayAvailable() const;
    // Events may come from any thread; they are appended on this one.
    void postEvent(uint16_t id, std::vector<std::string> args);
    // The hooks of running actions: busy marks, status texts and balloons.
    void setDriveBusy(int index, bool busy);
    void showBalloon(const QString& text, int kind, int seconds);
    // After a run: the drive's volume unmounted so the new disc mounts afresh.
    void dismount(int index);
    void command(int id, bool fromLaunchPad = false);

signals:
    void quitRequested(int exitCode);

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    struct Row {
        core::ListedDrive drive;
        core::DiscFacts facts;
        bool busy = false;
    };
    void buildMenus(QMenu* parent, std::span<const core::MenuEntry> entries, std::size_t& at);
    QAction* addCommand(QMenu* menu, const core::MenuEntry& e);
    QAction* commandAction(int id, const QString& text);
    void handleText(const QByteArray& text);
    void openOptions();
    void applyTaskbarMode(int32_t oldMode);
    void updateTray();
    void trayProbed();
    void storeGeometry();
    void onScanned(std::vector<core::ListedDrive> drives, QString scanText);
    void updateRow(int index);
    void applyDriveColumns();
    void saveSelection();
    std::vector<int> selectedDrives(bool selectFirstWhenNone);
    void launch(int typeOrKind, std::vector<int> drives, std::string document = {}, std::string source = {});
    void refreshActionList();
    void rebuildRecentMenu();
    void rebuildLaunchPad();
    void openDocument(const std::string& path);
    void toggleLogPanel();
    void applyView();
    void openCommandLogs();

    core::AppFrame& frame_;
    robotics::PluginHost* robot_ = nullptr;
    std::unique_ptr<DriveWorker> worker_;
    core::Launcher launcher_;
    std::vector<Row> rows_;
    QToolBar* toolbar_;
    QLabel* logo_;
    QSplitter* splitter_;
    QTreeWidget* driveList_;
    QTreeWidget* actionList_;
    QListWidget* launchPad_;
    QLabel* status_[4];
    QMenu* launchMenu_ = nullptr;
    QMenu* recentMenu_ = nullptr;
    QMenu* currentMenu_ = nullptr;
    QMenu* driveMenu_ = nullptr;
    QMenu* driveListMenu_ = nullptr;
    QMenu* robotMenu_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QMenu* padMenu_ = nullptr;
    QMap<int, QAction*> commands_;
    QSystemTrayIcon* tray_ = nullptr;
    TrayProbe* trayProbe_ = nullptr;
    // "/IC" came before the first probe's answer: the window was minimised
    // then, and goes to the tray if the answer brings the icon.
    bool hideWhenTrayed_ = false;
    bool silentTray_ = false;
    QPointer<OptionsSheet> options_;
    QPointer<LogPanelWindow> logPanel_;
    SessionInhibitor* automount_ = nullptr;
    CommandLogHost* commandLogs_ = nullptr;
    SessionInhibitor* logout_ = nullptr;
    class SleepInhibitor* sleep_ = nullptr;
    int optionsPage_ = 0;
    std::vector<QByteArray> pending_;
    bool ready_ = false;
    bool closing_ = false;
};

}  // namespace miru::ui
