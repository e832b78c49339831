// The session inhibitor against a stand-in org.gnome.SessionManager on a
// private session bus (the test runs under dbus-run-session).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QObject>
#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <unistd.h>

#include <QDBusUnixFileDescriptor>

#include "app/ui/desktop_session.h"

class FakeSessionManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.SessionManager")
public:
    QStringList calls;
public slots:
    Q_SCRIPTABLE uint Inhibit(const QString& app, uint xid, const QString& reason, uint flags) {
        calls << QString("Inhibit %1 %2 %3 %4").arg(app).arg(xid).arg(reason).arg(flags);
        return 42;
    }
    Q_SCRIPTABLE void Uninhibit(uint cookie) { calls << QString("Uninhibit %1").arg(cookie); }
};

namespace {

bool waitFor(const std::function<bool()>& done) {
    QDeadlineTimer deadline(10000);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

}  // namespace

TEST(SessionInhibitor, AutomountInhibitHeldWhileOnAndReleased) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected()) << "no session bus";
    miru::ui::SessionInhibitor absent(16, "Recording discs");
    // No service yet: the request fails quietly and nothing is held.
    bool answered = false;
    absent.set(true);
    QObject::connect(&absent, &miru::ui::SessionInhibitor::changed, [&] { answered = true; });
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(absent.held());
    EXPECT_FALSE(answered);

    FakeSessionManager fake;
    ASSERT_TRUE(bus.registerObject("/org/gnome/SessionManager", &fake, QDBusConnection::ExportScriptableSlots));
    ASSERT_TRUE(bus.registerService("org.gnome.SessionManager"));
    miru::ui::SessionInhibitor inhibitor(16, "Recording discs");
    inhibitor.set(true);
    ASSERT_TRUE(waitFor([&] { return inhibitor.held(); }));
    EXPECT_EQ(fake.calls, QStringList{"Inhibit miru 0 Recording discs 16"});
    inhibitor.set(false);
    ASSERT_TRUE(waitFor([&] { return fake.calls.size() == 2; }));
    EXPECT_EQ(fake.calls.back(), "Uninhibit 42");
    // Switched on and off before the answer came: released as soon as it comes.
    inhibitor.set(true);
    inhibitor.set(false);
    ASSERT_TRUE(waitFor([&] { return fake.calls.size() == 4; }));
    EXPECT_EQ(fake.calls.back(), "Uninhibit 42");
    EXPECT_FALSE(inhibitor.held());
}

class FakeFilesystem : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.UDisks2.Filesystem")
public:
    int unmounts = 0;
public slots:
    Q_SCRIPTABLE void Unmount(const QVariantMap&) { ++unmounts; }
};

TEST(Dismount, OnlyKernelOpticalDrivesAndNeverWaiting) {
    // The stand-in lives on the session bus of this test; the call itself
    // goes to the system bus, which the test points at the same private bus.
    QDBusConnection bus = QDBusConnection::systemBus();
    ASSERT_TRUE(bus.isConnected());
    FakeFilesystem fs;
    ASSERT_TRUE(bus.registerObject("/org/freedesktop/UDisks2/block_devices/sr0", &fs, QDBusConnection::ExportScriptableSlots));
    ASSERT_TRUE(bus.registerService("org.freedesktop.UDisks2"));
    for (const char* name : {"h100t0", "sda", "sr0/../sda", ""}) EXPECT_FALSE(miru::ui::dismountVolume(name)) << name;
    EXPECT_TRUE(miru::ui::dismountVolume("sr0"));
    EXPECT_TRUE(waitFor([&] { return fs.unmounts == 1; }));
}

class FakeLogin : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    QStringList calls;
    int readEnd = -1;
public slots:
    Q_SCRIPTABLE QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString&, const QString& mode) {
        calls << what + " " + who + " " + mode;
        int p[2];
        if (::pipe2(p, O_NONBLOCK) != 0) return {};  // a read that would wait fails instead
        readEnd = p[0];
        QDBusUnixFileDescriptor fd(p[1]);
        ::close(p[1]);
        return fd;
    }
};

TEST(SleepInhibitor, BlockHeldAsADescriptorAndClosedWhenDone) {
    QDBusConnection bus = QDBusConnection::systemBus();
    ASSERT_TRUE(bus.isConnected());
    FakeLogin login;
    ASSERT_TRUE(bus.registerObject("/org/freedesktop/login1", &login, QDBusConnection::ExportScriptableSlots));
    ASSERT_TRUE(bus.registerService("org.freedesktop.login1"));
    miru::ui::SleepInhibitor sleep;
    sleep.set(true);
    ASSERT_TRUE(waitFor([&] { return sleep.held(); }));
    EXPECT_EQ(login.calls, QStringList{"sleep:shutdown miru block"});
    sleep.set(false);
    EXPECT_FALSE(sleep.held());
    // Every copy of the write end is closed: logind sees the inhibitor go.
    char byte;
    ASSERT_TRUE(waitFor([&] { return ::read(login.readEnd, &byte, 1) == 0; }));
    ::close(login.readEnd);
}

int main(int argc, char** argv) {
    // The system bus of this test is its private session bus.
    if (const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS")) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", session, 1);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "session_test.moc"
