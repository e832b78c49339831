// The session inhibitor against a stand-in org.gnome.SessionManager on a
// private session bus (the test runs under dbus-run-session).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QObject>
#include <functional>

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

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "session_test.moc"
