// The drive list's drive work on a thread of its own: scans, the refresh
// tick, ejects and resets. A drive that hangs holds this thread, never the
// window; results come back as queued signals.
#pragma once
#include <QObject>
#include <QThread>
#include <QSocketNotifier>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/drive_tracker.h"
#include "app/core/kokit_drives.h"
#include "app/core/service_watch.h"

Q_DECLARE_METATYPE(miru::core::DiscFacts)
Q_DECLARE_METATYPE(std::vector<miru::core::ListedDrive>)

namespace miru::ui {

class DriveWorker : public QObject {
    Q_OBJECT
public:
    DriveWorker();
    ~DriveWorker() override;
    // Runs a task on the worker thread (drive commands of the window's menus).
    void post(std::function<void(DriveWorker&)> task);

    // Worker-thread side: the tracker and the drives.
    core::DriveTracker& tracker() { return *tracker_; }
    const std::vector<core::ListedDrive>& drives() const;
    void scan();
    void release();
    void setTracking(bool privateTracking, int32_t intervalMs);
    void stop();  // blocks until the thread ended

signals:
    void scanned(std::vector<miru::core::ListedDrive> drives, QString scanText);
    void rowChanged(int index, miru::core::DiscFacts facts);
    void pendingText(QString text);

private:
    void tick();
    void readUevents();
    void watchService();
    void rescheduleTick();
    QThread thread_;
    QTimer* timer_ = nullptr;
    QSocketNotifier* uevents_ = nullptr;
    int ueventFd_ = -1;
    core::SteadyClock clock_;
    std::unique_ptr<core::KokitDrivePort> port_;
    std::unique_ptr<core::DriveTracker> tracker_;
    std::unique_ptr<core::ServiceChanges> service_;
    core::ServiceWatch watch_;
    std::optional<int64_t> lastWatch_;
    QString lastPending_;
};

}  // namespace miru::ui
