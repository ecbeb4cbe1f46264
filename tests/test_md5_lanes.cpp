// MD5 in SIMD lanes against OpenSSL's, at the padding edges, at every width the CPU has, with lanes
// that finish and are refilled at different times, and with strings that move between the wide and
// the plain code part way through.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "report/md5_lanes.h"
#include "tests/fixtures/hash_strings.h"

namespace {

namespace fixtures = quarrix::fixtures;

using quarrix::report::Md5Digest;
using quarrix::report::Md5Lanes;
using quarrix::report::md5Of;

Md5Digest opensslMd5(const std::uint8_t* data, std::size_t n) {
    return fixtures::opensslDigest<16>(EVP_md5(), data, n);
}

using fixtures::hex;
using fixtures::kEdgeLengths;
using fixtures::Owned;
using fixtures::randomString;

TEST(Md5Of, Rfc1321Vectors) {
    const struct {
        const char* text;
        const char* md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(md5Of(reinterpret_cast<const std::uint8_t*>(c.text), std::strlen(c.text))), c.md5)
            << c.text;
}

TEST(Md5Of, PaddingEdgesAndMisalignedData) {
    for (std::size_t n : kEdgeLengths)
        for (std::size_t skew : {0, 1, 3}) {
            const Owned s = randomString(n, skew, static_cast<std::uint32_t>(n));
            EXPECT_EQ(hex(md5Of(s.data(), s.size())), hex(opensslMd5(s.data(), s.size())))
                << "length " << n << ", skew " << skew;
        }
}

// Hashes all of `strings` through one object, starting each as a lane frees up, and checks that
// every tag comes back once with OpenSSL's digest.
void hashAllAndCheck(Md5Lanes& lanes, const std::vector<Owned>& strings, std::size_t budget) {
    std::map<std::uint64_t, Md5Digest> got;
    std::vector<Md5Lanes::Done> done;
    std::size_t next = 0;
    while (next < strings.size() || lanes.active() != 0) {
        while (next < strings.size() && lanes.active() < lanes.lanes()) {
            lanes.start(next, strings[next].data(), strings[next].size());
            ++next;
        }
        done.clear();
        lanes.advance(done, budget);
        ASSERT_LE(lanes.active(), lanes.lanes());
        for (const auto& d : done)
            ASSERT_TRUE(got.emplace(d.tag, d.digest).second) << "tag " << d.tag << " twice";
    }
    ASSERT_EQ(got.size(), strings.size());
    for (std::size_t i = 0; i < strings.size(); ++i)
        EXPECT_EQ(hex(got[i]), hex(opensslMd5(strings[i].data(), strings[i].size())))
            << "string " << i << " of " << strings[i].size() << " bytes";
}

class Md5LanesAtWidth : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        if (Md5Lanes(GetParam()).lanes() != GetParam())
            GTEST_SKIP() << "the CPU has no " << GetParam() << " lanes";
    }
};

TEST_P(Md5LanesAtWidth, LanesFinishAndAreRefilledAtDifferentTimes) {
    // The edge lengths twice over, then lengths that are not multiples of anything, each misaligned
    // differently, so lanes end their whole blocks, enter their tails and finish at different calls.
    std::vector<Owned> strings;
    std::uint32_t seed = 1;
    for (int round = 0; round < 2; ++round)
        for (std::size_t n : kEdgeLengths) strings.push_back(randomString(n, seed % 4, seed)), ++seed;
    std::mt19937 g(99);
    for (int i = 0; i < 40; ++i) strings.push_back(randomString(g() % 300000, seed % 4, seed)), ++seed;
    for (std::size_t budget : {std::size_t{64}, std::size_t{5000}, std::size_t{256} << 10}) {
        Md5Lanes lanes(GetParam());
        hashAllAndCheck(lanes, strings, budget);
    }
}

TEST_P(Md5LanesAtWidth, StringsMoveBetweenWideAndPlainCodePartWay) {
    // One long string hashed alone first (the plain code), then joined by a full set of others (the
    // wide code), then left alone again once they finish (back to the plain code).
    const Owned longOne = randomString((std::size_t{2} << 20) + 21, 1, 7);
    std::vector<Owned> others;
    for (std::size_t i = 1; i < GetParam(); ++i)
        others.push_back(randomString(100000 + 777 * i, i % 4, 100 + static_cast<std::uint32_t>(i)));

    Md5Lanes lanes(GetParam());
    std::vector<Md5Lanes::Done> done;
    lanes.start(1000, longOne.data(), longOne.size());
    for (int i = 0; i < 3; ++i) lanes.advance(done, 40000);
    ASSERT_TRUE(done.empty());
    for (std::size_t i = 0; i < others.size(); ++i) lanes.start(i, others[i].data(), others[i].size());
    while (lanes.active() != 0) lanes.advance(done, 30000);

    std::map<std::uint64_t, Md5Digest> got;
    for (const auto& d : done) got[d.tag] = d.digest;
    ASSERT_EQ(got.size(), others.size() + 1);
    EXPECT_EQ(hex(got[1000]), hex(opensslMd5(longOne.data(), longOne.size())));
    for (std::size_t i = 0; i < others.size(); ++i)
        EXPECT_EQ(hex(got[i]), hex(opensslMd5(others[i].data(), others[i].size()))) << "string " << i;
}

TEST_P(Md5LanesAtWidth, ReturnsOnceAStringFinishes) {
    // An empty string finishes in the first call, and that call stops there: the long string beside
    // it has not been hashed to its end.
    const Owned empty = randomString(0, 0, 1);
    const Owned longOne = randomString(std::size_t{1} << 20, 0, 2);
    Md5Lanes lanes(GetParam());
    lanes.start(1, empty.data(), 0);
    if (lanes.lanes() > 1) lanes.start(2, longOne.data(), longOne.size());
    std::vector<Md5Lanes::Done> done;
    lanes.advance(done, std::size_t{64} << 20);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].tag, 1u);
    EXPECT_EQ(hex(done[0].digest), "d41d8cd98f00b204e9800998ecf8427e");
    if (lanes.lanes() > 1) {
        EXPECT_EQ(lanes.active(), 1u);
        lanes.advance(done, std::size_t{64} << 20);
        ASSERT_EQ(done.size(), 2u);
        EXPECT_EQ(hex(done[1].digest), hex(opensslMd5(longOne.data(), longOne.size())));
    }
    EXPECT_EQ(lanes.active(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Widths, Md5LanesAtWidth, ::testing::Values(1, 8, 16),
                         [](const auto& info) { return std::to_string(info.param) + "Lanes"; });

TEST(Md5Lanes, WidthFallsBackToTheWidestTheCpuHasBelowIt) {
    const std::size_t widest = Md5Lanes().lanes();
    ASSERT_TRUE(widest == 1 || widest == 8 || widest == 16);
    const struct {
        std::size_t asked, expected;
    } cases[] = {{1, 1}, {4, 1}, {8, 8}, {12, 8}, {16, 16}, {64, 16}};
    for (const auto& c : cases) EXPECT_EQ(Md5Lanes(c.asked).lanes(), std::min(c.expected, widest)) << c.asked;
}

}  // namespace
