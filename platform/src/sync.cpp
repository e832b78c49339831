#include "miru/platform/sync.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>

namespace miru::platform {
namespace {

constexpr uint32_t kMagic = 0x4B4F4D58;  // set once the mutex inside is initialised

struct SharedLock {
    std::atomic<uint32_t> magic;
    pthread_mutex_t mutex;
};

// MIRU_LOCK_SCOPE, when set, gives a separate set of locks (tests that hold the
// engine's locks on purpose must not stall other processes of the same user).
std::string objectName(const std::string& name) {
    std::string s = "/miru-" + std::to_string(geteuid()) + "-";
    if (const char* scope = std::getenv("MIRU_LOCK_SCOPE"); scope && scope[0]) {
        for (const char* c = scope; *c && c - scope < 32; ++c) s += (*c == '/') ? '_' : *c;
        s += '-';
    }
    for (char c : name) s += (c == '/') ? '_' : c;
    return s;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

class PosixNamedMutex final : public NamedMutex {
public:
    explicit PosixNamedMutex(SharedLock* shared) : shared_(shared) {}

    bool lock(uint32_t timeoutMs) override {
        int r;
        if (timeoutMs == UINT32_MAX) {
            r = pthread_mutex_lock(&shared_->mutex);
        } else {
            timespec abs{};
            clock_gettime(CLOCK_MONOTONIC, &abs);
            abs.tv_sec += timeoutMs / 1000;
            abs.tv_nsec += long(timeoutMs % 1000) * 1'000'000L;
            if (abs.tv_nsec >= 1'000'000'000L) {
                abs.tv_sec += 1;
                abs.tv_nsec -= 1'000'000'000L;
            }
            r = pthread_mutex_clocklock(&shared_->mutex, CLOCK_MONOTONIC, &abs);
        }
        if (r == EOWNERDEAD) {
            // The previous owner died holding it: what it guarded is per-process
            // state of that process, so the lock is simply ours now.
            pthread_mutex_consistent(&shared_->mutex);
            return true;
        }
        return r == 0;
    }

    void unlock() override { pthread_mutex_unlock(&shared_->mutex); }

private:
    SharedLock* shared_;
};

// The mapping of each name stays for the life of the process: the kernel finds a
// dead owner's locks through their addresses, so a lock held when its handle was
// dropped must stay mapped for the owner-died hand-over to work.
SharedLock* mapShared(const std::string& name);

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::open(const std::string& name) {
    if (name.empty() || name.size() > 200) return nullptr;
    static std::mutex registryMutex;
    static std::map<std::string, SharedLock*> registry;
    std::lock_guard lk(registryMutex);
    SharedLock*& shared = registry[name];
    if (!shared) shared = mapShared(name);
    if (!shared) {
        registry.erase(name);
        return nullptr;
    }
    return std::make_unique<PosixNamedMutex>(shared);
}

namespace {

SharedLock* mapShared(const std::string& name) {
    Fd fd(shm_open(objectName(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return nullptr;
    struct stat st{};
    // Only an object of our own, private to us, is trusted.
    if (fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() || !S_ISREG(st.st_mode) ||
        (st.st_mode & 077) != 0)
        return nullptr;
    // The file lock serialises first-time set-up between processes and is released
    // by the kernel should the creator die half-way.
    while (flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return nullptr;
    }
    if (fstat(fd.get(), &st) != 0) return nullptr;
    if (st.st_size < off_t(sizeof(SharedLock)) && ftruncate(fd.get(), sizeof(SharedLock)) != 0)
        return nullptr;
    void* p = mmap(nullptr, sizeof(SharedLock), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return nullptr;
    auto* shared = static_cast<SharedLock*>(p);
    if (shared->magic.load(std::memory_order_acquire) != kMagic) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        int r = pthread_mutex_init(&shared->mutex, &attr);
        pthread_mutexattr_destroy(&attr);
        if (r != 0) {
            munmap(p, sizeof(SharedLock));
            return nullptr;
        }
        shared->magic.store(kMagic, std::memory_order_release);
    }
    flock(fd.get(), LOCK_UN);
    return shared;
}

}  // namespace

bool NamedMutex::remove(const std::string& name) {
    return shm_unlink(objectName(name).c_str()) == 0;
}

struct Event::Impl {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
};

Event::Event(bool initiallySet) : impl_(std::make_unique<Impl>()) { impl_->set = initiallySet; }
Event::~Event() = default;

void Event::set() {
    {
        std::lock_guard lk(impl_->m);
        impl_->set = true;
    }
    impl_->cv.notify_all();
}

void Event::reset() {
    std::lock_guard lk(impl_->m);
    impl_->set = false;
}

bool Event::isSet() const {
    std::lock_guard lk(impl_->m);
    return impl_->set;
}

bool Event::wait(uint32_t timeoutMs) {
    std::unique_lock lk(impl_->m);
    if (timeoutMs == UINT32_MAX) {
        impl_->cv.wait(lk, [this] { return impl_->set; });
        return true;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    return impl_->cv.wait_until(lk, until, [this] { return impl_->set; });
}

}  // namespace miru::platform
