// The ring between an input thread and its consumers, driven through the
// consumer operations a record job uses: consumers at different speeds, batch
// refills, consumers that stop, takes that can never be served, and a
// file-system generator feeding the ring through hand over.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "flow/generator.h"
#include "flow/input.h"
#include "flow/job.h"
#include "flow_test_support.h"
#include "kokit.h"

namespace {

using namespace ko::flow;
using flow_test::EngineWithoutDrives;

// A callback source whose byte at stream offset i is a function of i, and a
// log of what the producer read against what the consumers took.
struct Source {
    // The consumer whose lead over the producer each chunk records.
    Input* input = nullptr;
    Job* watch = nullptr;
    std::vector<uint32_t> leads;
    std::mutex m;
    std::vector<char> log;  // 'r' producer chunk, 't' a take
    uint32_t reads = 0;
    std::atomic<bool> failNow{false};
    uint64_t bytes = 0;
};

uint8_t byteAt(uint64_t i) { return uint8_t(i * 5 + i / 2352); }

int32_t source(void* ctx, int32_t op, void* buffer, uint32_t count, uint32_t* delivered) {
    auto* s = static_cast<Source*>(ctx);
    *delivered = 0;
    if (op != KO_CALLBACK_READ) return 0;
    if (s->failNow) return 209;
    auto* p = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; ++i) p[i] = byteAt(s->bytes + i);
    {
        std::lock_guard lk(s->m);
        s->log.push_back('r');
        if (s->watch) s->leads.push_back(s->input->ring.produced.load() - s->watch->totalDone.load());
    }
    s->bytes += count;
    *delivered = count;
    return 0;
}

