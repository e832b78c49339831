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
    static std::unique_ptr<NamedMutex> open(const std::string& name);
    virtual ~NamedMutex() = default;
    // True when the lock was taken within timeoutMs milliseconds.
    virtual bool lock(uint32_t timeoutMs) = 0;
    virtual void unlock() = 0;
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
