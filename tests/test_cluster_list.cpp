// The virtual cluster list: the entry count, the blocks a rebuild marks, a Test rebuild that leaves
// out deselected blocks, and the refusal of a rebuild inside a rebuild.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/context.h"
#include "engine/reassembly/cluster_list.h"
#include "platform/jpeg_decoder.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/test_volumes.h"

namespace quarrix {
namespace {

using fixtures::FakeHost;
using fixtures::MemoryVolume;

constexpr int kSpb = 8;
constexpr std::size_t kBlock = kSpb * 512;
constexpr Sector kStart = 1000;

struct Rig {
    Rig() {
        s.maxFileSize = 2097152;
        s.walkLimit = s.maxFileSize - 1024;
        s.sectorsPerBlock = kSpb;
    }
    ScanState s;
    FakeHost host;
    platform::JpegDecoder decoder;
    Engine e{s, host, decoder};
};

// A photo whose header ends inside its first block and whose data ends inside its third.
const std::vector<std::uint8_t>& threeBlockPhoto() {
    static const std::vector<std::uint8_t> jpeg = [] {
        for (int q = 95; q >= 5; q -= 5) {
            fixtures::JpegOptions o;
            o.width = 720;
            o.height = 540;
            o.quality = q;
            auto j = fixtures::makeJpeg(o);
            if (j.size() > 2 * kBlock + 64 && j.size() < 3 * kBlock - 64) return j;
        }
        return std::vector<std::uint8_t>{};
    }();
    return jpeg;
}

// Bytes that no walk rule touches: no FF, no runs, no zeros.
void fillPlain(std::uint8_t* p, std::size_t n, unsigned seed) {
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<std::uint8_t>(1 + (i * 37 + seed * 11 + (i >> 5)) % 200);
}

TEST(ClusterList, EntryCount) {
    struct Case {
        std::int32_t maxFileSize;
        int spb, n;
    };
    const std::vector<Case> cases = {
        {6291456, 1, 12288}, {6291456, 8, 1536},  {6291456, 64, 192},
        {6291456, 256, 48},  {15728640, 64, 480}, {6291456, 0, 0},
    };
    for (const auto& c : cases) {
        ScanState s;
        s.maxFileSize = c.maxFileSize;
        s.sectorsPerBlock = c.spb;
        EXPECT_EQ(clusterEntryCount(s), c.n) << c.maxFileSize << " / " << c.spb;
    }
}

TEST(ClusterList, ListMarksExactlyTheBlocksTheWalkUsed) {
    const auto& jpeg = threeBlockPhoto();
    ASSERT_FALSE(jpeg.empty());
    std::vector<std::uint8_t> card((kStart + 64) * 512, 0);
    std::copy(jpeg.begin(), jpeg.end(), card.begin() + kStart * 512);
    fillPlain(card.data() + kStart * 512 + jpeg.size(), 8 * kBlock - jpeg.size(), 1);
    Rig r;
    r.s.driveHandle.attach(std::make_unique<MemoryVolume>(card));
    r.host.clusters.assign(5, true);  // stale marks from an earlier list
    r.s.clusterListMode = true;
    rebuildFromEntry(r.e, kStart);
    r.s.clusterListMode = false;
    ASSERT_EQ(r.host.clusters.size(), 512u);
    std::vector<int> marked;
    for (std::size_t k = 0; k < r.host.clusters.size(); ++k)
        if (r.host.clusters[k]) marked.push_back(static_cast<int>(k));
    EXPECT_EQ(marked, (std::vector<int>{0, 1})) << "entries 1 and 2: blocks 1 and 2 of the window";
    EXPECT_EQ(r.host.dimensions, "Dimensions: 720:540");
    EXPECT_EQ(r.host.previews, 1);
    EXPECT_FALSE(r.s.rebuildRunning);
}

TEST(ClusterList, TestRebuildsWithoutTheDeselectedBlocks) {
    const auto& jpeg = threeBlockPhoto();
    ASSERT_FALSE(jpeg.empty());
    // Blocks 0 and 1 hold the photo's start, block 2 something else, block 3 the photo's rest.
    std::vector<std::uint8_t> card((kStart + 64) * 512, 0);
    std::uint8_t* w = card.data() + kStart * 512;
    std::memcpy(w, jpeg.data(), 2 * kBlock);
    fillPlain(w + 2 * kBlock, kBlock, 2);
    std::memcpy(w + 3 * kBlock, jpeg.data() + 2 * kBlock, jpeg.size() - 2 * kBlock);
    fillPlain(w + 3 * kBlock + (jpeg.size() - 2 * kBlock), kBlock, 3);

    Rig r;
    r.s.driveHandle.attach(std::make_unique<MemoryVolume>(card));
    r.host.clusters.assign(512, false);
    r.host.clusters[0] = true;
    r.host.clusters[2] = true;  // entry 2 (block 2) deselected, entry 3 (block 3) selected
    const auto selection = r.host.clusters;
    r.s.clusterTestMode = true;
    rebuildFromEntry(r.e, kStart);
    r.s.clusterTestMode = false;

    EXPECT_EQ(r.host.clusters, selection) << "Test keeps the user's selection";
    ASSERT_EQ(r.s.rebuilt.size(), jpeg.size() + 2);
    EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), r.s.rebuilt.begin()));
    EXPECT_EQ(r.host.dimensions, "Dimensions: 720:540");
    EXPECT_EQ(r.host.previews, 1);

    // Without Test the walk runs through block 2 and the file differs.
    Rig plain;
    plain.s.driveHandle.attach(std::make_unique<MemoryVolume>(card));
    rebuildFromEntry(plain.e, kStart);
    EXPECT_FALSE(plain.s.rebuilt.size() == jpeg.size() + 2 &&
                 std::equal(jpeg.begin(), jpeg.end(), plain.s.rebuilt.begin()));
}

TEST(ClusterList, HeaderRejectedLeavesTheListAndShowsNoDimensions) {
    Rig r;
    r.s.driveHandle.attach(std::make_unique<MemoryVolume>(std::vector<std::uint8_t>(64 * 1024, 0)));
    r.host.clusters = {true, false, true};
    r.s.clusterListMode = true;
    rebuildFromEntry(r.e, 4);
    EXPECT_EQ(r.host.clusters, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(r.host.dimensions, "Dimensions: ");
    EXPECT_EQ(r.host.previews, 0);
    EXPECT_EQ(r.s.rebuilt.size(), 2u);
}

TEST(ClusterList, RebuildInsideARebuildIsRefused) {
    const auto& jpeg = threeBlockPhoto();
    std::vector<std::uint8_t> card((kStart + 64) * 512, 0);
    std::copy(jpeg.begin(), jpeg.end(), card.begin() + kStart * 512);
    Rig r;
    r.s.driveHandle.attach(std::make_unique<MemoryVolume>(card));
    int nested = 0;
    r.host.onProcessEvents = [&] {
        if (nested++ == 0) rebuildFromEntry(r.e, kStart);
    };
    rebuildFromEntry(r.e, kStart);
    ASSERT_EQ(r.host.messages.size(), 1u);
    EXPECT_EQ(r.host.messages[0].first, kBusyMessage);
    EXPECT_EQ(r.host.messages[0].second, Icon::Exclamation);
    EXPECT_EQ(r.host.dimensions, "Dimensions: 720:540") << "the outer rebuild finished undisturbed";
    EXPECT_FALSE(r.s.rebuildRunning);
    rebuildFromEntry(r.e, kStart);
    EXPECT_EQ(r.host.messages.size(), 1u) << "a later rebuild runs again";
}

}  // namespace
}  // namespace quarrix
