// The block-size vote over small cards built in memory.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "override/override_model.h"
#include "override/vote.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/fake_override_view.h"
#include "tests/fixtures/test_volumes.h"

namespace quarrix {
namespace {

enum class Head { Jpeg, TiffLittle, TiffBig, JpegWithoutMarker };

struct Mark {
    Sector at;
    Head head = Head::Jpeg;
};

std::vector<std::uint8_t> card(Sector sectors, const std::vector<Mark>& marks) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(sectors) * kSectorSize, 0x5A);
    for (const Mark& m : marks) {
        std::uint8_t* p = bytes.data() + m.at * kSectorSize;
        switch (m.head) {
            case Head::Jpeg:
                p[0] = 0xFF, p[1] = 0xD8, p[2] = 0xFF, p[3] = 0xE1;
                break;
            case Head::TiffLittle:
                p[0] = 0x49, p[1] = 0x49, p[2] = 0x2A, p[3] = 0x00;
                break;
            case Head::TiffBig:
                p[0] = 0x4D, p[1] = 0x4D, p[2] = 0x00, p[3] = 0x2A;
                break;
            case Head::JpegWithoutMarker:
                p[0] = 0xFF, p[1] = 0xD8, p[2] = 0x00, p[3] = 0xE1;
                break;
        }
    }
    return bytes;
}

std::vector<Mark> jpegsAt(const std::vector<Sector>& at) {
    std::vector<Mark> m;
    for (Sector a : at) m.push_back({a});
    return m;
}

// The vote lines built independently of the code under test: counts for 1, 2, 4 ... 256.
std::string expectedVotes(const std::array<int, 9>& counts) {
    std::string t;
    for (int i = 0; i < 9; ++i)
        t += "Votes for " + std::to_string(1 << i) + " sect/block: " + std::to_string(counts[i]) + "\r\n";
    return t;
}

struct Rig {
    ScanState s;
    fixtures::FakeHost host;
    fixtures::FakeOverrideView view;
    fixtures::FaultyVolume* probe = nullptr;

    void insert(const std::vector<std::uint8_t>& bytes, std::set<std::int64_t> bad = {}) {
        auto v = std::make_unique<fixtures::FaultyVolume>(std::make_unique<fixtures::MemoryVolume>(bytes),
                                                          std::move(bad));
        probe = v.get();
        s.driveHandle.attach(std::move(v));
        s.scanArea = static_cast<std::int64_t>(bytes.size() / kSectorSize);
    }
    std::vector<Sector> sectorsRead() const {
        std::vector<Sector> r;
        for (auto [first, last] : probe->reads)
            for (Sector x = first; x <= last; ++x) r.push_back(x);
        return r;
    }
};

struct VoteCase {
    const char* name;
    Sector sectors;
    std::vector<Mark> marks;
    Sector startBefore;
    std::int32_t perBlockBefore;
    std::string startTextBefore;
    Sector start;
    std::int32_t perBlock;
    std::array<int, 9> counts;
    std::string startText;
    int entry;
};

