// Locks and events shared by the engine and the device service.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace miru::platform {

// A named, process-shared, recursive lock that outlives nothing: when its owner
// dies the next locker inherits it (robust mutex) and the lock counts as taken.
class NamedMutex {
public:
    // Opens or creates the lock with this name; null when the system refuses.
    // The lock lives in a shared-memory object private to the user ("/miru-<uid>-<name>"),
    // so another user can neither take nor forge it. MIRU_LOCK_SCOPE=<text> selects
    // a separate set ("/miru-<uid>-<text>-<name>"), for tests that hold locks on purpose.
    static std::unique_ptr<NamedMutex> open(const std::string& name);
    // Removes the shared object behind the name (tests, clean-up); holders keep their lock.
    static bool remove(const std::string& name);
    virtual ~NamedMutex() = default;
    // True when the lock was taken within timeoutMs milliseconds.
    virtual bool lock(uint32_t timeoutMs) = 0;
    virtual void unlock() = 0;
};

// Holds a named mutex for a scope when it was obtained in time.
class NamedLockGuard {
public:
    NamedLockGuard(NamedMutex* m, uint32_t timeoutMs) : m_(m && m->lock(timeoutMs) ? m : nullptr) {}
    ~NamedLockGuard() {
        if (m_) m_->unlock();
    }
    NamedLockGuard(const NamedLockGuard&) = delete;
    NamedLockGuard& operator=(const NamedLockGuard&) = delete;
    bool owns() const { return m_ != nullptr; }

private:
    NamedMutex* m_;
};

// A manual-reset event: stays signalled until reset.
class Event {
public:
    explicit Event(bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    void set();
    void reset();
    bool isSet() const;
    // True when the event was (or became) set within timeoutMs; UINT32_MAX waits forever.
    bool wait(uint32_t timeoutMs);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace miru::platform
