// Block entropy, the map colours and the map columns.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "engine/context.h"
#include "engine/scan/entropy.h"
#include "engine/scan/entropy_workers.h"
#include "tests/fixtures/fake_host.h"

namespace quarrix {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Entropy, KnownBlocks) {
    struct Case {
        const char* name;
        Bytes data;
        double expected;
    };
    Bytes twiceEach, twoValues, fourValues;
    for (int i = 0; i < 512; ++i) twiceEach.push_back(static_cast<std::uint8_t>(i % 256));
    for (int i = 0; i < 4096; ++i) twoValues.push_back(i % 2 ? 0x41 : 0x00);
    for (int i = 0; i < 1000; ++i) fourValues.push_back(static_cast<std::uint8_t>((i * 7) % 4));
    const std::vector<Case> cases = {
        {"zeros", Bytes(512, 0), 0.0},
        {"one byte", Bytes{0x99}, 0.0},
        {"each value twice", twiceEach, 8.0},
        {"two values, equal numbers", twoValues, 1.0},
        {"four values, equal numbers", fourValues, 2.0},
        {"three bytes of two values", Bytes{1, 1, 2},
         -(2.0 / 3) * std::log2(2.0 / 3) - (1.0 / 3) * std::log2(1.0 / 3)},
    };
    for (const Case& c : cases) {
        ScanState s;
        entropyOf(s, c.data.data(), c.data.size());
        EXPECT_NEAR(s.blockEntropy, c.expected, 1e-12) << c.name;
    }
    // The window's bounds are compared exactly, so the round values must come out exact.
    EXPECT_EQ(entropyOfBytes(twiceEach.data(), twiceEach.size()), 8.0);
    EXPECT_EQ(entropyOfBytes(twoValues.data(), twoValues.size()), 1.0);
}

// Every length and alignment goes through the same counts as one plain histogram would give.
TEST(Entropy, AnyLengthAndAlignment) {
    std::mt19937 rng(42);
    Bytes buffer(70000);
    for (auto& b : buffer) b = static_cast<std::uint8_t>(rng() % 7 == 0 ? 0x20 : rng());
    for (std::size_t offset : {0u, 1u, 3u, 7u}) {
        for (std::size_t n : {1u, 15u, 16u, 17u, 511u, 4096u, 32768u, 65537u}) {
            std::uint64_t counts[256] = {};
            for (std::size_t i = 0; i < n; ++i) ++counts[buffer[offset + i]];
            double sum = 0;
            for (std::uint64_t c : counts)
                if (c)
                    sum -=
                        std::log2(static_cast<double>(c) / static_cast<double>(n)) * static_cast<double>(c);
            EXPECT_NEAR(entropyOfBytes(buffer.data() + offset, n), sum / static_cast<double>(n), 1e-9)
                << "offset " << offset << " n " << n;
        }
    }
}

