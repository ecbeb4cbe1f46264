// A stop while the card keeps a request waiting: the reader stops waiting at once, the request is
// no failure of the card, what it would have read is counted as not read, and the volume survives
// until the abandoned request ends, whatever the handle does meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "disk/drive_io.h"
#include "tests/fixtures/test_volumes.h"

using namespace quarrix;
using namespace quarrix::fixtures;

namespace {

constexpr std::int64_t kSectors = 16384;  // 8 MiB

// Answers no request until the gate opens, as a card busy with its retries; says when it is gone.
class GatedVolume : public disk::Volume {
public:
    struct Watch {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        int waiting = 0, inFlightMost = 0, inFlight = 0;
        std::atomic<bool> destroyed{false};
        void letThrough() {
            std::lock_guard lock(m);
            open = true;
            cv.notify_all();
        }
        void awaitWaiting() {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return waiting > 0; });
        }
    };
    GatedVolume(std::vector<std::uint8_t> bytes, std::shared_ptr<Watch> w)
        : inner_(std::move(bytes)), w_(std::move(w)) {}
    ~GatedVolume() override { w_->destroyed = true; }
    std::uint64_t size() const override { return inner_.size(); }
    std::string describe() const override { return "gated"; }
    std::int64_t readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t n, int& err) override {
        {
            std::unique_lock lock(w_->m);
            ++w_->waiting;
            w_->inFlightMost = std::max(w_->inFlightMost, ++w_->inFlight);
            w_->cv.notify_all();
            w_->cv.wait(lock, [&] { return w_->open; });
        }
        const std::int64_t got = inner_.readAt(offset, buf, n, err);
        std::lock_guard lock(w_->m);
        --w_->inFlight;
        return got;
    }

private:
    MemoryVolume inner_;
    std::shared_ptr<Watch> w_;
};

std::vector<std::uint8_t> numbered() {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(kSectors) * 512, 0x5A);
    for (std::int64_t k = 0; k < kSectors; ++k) std::memcpy(v.data() + k * 512, &k, sizeof k);
    return v;
}

// Runs f on a thread of its own; true when it ended within the guard's generous bound (a hang, not
// a speed, is what fails here).
template <class F>
bool endsOnItsOwn(F f) {
    auto done = std::async(std::launch::async, f);
    return done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

}  // namespace

TEST(StopReads, AStopAbandonsTheRequestInFlight) {
    auto watch = std::make_shared<GatedVolume::Watch>();
    disk::DriveHandle h;
    h.attach(std::make_unique<GatedVolume>(numbered(), watch));
    std::atomic<int> waits{0};
    h.setWaitHook([&](double) { ++waits; });
    std::vector<std::uint8_t> buf(std::size_t{1} << 20, 0xEE);
    std::thread stopper([&] {
        watch->awaitWaiting();
        while (waits.load() == 0) std::this_thread::yield();
        h.stopFlag() = true;
    });
    ASSERT_TRUE(endsOnItsOwn([&] { h.readAtSector(0, buf.data(), buf.size()); }))
        << "the read waited for the card";
    stopper.join();
    EXPECT_GT(waits.load(), 0) << "a window waiting on the card is kept alive";
    EXPECT_EQ(h.failureStats().failingReads, 0) << "a request given up is no failure of the card";
    EXPECT_EQ(h.givenUpSectors(), 2048);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0; }));
    // With the stop still up, nothing more is asked of the card.
    std::vector<std::uint8_t> more(512);
    EXPECT_TRUE(endsOnItsOwn([&] { h.readAtSector(8192, more.data(), more.size()); }));
    EXPECT_EQ(watch->waiting, 1);

    // Going on after the stop: the next request waits for the abandoned one, and is answered.
    h.resumeReads();
    std::thread opener([&] { watch->letThrough(); });
    std::vector<std::uint8_t> next(4096 * 512);
    ASSERT_TRUE(h.readAtSector(4096, next.data(), next.size()));
    opener.join();
    std::int64_t k = 0;
    std::memcpy(&k, next.data(), sizeof k);
    EXPECT_EQ(k, 4096);
    EXPECT_EQ(watch->inFlightMost, 1) << "the volume was asked twice at once";
}

// The handle lets the card go (a new drive chosen, the program ending) while a request is stuck in
// it: the volume lives until that request ends, and is gone after.
TEST(StopReads, AVolumeOutlivesItsAbandonedRequest) {
    auto watch = std::make_shared<GatedVolume::Watch>();
    auto h = std::make_unique<disk::DriveHandle>();
    h->attach(std::make_unique<GatedVolume>(numbered(), watch));
    std::vector<std::uint8_t> buf(std::size_t{1} << 20);
    std::thread stopper([&] {
        watch->awaitWaiting();
        h->stopFlag() = true;
    });
    ASSERT_TRUE(endsOnItsOwn([&] { h->readAtSector(0, buf.data(), buf.size()); }));
    stopper.join();
    h->close();
    h.reset();
    EXPECT_FALSE(watch->destroyed) << "destroyed under the request in flight";
    watch->letThrough();
    for (int i = 0; i < 2000 && !watch->destroyed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(watch->destroyed) << "the volume was never let go";
}
