// Shannon entropy of a block, in bits per byte.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/engine.h"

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

void entropyOfBlocks(const std::uint8_t* data, std::size_t blockBytes, std::size_t count, double* out,
                     unsigned threads) {
    auto measure = [=](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) out[i] = entropyOfBytes(data + i * blockBytes, blockBytes);
    };
    // Below about 256 KiB a part, starting a thread costs more than it saves.
    const std::size_t minPart = std::max<std::size_t>(1, (std::size_t{256} << 10) / std::max<std::size_t>(blockBytes, 1));
    std::size_t parts = std::min<std::size_t>(std::max(threads, 1u), (count + minPart - 1) / minPart);
    if (parts <= 1) {
        measure(0, count);
        return;
    }
    std::vector<std::thread> workers;
    workers.reserve(parts - 1);
    const std::size_t per = (count + parts - 1) / parts;
    for (std::size_t p = 1; p < parts; ++p) {
        const std::size_t from = p * per, to = std::min(count, from + per);
        if (from < to) workers.emplace_back(measure, from, to);
    }
    measure(0, std::min(count, per));
    for (auto& w : workers) w.join();
}

void entropyOf(ScanState& s, const std::uint8_t* data, std::size_t n) { s.blockEntropy = entropyOfBytes(data, n); }

}  // namespace quarrix
