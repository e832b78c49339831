#include "app/ui/tray_probe.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>

namespace miru::ui {

namespace {
constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
}  // namespace

ProbeCall probeCall(const QString& errorName) {
    if (errorName.isEmpty()) return ProbeCall::Ended;
    // libdbus names its own timeout NoReply; the others are what a bus or a
    // binding may say instead.
    if (errorName == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        errorName == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
        errorName == QLatin1String("org.freedesktop.DBus.Error.TimedOut"))
        return ProbeCall::TimedOut;
    // Any other error came back at once (no such name, no bus, a refusal):
    // the toolkit's synchronous read meets the same and returns as fast.
    return ProbeCall::Ended;
}

TrayVerdict trayVerdict(ProbeCall owner, ProbeCall watcher) {
    if (owner == ProbeCall::Pending || watcher == ProbeCall::Pending) return TrayVerdict::Unknown;
    // The bus daemon itself or the name's owner (or one the bus is starting)
    // did not answer: the toolkit's read would wait the same way.
    if (owner == ProbeCall::TimedOut || watcher == ProbeCall::TimedOut) return TrayVerdict::Silent;
    return TrayVerdict::AskToolkit;
}

TrayProbe::TrayProbe(QObject* parent, int timeoutMs) : QObject(parent), timeoutMs_(timeoutMs) {
    // A panel that restarts may come back hung, or come back answering.
    auto* owners = new QDBusServiceWatcher(kWatcherService, QDBusConnection::sessionBus(),
                                           QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(owners, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { start(); });
}

void TrayProbe::start() {
    ++run_;
    probing_ = true;
    owner_ = watcher_ = ProbeCall::Pending;
    QDBusMessage has = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner");
    has << QString::fromLatin1(kWatcherService);
    QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, "org.freedesktop.DBus.Properties", "Get");
    get << QString::fromLatin1(kWatcherService) << QString("IsStatusNotifierHostRegistered");
    ask(has, &TrayProbe::owner_);
    ask(get, &TrayProbe::watcher_);
}

void TrayProbe::ask(const QDBusMessage& call, ProbeCall TrayProbe::*into) {
    // Without a bus the call comes back already failed; the watcher still
    // reports it, from the event loop.
    auto* pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, timeoutMs_), this);
    const uint64_t run = run_;
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, into, run](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (run != run_) return;  // a later probe asked again
        this->*into = probeCall(w->isError() ? w->error().name() : QString());
        settle();
    });
}

void TrayProbe::settle() {
    const TrayVerdict v = trayVerdict(owner_, watcher_);
    if (v == TrayVerdict::Unknown) return;
    verdict_ = v;
    probing_ = false;
    emit answered(v);
}

}  // namespace miru::ui
