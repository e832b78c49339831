// Threads with a chosen stack size and priority.
#pragma once
#include <cstddef>
#include <cstdint>

namespace miru::platform {

enum class ThreadPriority { Normal, Highest };

using ThreadProc = void (*)(void* arg);

// Starts a detached thread. Highest priority is best effort: lacking the
// privilege for a real-time policy leaves the thread at normal priority.
// Returns 0, or an errno value when the thread could not be created.
int startThread(ThreadProc proc, void* arg, std::size_t stackSize, ThreadPriority priority);

// The kernel thread id of the caller, as traces print it.
uint32_t currentThreadId();

void sleepMs(uint32_t ms);

}  // namespace miru::platform
