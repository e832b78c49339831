/*
 * Checks a named lock shared between processes and a manual-reset event, through their public
 * calls only. The lock tests use forked children for rivalry between processes and extra threads
 * for rivalry within one, because the owning thread may take the lock again. The fixture gives
 * each test its own lock name and removes it before and after. Waits are in milliseconds, and 0
 * means try once without waiting.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "miru/platform/sync.h"

using miru::platform::Event;
using miru::platform::NamedMutex;

namespace {

// Runs fn in a child process and returns its exit status.
template <typename Fn>
int inChild(Fn fn) {
    pid_t pid = fork();
    // _exit ends the child without running the test framework's exit handlers or flushing output
    // buffers copied from the parent.
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which cannot pass for the 0 of success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A name no other test process uses, removed again at the end.
class NamedMutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = "miru-test-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clears what an earlier process with the same id may have left behind.
        NamedMutex::remove(name_);
    }
    void TearDown() override { NamedMutex::remove(name_); }
    // 0 when a child process opening the name takes it within a second and lets it go.
    int childTakesAndReleases() const {
        return inChild([this] {
            auto c = NamedMutex::open(name_);
            if (!c || !c->lock(1000)) return 1;
            c->unlock();
            return 0;
        });
    }
    // Built once in the parent. A child inherits the string, so it opens the parent's name and not
    // one made from its own process id.
    std::string name_;
};

TEST_F(NamedMutexTest, IsSharedBetweenProcesses) {
    auto m = NamedMutex::open(name_);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->lock(0));
    // While the parent holds it, a child opening the same name cannot take it.
    EXPECT_EQ(inChild([&] {
                  auto c = NamedMutex::open(name_);
                  // Only a successful open followed by a timed-out lock gives 0, so a failed open
                  // is not mistaken for a held lock.
                  return c && !c->lock(100) ? 0 : 1;
              }),
              0);
    m->unlock();
    EXPECT_EQ(childTakesAndReleases(), 0);
}

TEST_F(NamedMutexTest, OwnerDeathHandsTheLockOn) {
    ASSERT_EQ(inChild([&] {
                  auto c = NamedMutex::open(name_);
                  return c && c->lock(1000) ? 0 : 1;  // exits holding it
              }),
              0);
    auto m = NamedMutex::open(name_);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->lock(1000));
    m->unlock();
    // It stays usable afterwards, also for others.
    EXPECT_EQ(childTakesAndReleases(), 0);
}

TEST_F(NamedMutexTest, TimedLockGivesUpAndRecursesOnTheOwningThread) {
    auto m = NamedMutex::open(name_);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->lock(0));
    ASSERT_TRUE(m->lock(0));  // recursive
    std::atomic<int> other{-1};
    // Needs another thread, since the owner's own attempt would succeed by recursion.
    std::thread t([&] { other = m->lock(150) ? 1 : 0; });
    t.join();
    EXPECT_EQ(other, 0);
    m->unlock();
    std::thread t2([&] { other = m->lock(50) ? 1 : 0; });
    t2.join();
    EXPECT_EQ(other, 0) << "one unlock of two still holds it";
    m->unlock();
    std::thread t3([&] {
        other = m->lock(1000) ? 1 : 0;
        // The lock belongs to a thread, so the thread that took it has to release it before it
        // ends.
        if (other) m->unlock();
    });
    t3.join();
    EXPECT_EQ(other, 1);
}

TEST_F(NamedMutexTest, TwoOpensInOneProcessAreOneLock) {
    auto a = NamedMutex::open(name_);
    auto b = NamedMutex::open(name_);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->lock(0));
    std::atomic<int> got{-1};
    // Goes through the second handle on a second thread, so a refusal shows that both handles lead
    // to the same lock.
    std::thread t([&] { got = b->lock(50) ? 1 : 0; });
    t.join();
    EXPECT_EQ(got, 0);
    a->unlock();
}

TEST(NamedMutexName, RejectsEmptyAndOverlongNames) {
    EXPECT_FALSE(NamedMutex::open(""));
    EXPECT_FALSE(NamedMutex::open(std::string(300, 'x')));
}

TEST(EventTest, ManualResetStaysSetUntilReset) {
    Event e;
    EXPECT_FALSE(e.isSet());
    EXPECT_FALSE(e.wait(20));
    e.set();
    EXPECT_TRUE(e.wait(0));
    EXPECT_TRUE(e.wait(0)) << "a manual-reset event stays set";
    e.reset();
    EXPECT_FALSE(e.wait(0));
    Event initiallySet(true);
    EXPECT_TRUE(initiallySet.isSet());
}

TEST(EventTest, WaitWakesWhenAnotherThreadSets) {
    Event e;
    std::thread t([&] {
        // The pause lets the main thread get into its wait first. If it does not, the event stays
        // set and the wait still succeeds.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        e.set();
    });
    EXPECT_TRUE(e.wait(10000));
    t.join();
    // The event is already set, so even the largest timeout returns at once.
    EXPECT_TRUE(e.wait(UINT32_MAX));
}

}  // namespace
