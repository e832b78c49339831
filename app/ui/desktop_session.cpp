/*
 * Takes and gives back desktop and logind inhibitors, and asks for a disc to be unmounted, through
 * asynchronous D-Bus calls. Both inhibitor classes work alike: set records the wish in wanted_,
 * pending_ keeps a second request from starting, and the reply handler stores the cookie or
 * descriptor. A switch-off during a pending call is only noted, and the handler gives the
 * inhibitor back when the reply comes. After a failed request the next set(true) tries again.
 */
#include "app/ui/desktop_session.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QRegularExpression>
#include <unistd.h>
#include <QVariantMap>

namespace miru::ui {

namespace {
constexpr const char* kService = "org.gnome.SessionManager";
constexpr const char* kPath = "/org/gnome/SessionManager";
constexpr int kCallTimeoutMs = 3000;
}  // namespace

SessionInhibitor::SessionInhibitor(uint32_t flags, QString reason, QObject* parent)
    : QObject(parent), flags_(flags), reason_(std::move(reason)) {}

SessionInhibitor::~SessionInhibitor() {
    wanted_ = false;
    release();
}

void SessionInhibitor::set(bool on) {
    wanted_ = on;
    if (on && !cookie_ && !pending_) request();
    if (!on && cookie_) release();
}

void SessionInhibitor::request() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "Inhibit");
    // The explicit uint32_t sends the zero as D-Bus type u; a plain 0 would go out as a signed i
    // and not match the method's signature.
    call << QString("miru") << uint32_t(0) << reason_ << flags_;
    pending_ = true;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        // Cleared before the error check; otherwise one failure would block all later requests.
        pending_ = false;
        const QDBusPendingReply<uint32_t> reply = *w;
        if (reply.isError()) return;  // no such service: a documented no-op
        cookie_ = reply.value();
        // Receivers hear true even when the wish has changed meanwhile; release then follows with
        // false, so the signals stay paired.
        emit changed(true);
        // Switched off while the answer was on its way.
        if (!wanted_) release();
    });
}

void SessionInhibitor::release() {
    if (!cookie_) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "Uninhibit");
    call << *cookie_;
    // Cleared before the signal, so held() is already false in receivers of changed(false).
    cookie_.reset();
    // Fire and forget: the session drops our inhibitors anyway when we leave the bus.
    QDBusConnection::sessionBus().asyncCall(call, kCallTimeoutMs);
    emit changed(false);
}

SleepInhibitor::~SleepInhibitor() { releaseFd(); }

void SleepInhibitor::releaseFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void SleepInhibitor::set(bool on) {
    wanted_ = on;
    if (!on) {
        releaseFd();
        return;
    }
    if (fd_ >= 0 || pending_) return;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                       "org.freedesktop.login1.Manager", "Inhibit");
    call << QString("sleep:shutdown") << QString("miru") << QString("An action is recording or reading discs")
         << QString("block");
    pending_ = true;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        pending_ = false;
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        if (reply.isError() || !reply.value().isValid()) return;
        // The reply closes its own descriptor when it is destroyed, so a duplicate is kept; logind
        // holds the lock until the last copy is closed. A failed dup gives -1, which reads as not
        // held.
        fd_ = ::dup(reply.value().fileDescriptor());
        if (!wanted_) releaseFd();  // the action ended while the answer was on its way
    });
}

bool dismountVolume(const QString& kernelName) {
    // Lets "sr0" and "sr12" through and refuses "sda" or "sr1234", so only names of this form are
    // built into the object path.
    static const QRegularExpression optical("^sr[0-9]{1,3}$");
    if (!optical.match(kernelName).hasMatch()) return false;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.UDisks2",
                                                       "/org/freedesktop/UDisks2/block_devices/" + kernelName,
                                                       "org.freedesktop.UDisks2.Filesystem", "Unmount");
    call << QVariantMap{};
    bus.asyncCall(call, kCallTimeoutMs);
    return true;
}

}  // namespace miru::ui
