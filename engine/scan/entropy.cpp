// Shannon entropy of a block, in bits per byte.
#include "engine/scan/entropy.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/jpeg/header_walk.h"
#include "engine/scan/entropy_workers.h"

namespace quarrix {

namespace {

// Two tables, so that neighbouring equal bytes do not wait on each other's increment. More tables
// were slower on the machines measured: their stores spread over the whole 4 KiB page offset range
// and start to collide with the loads of the data.
constexpr int kTables = 2;

// Chosen so no 32-bit counter can overflow within one pass.
constexpr std::size_t kPassBytes = std::size_t{1} << 30;

void countPass(const std::uint8_t* data, std::size_t n, std::uint32_t (&h)[kTables][256]) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        ++h[0][data[i]];
        ++h[1][data[i + 1]];
        ++h[0][data[i + 2]];
        ++h[1][data[i + 3]];
        ++h[0][data[i + 4]];
        ++h[1][data[i + 5]];
        ++h[0][data[i + 6]];
        ++h[1][data[i + 7]];
    }
    for (; i < n; ++i) ++h[0][data[i]];
}

}  // namespace

double log2OrZero(double x) {
    if (x == 0.0) return 0.0;
    return std::log(x) / std::log(2.0);
}

double entropyOfBytes(const std::uint8_t* data, std::size_t n) {
    if (n == 0 || data == nullptr) return 0.0;
    std::uint64_t counts[256] = {};
    for (std::size_t done = 0; done < n;) {
        std::size_t take = n - done < kPassBytes ? n - done : kPassBytes;
        std::uint32_t h[kTables][256] = {};
        countPass(data + done, take, h);
        for (int v = 0; v < 256; ++v)
            for (int t = 0; t < kTables; ++t) counts[v] += h[t][v];
        done += take;
    }
    const double total = static_cast<double>(n);
    // In a compressed block the counts cluster round n / 256, so many byte values share a count;
    // remembering the term per count saves most of the logarithms and changes no result.
    constexpr int kMemo = 128;
    std::uint64_t memoCount[kMemo] = {};
    double memoTerm[kMemo];
    double sum = 0.0;
    for (int v = 0; v < 256; ++v) {
        const std::uint64_t count = counts[v];
        if (count == 0) continue;
        const int slot = static_cast<int>(count % kMemo);
        if (memoCount[slot] != count) {
            const double c = static_cast<double>(count);
            memoCount[slot] = count;
            memoTerm[slot] = log2OrZero(c / total) * c;
        }
        sum = sum - memoTerm[slot];
    }
    return sum / total;
}

namespace {

void measureBlocks(const std::uint8_t* data, std::size_t blockBytes, double* out, std::size_t from,
                   std::size_t to) {
    for (std::size_t i = from; i < to; ++i) out[i] = entropyOfBytes(data + i * blockBytes, blockBytes);
}

// How many parts the blocks are measured in: below about 256 KiB a part, handing it to another
// thread costs more than it saves.
std::size_t entropyParts(std::size_t blockBytes, std::size_t count, unsigned threads) {
    const std::size_t minPart =
        std::max<std::size_t>(1, (std::size_t{256} << 10) / std::max<std::size_t>(blockBytes, 1));
    return std::min<std::size_t>(std::max(threads, 1u), (count + minPart - 1) / minPart);
}

}  // namespace

struct EntropyWorkers::Shared {
    std::mutex mutex;
    std::condition_variable start, done;
    std::uint64_t generation = 0;
    bool stopping = false;
    // The task of the current generation: part p (from 1; the caller measures part 0) is blocks
    // [p * per, (p + 1) * per).
    const std::uint8_t* data = nullptr;
    std::size_t blockBytes = 0, count = 0, per = 0, parts = 0, remaining = 0;
    double* out = nullptr;
    std::vector<std::thread> threads;
};

EntropyWorkers::EntropyWorkers(unsigned threads, StepTimer* timer)
    : shared_(std::make_unique<Shared>()), timer_(timer) {
    Shared& sh = *shared_;
    for (unsigned i = 1; i < threads; ++i)
        sh.threads.emplace_back([&sh, part = static_cast<std::size_t>(i)] {
            std::uint64_t seen = 0;
            for (;;) {
                std::unique_lock lock(sh.mutex);
                sh.start.wait(lock, [&] { return sh.stopping || sh.generation != seen; });
                if (sh.stopping) return;
                seen = sh.generation;
                if (part >= sh.parts) continue;
                const std::size_t from = part * sh.per, to = std::min(sh.count, from + sh.per);
                lock.unlock();
                if (from < to) measureBlocks(sh.data, sh.blockBytes, sh.out, from, to);
                lock.lock();
                if (--sh.remaining == 0) sh.done.notify_one();
            }
        });
}

EntropyWorkers::~EntropyWorkers() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->start.notify_all();
    for (auto& t : shared_->threads) t.join();
}

void EntropyWorkers::measure(const std::uint8_t* data, std::size_t blockBytes, std::size_t count,
                             double* out) {
    Shared& sh = *shared_;
    const std::size_t parts = entropyParts(blockBytes, count, static_cast<unsigned>(sh.threads.size() + 1));
    if (parts <= 1) {
        measureBlocks(data, blockBytes, out, 0, count);
        return;
    }
    const std::size_t per = (count + parts - 1) / parts;
    {
        std::lock_guard lock(sh.mutex);
        sh.data = data;
        sh.blockBytes = blockBytes;
        sh.count = count;
        sh.per = per;
        sh.parts = parts;
        sh.remaining = parts - 1;
        sh.out = out;
        ++sh.generation;
    }
    sh.start.notify_all();
    measureBlocks(data, blockBytes, out, 0, std::min(count, per));
    std::unique_lock lock(sh.mutex);
    sh.done.wait(lock, [&] { return sh.remaining == 0; });
}

void entropyOfBlocks(const std::uint8_t* data, std::size_t blockBytes, std::size_t count, double* out,
                     EntropyWorkers& workers) {
    TimedStep step(workers.timer(), EngineStep::Entropy);
    workers.measure(data, blockBytes, count, out);
}

void entropyOf(ScanState& s, const std::uint8_t* data, std::size_t n) {
    s.blockEntropy = entropyOfBytes(data, n);
}

}  // namespace quarrix
