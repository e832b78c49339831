// The main window: for now the drive list, the menus, the status bar and the
// hand-over of command texts; the launch pad and action windows come later.
#pragma once
#include <QByteArray>
#include <QLabel>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTreeWidget>
#include <memory>
#include <vector>

#include "app/core/startup.h"
#include "app/robotics/plugin_host.h"

namespace miru::ui {

class OptionsSheet;

struct DriveEntry {
    int32_t handle = 0;
    std::string busName, letter, vendor, product, revision, mediaText;
    int32_t bus = 0, target = 0, lun = 0, busType = 0;
    uint32_t mediaBits = 0, capabilities = 0;
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(core::AppFrame& frame, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The plug-in after it accepted start-up: adds Stream and the robot menu.
    void setRobot(robotics::PluginHost* robot);
    // Start-up's placement: the saved rectangle (the default one when it lies on
    // no screen), maximised when saved.
    void placeFromSettings();
    // Shows the window as saved; with no notification area a hidden start is
    // shown minimised instead, so the window stays reachable.
    void showAsSaved();
    void startHidden();
    // Message 1125: a command text, handled after delayMs; texts that arrive
    // before the window is ready are queued.
    void commandText(const QByteArray& text, int delayMs);
    void setReady();

    void scanDrives();
    void releaseDriveHandles();
    const std::vector<DriveEntry>& drives() const { return drives_; }
    std::vector<TavoxDrive> robotDrives() const;
    // The close request with its reason (0 normal, 69 taskbar Exit).
    void requestClose(int reason);
    void setStatusText(const QString& text);
    bool trayAvailable() const;

signals:
    void quitRequested(int exitCode);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QAction* addCommand(QMenu* menu, int id, const QString& text, const QKeySequence& keys = {});
    void command(int id);
    void handleText(const QByteArray& text);
    void openOptions();
    void applyTaskbarMode(int32_t oldMode);
    void updateTray();
    void storeGeometry();
    void rebuildDriveRows();
    void openCommandLogs();

    core::AppFrame& frame_;
    robotics::PluginHost* robot_ = nullptr;
    QTreeWidget* driveList_;
    QLabel* status_[4];
    QMenu* launchMenu_ = nullptr;
    QMenu* robotMenu_ = nullptr;
    QMap<int, QAction*> commands_;
    QSystemTrayIcon* tray_ = nullptr;
    QPointer<OptionsSheet> options_;
    int optionsPage_ = 0;
    std::vector<DriveEntry> drives_;
    std::vector<QByteArray> pending_;
    bool ready_ = false;
    bool closing_ = false;
};

}  // namespace miru::ui
