// Whether the notification area may be asked about. The toolkit's own check
// reads the StatusNotifier watcher synchronously (the bus's 25 s when a hung
// panel keeps the name), so the watcher is first asked here without waiting
// and the toolkit is only asked once the watcher has shown it answers or is
// not there.
#pragma once
#include <QObject>
#include <QString>
#include <cstdint>

class QDBusMessage;

namespace miru::ui {

// How one of the probe's two calls ended: still out; back in time (a reply,
// or an error from the peer, the bus or the library); or no answer in time.
enum class ProbeCall { Pending, Ended, TimedOut };

// What the probe allows. Unknown until both calls ended; Silent keeps every
// tray call away, as if there were no notification area.
enum class TrayVerdict { Unknown, AskToolkit, Silent };

// The call's end from the name of its error (empty: a reply).
ProbeCall probeCall(const QString& errorName);
// owner: the bus's NameHasOwner for the watcher; watcher: its
// IsStatusNotifierHostRegistered property.
TrayVerdict trayVerdict(ProbeCall owner, ProbeCall watcher);

class TrayProbe : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultTimeoutMs = 1000;
    explicit TrayProbe(QObject* parent = nullptr, int timeoutMs = kDefaultTimeoutMs);
    // Asks again; the verdict so far stays until this probe is answered, and
    // a probe still out is forgotten.
    void start();
    TrayVerdict verdict() const { return verdict_; }
    bool probing() const { return probing_; }

signals:
    // After every probe, with its verdict.
    void answered(miru::ui::TrayVerdict verdict);

private:
    void ask(const QDBusMessage& call, ProbeCall TrayProbe::*into);
    void settle();
    int timeoutMs_;
    uint64_t run_ = 0;
    bool probing_ = false;
    ProbeCall owner_ = ProbeCall::Pending;
    ProbeCall watcher_ = ProbeCall::Pending;
    TrayVerdict verdict_ = TrayVerdict::Unknown;
};

}  // namespace miru::ui
