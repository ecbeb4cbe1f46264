// File systems made by the real tools on sparse image files, never mounted: the name, the geometry
// and the free-space map must agree with what the tools themselves report, and damaged allocation
// data must give an unavailable map without a read outside the volume.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "disk/boot_record.h"
#include "disk/drive_io.h"
#include "disk/filesystem_name.h"
#include "disk/free_space.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/image_file_volume.h"
#include "tests/fixtures/test_volumes.h"

using namespace quarrix;
using quarrix::fixtures::CountingVolume;
using quarrix::fixtures::ImageFileVolume;
using quarrix::fixtures::TempDir;

namespace {

// A failing command is recorded with its output but does not stop the test: the caller still gets
// whatever text was printed.
std::string sh(const std::string& cmd) {
    std::string out;
    const int rc = fixtures::runCommand(cmd, &out);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    return out;
}

// An empty path from findTool means the tool is not installed; callers then skip, so a machine
// without the tools reports no failure.
bool haveTools(std::initializer_list<const char*> tools) {
    for (const char* t : tools)
        if (fixtures::findTool(t).empty()) return false;
    return true;
}

// First capture of pattern in text as a number (decimal, or hex with 0x).
std::uint64_t field(const std::string& text, const std::string& pattern, int base = 0) {
    // With base 0 std::stoull picks the base from the prefix, so a hex number printed without 0x
    // needs an explicit base of 16. Only the first match in the text counts, so a pattern must not
    // fit an earlier line of the tool's output.
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) {
        // The failure is not fatal: the caller goes on with 0, so later mismatches in the same
        // test may just follow from this one.
        ADD_FAILURE() << "no match for " << pattern << " in\n" << text;
        return 0;
    }
    return std::stoull(m[1].str(), nullptr, base);
}

// The bytes depend on the seed alone, so a test builds the same files on each run.
void writeRandomFile(const std::string& path, std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<char> bytes(n);
    for (auto& b : bytes) b = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(n));
}

// truncate sets the length without writing data, so even the 300 MB image takes little disk space
// and reads as zeros until mkfs writes to it.
void makeSparse(const std::string& path, std::uint64_t bytes) {
    sh("truncate -s " + std::to_string(bytes) + " '" + path + "'");
}