TEST(Vote, OutcomesOverHandBuiltCards) {
    const std::vector<VoteCase> cases = {
        {"worked example",
         10000,
         jpegsAt({8256, 8320, 8384, 8448, 8576, 9280}),
         0,
         0,
         "0",
         8256,
         64,
         {0, 0, 0, 0, 0, 0, 3, 1, 1},
         "8256",
         6},
        {"tie goes to the smaller size",
         2000,
         jpegsAt({1000, 1032, 1064, 1096, 1192}),
         0,
         0,
         "0",
         1000,
         32,
         {0, 0, 0, 0, 0, 2, 2, 0, 0},
         "1000",
         5},
        {"odd distances all vote 1",
         200,
         jpegsAt({100, 103, 109, 115}),
         0,
         8,
         "0",
         100,
         1,
         {3, 0, 0, 0, 0, 0, 0, 0, 0},
         "100",
         0},
        {"multiples of 512 vote 256",
         2000,
         jpegsAt({1000, 1512, 1256}),
         0,
         0,
         "0",
         1000,
         256,
         {0, 0, 0, 0, 0, 0, 0, 0, 2},
         "1000",
         8},
        {"TIFF heads count like JPEG",
         5000,
         {{4096, Head::TiffLittle}, {4160, Head::TiffBig}, {4224, Head::TiffLittle}, {4352, Head::Jpeg}},
         0,
         0,
         "0",
         4096,
         64,
         {0, 0, 0, 0, 0, 0, 1, 1, 1},
         "4096",
         6},
        {"FF D8 without FF is no hit",
         3000,
         {{2048}, {2049, Head::JpegWithoutMarker}, {2051, Head::JpegWithoutMarker}, {2112}},
         0,
         0,
         "0",
         2048,
         64,
         {0, 0, 0, 0, 0, 0, 1, 0, 0},
         "2048",
         6},
        {"first hit at 40 keeps the start text",
         300,
         jpegsAt({40, 104, 168}),
         0,
         0,
         "1234",
         40,
         64,
         {0, 0, 0, 0, 0, 0, 1, 1, 0},
         "1234",
         6},
        {"no hit keeps the geometry",
         500,
         {},
         5000,
         8,
         "77",
         5000,
         8,
         {0, 0, 0, 0, 0, 0, 0, 0, 0},
         "5000",
         3},
        {"one hit moves only the start",
         500,
         jpegsAt({300}),
         0,
         512,
         "0",
         300,
         512,
         {0, 0, 0, 0, 0, 0, 0, 0, 0},
         "0",
         -1},
        // Sector 0 is read under the number 1 and sector 1 itself never: the hit in sector 1 is not
        // seen, and the distance to 65 counts from 1.
        {"sector 0 read as sector 1",
         200,
         jpegsAt({0, 1, 65}),
         0,
         0,
         "0",
         1,
         64,
         {0, 0, 0, 0, 0, 0, 1, 0, 0},
         "0",
         6},
    };
    for (const VoteCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.insert(card(c.sectors, c.marks));
        r.s.startSector = c.startBefore;
        r.s.sectorsPerBlock = c.perBlockBefore;
        r.view.startText = c.startTextBefore;
        r.view.blockSizeEntry = 2;

        EXPECT_TRUE(getblocksize(r.s, r.host, r.view));
        EXPECT_EQ(r.s.startSector, c.start);
        EXPECT_EQ(r.s.sectorsPerBlock, c.perBlock);
        EXPECT_EQ(r.view.votesText, expectedVotes(c.counts));
        EXPECT_EQ(r.view.startText, c.startText);
        EXPECT_EQ(r.view.blockSizeEntry, c.entry);
        EXPECT_EQ(r.view.progressText, "Done, click OK to accept values.");
        EXPECT_EQ(r.view.okCancelHistory, (std::vector<bool>{false, true}));
        EXPECT_TRUE(r.host.messages.empty());
        EXPECT_EQ(r.s.driveHandle.position(), 0u);
        EXPECT_FALSE(r.s.voteRunning);
    }
}

TEST(Vote, WorkedExampleTextKeepsCarriageReturns) {
    Rig r;
    r.insert(card(10000, jpegsAt({8256, 8320, 8384, 8448, 8576, 9280})));
    getblocksize(r.s, r.host, r.view);
    EXPECT_EQ(r.view.votesText,
              "Votes for 1 sect/block: 0\r\nVotes for 2 sect/block: 0\r\nVotes for 4 sect/block: 0\r\n"
              "Votes for 8 sect/block: 0\r\nVotes for 16 sect/block: 0\r\nVotes for 32 sect/block: 0\r\n"
              "Votes for 64 sect/block: 3\r\nVotes for 128 sect/block: 1\r\nVotes for 256 sect/block: 1\r\n");
}

