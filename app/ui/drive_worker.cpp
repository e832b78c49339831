/*
 * Scans and polls drives on one worker thread and reports back through signals. A single-shot
 * timer fires tick(), which either rescans or polls, then sets the timer again from the tracker's
 * next due time; posted tasks and kernel events end by setting it too. The tracker works on the
 * port, so both are replaced together: old tracker out first, new port in before the new tracker.
 */
#include "app/ui/drive_worker.h"

#include <QMetaObject>
#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

#include "app/core/uevents.h"
#include "control_client.h"

namespace miru::ui {

// The timer and the notifier are created inside the worker thread because Qt ties them to the
// thread they are used in. The blocking call waits until that thread's event loop has run the
// block, so timer_ and service_ exist once the constructor returns.
DriveWorker::DriveWorker() {
    qRegisterMetaType<miru::core::DiscFacts>();
    qRegisterMetaType<std::vector<miru::core::ListedDrive>>();
    port_ = std::make_unique<core::KokitDrivePort>(std::vector<core::ListedDrive>{});
    tracker_ = std::make_unique<core::DriveTracker>(clock_, *port_);
    moveToThread(&thread_);
    thread_.setObjectName("drives");
    thread_.start();
    QMetaObject::invokeMethod(this, [this] {
        timer_ = new QTimer(this);
        timer_->setSingleShot(true);
        connect(timer_, &QTimer::timeout, this, &DriveWorker::tick);
        // Drives that come and go on the device service (its recorders have no
        // block device the kernel could tell about).
        service_ = std::make_unique<core::ServiceChanges>(kowdm::client::defaultSocketPath());
        // Arrival, removal and media changes of /dev/srN from the kernel.
        ueventFd_ = core::openUeventSocket();
        if (ueventFd_ >= 0) {
            uevents_ = new QSocketNotifier(ueventFd_, QSocketNotifier::Read, this);
            connect(uevents_, &QSocketNotifier::activated, this, &DriveWorker::readUevents);
        }
    }, Qt::BlockingQueuedConnection);
}

DriveWorker::~DriveWorker() { stop(); }

// Must not be called on the worker thread, where the blocking call would deadlock. A repeated call
// finds the thread ended and returns, so the destructor may follow an explicit stop().
void DriveWorker::stop() {
    if (!thread_.isRunning()) return;
    QMetaObject::invokeMethod(this, [this] {
        delete timer_;
        timer_ = nullptr;
        // The notifier goes before its descriptor is closed, so it never watches a closed or
        // reused number.
        delete uevents_;
        uevents_ = nullptr;
        if (ueventFd_ >= 0) ::close(ueventFd_);
        ueventFd_ = -1;
        service_.reset();
        release();
    }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

void DriveWorker::post(std::function<void(DriveWorker&)> task) {
    QMetaObject::invokeMethod(this, [this, task = std::move(task)] { task(*this); rescheduleTick(); }, Qt::QueuedConnection);
}

// The reference holds only until release() or scan() replaces the port.
const std::vector<core::ListedDrive>& DriveWorker::drives() const { return port_->drives(); }

void DriveWorker::release() {
    // A copy, because the port holding the list is replaced before releaseDrives() needs it.
    std::vector<core::ListedDrive> old = port_->drives();
    const bool priv = tracker_->privateTracking();
    const int64_t interval = tracker_->intervalMs();
    // The drives' threads end before their handles go.
    tracker_.reset();
    port_ = std::make_unique<core::KokitDrivePort>(std::vector<core::ListedDrive>{});
    core::releaseDrives(old);
    tracker_ = std::make_unique<core::DriveTracker>(clock_, *port_);
    tracker_->setTracking(priv, int32_t(interval));
}

void DriveWorker::scan() {
    // Taken first, since release() replaces the tracker that holds it.
    const QString text = QString::fromStdString(tracker_->scanText());
    release();
    // Read before the scan, so that a change during it is news at the next tick.
    if (service_) watch_.scanned(service_->counter(clock_.nowMs()));
    lastWatch_ = clock_.nowMs();
    std::vector<core::ListedDrive> found = core::scanDrives();
    const bool priv = tracker_->privateTracking();
    const int64_t interval = tracker_->intervalMs();
    tracker_.reset();
    port_ = std::make_unique<core::KokitDrivePort>(found);
    tracker_ = std::make_unique<core::DriveTracker>(clock_, *port_);
    tracker_->setTracking(priv, int32_t(interval));
    std::vector<std::string> names;
    for (const auto& d : found) names.push_back(d.facts.letter);
    tracker_->setDrives(names);
    emit scanned(found, text);
    tick();
}

void DriveWorker::setTracking(bool privateTracking, int32_t intervalMs) {
    tracker_->setTracking(privateTracking, intervalMs);
    rescheduleTick();
}

void DriveWorker::tick() {
    // scan() itself ends with tick() on the new tracker, so this call stops here.
    if (tracker_->takeRescan()) {
        scan();
        return;
    }
    watchService();
    for (std::size_t i : tracker_->tick()) emit rowChanged(int(i), tracker_->facts(i));
    const QString pending = QString::fromStdString(tracker_->pendingText());
    if (pending != lastPending_) emit pendingText(lastPending_ = pending);
    rescheduleTick();
}

void DriveWorker::watchService() {
    // One look per interval, like the drives' polls; none while a re-scan is due anyway.
    const int64_t now = clock_.nowMs();
    // With an interval of 3000 and the last look at 10000, a tick at 12000 returns and one at
    // 13000 looks.
    if (!service_ || tracker_->rescanPending() || (lastWatch_ && now - *lastWatch_ < tracker_->intervalMs())) return;
    lastWatch_ = now;
    if (!watch_.moved(service_->counter(now))) return;
    std::vector<std::string> listed;
    for (const auto& d : port_->drives()) listed.push_back(d.busName);
    // If no names come back, the tracker is still told of a change, with an empty list.
    const auto names = service_->names(now);
    tracker_->deviceListChanged(names ? core::deviceListChanges(listed, *names) : std::vector<core::DeviceChange>{});
}

void DriveWorker::readUevents() {
    char buf[8192];
    for (int n = 0; n < 64; ++n) {  // bounded: a storm of events yields to the tick
        const ssize_t got = ::recv(ueventFd_, buf, sizeof buf, 0);
        if (got <= 0) break;
        const auto e = core::parseUevent(buf, std::size_t(got));
        if (!e) continue;
        if (e->kind == core::DriveUevent::MediaChange) tracker_->mediaChange(e->device);
        else tracker_->deviceChange({e->kind == core::DriveUevent::Arrival, e->device, true});
    }
    rescheduleTick();
}

void DriveWorker::rescheduleTick() {
    if (!timer_) return;
    // A due time of 0 or less becomes 1 ms, and 90000 becomes 60000.
    timer_->start(int(std::clamp<int64_t>(tracker_->msUntilDue(), 1, 60000)));
}

}  // namespace miru::ui
