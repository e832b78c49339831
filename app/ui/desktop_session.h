// The desktop session's inhibitors, asked for over D-Bus without ever waiting
// for an answer: an absent or silent peer leaves the window answering.
#pragma once
#include <QObject>
#include <QString>
#include <cstdint>
#include <optional>

namespace miru::ui {

// One inhibitor of org.gnome.SessionManager (flags: 16 automount while
// blockAutoplay, 1 logout while an action is busy). Elsewhere the call fails
// and nothing happens: desktops without that service have no per-user
// automount inhibit.
class SessionInhibitor : public QObject {
    Q_OBJECT
public:
    SessionInhibitor(uint32_t flags, QString reason, QObject* parent = nullptr);
    ~SessionInhibitor() override;
    void set(bool on);
    bool held() const { return cookie_.has_value(); }

signals:
    void changed(bool held);

private:
    void request();
    void release();
    uint32_t flags_;
    QString reason_;
    bool wanted_ = false;
    bool pending_ = false;
    std::optional<uint32_t> cookie_;
};

// logind's "sleep:shutdown" block inhibitor: held (as the file descriptor
// logind hands out) while an action is busy, released by closing it.
class SleepInhibitor : public QObject {
    Q_OBJECT
public:
    explicit SleepInhibitor(QObject* parent = nullptr) : QObject(parent) {}
    ~SleepInhibitor() override;
    void set(bool on);
    bool held() const { return fd_ >= 0; }

private:
    void releaseFd();
    bool wanted_ = false;
    bool pending_ = false;
    int fd_ = -1;
};

// Asks udisks2 to unmount an optical drive's volume ("sr0") so a newly
// recorded disc is mounted afresh. Asynchronous and bounded; a failure is
// ignored. Names that are not a kernel optical drive (virtual recorders)
// are left alone. False when nothing was asked.
bool dismountVolume(const QString& kernelName);

}  // namespace miru::ui
