// The tray probe against stand-in StatusNotifier watchers on the test's
// private session bus: what it allows, and that it never waits for them.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <functional>
#include <memory>

#include "app/ui/tray_probe.h"

using miru::ui::ProbeCall;
using miru::ui::TrayProbe;
using miru::ui::TrayVerdict;

namespace {

bool waitFor(const std::function<bool()>& done, int waitMs = 10000) {
    QDeadlineTimer deadline(waitMs);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// sni_watcher.py in the given mode, owning the name once this returns.
struct Watcher {
    QProcess process;
    explicit Watcher(const char* mode) {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start("/usr/bin/python3", {MIRU_SNI_WATCHER, mode});
        QByteArray said;
        waitFor([&] {
            said += process.readAll();
            return said.contains("watcher: owned") || process.state() == QProcess::NotRunning;
        });
        EXPECT_TRUE(said.contains("watcher: owned")) << said.constData();
    }
    ~Watcher() {
        process.terminate();
        process.waitForFinished(5000);
    }
};

// Starts a probe and waits for its answer; the start itself never waits.
TrayVerdict probe(TrayProbe& p) {
    int answers = 0;
    const QMetaObject::Connection c = QObject::connect(&p, &TrayProbe::answered, [&] { ++answers; });
    p.start();
    EXPECT_TRUE(p.probing());
    EXPECT_TRUE(waitFor([&] { return answers > 0; }));
    QObject::disconnect(c);
    EXPECT_FALSE(p.probing());
    return p.verdict();
}

}  // namespace

TEST(TrayProbe, ATimeoutOfEitherCallSilencesTheTrayAndOnlyWhenBothEnded) {
    struct NameCase {
        const char* error;
        ProbeCall call;
    } names[] = {
        {"", ProbeCall::Ended},
        {"org.freedesktop.DBus.Error.NoReply", ProbeCall::TimedOut},
        {"org.freedesktop.DBus.Error.Timeout", ProbeCall::TimedOut},
        {"org.freedesktop.DBus.Error.TimedOut", ProbeCall::TimedOut},
        {"org.freedesktop.DBus.Error.ServiceUnknown", ProbeCall::Ended},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", ProbeCall::Ended},
        {"org.freedesktop.DBus.Error.Disconnected", ProbeCall::Ended},
        {"org.freedesktop.DBus.Error.UnknownProperty", ProbeCall::Ended},
        {"org.freedesktop.DBus.Error.AccessDenied", ProbeCall::Ended},
    };
    for (const NameCase& n : names) EXPECT_EQ(miru::ui::probeCall(QString::fromLatin1(n.error)), n.call) << n.error;

    const ProbeCall P = ProbeCall::Pending, E = ProbeCall::Ended, T = ProbeCall::TimedOut;
    struct VerdictCase {
        ProbeCall owner, watcher;
        TrayVerdict verdict;
    } verdicts[] = {
        {P, P, TrayVerdict::Unknown},    {P, E, TrayVerdict::Unknown},    {E, P, TrayVerdict::Unknown},
        {T, P, TrayVerdict::Unknown},    {P, T, TrayVerdict::Unknown},    {E, E, TrayVerdict::AskToolkit},
        {E, T, TrayVerdict::Silent},     {T, E, TrayVerdict::Silent},     {T, T, TrayVerdict::Silent},
    };
    for (const VerdictCase& v : verdicts)
        EXPECT_EQ(miru::ui::trayVerdict(v.owner, v.watcher), v.verdict) << int(v.owner) << " " << int(v.watcher);
}

TEST(TrayProbe, AnswersForAbsentHealthyAndSilentWatchers) {
    struct Case {
        const char* mode;  // nullptr: no watcher on the bus
        TrayVerdict verdict;
    } cases[] = {{nullptr, TrayVerdict::AskToolkit}, {"healthy", TrayVerdict::AskToolkit}, {"silent", TrayVerdict::Silent}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode ? c.mode : "none");
        std::unique_ptr<Watcher> watcher = c.mode ? std::make_unique<Watcher>(c.mode) : nullptr;
        TrayProbe p;
        EXPECT_EQ(p.verdict(), TrayVerdict::Unknown);
        EXPECT_EQ(probe(p), c.verdict);
    }
}

TEST(TrayProbe, FollowsThePanelThroughAHangAndARestart) {
    TrayProbe p;
    {
        Watcher silent("silent");
        EXPECT_EQ(probe(p), TrayVerdict::Silent);
    }
    // The hung panel is gone and a working one took the name: asked again, it answers.
    Watcher healthy("healthy");
    EXPECT_EQ(probe(p), TrayVerdict::AskToolkit);
    // Asking again keeps the last verdict until the new answer.
    p.start();
    EXPECT_EQ(p.verdict(), TrayVerdict::AskToolkit);
    ASSERT_TRUE(waitFor([&] { return !p.probing(); }));
    healthy.process.terminate();
    ASSERT_TRUE(healthy.process.waitForFinished(5000));
    // A panel that comes back hung is noticed without being asked: its taking the name starts a probe.
    Watcher again("silent");
    EXPECT_TRUE(waitFor([&] { return p.verdict() == TrayVerdict::Silent; }));
}
