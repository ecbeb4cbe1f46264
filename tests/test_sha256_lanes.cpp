// SHA-256 in SIMD lanes against OpenSSL's, at the padding edges, at every width the CPU has, with
// lanes that finish and are refilled at different times, and with strings that move between the
// wide and the plain code part way through.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "report/sha256_lanes.h"
#include "tests/fixtures/hash_strings.h"

namespace {

namespace fixtures = quarrix::fixtures;

using quarrix::report::Sha256Digest;
using quarrix::report::Sha256Lanes;

Sha256Digest opensslSha256(const std::uint8_t* data, std::size_t n) {
    return fixtures::opensslDigest<32>(EVP_sha256(), data, n);
}

using fixtures::hex;
using fixtures::kEdgeLengths;
using fixtures::Owned;
using fixtures::randomString;

// Both one-shot codes: the one the lanes fall back to, and the one CPUs without SHA instructions run.
const struct {
    const char* name;
    Sha256Digest (*fn)(const std::uint8_t*, std::size_t);
} kOneShot[] = {{"plain", quarrix::report::sha256Plain}, {"portable", quarrix::report::sha256Portable}};

TEST(Sha256OneShot, NistExampleVectors) {
    const std::string millionA(1000000, 'a');
    const struct {
        std::string text;
        const char* sha256;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {millionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& f : kOneShot)
        for (const auto& c : cases)
            EXPECT_EQ(hex(f.fn(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size())),
                      c.sha256)
                << f.name << ", " << c.text.size() << " bytes";
}

TEST(Sha256OneShot, PaddingEdgesAndMisalignedData) {
    for (const auto& f : kOneShot)
        for (std::size_t n : kEdgeLengths)
            for (std::size_t skew : {0, 1, 3}) {
                const Owned s = randomString(n, skew, static_cast<std::uint32_t>(n));
                EXPECT_EQ(hex(f.fn(s.data(), s.size())), hex(opensslSha256(s.data(), s.size())))
                    << f.name << ", length " << n << ", skew " << skew;
            }
}

// Hashes all of `strings` through one object, starting each as a lane frees up, and checks that
// every tag comes back once with OpenSSL's digest.
void hashAllAndCheck(Sha256Lanes& lanes, const std::vector<Owned>& strings, std::size_t budget) {
    std::map<std::uint64_t, Sha256Digest> got;
    std::vector<Sha256Lanes::Done> done;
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
        EXPECT_EQ(hex(got[i]), hex(opensslSha256(strings[i].data(), strings[i].size())))
            << "string " << i << " of " << strings[i].size() << " bytes";
}

// A width, and how many active strings go to the plain code: the measured default, or 0 so that
// every step is a wide one (at 8 lanes the default here never takes a wide step).
struct Setup {
    std::size_t width;
    std::size_t plainUpTo;
};

void PrintTo(const Setup& s, std::ostream* os) {
    *os << s.width << " lanes, " << (s.plainUpTo == 0 ? "all wide" : "measured handoff");
}

class Sha256LanesAt : public ::testing::TestWithParam<Setup> {
protected:
    void SetUp() override {
        if (Sha256Lanes(GetParam().width).lanes() != GetParam().width)
            GTEST_SKIP() << "the CPU has no " << GetParam().width << " lanes";
    }
    Sha256Lanes make() const { return Sha256Lanes(GetParam().width, GetParam().plainUpTo); }
};

TEST_P(Sha256LanesAt, LanesFinishAndAreRefilledAtDifferentTimes) {
    // The edge lengths twice over, then lengths that are not multiples of anything, each misaligned
    // differently, so lanes end their whole blocks, enter their tails and finish at different calls.
    std::vector<Owned> strings;
    std::uint32_t seed = 1;
    for (int round = 0; round < 2; ++round)
        for (std::size_t n : kEdgeLengths) strings.push_back(randomString(n, seed % 4, seed)), ++seed;
    std::mt19937 g(99);
    for (int i = 0; i < 40; ++i) strings.push_back(randomString(g() % 300000, seed % 4, seed)), ++seed;
    for (std::size_t budget : {std::size_t{64}, std::size_t{5000}, std::size_t{256} << 10}) {
        Sha256Lanes lanes = make();
        hashAllAndCheck(lanes, strings, budget);
    }
}

TEST_P(Sha256LanesAt, ReturnsOnceAStringFinishes) {
    // An empty string finishes in the first call, and that call stops there: the long string beside
    // it has not been hashed to its end.
    const Owned empty = randomString(0, 0, 1);
    const Owned longOne = randomString(std::size_t{1} << 20, 0, 2);
    Sha256Lanes lanes = make();
    lanes.start(1, empty.data(), 0);
    if (lanes.lanes() > 1) lanes.start(2, longOne.data(), longOne.size());
    std::vector<Sha256Lanes::Done> done;
    lanes.advance(done, std::size_t{64} << 20);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].tag, 1u);
    EXPECT_EQ(hex(done[0].digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    if (lanes.lanes() > 1) {
        EXPECT_EQ(lanes.active(), 1u);
        lanes.advance(done, std::size_t{64} << 20);
        ASSERT_EQ(done.size(), 2u);
        EXPECT_EQ(hex(done[1].digest), hex(opensslSha256(longOne.data(), longOne.size())));
    }
    EXPECT_EQ(lanes.active(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Widths, Sha256LanesAt,
                         ::testing::Values(Setup{1, Sha256Lanes::kMeasured}, Setup{8, Sha256Lanes::kMeasured},
                                           Setup{8, 0}, Setup{16, Sha256Lanes::kMeasured}, Setup{16, 0}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "Lanes" +
                                    (info.param.plainUpTo == 0 ? "AllWide" : "Measured");
                         });

class Sha256LanesWidth : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Sha256LanesWidth, StringsMoveBetweenWideAndPlainCodePartWay) {
    // With one string to the plain code: a long string hashed alone first (plain), then joined by a
    // full set of others (wide), then left alone again once they finish (plain again).
    if (Sha256Lanes(GetParam()).lanes() != GetParam())
        GTEST_SKIP() << "the CPU has no " << GetParam() << " lanes";
    const Owned longOne = randomString((std::size_t{2} << 20) + 21, 1, 7);
    std::vector<Owned> others;
    for (std::size_t i = 1; i < GetParam(); ++i)
        others.push_back(randomString(100000 + 777 * i, i % 4, 100 + static_cast<std::uint32_t>(i)));

    Sha256Lanes lanes(GetParam(), 1);
    std::vector<Sha256Lanes::Done> done;
    lanes.start(1000, longOne.data(), longOne.size());
    for (int i = 0; i < 3; ++i) lanes.advance(done, 40000);
    ASSERT_TRUE(done.empty());
    for (std::size_t i = 0; i < others.size(); ++i) lanes.start(i, others[i].data(), others[i].size());
    while (lanes.active() != 0) lanes.advance(done, 30000);

    std::map<std::uint64_t, Sha256Digest> got;
    for (const auto& d : done) got[d.tag] = d.digest;
    ASSERT_EQ(got.size(), others.size() + 1);
    EXPECT_EQ(hex(got[1000]), hex(opensslSha256(longOne.data(), longOne.size())));
    for (std::size_t i = 0; i < others.size(); ++i)
        EXPECT_EQ(hex(got[i]), hex(opensslSha256(others[i].data(), others[i].size()))) << "string " << i;
}

INSTANTIATE_TEST_SUITE_P(Widths, Sha256LanesWidth, ::testing::Values(8, 16),
                         [](const auto& info) { return std::to_string(info.param) + "Lanes"; });

TEST(Sha256Lanes, WidthFallsBackToTheWidestTheCpuHasBelowIt) {
    const std::size_t widest = Sha256Lanes().lanes();
    ASSERT_TRUE(widest == 1 || widest == 8 || widest == 16);
    const struct {
        std::size_t asked, expected;
    } cases[] = {{1, 1}, {4, 1}, {8, 8}, {12, 8}, {16, 16}, {64, 16}};
    for (const auto& c : cases)
        EXPECT_EQ(Sha256Lanes(c.asked).lanes(), std::min(c.expected, widest)) << c.asked;
}

}  // namespace