// Overwrites bytes in place. Opening with both in and out keeps the rest of the image; out alone
// would cut the file to nothing.
void patch(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Least significant byte first, as the FAT and exFAT boot fields are stored: 200000 = 0x00030D40
// becomes 40 0D 03 00.
std::vector<std::uint8_t> le32(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

// An image opened as the program opens a drive, with its reads counted.
struct Opened {
    disk::DriveHandle handle;
    // Points into the volume that handle owns, so it may be used only while that volume stays
    // attached.
    CountingVolume* counter = nullptr;
    std::array<std::uint8_t, 512> boot{};
    std::string name;
};
std::unique_ptr<Opened> open(const std::string& path) {
    auto o = std::make_unique<Opened>();
    auto file = std::make_unique<ImageFileVolume>(path);
    EXPECT_TRUE(file->ok()) << path;
    auto counting = std::make_unique<CountingVolume>(std::move(file));
    // The pointer is taken before the move, since counting is empty afterwards.
    o->counter = counting.get();
    o->handle.attach(std::move(counting));
    o->handle.readAtSector(0, o->boot.data(), o->boot.size());
    o->name = disk::fileSystemName(o->boot.data(), o->boot.size());
    // The boot sector read above is taken out of the counts, so the limits in the tests measure
    // what loadFreeSpace reads by itself. The count of outside reads is left as it is.
    o->counter->reads = o->counter->bytes = 0;
    return o;
}

// Cluster bit k is bit k % 8, lowest first, of byte k / 8: k = 10 is the bit of value 4 in byte 1.
// A set bit means in use. The map must be available, as the bytes of an unavailable one are empty.
std::set<std::uint64_t> bitsSet(const disk::FreeSpaceMap& m) {
    std::set<std::uint64_t> s;
    for (std::uint64_t k = 0; k < m.totalClusters; ++k)
        if (m.bytes[static_cast<std::size_t>(k / 8)] & (1u << (k % 8))) s.insert(k);
    return s;
}

// The length rule and the 16 zero bytes after the bitmap.
void expectMapShape(const disk::FreeSpaceMap& m) {
    // An ASSERT in a helper leaves only the helper, so the calling test carries on after a failure
    // here.
    ASSERT_TRUE(m.available) << m.reason;
    // One byte more than totalClusters / 8, then 16 zero bytes: 1001 clusters give 125 + 17 = 142
    // bytes. With 1001 clusters the padding bits checked below are 1001 to 1007; with 1000 they
    // are the whole byte from 1000 to 1007.
    ASSERT_EQ(m.bytes.size(), m.totalClusters / 8 + 17);
    for (std::size_t i = m.bytes.size() - 16; i < m.bytes.size(); ++i)
        EXPECT_EQ(m.bytes[i], 0) << "byte " << i;
    for (std::uint64_t k = m.totalClusters; k < (m.totalClusters / 8 + 1) * 8; ++k)
        EXPECT_FALSE(m.bytes[static_cast<std::size_t>(k / 8)] & (1u << (k % 8))) << "padding bit " << k;
}

// std::llround takes halves away from zero: 100 sectors at 8 per block are 12.5 blocks and give
// 13.
std::int64_t roundedBlocks(double numerator, double spb) {
    return std::llround(numerator / spb);
}

// ------------------------------------------------------------------ FAT12, FAT16, FAT32

struct FatCase {
    int bits;
    std::uint64_t sizeMB;
    const char* mkfsExtra;
};

class FatImage : public testing::TestWithParam<FatCase> {};

// mshowfat's "<3-588> <609>" as cluster numbers.
std::set<std::uint64_t> clustersOf(const std::string& mshowfat) {
    std::set<std::uint64_t> s;
    // The second number is optional. For the example above, 3 to 588 and the lone 609 make 586 + 1
    // = 587 clusters; a lone number is handled as a range that ends where it starts.
    const std::regex range("<(\\d+)(?:-(\\d+))?>");
    for (auto it = std::sregex_iterator(mshowfat.begin(), mshowfat.end(), range);
         it != std::sregex_iterator(); ++it) {
        const std::uint64_t a = std::stoull((*it)[1].str());
        const std::uint64_t b = (*it)[2].matched ? std::stoull((*it)[2].str()) : a;
        for (std::uint64_t c = a; c <= b; ++c) s.insert(c);
    }
    return s;
}

TEST_P(FatImage, GeometryAndMapMatchTheTools) {
    if (!haveTools({"mkfs.vfat", "mcopy", "mdel", "mmd", "mshowfat", "fsck.vfat"}))
        GTEST_SKIP() << "dosfstools/mtools missing";
    const FatCase c = GetParam();
    TempDir dir;
    const std::string img = dir.file("fat.img");
    makeSparse(img, c.sizeMB << 20);
    sh("mkfs.vfat -F " + std::to_string(c.bits) + " " + c.mkfsExtra + " '" + img + "'");
    const std::string m = " -i '" + img + "' ";
    // Files, two deleted, then one written into the gaps so its chain is fragmented, and a folder.
    for (int i = 1; i <= 5; ++i) {
        writeRandomFile(dir.file("F" + std::to_string(i) + ".BIN"), 23000u * i, static_cast<unsigned>(i));
        sh("mcopy" + m + "'" + dir.file("F" + std::to_string(i) + ".BIN") + "' ::F" + std::to_string(i) +
           ".BIN");
    }
    sh("mdel" + m + "::F2.BIN ::F4.BIN");
    writeRandomFile(dir.file("BIG.BIN"), 150000, 99);
    sh("mcopy" + m + "'" + dir.file("BIG.BIN") + "' ::BIG.BIN");
    sh("mmd" + m + "::DIR");
    sh("mcopy" + m + "'" + dir.file("F1.BIN") + "' ::DIR/INNER.BIN");

    std::string live = sh("mshowfat" + m + "::F1.BIN ::F3.BIN ::F5.BIN ::BIG.BIN ::DIR ::DIR/INNER.BIN");
    if (c.bits == 32) live += sh("mshowfat" + m + "::");
    const std::set<std::uint64_t> clusters = clustersOf(live);
    ASSERT_GT(clusters.size(), 10u);
    const std::string fsck = sh("fsck.vfat -n -v '" + img + "'");

    auto o = open(img);
    EXPECT_EQ(o->name, "FAT" + std::to_string(c.bits));
    bool known = false;
    const disk::BootGeometry g = disk::parseBootRecord(o->name, o->boot.data(), known);
    ASSERT_TRUE(g.ok);
    const std::uint64_t clusterBytes = field(fsck, R"((\d+) bytes per cluster)");
    const std::uint64_t reserved = field(fsck, R"((\d+) reserved sectors?)");
    const std::uint64_t fatSectors = field(fsck, R"(\(= (\d+) sectors\))");
    const std::uint64_t total = field(fsck, R"((\d+) sectors total)");
    EXPECT_EQ(g.sectorsPerBlock, static_cast<std::int32_t>(clusterBytes / 512));
    EXPECT_EQ(g.startSector,
              static_cast<std::int64_t>(field(fsck, R"(Data area starts at byte \d+ \(sector (\d+)\))")));
    EXPECT_EQ(g.scanArea, static_cast<std::int64_t>(total));
    const auto spc = static_cast<std::int64_t>(clusterBytes / 512);
    auto blocks = static_cast<std::int64_t>(
        roundedBlocks(double(total) - 2.0 * double(fatSectors) - double(reserved), double(spc)));
    // FAT12/16: that count leaves the root directory in, and it ends where the data area does.
    if (c.bits != 32)
        blocks = std::min<std::int64_t>(
            blocks, (static_cast<std::int64_t>(total) - g.startSector + spc - 1) / spc + 1);
    EXPECT_EQ(g.blockCount, 10000 * blocks);
    // The blocks the scan visits (all but the last of the count) begin inside the volume.
    EXPECT_LT(g.startSector + (blocks - 2) * spc, static_cast<std::int64_t>(total));
    const std::uint64_t dataClusters = field(fsck, R"((\d+) data clusters)");
    EXPECT_EQ(disk::clusterCount(o->name, o->boot.data()), dataClusters);

    const disk::FreeSpaceMap map = disk::loadFreeSpace(o->handle, o->name);
    expectMapShape(map);
    EXPECT_EQ(map.totalClusters, dataClusters);
    std::set<std::uint64_t> expected;
    for (std::uint64_t cl : clusters) expected.insert(cl - 2);  // cluster 2 is bit 0
    EXPECT_EQ(bitsSet(map), expected);
    EXPECT_EQ(disk::clustersInUse(map), field(fsck, R"(files, (\d+)/\d+ clusters)"));
    EXPECT_EQ(o->counter->outside, 0u);
    EXPECT_LE(o->counter->bytes, 512 + fatSectors * 512) << "reads only the boot sector and one FAT";
}

// Bits and size make the test names, and GoogleTest wants them unique: a new row with the same
// bits and size but other options would clash.
INSTANTIATE_TEST_SUITE_P(Fat, FatImage,
                         testing::Values(FatCase{12, 8, ""}, FatCase{16, 64, ""}, FatCase{16, 32, "-s 1"},
                                         FatCase{32, 64, ""}, FatCase{32, 300, "-s 8"}),
                         [](const auto& info) {
                             return "FAT" + std::to_string(info.param.bits) + "_" +
                                    std::to_string(info.param.sizeMB) + "MB";
                         });

// ------------------------------------------------------------------ exFAT

struct ExfatCase {
    std::uint64_t sizeMB;
    const char* mkfsExtra;
};
class ExfatImage : public testing::TestWithParam<ExfatCase> {};

// exfatprogs has no way to put files on an image without mounting it, so these are freshly made
// volumes: in use are exactly the bitmap, the up-case table and the root directory, plus the last
// cluster, marked by hand.
TEST_P(ExfatImage, FreshVolumeMatchesDump) {
    if (!haveTools({"mkfs.exfat", "dump.exfat"})) GTEST_SKIP() << "exfatprogs missing";
    const ExfatCase c = GetParam();
    TempDir dir;
    const std::string img = dir.file("ex.img");
    makeSparse(img, c.sizeMB << 20);
    sh(std::string("mkfs.exfat ") + c.mkfsExtra + " '" + img + "'");
    const std::string d = sh("dump.exfat '" + img + "'");

    // Mark the last cluster in use, as a file there would, so the bitmap's far end must be read
    // through its cluster chain too.
    const std::uint64_t lastBit = field(d, R"(Cluster Count:\s+(\d+))") - 1;
    {
        const auto boot = fixtures::readFileRange(img, 0, 512);
        const std::uint64_t heap = field(d, R"(Cluster Heap Offset \(sector offset\):\s+(\d+))");
        const std::uint64_t bitmapAt =
            (heap + ((field(d, R"(Bitmap start cluster:\s+(\d+))") - 2) << boot[109])) * 512;
        patch(img, bitmapAt + lastBit / 8, {static_cast<std::uint8_t>(1u << (lastBit % 8))});
    }

    auto o = open(img);
    EXPECT_EQ(o->name, "EXFAT");
    bool known = false;
    const disk::BootGeometry g = disk::parseBootRecord(o->name, o->boot.data(), known);
    ASSERT_TRUE(g.ok);
    const std::uint64_t length = field(d, R"(Volume Length\(sectors\):\s+(\d+))");
    const std::uint64_t fatOffset = field(d, R"(FAT Offset\(sector offset\):\s+(\d+))");
    const std::uint64_t fatLength = field(d, R"(FAT Length\(sectors\):\s+(\d+))");
    const std::uint64_t spb = std::uint64_t{1} << field(d, R"(Sector per Cluster bits:\s+(\d+))");
    const std::uint64_t count = field(d, R"(Cluster Count:\s+(\d+))");
    EXPECT_EQ(g.startSector,
              static_cast<std::int64_t>(field(d, R"(Cluster Heap Offset \(sector offset\):\s+(\d+))")));
    EXPECT_EQ(g.sectorsPerBlock, static_cast<std::int32_t>(spb));
    EXPECT_EQ(g.scanArea, static_cast<std::int64_t>(length));
    // That count leaves the cluster heap's alignment in: the scan's blocks end with the heap's last
    // cluster (all but the last block of a count are visited), never past the volume's end.
    const auto heapAt =
        static_cast<std::int64_t>(field(d, R"(Cluster Heap Offset \(sector offset\):\s+(\d+))"));
    EXPECT_EQ(
        g.blockCount,
        10000 * std::min<std::int64_t>(
                    roundedBlocks(double(length) - 2.0 * double(fatLength) - double(fatOffset), double(spb)),
                    static_cast<std::int64_t>(count) + 1));
    EXPECT_LE(heapAt + (g.blockCount / 10000 - 1) * static_cast<std::int64_t>(spb),
              static_cast<std::int64_t>(length));
    EXPECT_EQ(disk::clusterCount(o->name, o->boot.data()), count);

    const disk::FreeSpaceMap map = disk::loadFreeSpace(o->handle, o->name);
    expectMapShape(map);
    EXPECT_EQ(map.totalClusters, count);
    const std::uint64_t clusterBytes = spb * 512;
    std::set<std::uint64_t> expected;
    auto addRun = [&](std::uint64_t first, std::uint64_t bytes) {
        for (std::uint64_t k = 0; k < (bytes + clusterBytes - 1) / clusterBytes; ++k)
            expected.insert(first + k - 2);
    };
    addRun(field(d, R"(Bitmap start cluster:\s+(\d+))"), field(d, R"(Bitmap size:\s+(\d+))"));
    // dump.exfat prints this one cluster number in hexadecimal, without a prefix.
    addRun(field(d, R"(Upcase table start cluster:\s+([0-9a-f]+))", 16),
           field(d, R"(Upcase table size:\s+(\d+))"));
    addRun(field(d, R"(Root Cluster \(cluster offset\):\s+(\d+))"), clusterBytes);
    expected.insert(lastBit);
    EXPECT_EQ(bitsSet(map), expected);
    EXPECT_EQ(disk::clustersInUse(map), count - field(d, R"(Free Clusters:\s+(\d+))") + 1);
    EXPECT_EQ(o->counter->outside, 0u);
    EXPECT_LT(o->counter->bytes, 512 + 512 * 2 + count / 8 + clusterBytes + 512 * 64)
        << "boot, root, FAT sectors, bitmap";
}

// The index in the name keeps rows of equal size apart.
INSTANTIATE_TEST_SUITE_P(
    Exfat, ExfatImage, testing::Values(ExfatCase{256, ""}, ExfatCase{1024, "-c 4K"}, ExfatCase{64, "-c 512"}),
    [](const auto& info) { return std::to_string(info.param.sizeMB) + "MB_" + std::to_string(info.index); });

// ------------------------------------------------------------------ NTFS

struct NtfsCase {
    std::uint64_t sizeMB;
    unsigned clusterBytes;
};
class NtfsImage : public testing::TestWithParam<NtfsCase> {};

// Clusters of a file, from ntfsinfo's run list.
std::set<std::uint64_t> ntfsRuns(const std::string& info) {
    std::set<std::uint64_t> s;
    // A row holds three hex numbers: position in the file, first cluster on the volume and length.
    // The prefix lies outside the groups, so base 16 is given below. A row of 0x0 0x1a 0x4 adds
    // clusters 26 to 29.
    const std::regex row(R"(\n\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+))");
    for (auto it = std::sregex_iterator(info.begin(), info.end(), row); it != std::sregex_iterator(); ++it) {
        const std::uint64_t lcn = std::stoull((*it)[2].str(), nullptr, 16),
                            len = std::stoull((*it)[3].str(), nullptr, 16);
        for (std::uint64_t k = 0; k < len; ++k) s.insert(lcn + k);
    }
    return s;
}

TEST_P(NtfsImage, GeometryAndMapMatchTheTools) {
    if (!haveTools({"mkntfs", "ntfscp", "ntfsinfo", "ntfscluster"})) GTEST_SKIP() << "ntfs-3g tools missing";
    const NtfsCase c = GetParam();
    TempDir dir;
    const std::string img = dir.file("nt.img");
    makeSparse(img, c.sizeMB << 20);
    sh("mkntfs -F -Q -c " + std::to_string(c.clusterBytes) + " '" + img + "'");
    writeRandomFile(dir.file("a.bin"), 300000, 1);
    writeRandomFile(dir.file("b.bin"), 77777, 2);
    sh("ntfscp -f '" + img + "' '" + dir.file("a.bin") + "' a.bin");
    sh("ntfscp -f '" + img + "' '" + dir.file("b.bin") + "' b.bin");
    // Both files' clusters go into one set, read from the image after both copies are done.
    const std::set<std::uint64_t> fileClusters = [&] {
        std::set<std::uint64_t> s = ntfsRuns(sh("ntfsinfo -F /a.bin -v '" + img + "'"));
        s.merge(ntfsRuns(sh("ntfsinfo -F /b.bin -v '" + img + "'")));
        return s;
    }();
    // At 4096 bytes per cluster, 377777 bytes give at least 92 clusters; fewer would mean that the
    // run lists were not understood.
    ASSERT_GE(fileClusters.size(), (300000u + 77777u) / c.clusterBytes);
    const std::string info = sh("ntfsinfo -m '" + img + "'");
    const std::uint64_t clusters = field(info, R"(Volume Size in Clusters:\s+(\d+))");
    const std::uint64_t freeBytes =
        field(sh("ntfscluster -i '" + img + "'"), R"(bytes of free space\s+:\s+(\d+))");

    auto o = open(img);
    EXPECT_EQ(o->name, "NTFS");
    bool known = false;
    const disk::BootGeometry g = disk::parseBootRecord(o->name, o->boot.data(), known);
    ASSERT_TRUE(g.ok);
    const std::int64_t spb = c.clusterBytes / 512;
    // NTFS counts its clusters from the first sector of the volume, so there is no area before
    // block 0.
    EXPECT_EQ(g.startSector, 0);
    EXPECT_EQ(g.sectorsPerBlock, spb);
    // Whole division drops a last partial cluster, which belongs to no bit of the map.
    EXPECT_EQ(g.scanArea / spb, static_cast<std::int64_t>(clusters));
    // Shifting by 11 turns megabytes into sectors, 2048 to each: 64 MB are 131072.
    EXPECT_LT(g.scanArea, static_cast<std::int64_t>(c.sizeMB << 11))
        << "the last sector holds the backup boot sector";
    EXPECT_EQ(g.blockCount, 10000 * roundedBlocks(double(g.scanArea), double(spb)));

    const disk::FreeSpaceMap map = disk::loadFreeSpace(o->handle, o->name);
    expectMapShape(map);
    EXPECT_EQ(map.totalClusters, clusters);
    const std::set<std::uint64_t> used = bitsSet(map);
    // Only a subset can be asked for here, because the file system's own files are in use too. The
    // total is checked against ntfscluster's free space below.
    for (std::uint64_t cl : fileClusters) EXPECT_TRUE(used.count(cl)) << "file cluster " << cl;
    EXPECT_TRUE(used.count(0)) << "the boot sector's cluster";
    EXPECT_EQ(disk::clustersInUse(map), clusters - freeBytes / c.clusterBytes);
    EXPECT_EQ(o->counter->outside, 0u);
    // Boot sector, one MFT record of 1024 bytes, one bit per cluster, and a cluster to spare for
    // whole-cluster reads. With 16383 clusters of 4096 bytes that is 512 + 1024 + 2048 + 4096 =
    // 7680 bytes.
    EXPECT_LE(o->counter->bytes, 512 + 1024 + (clusters + 7) / 8 + c.clusterBytes);
}

INSTANTIATE_TEST_SUITE_P(Ntfs, NtfsImage,
                         testing::Values(NtfsCase{64, 4096}, NtfsCase{48, 1024}, NtfsCase{200, 512}),
                         [](const auto& info) {
                             return std::to_string(info.param.sizeMB) + "MB_" +
                                    std::to_string(info.param.clusterBytes);
                         });

// ------------------------------------------------------------------ damaged volumes

struct NtfsBitmapAttr {
    std::uint64_t recordOffset = 0;  // byte offset of MFT record 6 in the image
    std::size_t attr = 0;            // offset of its unnamed data attribute within the record
    std::size_t runs = 0;            // offset of the run list within the record
};
// Goes from the boot sector to the MFT, to record 6 and through its attributes. It reads the image
// directly instead of through the disk code, so the place to damage does not depend on the code
// being tested.
NtfsBitmapAttr locateNtfsBitmap(const std::string& img) {
    NtfsBitmapAttr r;
    const auto boot = fixtures::readFileRange(img, 0, 512);
    const std::uint64_t clusterBytes = boot[13] * 512ull;
    std::uint64_t mft = 0;
    std::memcpy(&mft, &boot[48], 8);
    // The byte is signed: a positive value counts clusters per record, a negative one is a power
    // of two in bytes. 0xF6 is -10, so a record has 1 << 10 = 1024 bytes.
    const auto perRecord = static_cast<std::int8_t>(boot[64]);
    const std::uint64_t recordSize = perRecord > 0 ? perRecord * clusterBytes : 1ull << -perRecord;
    // Holds while the first MFT records lie one after another from the start of the MFT.
    r.recordOffset = mft * clusterBytes + 6 * recordSize;
    const auto rec = fixtures::readFileRange(img, r.recordOffset, static_cast<std::size_t>(recordSize));
    // Bytes 20 and 21 of the record give the offset of the first attribute, low byte first.
    std::size_t off = rec[20] | (rec[21] << 8);
    while (off + 16 < rec.size()) {
        std::uint32_t type, len;
        std::memcpy(&type, &rec[off], 4);
        std::memcpy(&len, &rec[off + 4], 4);
        // Type 0x80 is a data attribute, and byte 9 is the length of its name, 0 for the unnamed
        // one. The run list offset at bytes 32 and 33 counts from the attribute, so off is added
        // to make it relative to the record.
        if (type == 0x80 && rec[off + 9] == 0) {
            r.attr = off;
            r.runs = off + (rec[off + 32] | (rec[off + 33] << 8));
            return r;
        }
        // 0xFFFFFFFF ends the attribute list. A length of 0 must stop the walk too, or off would
        // not move and the loop would not end.
        if (type == 0xFFFFFFFFu || len == 0) break;
        off += len;
    }
    ADD_FAILURE() << "no data attribute in $Bitmap's record";
    return r;
}

// Returns the byte offset in the image of the root directory's allocation bitmap entry, type 0x81.
// The damage table patches its first-cluster field, 20 bytes into the entry.
std::uint64_t exfatBitmapEntry(const std::string& img) {
    const auto boot = fixtures::readFileRange(img, 0, 512);
    std::uint32_t heap, root;
    std::memcpy(&heap, &boot[88], 4);
    std::memcpy(&root, &boot[96], 4);
    const std::uint64_t dirOffset = (heap + (std::uint64_t(root - 2) << boot[109])) * 512;
    const auto dir = fixtures::readFileRange(img, dirOffset, 512);
    // Entries have 32 bytes, so this looks at the first 16 of the root directory, which is enough
    // for a volume just made.
    for (std::size_t e = 0; e < 512; e += 32)
        if (dir[e] == 0x81) return dirOffset + e;
    ADD_FAILURE() << "no bitmap entry";
    return 0;
}

struct Damage {
    const char* what;
    const char* fs;  // "fat32", "exfat" or "ntfs": the fresh image damaged
    std::function<void(const std::string& img)> apply;
    bool geometryOk;     // the boot record still parses
    // Matched as a substring, so the wording around it may change, but these words tie a row to
    // the check that must turn the volume down.
    const char* reason;  // part of the reason the map gives
};

TEST(DamagedVolume, MapUnavailableAndNoReadOutside) {
    if (!haveTools({"mkfs.vfat", "mkfs.exfat", "mkntfs"})) GTEST_SKIP() << "mkfs tools missing";
    const std::vector<Damage> table = {
        {"truncated FAT32 image", "fat32",
         [](const std::string& img) { sh("truncate -s 256K '" + img + "'"); }, true, "FAT lies past the end"},
        {"FAT32 FAT past the end of the volume", "fat32",
         [](const std::string& img) {
             // The claimed total of 10000000 sectors leaves room for a FAT of 200000 sectors,
             // about 102 MB, so the boot record agrees with itself and only the real size of the
             // 64 MB image shows the FAT cannot be there.
             patch(img, 32, le32(10000000));  // TotSec32: a volume larger than the image
             patch(img, 36, le32(200000));    // BPB_FATSz32
         },
         true, "FAT lies past the end"},
        {"truncated exFAT image", "exfat", [](const std::string& img) { sh("truncate -s 2M '" + img + "'"); },
         true, "root directory could not be read"},
        {"exFAT bitmap cluster past the last cluster", "exfat",
         [](const std::string& img) {
             const auto boot = fixtures::readFileRange(img, 0, 512);
             std::uint32_t count;
             std::memcpy(&count, &boot[92], 4);
             // Valid clusters run from 2 to count + 1, so count + 2 is the first one past the end:
             // with 1000 clusters the last is 1001 and this writes 1002.
             patch(img, exfatBitmapEntry(img) + 20, le32(count + 2));
         },
         true, "bitmap cluster is out of range"},
        {"exFAT bitmap cluster 1", "exfat",
         [](const std::string& img) { patch(img, exfatBitmapEntry(img) + 20, le32(1)); }, true,
         "bitmap cluster is out of range"},
        {"exFAT FAT past the end", "exfat", [](const std::string& img) { patch(img, 84, le32(0x7FFFFFF)); },
         true, "FAT lies past the end"},
        {"NTFS $Bitmap run with a zero length field", "ntfs",
         [](const std::string& img) {
             const NtfsBitmapAttr a = locateNtfsBitmap(img);
             // In a run's first byte the low half is the size of the length field and the high
             // half that of the offset field: 0x30 means three offset bytes and no length at all.
             patch(img, a.recordOffset + a.runs, {0x30});
         },
         true, "run list is broken"},
        {"NTFS $Bitmap run past the last cluster", "ntfs",
         [](const std::string& img) {
             const NtfsBitmapAttr a = locateNtfsBitmap(img);
             // 0x41 announces one length byte and four offset bytes: a run of 1 cluster at
             // 0x3FFFFFFF, about a thousand million, far beyond what 64 MB can hold. The closing 0
             // ends the list, so only the position is wrong.
             patch(img, a.recordOffset + a.runs, {0x41, 0x01, 0xFF, 0xFF, 0xFF, 0x3F, 0x00});
         },
         true, "run list is broken"},
        {"NTFS $Bitmap run list with no end inside the attribute", "ntfs",
         [](const std::string& img) {
             const NtfsBitmapAttr a = locateNtfsBitmap(img);
             const auto rec = fixtures::readFileRange(img, a.recordOffset, 1024);
             std::uint32_t len;
             std::memcpy(&len, &rec[a.attr + 4], 4);
             // Fills the run list up to the attribute's end with 0x11. Each group of three bytes
             // reads as a well-formed run, 17 clusters long and 17 further on, and no 0 byte ends
             // the list, so a reader has to stop at the attribute's length.
             std::vector<std::uint8_t> ones(a.attr + len - a.runs, 0x11);
             patch(img, a.recordOffset + a.runs, ones);
         },
         true, "run list is broken"},
        {"NTFS $Bitmap run list empty", "ntfs",
         [](const std::string& img) {
             const NtfsBitmapAttr a = locateNtfsBitmap(img);
             // A first byte of 0 ends the list at once: it is well formed but covers none of the
             // bitmap's bytes.
             patch(img, a.recordOffset + a.runs, {0x00});
         },
         true, "run list is shorter"},
        {"NTFS $Bitmap record without its signature", "ntfs",
         [](const std::string& img) {
             patch(img, locateNtfsBitmap(img).recordOffset, {'B', 'A', 'A', 'D'});
         },
         true, "no FILE signature"},
        {"NTFS MFT past the end", "ntfs",
         [](const std::string& img) {
             // Bytes 48 to 55 hold the MFT's first cluster; 0xFFFFFF is 16777215, beyond the end
             // of a 64 MB volume at any cluster size.
             patch(img, 48, {0xFF, 0xFF, 0xFF, 0x00, 0, 0, 0, 0});
         },
         true, "MFT lies outside"},
    };
    for (const Damage& d : table) {
        SCOPED_TRACE(d.what);
        TempDir dir;
        const std::string img = dir.file("bad.img");
        // Each row gets a new image in its own folder, so damage from one row cannot reach the
        // next.
        makeSparse(img, 64 << 20);
        const std::string fs = d.fs;
        if (fs == "fat32") sh("mkfs.vfat -F 32 '" + img + "'");
        if (fs == "exfat") sh("mkfs.exfat '" + img + "'");
        if (fs == "ntfs") sh("mkntfs -F -Q '" + img + "'");
        // The undamaged volume gives a map, so what follows is the damage's doing.
        {
            auto fresh = open(img);
            ASSERT_TRUE(disk::loadFreeSpace(fresh->handle, fresh->name).available);
        }
        d.apply(img);
        // Opened again after the damage, so that the boot sector, the name and the read counts all
        // belong to the damaged image.
        auto o = open(img);
        bool known = false;
        const disk::BootGeometry g = disk::parseBootRecord(o->name, o->boot.data(), known);
        // The name must still be recognised, so the refusal comes from the checks on the
        // allocation data and not from an unknown file system.
        EXPECT_TRUE(known) << o->name;
        EXPECT_EQ(g.ok, d.geometryOk);
        const disk::FreeSpaceMap map = disk::loadFreeSpace(o->handle, o->name);
        EXPECT_FALSE(map.available);
        // An unavailable map carries a reason and no bytes, so no half-read bitmap can be taken
        // for free space.
        EXPECT_TRUE(map.bytes.empty());
        EXPECT_FALSE(map.reason.empty());
        EXPECT_NE(map.reason.find(d.reason), std::string::npos) << map.reason;
        EXPECT_EQ(o->counter->outside, 0u);
        EXPECT_LT(o->counter->bytes, 64u * 1024) << "gave up before reading allocation data it cannot trust";
    }
}

// Random damage to the structures the readers trust: whatever they make of it, no read leaves the
// volume and an available map keeps its shape.
TEST(DamagedVolume, MutatedMetadataNeverReadsOutside) {
    if (!haveTools({"mkfs.vfat", "mkfs.exfat", "mkntfs"})) GTEST_SKIP() << "mkfs tools missing";
    struct Kind {
        const char* mkfs;
        const char* name;
        std::function<std::vector<std::uint64_t>(const std::string&)>
            hotSpots;  // byte offsets worth damaging
    };
    const std::vector<Kind> kinds = {
        {"mkfs.vfat -F 12", "FAT12", [](const std::string&) { return std::vector<std::uint64_t>{0}; }},
        {"mkfs.vfat -F 32", "FAT32", [](const std::string&) { return std::vector<std::uint64_t>{0}; }},
        {"mkfs.exfat", "EXFAT",
         [](const std::string& img) {
             // Clearing the low nine bits goes back to the start of the entry's sector, because
             // each spot stands for the 512 bytes that follow it.
             return std::vector<std::uint64_t>{0, exfatBitmapEntry(img) & ~511ull};
         }},
        {"mkntfs -F -Q", "NTFS",
         [](const std::string& img) {
             const NtfsBitmapAttr a = locateNtfsBitmap(img);
             // The two spots in the record cover both sectors of a 1024-byte MFT record.
             return std::vector<std::uint64_t>{0, a.recordOffset, a.recordOffset + 512};
         }},
    };
    // The fixed seed makes a failing round come up again on the next run.
    std::mt19937 rng(5);
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const std::string img = dir.file("m.img");
        makeSparse(img, 8 << 20);
        sh(std::string(k.mkfs) + " '" + img + "'");
        const std::vector<std::uint64_t> spots = k.hotSpots(img);
        auto memory = std::make_unique<fixtures::MemoryVolume>(fixtures::readFileBytes(img));
        // The reference stays good after the moves below, since they hand on the pointer and leave
        // the volume where it is. Changing these bytes changes what the attached handle reads,
        // with no reopening between rounds.
        std::vector<std::uint8_t>& bytes = memory->bytes();
        auto counting = std::make_unique<CountingVolume>(std::move(memory));
        CountingVolume* counter = counting.get();
        disk::DriveHandle h;
        h.attach(std::move(counting));
        int available = 0;
        for (int round = 0; round < 400; ++round) {
            std::vector<std::pair<std::size_t, std::uint8_t>> undo;
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) {
                const std::size_t at = static_cast<std::size_t>(spots[rng() % spots.size()] + rng() % 512);
                undo.emplace_back(at, bytes[at]);
                bytes[at] = static_cast<std::uint8_t>(rng());
            }
            // The name is passed in, not worked out from the damaged boot sector, so the reader
            // for this file system runs even when its signature was hit.
            const disk::FreeSpaceMap map = disk::loadFreeSpace(h, k.name);
            if (map.available) {
                ++available;
                ASSERT_EQ(map.bytes.size(), map.totalClusters / 8 + 17);
            }
            ASSERT_EQ(counter->outside, 0u) << "round " << round;
            // Undone last to first, because one byte can be hit twice: if 10 became 20 and then
            // 30, the notes hold 10 and 20, and only going backwards ends at 10.
            for (auto it = undo.rbegin(); it != undo.rend(); ++it) bytes[it->first] = it->second;
        }
        // If every round were refused, the check on the map's shape would not have run once.
        EXPECT_GT(available, 0) << "some damage is harmless";
    }
}

TEST(DamagedVolume, RandomBootSectorIsNoFileSystem) {
    std::mt19937 rng(11);
    std::vector<std::uint8_t> bytes(1 << 20);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    auto counting = std::make_unique<CountingVolume>(std::make_unique<fixtures::MemoryVolume>(bytes));
    CountingVolume* counter = counting.get();
    disk::DriveHandle h;
    h.attach(std::move(counting));
    // With no file system recognised the name is empty, and the loop below passes that empty name
    // to loadFreeSpace as well.
    EXPECT_EQ(disk::fileSystemName(bytes.data(), bytes.size()), "");
    // Even forced through every reader, random bytes give no map and no stray read.
    for (const char* name : {"FAT12", "FAT16", "FAT32", "EXFAT", "NTFS", ""}) {
        const disk::FreeSpaceMap map = disk::loadFreeSpace(h, name);
        EXPECT_FALSE(map.available) << name;
        EXPECT_EQ(counter->outside, 0u) << name;
    }
}

}  // namespace