TEST(Vote, ReadsEachSectorOnceAndStopsAtTheFortyNinthHit) {
    std::vector<Sector> at;
    for (int i = 0; i < 60; ++i) at.push_back(100 + 8 * i);
    Rig r;
    r.insert(card(1000, jpegsAt(at)));
    getblocksize(r.s, r.host, r.view);

    const Sector last = at[48];
    // Sector 0, then 2 on, each once and in order, to the 49th hit at least: the vote reads a stretch
    // at a time, up to the next point where events run, but never past the area.
    const std::vector<Sector> read = r.sectorsRead();
    ASSERT_GE(read.size(), static_cast<std::size_t>(last));
    std::vector<Sector> expected = {0};
    for (Sector x = 2; x <= read.back(); ++x) expected.push_back(x);
    EXPECT_EQ(read, expected);
    EXPECT_GE(read.back(), last);
    EXPECT_LT(read.back(), 1000);
    EXPECT_EQ(r.s.currentSector, last + 1);
    ASSERT_GE(r.view.progressHistory.size(), 2u);
    EXPECT_EQ(r.view.progressHistory[r.view.progressHistory.size() - 2], "Please wait .. 98%");
    EXPECT_EQ(r.view.progressHistory.back(), "Done, click OK to accept values.");
    EXPECT_EQ(r.s.startSector, 100);
    EXPECT_EQ(r.s.sectorsPerBlock, 8);  // 24 of the 48 distances are odd multiples of 8
}

// "Help me determine values" and `quarrix-cli vote` read the card in stretches, not a sector a
// read (a system call for every 512 bytes made a 2 GB card take minutes), and tell how far they
// have got as they go.
TEST(Vote, ReadsInStretchesAndShowsHowFarItHasGot) {
    constexpr Sector kArea = 100000;
    Rig r;
    r.insert(card(kArea, jpegsAt({90000, 90064, 90128})));
    getblocksize(r.s, r.host, r.view);
    EXPECT_EQ(r.s.startSector, 90000);
    EXPECT_EQ(r.s.sectorsPerBlock, 64);
    EXPECT_LE(r.probe->reads.size(), static_cast<std::size_t>(kArea / kVoteYieldEvery + 2));
    std::vector<Sector> expected = {0};
    for (Sector x = 2; x < kArea; ++x) expected.push_back(x);
    EXPECT_EQ(r.sectorsRead(), expected);
    // The bar of the window or the command line, and the dialog's own, from the start to the end.
    ASSERT_FALSE(r.host.progress.empty());
    EXPECT_EQ(r.host.progress.front(), "2000/100000 Voting ..");
    EXPECT_EQ(r.host.progress.back(), "98000/100000 Voting ..");
    EXPECT_EQ(r.view.voteProgress, 100);
}

TEST(Vote, ZeroScanAreaIsRefusedAndChangesNothing) {
    Rig r;
    r.insert(card(100, jpegsAt({10, 74})));
    r.s.scanArea = 0;
    r.s.startSector = 7;
    r.s.sectorsPerBlock = 4;
    EXPECT_TRUE(getblocksize(r.s, r.host, r.view));
    ASSERT_EQ(r.host.messages.size(), 1u);
    EXPECT_EQ(r.host.messages[0].first, "I can not scan due to 0 size");
    EXPECT_EQ(r.host.messages[0].second, Icon::Error);
    EXPECT_TRUE(r.probe->reads.empty());
    EXPECT_TRUE(r.view.okCancelHistory.empty());
    EXPECT_TRUE(r.view.progressHistory.empty());
    EXPECT_EQ(r.view.votesTextSets, 0);
    EXPECT_EQ(r.s.startSector, 7);
    EXPECT_EQ(r.s.sectorsPerBlock, 4);
    EXPECT_FALSE(r.s.voteRunning);
}

TEST(Vote, SpinnerTurnsEveryTwoThousandSectorsUntilTheFirstHit) {
    Rig r;
    r.insert(card(9000, jpegsAt({5000})));
    std::vector<Sector> yieldedAt;
    r.host.onProcessEvents = [&] { yieldedAt.push_back(r.s.currentSector); };
    getblocksize(r.s, r.host, r.view);
    EXPECT_EQ(yieldedAt, (std::vector<Sector>{2000, 4000, 6000, 8000}));
    EXPECT_EQ(r.view.progressHistory, (std::vector<std::string>{
                                          "Please wait for data collection  |",
                                          "Please wait for data collection  /",
                                          "Please wait for data collection  -",
                                          "Please wait .. 2%",
                                          "Done, click OK to accept values.",
                                      }));
}