// The scan measures read-ahead blocks on several cores; each must come out exactly as measured alone,
// on threads started for the call or kept from span to span (where a span too small to share
// leaves the kept threads out of one round).
TEST(Entropy, BlocksOnSeveralCoresMatchOneByOne) {
    std::mt19937 rng(7);
    std::vector<std::unique_ptr<EntropyWorkers>> kept;
    for (unsigned threads : {1u, 2u, 8u}) kept.push_back(std::make_unique<EntropyWorkers>(threads));
    for (std::size_t blockBytes : {512u, 4096u, 32768u}) {
        // 3 MiB of blocks plus 3 makes 6147, 771 or 99 blocks, odd counts that do not split evenly
        // over 2 or 8 threads.
        const std::size_t full = (std::size_t{3} << 20) / blockBytes + 3;
        Bytes data(blockBytes * full);
        // Every third block holds just the values 0 to 4, so its entropy is at most log2(5), about
        // 2.32, and a result stored for the wrong neighbour shows.
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>((i / blockBytes) % 3 == 0 ? rng() % 5 : rng());
        for (std::size_t count : {full, std::size_t{5}, full - 1}) {
            for (std::size_t k = 0; k < kept.size(); ++k) {
                const unsigned threads = std::vector<unsigned>{1u, 2u, 8u}[k];
                // -1 is no possible entropy, so a block that got no result fails the comparison.
                std::vector<double> started(count, -1.0), reused(count, -1.0);
                EntropyWorkers fresh(threads);
                entropyOfBlocks(data.data(), blockBytes, count, started.data(), fresh);
                entropyOfBlocks(data.data(), blockBytes, count, reused.data(), *kept[k]);
                for (std::size_t i = 0; i < count; ++i) {
                    const double alone = entropyOfBytes(data.data() + i * blockBytes, blockBytes);
                    ASSERT_EQ(started[i], alone) << "block " << i << " of " << count << " of " << blockBytes
                                                 << " bytes, " << threads << " threads";
                    ASSERT_EQ(reused[i], alone) << "kept threads: block " << i << " of " << count << " of "
                                                << blockBytes << " bytes, " << threads << " threads";
                }
            }
        }
    }
}

// An input of 0 gives 0, where std::log2 would give minus infinity.
TEST(Entropy, Log2OrZero) {
    EXPECT_EQ(log2OrZero(0.0), 0.0);
    EXPECT_EQ(log2OrZero(1.0), 0.0);
    EXPECT_DOUBLE_EQ(log2OrZero(8.0), 3.0);
    EXPECT_DOUBLE_EQ(log2OrZero(0.5), -1.0);
}

TEST(EntropyMap, Colours) {
    struct Case {
        double e;
        Rgb colour;
    };
    const std::vector<Case> cases = {
        {0.0, {0, 0, 0}},      {1.0, {0, 32, 0}},       {4.0, {0, 128, 0}},  {7.9, {0, 253, 0}},
        {7.97, {0, 255, 0}},   {7.984375, {0, 255, 0}}, {7.99, {0, 255, 0}}, {7.9900001, {0, 192, 192}},
        {8.0, {0, 192, 192}},  {0.015625, {0, 0, 0}},  // 0.5 rounds to even 0
        {0.046875, {0, 2, 0}},                         // 1.5 rounds to even 2
    };
    for (const Case& c : cases) EXPECT_EQ(mapColour(c.e), c.colour) << c.e;
}

TEST(EntropyMap, Columns) {
    struct Case {
        std::int64_t block;
        std::int32_t perColumn;
        std::int64_t column;
    };
    const std::vector<Case> cases = {
        {1, 19, 0}, {10, 19, 1}, {9999, 19, 526},  // 10,000 blocks over 520 pixels
        {1, 2, 0},  {3, 2, 2},   {5, 2, 2},        // halves go to the even column
        {7, 0, 7},  {1, 0, 1},                     // fewer blocks than half the width: one column each
        {1, 1, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mapColumnFor(c.block, c.perColumn), c.column) << c.block << "/" << c.perColumn;
}

TEST(EntropyMap, DrawsThroughTheHost) {
    ScanState s;
    s.blocksPerMapColumn = 19;
    fixtures::FakeHost host;
    class NoDecoder : public PictureDecoder {
    public:
        std::shared_ptr<const Picture> decode(const std::uint8_t*, std::size_t, int, int) const override {
            return {};
        }
    } decoder;
    Engine e{s, host, decoder};
    drawMapColumn(e, 10, mapColour(4.0));
    drawMapColumn(e, 9999, mapColour(8.0));
    ASSERT_EQ(host.columns.size(), 2u);
    EXPECT_EQ(host.columns[0], std::make_pair(std::int64_t{1}, Rgb{0, 128, 0}));
    EXPECT_EQ(host.columns[1], std::make_pair(std::int64_t{526}, Rgb{0, 192, 192}));
}

}  // namespace
}  // namespace quarrix
