// Shannon entropy of a block, in bits per byte.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/engine.h"

namespace quarrix {

namespace {

// Counting one byte at a time stalls on the store-to-load dependency whenever neighbouring bytes are
// equal; spreading the counts over eight tables keeps the counts independent.
constexpr int kTables = 8;

// Chosen so no per-table 32-bit counter can overflow within one pass.
constexpr std::size_t kPassBytes = std::size_t{1} << 30;

void countPass(const std::uint8_t* data, std::size_t n, std::uint32_t (&h)[kTables][256]) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        std::uint64_t a, b;
        std::memcpy(&a, data + i, 8);
        std::memcpy(&b, data + i + 8, 8);
        ++h[0][a & 0xFF];
        ++h[1][(a >> 8) & 0xFF];
        ++h[2][(a >> 16) & 0xFF];
        ++h[3][(a >> 24) & 0xFF];
        ++h[4][(a >> 32) & 0xFF];
        ++h[5][(a >> 40) & 0xFF];
        ++h[6][(a >> 48) & 0xFF];
        ++h[7][a >> 56];
        ++h[0][b & 0xFF];
        ++h[1][(b >> 8) & 0xFF];
        ++h[2][(b >> 16) & 0xFF];
        ++h[3][(b >> 24) & 0xFF];
        ++h[4][(b >> 32) & 0xFF];
        ++h[5][(b >> 40) & 0xFF];
        ++h[6][(b >> 48) & 0xFF];
        ++h[7][b >> 56];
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
    double sum = 0.0;
    for (int v = 0; v < 256; ++v) {
        if (counts[v] == 0) continue;
        const double c = static_cast<double>(counts[v]);
        sum = sum - log2OrZero(c / total) * c;
    }
    return sum / total;
}

void entropyOf(ScanState& s, const std::uint8_t* data, std::size_t n) { s.blockEntropy = entropyOfBytes(data, n); }

}  // namespace quarrix