TEST(Vote, SpinnerCyclesBackToTheBar) {
    std::string t = "Please wait for data collection  |";
    const std::vector<std::string> cycle = {
        "Please wait for data collection  /", "Please wait for data collection  -",
        "Please wait for data collection  \\", "Please wait for data collection  |"};
    for (const std::string& want : cycle) {
        t = nextSpinnerText(t);
        EXPECT_EQ(t, want);
    }
    EXPECT_EQ(nextSpinnerText("Please wait .. 2%"), "Please wait .. 2%");
}

TEST(Vote, StopDuringEventsEndsTheRunAndCountsThatPassWhereItLies) {
    // The pass at sector 2000, in which Stop is pressed, holds a hit: it is counted at 2000 (a
    // distance of 64 from 1936), not at the moved counter.
    Rig r;
    r.insert(card(10000, jpegsAt({1936, 2000, 2064, 2128, 2129})));
    int stops = 0;
    r.host.onProcessEvents = [&] {
        ++stops;
        stopVote(r.s);
    };
    getblocksize(r.s, r.host, r.view);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(r.sectorsRead().back(), 2000);
    EXPECT_EQ(r.s.startSector, 1936);
    EXPECT_EQ(r.s.sectorsPerBlock, 64);
    EXPECT_EQ(r.view.votesText, expectedVotes({0, 0, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(r.s.currentSector, r.s.scanArea + 2);
    EXPECT_EQ(r.view.progressText, "Done, click OK to accept values.");
    EXPECT_TRUE(r.view.okCancelEnabled);
}

TEST(Vote, SecondPressDuringTheRunIsRefused) {
    Rig r;
    r.insert(card(6000, jpegsAt({1000, 1064, 5000})));
    std::vector<bool> nested;
    r.host.onProcessEvents = [&] { nested.push_back(getblocksize(r.s, r.host, r.view)); };
    EXPECT_TRUE(getblocksize(r.s, r.host, r.view));
    EXPECT_EQ(nested, (std::vector<bool>{false, false}));
    std::vector<Sector> expected = {0};
    for (Sector x = 2; x < 6000; ++x) expected.push_back(x);
    EXPECT_EQ(r.sectorsRead(), expected);
    EXPECT_EQ(r.s.startSector, 1000);
    EXPECT_EQ(r.s.sectorsPerBlock, 32);  // 64 and 4000 (32 x 125): one vote each, the tie to 32
    EXPECT_EQ(r.view.okCancelHistory, (std::vector<bool>{false, true}));
    EXPECT_FALSE(r.s.voteRunning);
    // Once the vote is over the button works again.
    EXPECT_TRUE(getblocksize(r.s, r.host, r.view));
}

TEST(Vote, UnreadableSectorIsNoHit) {
    // Sector 1001 fails to read right after the photo start in 1000; counting the stale buffer would
    // add a distance of 1 and the tie would go to 1.
    Rig r;
    r.insert(card(2000, jpegsAt({1000, 1064})), {1001});
    getblocksize(r.s, r.host, r.view);
    EXPECT_EQ(r.s.startSector, 1000);
    EXPECT_EQ(r.s.sectorsPerBlock, 64);
    EXPECT_EQ(r.view.votesText, expectedVotes({0, 0, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_TRUE(r.host.messages.empty());
}

TEST(Vote, ScanAreaChangedDuringTheRunMovesItsEnd) {
    Rig r;
    r.insert(card(6000, jpegsAt({1000, 1064, 5000})));
    r.host.onProcessEvents = [&] { r.s.scanArea = 3000; };
    getblocksize(r.s, r.host, r.view);
    EXPECT_EQ(r.sectorsRead().back(), 2999);
    EXPECT_EQ(r.s.sectorsPerBlock, 64);
}

}  // namespace
// The start a scan takes from a vote: the first photo start brought down by whole blocks to the
// lowest sector of its grid at or above the floor, so that photos before it are on the grid too.
TEST(VotedGeometry, StartIsBroughtDownByWholeBlocks) {
    struct Case {
        Sector voted;
        std::int32_t blockSize;
        Sector floor, start;
    };
    for (const Case& c : std::vector<Case>{
             {10000, 64, 0, 16},  // 10000 = 156 x 64 + 16
             {16, 64, 0, 16},     // already the lowest
             {8192, 64, 0, 0},    // on the grid through 0
             {3000, 32, 0, 24},
             {777, 1, 0, 0},                // every sector: from the floor
             {110016, 64, 102048, 102080},  // outside the partitions: not below where that space begins
             {102050, 64, 102048, 102050},
             {5, 8, 10, 10},  // a first start below the floor cannot be
             {123456789012LL, 256, 0, 123456789012LL % 256},
         }) {
        SCOPED_TRACE(std::to_string(c.voted) + " / " + std::to_string(c.blockSize));
        const Sector got = gridStartFrom(c.voted, c.blockSize, c.floor);
        EXPECT_EQ(got, c.start);
        EXPECT_GE(got, c.floor);
        if (c.voted >= c.floor) {
            EXPECT_EQ((c.voted - got) % c.blockSize, 0) << "the first photo start stays on the grid";
            EXPECT_LT(got - c.floor, c.blockSize) << "no whole block left before the start";
        }
    }
}

// The vote the program runs by itself reads each sector under its own number (a photo at sector 0
// counts at 0), in reads of many sectors, and ends as the dialog's vote does.
TEST(VotedGeometry, RangeVoteOutcomes) {
    struct Case {
        const char* what;
        Sector sectors, from, to;
        std::vector<Sector> marks;
        int hits;
        Sector first;
        std::int32_t perBlock;
        Sector start;
    };
    std::vector<Sector> many;
    for (Sector k = 0; k < 60; ++k) many.push_back(4096 + 64 * (3 * k + 1));
    for (const Case& c : std::vector<Case>{
             {"photo at sector 0", 4000, 0, 4000, {0, 64, 192, 320}, 4, 0, 64, 0},
             {"grid off zero", 9000, 0, 9000, {100, 164, 292, 420, 548}, 5, 100, 64, 36},
             {"no photo start: every sector from the start", 5000, 0, 5000, {}, 0, -1, 1, 0},
             {"one photo start: every sector", 5000, 0, 5000, {700}, 1, 700, 1, 0},
             {"a range of the disk only",
              20000,
              8000,
              12000,
              {100, 8064, 8128, 8256, 12800},
              3,
              8064,
              64,
              8000},
             {"ends at the 49th start", 20000, 0, 20000, many, 49, 4160, 64, 0},
             {"to beyond the volume ends at its end", 3000, 0, 1000000, {256, 512, 1280}, 3, 256, 256, 0},
         }) {
        SCOPED_TRACE(c.what);
        Rig r;
        r.insert(card(c.sectors, jpegsAt(c.marks)));
        const RangeVote v = voteOverRange(r.s, r.host, c.from, c.to);
        EXPECT_EQ(v.hits, c.hits);
        EXPECT_EQ(v.firstHit, c.first);
        EXPECT_FALSE(v.stopped);
        EXPECT_FALSE(r.s.voteRunning);
        const VotedGeometry g = votedGeometry(v, c.from);
        EXPECT_EQ(g.sectorsPerBlock, c.perBlock);
        EXPECT_EQ(g.startSector, c.start);
        if (c.hits == kVoteHitLimit) {
            EXPECT_LT(r.sectorsRead().back(), c.sectors - 1) << "read on past the 49th start";
        }
    }
}

// Stop (Ctrl-C on the command line, the dialog's button in the window) ends the vote at its next
// event point; nothing is proposed then.
TEST(VotedGeometry, StopEndsTheRangeVote) {
    Rig r;
    r.insert(card(100000, jpegsAt({10})));
    int stops = 0;
    r.host.onProcessEvents = [&] {
        ++stops;
        stopVote(r.s);
    };
    const RangeVote v = voteOverRange(r.s, r.host, 0, r.s.scanArea);
    EXPECT_TRUE(v.stopped);
    EXPECT_EQ(stops, 1);
    EXPECT_LE(r.sectorsRead().back(), 2 * kVoteYieldEvery);
}

}  // namespace quarrix
