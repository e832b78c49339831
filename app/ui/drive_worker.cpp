#include "app/ui/drive_worker.h"

#include <QMetaObject>
#include <algorithm>

namespace miru::ui {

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
    }, Qt::BlockingQueuedConnection);
}

DriveWorker::~DriveWorker() { stop(); }

void DriveWorker::stop() {
    if (!thread_.isRunning()) return;
    QMetaObject::invokeMethod(this, [this] {
        delete timer_;
        timer_ = nullptr;
        release();
    }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

void DriveWorker::post(std::function<void(DriveWorker&)> task) {
    QMetaObject::invokeMethod(this, [this, task = std::move(task)] { task(*this); rescheduleTick(); }, Qt::QueuedConnection);
}

const std::vector<core::ListedDrive>& DriveWorker::drives() const { return port_->drives(); }

void DriveWorker::release() {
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
    const QString text = QString::fromStdString(tracker_->scanText());
    release();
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
    if (tracker_->takeRescan()) {
        scan();
        return;
    }
    for (std::size_t i : tracker_->tick()) emit rowChanged(int(i), tracker_->facts(i));
    const QString pending = QString::fromStdString(tracker_->pendingText());
    if (pending != lastPending_) emit pendingText(lastPending_ = pending);
    rescheduleTick();
}

void DriveWorker::rescheduleTick() {
    if (!timer_) return;
    timer_->start(int(std::clamp<int64_t>(tracker_->msUntilDue(), 1, 60000)));
}

}  // namespace miru::ui
