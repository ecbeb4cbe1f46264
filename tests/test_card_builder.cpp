// The card builder must put bytes exactly where its placements say, or the recovery tests lie.
#include <gtest/gtest.h>

#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/jpeg_fixtures.h"

using namespace quarrix::fixtures;

namespace {

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::uint64_t at, std::size_t n) {
    return std::vector<std::uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(at),
                                     v.begin() + static_cast<std::ptrdiff_t>(at + n));
}

}  // namespace

TEST(CardBuilder, SplitPlacementsRejoinToTheOriginal) {
    JpegOptions o;
    o.width = 640;
    o.height = 480;
    const std::vector<std::uint8_t> photo = makeJpeg(o);
    struct Case {
        const char* name;
        GapKind gap;
        std::uint8_t filler;  // first gap byte
    };
    const std::vector<Case> cases = {
        {"foreign", GapKind::ForeignJpeg, 0xff},
        {"zeros", GapKind::ZeroRun, 0x00},
        {"repeated", GapKind::RepeatedByte, 0x55},
        {"directory", GapKind::FatDirectory, 0x2e},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardBuilder card(8 << 20, 100, 16);
        Placement p = card.placeSplit(3, photo, 2, c.gap);
        ASSERT_GT(p.size, 0u);
        EXPECT_EQ(p.startSector, 100 + 3 * 16);
        EXPECT_EQ(p.splitAt % card.clusterBytes(), 0u);
        EXPECT_GE(p.splitAt, 2 * card.clusterBytes());
        const std::vector<std::uint8_t> img = card.bytes();
        const std::uint64_t head = card.clusterOffset(3);
        const std::uint64_t gap = head + p.splitAt;
        const std::uint64_t tail = gap + p.gapClusters * card.clusterBytes();
        EXPECT_EQ(img[gap], c.filler);
        EXPECT_NE(img[tail], 0xff);
        EXPECT_NE(img[tail - 1 + 1], 0x00);
        std::vector<std::uint8_t> joined = slice(img, head, p.splitAt);
        std::vector<std::uint8_t> rest = slice(img, tail, photo.size() - p.splitAt);
        joined.insert(joined.end(), rest.begin(), rest.end());
        EXPECT_EQ(joined, photo);
        EXPECT_EQ(p.endCluster, 3 + card.clustersFor(p.splitAt) + p.gapClusters +
                                    card.clustersFor(photo.size() - p.splitAt));
    }
}

TEST(CardBuilder, SparseFileMatchesMemoryImage) {
    TempDir dir;
    CardBuilder card(4 << 20, 64, 8);
    JpegOptions o;
    Placement a = card.place(0, makeJpeg(o));
    o.seed = 9;
    Placement b = card.place(a.endCluster + 1, makeJpeg(o));
    EXPECT_EQ(b.startSector, 64 + static_cast<std::int64_t>(a.endCluster + 1) * 8);
    ASSERT_TRUE(card.writeFile(dir.file("card.img")));
    EXPECT_EQ(readFileBytes(dir.file("card.img")), card.bytes());
}

TEST(CardBuilder, Fat32CardReportsWhereTheToolsPutTheFiles) {
    if (!haveFatTools()) GTEST_SKIP() << "mkfs.vfat/mcopy not installed";
    for (std::int64_t partition : {std::int64_t{0}, std::int64_t{2048}}) {
        SCOPED_TRACE(partition);
        TempDir dir;
        std::vector<CardFile> files;
        for (unsigned i = 0; i < 3; ++i) {
            JpegOptions o;
            o.seed = 20 + i;
            o.width = 400 + 160 * static_cast<int>(i);
            files.push_back({"IMG_000" + std::to_string(i) + ".JPG", makeJpeg(o), i == 1});
        }
        Fat32Options fo;
        fo.sizeMB = 300;  // FAT32 needs 65525 clusters at least
        fo.sectorsPerCluster = 8;
        fo.partitionStart = partition;
        FatCard card = makeFat32Card(dir.file("fat.img"), fo, files);
        ASSERT_TRUE(card.made) << card.error;
        EXPECT_EQ(card.sectorsPerCluster, 8);
        EXPECT_GT(card.dataStartSector, partition);
        ASSERT_EQ(card.files.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            const FatFileLocation& f = card.files[i];
            EXPECT_TRUE(f.contiguous);
            EXPECT_EQ(f.deleted, i == 1);
            EXPECT_EQ((f.startSector - card.dataStartSector) % 8, 0);
            EXPECT_EQ(
                readFileRange(dir.file("fat.img"), static_cast<std::uint64_t>(f.startSector) * 512, f.size),
                files[i].bytes);
        }
    }
}