class Ring : public EngineWithoutDrives {
protected:
    KoInputHandle listOf(Source& src, int32_t sectors) {
        KoInputHandle h = 0;
        EXPECT_EQ(KoInputListOpen(&h, 0, 0x1201, nullptr, nullptr), 0);
        EXPECT_EQ(KoInputListAddCallBack(h, nullptr, nullptr, &src, source, 16, 0, sectors, 0, KO_TRK_AUDIO, nullptr,
                                         nullptr),
                  0);
        return h;
    }
    std::shared_ptr<Job> consumer(Input& in) {
        auto j = std::make_shared<Job>();
        j->kind = JobKind::kRecord;
        j->input = findInput(in.handle);
        j->state = kJobRunning;
        attachJob(in, j);
        return j;
    }
    // An input of `sectors` from `src`, started with one consumer that has
    // waited for the first fill; `ready` is 0 once it has, else the failing result.
    struct Running {
        KoInputHandle h = 0;
        std::shared_ptr<Input> in;
        std::shared_ptr<Job> j;
        int32_t ready = -1;
    };
    Running startWithOneConsumer(Source& src, int32_t sectors) {
        Running r;
        r.h = listOf(src, sectors);
        r.in = findInput(r.h);
        r.j = consumer(*r.in);
        r.ready = KoInputStart(r.h, KO_INPUT_BUFFER(1, 16));
        if (r.ready == 0) r.ready = waitFirstFill(*r.in, *r.j);
        return r;
    }
    // Takes every sector of a track of `sectors`, checking each byte;
    // `pause` runs after each take. The first failing result, or 0.
    static int32_t drain(Input& in, Job& j, uint32_t sectors, Source* log, const std::function<void()>& pause = {}) {
        if (int32_t r = waitFirstFill(in, j); r != 0) return 1000 + r;
        std::vector<uint8_t> buf(size_t(in.ring.slotSectors) * KO_SECTOR_MAX);
        uint32_t index = 0;
        while (index < sectors) {
            uint32_t taken = 0;
            const uint32_t want = std::min(in.ring.slotSectors, sectors - index);
            if (int32_t r = take(in, j, index, buf.data(), want, 2352, &taken); r != 0) return r;
            if (taken == 0) return -1;
            for (size_t b = 0; b < size_t(taken) * 2352; ++b)
                if (buf[b] != byteAt(uint64_t(index) * 2352 + b)) return -2;
            if (log) {
                std::lock_guard lk(log->m);
                log->log.push_back('t');
            }
            index += taken;
            consumed(in, j, taken);
            if (pause) pause();
        }
        return 0;
    }
    static bool waitState(Input& in, int32_t state) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (in.state.load() != state || in.threadRunning.load()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

TEST_F(Ring, SlowConsumerLosesNothingAndTheFastOneWaits) {
    Source src;
    constexpr uint32_t kSectors = 3000;
    KoInputHandle h = listOf(src, kSectors);
    auto in = findInput(h);
    auto fast = consumer(*in), slow = consumer(*in);
    ASSERT_EQ(KoInputStart(h, KO_INPUT_BUFFER(1, 16)), 0);
    EXPECT_EQ(in->ring.slotCount, 32u);
    std::atomic<uint32_t> lead{0};
    int32_t fastResult = 0, slowResult = 0;
    std::thread tf([&] {
        fastResult = drain(*in, *fast, kSectors, nullptr, [&] {
            const uint32_t d = fast->totalDone - std::min(fast->totalDone.load(), slow->totalDone.load());
            lead = std::max(lead.load(), d);
        });
    });
    // The slow one holds back after its first chunk until the fast one has
    // run well ahead: on a loaded machine a time-slice alone may never let it.
    bool heldBack = false;
    std::thread ts([&] {
        slowResult = drain(*in, *slow, kSectors, &src, [&] {
            if (!heldBack) {
                heldBack = true;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (fast->totalDone.load() < 300 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        });
    });
    tf.join();
    ts.join();
    EXPECT_EQ(fastResult, 0);
    EXPECT_EQ(slowResult, 0) << "the slow consumer never finds its data gone";
    EXPECT_LE(lead.load(), 32u * 16u) << "the fast one never runs further ahead than the ring holds";
    EXPECT_GT(lead.load(), 16u * 16u) << "it did run ahead, then waited";
    fast->state = kJobFinished;
    slow->state = kJobFinished;
    EXPECT_TRUE(waitState(*in, kFinished));
    EXPECT_EQ(KoInputEnd(h), 0);
    EXPECT_EQ(KoInputClose(h), 0);
}

TEST_F(Ring, RefillsComeInBatchesOfAnEighthOfTheRing) {
    Source src;
    constexpr uint32_t kSectors = 64 * 16 * 6;
    KoInputHandle h = listOf(src, kSectors);
    auto in = findInput(h);
    auto j = consumer(*in);
    src.input = in.get();
    src.watch = j.get();
    ASSERT_EQ(KoInputStart(h, KO_INPUT_BUFFER(2, 16)), 0);
    ASSERT_EQ(in->ring.slotCount, 64u);
    EXPECT_EQ(drain(*in, *j, kSectors, nullptr, [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); }), 0);
    j->state = kJobFinished;
    EXPECT_TRUE(waitState(*in, kFinished));
    // How far the producer was ahead of the consumer when it read each chunk.
    // Refilling a slot as soon as one is free keeps it a slot short of the
    // whole ring; batches start only once an eighth of the ring is free.
    const uint32_t ring = 64 * 16;
    ASSERT_GT(src.leads.size(), 64u);
    std::vector<uint32_t> steady(src.leads.begin() + 64, src.leads.end());
    const uint32_t least = *std::min_element(steady.begin(), steady.end());
    EXPECT_LE(least, ring - ring / 8) << "a batch began with an eighth of the ring free";
    size_t batchStarts = 0;
    for (uint32_t l : steady) batchStarts += l <= ring - ring / 8;
    EXPECT_GT(batchStarts, 0u);
    EXPECT_EQ(KoInputEnd(h), 0);
    EXPECT_EQ(KoInputClose(h), 0);
}

TEST_F(Ring, StoppedConsumersLetTheOthersGoOnAndTheLastEndsTheThread) {
    Source src;
    constexpr uint32_t kSectors = 4000;
    KoInputHandle h = listOf(src, kSectors);
    auto in = findInput(h);
    auto a = consumer(*in), b = consumer(*in);
    ASSERT_EQ(KoInputStart(h, KO_INPUT_BUFFER(1, 16)), 0);
    int32_t ra = 0;
    std::thread ta([&] {
        ra = drain(*in, *a, 500, nullptr);
        finishJob(*a, kJobStopped, 0);  // a stops half-way
    });
    ta.join();
    EXPECT_EQ(ra, 0);
    EXPECT_EQ(drain(*in, *b, kSectors, nullptr), 0) << "b goes on alone";
    EXPECT_TRUE(waitState(*in, kFinished));
    finishJob(*b, kJobFinished, 0);

    // Both stop early: the thread ends finished, without error.
    Source src2;
    KoInputHandle h2 = listOf(src2, 100000);
    auto in2 = findInput(h2);
    auto c = consumer(*in2), d = consumer(*in2);
    ASSERT_EQ(KoInputStart(h2, KO_INPUT_BUFFER(1, 16)), 0);
    ASSERT_EQ(waitFirstFill(*in2, *d), 0);
    finishJob(*d, kJobStopped, 0);
    EXPECT_EQ(drain(*in2, *c, 800, nullptr), 0);
    finishJob(*c, kJobStopped, 0);
    EXPECT_TRUE(waitState(*in2, kFinished));
    EXPECT_EQ(in2->error.load(), 0);
    EXPECT_LT(in2->ring.produced.load(), 100000u);
    EXPECT_EQ(KoInputComoVa(h2, nullptr, nullptr, nullptr), 0);
    for (auto h0 : {h, h2}) {
        EXPECT_EQ(KoInputEnd(h0), 0);
        EXPECT_EQ(KoInputClose(h0), 0);
    }
}

TEST_F(Ring, TakesThatCanNeverBeServedReturnAtOnce) {
    Source src;
    auto [h, in, j, ready] = startWithOneConsumer(src, 100000);
    ASSERT_EQ(ready, 0);
    std::vector<uint8_t> buf(16 * KO_SECTOR_MAX);
    uint32_t taken = 99;
    // Far beyond what is held: the producer fails meanwhile, the take gives up.
    src.failNow = true;
    const uint32_t far = 32 * 16 + 16 * 5;
    uint32_t index = 0;
    while (index < far) {
        ASSERT_EQ(take(*in, *j, index, buf.data(), 16, 2352, &taken), 0);
        if (taken == 0) break;
        index += taken;
        consumed(*in, *j, taken);
    }
    EXPECT_EQ(taken, 0u) << "the failed input serves nothing more";
    EXPECT_TRUE(waitState(*in, kFailed));
    EXPECT_EQ(KoInputComoVa(h, nullptr, nullptr, nullptr), 209);
    // The first slot was given to later data (or was being refilled when the source failed): gone, 21.
    EXPECT_EQ(take(*in, *j, 0, buf.data(), 16, 2352, &taken), 21);
    j->state = kJobFinished;
    EXPECT_EQ(KoInputEnd(h), 0);

    // A stopped job's take returns without waiting for data.
    ASSERT_EQ(KoInputStart(h, KO_INPUT_BUFFER(1, 16)), 0);
    EXPECT_TRUE(waitState(*in, kFinished)) << "no running consumer: the thread ends";
    auto k = consumer(*in);
    k->stopRequest = 1;
    EXPECT_EQ(take(*in, *k, 99999 * 16, buf.data(), 16, 2352, &taken), 0);
    EXPECT_EQ(taken, 0u);
    k->state = kJobStopped;
    EXPECT_EQ(KoInputEnd(h), 0);
    EXPECT_EQ(KoInputClose(h), 0);
}

// A slot lent in place holds the sectors asked for, stays whole while the job
// has not moved past it, and tells once it has been refilled under a holder.
TEST_F(Ring, LentSlotsAreTheRingsOwnBytesUntilConsumed) {
    Source src;
    auto [h, in, j, ready] = startWithOneConsumer(src, 4000);
    ASSERT_EQ(ready, 0);
    LentSlot first;
    ASSERT_EQ(lend(*in, *j, 0, 7, &first), 0);
    ASSERT_EQ(first.count, 7u) << "no more than asked";
    for (size_t b = 0; b < size_t(first.count) * 2352; ++b) ASSERT_EQ(first.data[b], byteAt(b)) << b;
    EXPECT_TRUE(first.intact());
    // Another lend of the same sectors points at the same bytes: no copy.
    LentSlot again;
    ASSERT_EQ(lend(*in, *j, 0, 16, &again), 0);
    EXPECT_EQ(again.data, first.data);
    EXPECT_EQ(again.count, 16u);
    // Moving on through the whole track lets the producer refill that slot.
    uint32_t index = 0;
    while (index < 4000) {
        LentSlot l;
        ASSERT_EQ(lend(*in, *j, index, 16, &l), 0);
        ASSERT_GT(l.count, 0u);
        for (size_t b = 0; b < size_t(l.count) * 2352; b += 997)
            ASSERT_EQ(l.data[b], byteAt(uint64_t(index) * 2352 + b)) << index;
        ASSERT_TRUE(l.intact());
        index += l.count;
        consumed(*in, *j, l.count);
    }
    EXPECT_FALSE(first.intact()) << "the slot was given to later sectors";
    LentSlot gone;
    EXPECT_EQ(lend(*in, *j, 0, 16, &gone), 21);
    EXPECT_EQ(gone.data, nullptr);
    EXPECT_TRUE(waitState(*in, kFinished));
    j->state = kJobFinished;
    EXPECT_EQ(KoInputEnd(h), 0);
    EXPECT_EQ(KoInputClose(h), 0);
}

// A generator of `total` sectors whose bytes tell their address.
class PatternGenerator final : public Generator {
public:
    explicit PatternGenerator(uint32_t total) : total_(total) {}
    uint32_t totalSectors() const override { return total_; }
    uint32_t sectorSize() const override { return 2048; }
    uint32_t inPlaceStart() const override { return 0; }
    int32_t run(HandOverSink& sink, char*, uint32_t) override {
        std::vector<uint8_t> buf(size_t(sink.slotSectors()) * 2048);
        for (uint32_t at = 0; at < total_;) {
            const uint32_t n = std::min(sink.slotSectors(), total_ - at);
            for (size_t i = 0; i < size_t(n) * 2048; ++i) buf[i] = uint8_t((uint64_t(at) * 2048 + i) * 3 + 1);
            const int32_t r = sink.handOver(at, n, buf.data());
            if (r == 28) return 0;
            if (r != 0) return r;
            at += n;
        }
        return 0;
    }

private:
    uint32_t total_;
};

int32_t provide(int32_t fs, uint32_t, std::unique_ptr<Generator>* out) {
    if (fs != 5001) return 22;
    *out = std::make_unique<PatternGenerator>(5000);
    return 0;
}

TEST_F(Ring, FileSystemInputFeedsTheRingThroughHandOver) {
    KoInputHandle h = 0;
    setGeneratorProvider(nullptr);
    EXPECT_EQ(KoInputFSOpen(&h, nullptr, nullptr, 5001, 0x1201), 22) << "no generator registered";
    setGeneratorProvider(provide);
    EXPECT_EQ(KoInputFSOpen(&h, nullptr, nullptr, 5002, 0x1201), 22);
    EXPECT_EQ(KoInputFSOpen(&h, nullptr, nullptr, 5001, 0), 22) << "session flags are needed";
    int32_t next = 0, size = 0;
    ASSERT_EQ(KoInputFSOpen(&h, &next, &size, 5001, 0x1201), 0);
    EXPECT_EQ(next, 5000);
    EXPECT_EQ(size, 5000);
    const std::string d = path("fs.di");
    // A ring smaller than the image: the generator waits for the job.
    EXPECT_EQ(flow_test::extract(h, d, 0, KO_INPUT_BUFFER(1, 16)), 0);
    const auto got = flow_test::readAll(d + "01a");
    ASSERT_EQ(got.size(), size_t(5000) * 2048);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], uint8_t(i * 3 + 1)) << i;

    // Without a consumer the hand over answers 28 and the generator ends normally.
    ASSERT_EQ(KoInputStart(h, KO_INPUT_BUFFER(1, 16)), 0);
    EXPECT_EQ(flow_test::waitInput(h), 0);
    EXPECT_EQ(KoInputEnd(h), 0);
    EXPECT_EQ(KoInputClose(h), 0);
    setGeneratorProvider(nullptr);
}

}  // namespace
