#include "miru/platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <memory>

namespace miru::platform {
namespace {

struct Start {
    ThreadProc proc;
    void* arg;
};

void* trampoline(void* p) {
    std::unique_ptr<Start> start(static_cast<Start*>(p));
    start->proc(start->arg);
    return nullptr;
}

// Builds the attributes; with realtime, asks for a round-robin policy just above
// every normal thread (the lowest real-time priority), which is enough to keep a
// recorder fed without starving the rest of the system.
int makeAttr(pthread_attr_t& attr, std::size_t stackSize, bool realtime) {
    if (int r = pthread_attr_init(&attr); r != 0) return r;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const auto minStack = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    if (stackSize < minStack) stackSize = minStack;
    if (int r = pthread_attr_setstacksize(&attr, stackSize); r != 0) {
        pthread_attr_destroy(&attr);
        return r;
    }
    if (realtime) {
        sched_param sp{};
        sp.sched_priority = sched_get_priority_min(SCHED_RR);
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_RR);
        pthread_attr_setschedparam(&attr, &sp);
    }
    return 0;
}

}  // namespace

int startThread(ThreadProc proc, void* arg, std::size_t stackSize, ThreadPriority priority) {
    if (!proc) return EINVAL;
    auto start = std::make_unique<Start>(Start{proc, arg});
    bool realtime = priority == ThreadPriority::Highest;
    for (;;) {
        pthread_attr_t attr;
        if (int r = makeAttr(attr, stackSize, realtime); r != 0) return r;
        pthread_t tid;
        int r = pthread_create(&tid, &attr, trampoline, start.get());
        pthread_attr_destroy(&attr);
        if (r == 0) {
            start.release();  // the thread owns it now
            return 0;
        }
        // Lacking the privilege for a real-time policy never fails a job.
        if (realtime && (r == EPERM || r == EINVAL)) {
            realtime = false;
            continue;
        }
        return r;
    }
}

uint32_t currentThreadId() { return static_cast<uint32_t>(gettid()); }

void sleepMs(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace miru::platform
