// Partition tables of whole-disk images and devices: MBR with logical partitions, GPT, damaged and
// cut-off tables, and E01 images of a partitioned disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <tsk/libtsk.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "platform/partition_table.h"
#include "platform/source.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/test_volumes.h"

namespace quarrix {
namespace {

using fixtures::TempDir;
using platform::SourceInfo;
using platform::SourcePartition;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string quote(const std::string& s) {
    return "'" + s + "'";
}

bool run(const std::string& command, std::string& output) {
    return fixtures::runCommand(command, &output) == 0;
}

// A marker that names the sector it sits in, written 4 KiB into each partition so that a read through
// a partition's window can be checked against the disk.
void writeMarker(const std::string& path, std::uint64_t sector) {
    const std::string text = "sector " + std::to_string(sector);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(sector * 512 + 4096)),
              static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// 64 MiB: FAT16 in 1, Linux in 2, an extended partition (3) holding logicals 5 and 6.
bool makeMbrDisk(const std::string& path, std::string& why) {
    if (fixtures::findTool("sfdisk").empty() || fixtures::findTool("mkfs.vfat").empty()) {
        why = "sfdisk or mkfs.vfat is missing";
        return false;
    }
    const std::string script =
        "label: dos\\nunit: sectors\\n"
        "start=2048, size=20480, type=e\\n"
        "start=22528, size=20480, type=83\\n"
        "start=43008, size=40960, type=5\\n"
        "start=45056, size=10240, type=7\\n"
        "start=57344, size=8192, type=83\\n";
    std::string out;
    if (!run("truncate -s 64M " + quote(path), out) ||
        !run("printf '" + script + "' | " + fixtures::findTool("sfdisk") +
                 " --no-reread --no-tell-kernel -q " + quote(path),
             out) ||
        !run(fixtures::findTool("mkfs.vfat") + " -F 16 --offset 2048 " + quote(path) + " 10240", out)) {
        why = out;
        return false;
    }
    for (std::uint64_t s : {2048u, 22528u, 45056u, 57344u}) writeMarker(path, s);
    return true;
}

// 64 MiB: EFI System 1 MiB to 9 MiB, Microsoft basic data 9 to 25 MiB, Linux to the end.
bool makeGptDisk(const std::string& path, std::string& why) {
    if (fixtures::findTool("sgdisk").empty()) {
        why = "sgdisk is missing";
        return false;
    }
    std::string out;
    if (!run("truncate -s 64M " + quote(path), out) ||
        !run(fixtures::findTool("sgdisk") +
                 " -n 1:2048:+8M -t 1:ef00 -n 2:0:+16M -t 2:0700 -n 3:0:0 -t 3:8300 " + quote(path),
             out)) {
        why = out;
        return false;
    }
    for (std::uint64_t s : {2048u, 18432u, 51200u}) writeMarker(path, s);
    return true;
}

struct Expected {
    int number;
    std::uint64_t startSector;
    std::uint64_t sectors;
    const char* type;
    const char* fsName;
};

void expectPartitions(const SourceInfo& info, const std::vector<Expected>& expected) {
    ASSERT_EQ(info.partitions.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const SourcePartition& p = info.partitions[i];
        SCOPED_TRACE("partition " + std::to_string(expected[i].number));
        EXPECT_EQ(p.number, expected[i].number);
        EXPECT_EQ(p.offset, expected[i].startSector * 512);
        EXPECT_EQ(p.size, expected[i].sectors * 512);
        EXPECT_EQ(p.type, expected[i].type);
        EXPECT_EQ(p.fsName, expected[i].fsName);
        EXPECT_EQ(p.problem, "");
    }
}

// Each partition opens as its own volume: its size, and its bytes are the disk's bytes at its offset.
void expectPartitionsOpen(const std::string& path, const std::vector<Expected>& expected) {
    for (const Expected& e : expected) {
        const auto disk = fixtures::readFileRange(path, e.startSector * 512, 8192);
        SCOPED_TRACE("partition " + std::to_string(e.number));
        std::string error;
        auto v = platform::openSource(path, e.number, error);
        ASSERT_TRUE(v) << error;
        EXPECT_EQ(v->size(), e.sectors * 512);
        EXPECT_NE(v->describe().find("partition " + std::to_string(e.number)), std::string::npos);
        std::vector<std::uint8_t> head(8192);
        int err = 0;
        ASSERT_EQ(v->readAt(0, head.data(), head.size(), err), 8192);
        EXPECT_EQ(head, disk);
        const std::string marker = "sector " + std::to_string(e.startSector);
        EXPECT_EQ(0, std::memcmp(head.data() + 4096, marker.data(), marker.size()));
    }
}

const std::vector<Expected> kMbrPartitions = {
    {1, 2048, 20480, "0x0e W95 FAT16 (LBA)", "FAT16"},
    {2, 22528, 20480, "0x83 Linux", ""},
    {5, 45056, 10240, "0x07 HPFS/NTFS/exFAT", ""},
    {6, 57344, 8192, "0x83 Linux", ""},
};
const std::vector<Expected> kGptPartitions = {
    {1, 2048, 16384, "EFI System", ""},
    {2, 18432, 32768, "Microsoft basic data", ""},
    {3, 51200, 131038 - 51200 + 1, "Linux filesystem", ""},
};

// The space no partition covers, where a camera that repartitioned a card leaves photos: the gaps
// before, between and after the partitions, without the tables' own sectors, and none too small to
// hold a photo.
TEST(PartitionTables, SpaceOutsideThePartitions) {
    using platform::PartitionTable;
    using platform::SectorSpan;
    const auto part = [](std::uint64_t first, std::uint64_t count) {
        SourcePartition p;
        p.offset = first * 512;
        p.size = count * 512;
        return p;
    };
    struct Case {
        const char* what;
        PartitionTable table;
        std::uint64_t diskSectors;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // first, end
    };
    const std::vector<Case> cases = {
        {"MBR: the gap before the partition, none after", {"MBR", {part(2048, 8192)}}, 10240, {{1, 2048}}},
        {"MBR: before, between and after",
         {"MBR", {part(2048, 1000), part(5000, 1000)}},
         10000,
         {{1, 2048}, {3048, 5000}, {6000, 10000}}},
        {"partitions out of order and overlapping",
         {"MBR", {part(5000, 1000), part(2048, 4000)}},
         8000,
         {{1, 2048}, {6048, 8000}}},
        {"GPT: its header, entries and backup are no free space",
         {"GPT", {part(2048, 4000)}},
         10000,
         {{34, 2048}, {6048, 9967}}},
        {"gaps smaller than a photo are left out", {"MBR", {part(64, 1000), part(1100, 8900)}}, 10000, {}},
        {"an entry running past the disk's end covers up to it",
         {"MBR", {part(2048, 100000)}},
         10000,
         {{1, 2048}}},
        {"no table: nothing", {"", {}}, 10000, {}},
        {"a table without partitions: all of the disk but the table", {"MBR", {}}, 10000, {{1, 10000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
        for (const SectorSpan& s : platform::spaceOutsidePartitions(c.table, c.diskSectors * 512, 128))
            got.emplace_back(s.first, s.end);
        EXPECT_EQ(got, c.spans);
    }
    // Thousands of entries cost a sort, no more.
    PartitionTable many{"GPT", {}};
    for (std::uint64_t i = 0; i < 5000; ++i) many.partitions.push_back(part(2048 + 400 * i, 200));
    EXPECT_EQ(platform::spaceOutsidePartitions(many, (2048 + 400 * 5000 + 1000) * 512ull, 128).size(), 5001u);
}

TEST(PartitionTables, ToolMadeDisksListAndOpenEachPartition) {
    struct Case {
        const char* what;
        bool (*make)(const std::string&, std::string&);
        const char* scheme;
        const std::vector<Expected>* partitions;
    };
    for (const Case& c : {Case{"MBR", makeMbrDisk, "MBR", &kMbrPartitions},
                          Case{"GPT", makeGptDisk, "GPT", &kGptPartitions}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("disk.img");
        std::string why;
        if (!c.make(path, why)) GTEST_SKIP() << why;
        SourceInfo info;
        ASSERT_TRUE(platform::inspectSource(path, info, why)) << why;
        EXPECT_EQ(info.partitionScheme, c.scheme);
        EXPECT_EQ(info.size, 64 * kMiB);
        EXPECT_EQ(info.format, "raw");
        EXPECT_FALSE(info.isBlockDevice);
        EXPECT_EQ(info.fsName, "");
        expectPartitions(info, *c.partitions);
        expectPartitionsOpen(path, *c.partitions);

        // The whole disk stays a source of its own.
        auto whole = platform::openSource(path, 0, why);
        ASSERT_TRUE(whole) << why;
        EXPECT_EQ(whole->size(), 64 * kMiB);
    }
}

TEST(PartitionTables, NumbersThatAreNoPartitionAreRefused) {
    TempDir dir;
    std::string why;
    if (!makeMbrDisk(dir.file("disk.img"), why)) GTEST_SKIP() << why;
    // 3 is the extended container, 4 an empty slot, 7 past the last logical.
    for (int n : {3, 4, 7, -1}) {
        SCOPED_TRACE(n);
        std::string error;
        EXPECT_FALSE(platform::openSource(dir.file("disk.img"), n, error));
        EXPECT_NE(error.find("no partition " + std::to_string(n)), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(platform::openSource(dir.file("disk.img"), 3, error));
    EXPECT_NE(error.find("(it has 1, 2, 5, 6)"), std::string::npos) << error;
}

// A card formatted without a table carries a boot sector with the 55 AA signature in sector 0; it
// must not be taken for an MBR.
TEST(PartitionTables, CardWithoutTableIsOneFileSystem) {
    if (fixtures::findTool("mkfs.vfat").empty()) GTEST_SKIP() << "mkfs.vfat is missing";
    TempDir dir;
    const std::string path = dir.file("card.img");
    std::string out;
    ASSERT_TRUE(run(
        "truncate -s 48M " + quote(path) + " && " + fixtures::findTool("mkfs.vfat") + " -F 32 " + quote(path),
        out))
        << out;
    SourceInfo info;
    ASSERT_TRUE(platform::inspectSource(path, info, out)) << out;
    EXPECT_EQ(info.partitionScheme, "");
    EXPECT_TRUE(info.partitions.empty());
    EXPECT_EQ(info.fsName, "FAT32");
    std::string error;
    EXPECT_FALSE(platform::openSource(path, 1, error));
    EXPECT_NE(error.find("no partition table"), std::string::npos) << error;
}

TEST(PartitionTables, DamagedPrimaryGptFallsBackToTheBackup) {
    TempDir dir;
    const std::string path = dir.file("disk.img");
    std::string why;
    if (!makeGptDisk(path, why)) GTEST_SKIP() << why;
    // The primary header's own LBA field: its CRC no longer matches.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::uint8_t junk = 0xff;
    ASSERT_EQ(::pwrite(fd, &junk, 1, 512 + 24), 1);
    ::close(fd);
    SourceInfo info;
    ASSERT_TRUE(platform::inspectSource(path, info, why)) << why;
    EXPECT_EQ(info.partitionScheme, "GPT");
    expectPartitions(info, kGptPartitions);
}

// Hand-made tables in memory: entries past the end of the disk, and an extended chain that loops.
std::vector<std::uint8_t> mbrSector(const std::vector<std::array<std::uint32_t, 3>>& entries) {
    std::vector<std::uint8_t> s(512, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::uint8_t* e = s.data() + 446 + 16 * i;
        e[4] = static_cast<std::uint8_t>(entries[i][0]);
        for (int k = 0; k < 4; ++k) {
            e[8 + k] = static_cast<std::uint8_t>(entries[i][1] >> (8 * k));
            e[12 + k] = static_cast<std::uint8_t>(entries[i][2] >> (8 * k));
        }
    }
    s[510] = 0x55;
    s[511] = 0xaa;
    return s;
}

void place(std::vector<std::uint8_t>& disk, std::uint64_t sector, const std::vector<std::uint8_t>& bytes) {
    std::memcpy(disk.data() + sector * 512, bytes.data(), bytes.size());
}

TEST(PartitionTables, EntriesOutsideTheDiskAreRefusedAndNeverRead) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> disk;
        std::vector<int> usable;
        std::vector<int> refused;
    };
    std::vector<Case> cases;
    {
        std::vector<std::uint8_t> disk(4 * kMiB, 0);
        place(disk, 0, mbrSector({{0x0c, 2048, 2048}, {0x83, 4096, 8192}, {0x07, 0xffffff00u, 0xff}}));
        cases.push_back({"second ends past the end, third starts past it", disk, {1}, {2, 3}});
    }
    {
        // Logical 5 inside, logical 6 past the end, and the last record links back to itself.
        std::vector<std::uint8_t> disk(4 * kMiB, 0);
        place(disk, 0, mbrSector({{0x05, 2048, 6000}}));
        place(disk, 2048, mbrSector({{0x83, 64, 1000}, {0x05, 2000, 100}}));
        place(disk, 4048, mbrSector({{0x83, 64, 9000}, {0x05, 2000, 100}}));
        cases.push_back({"logical chain with a loop", disk, {5}, {6}});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t size = c.disk.size();
        fixtures::FaultyVolume v(std::make_unique<fixtures::MemoryVolume>(c.disk), {});
        platform::PartitionTable table;
        std::string error;
        ASSERT_TRUE(platform::readPartitionTable(v, table, error)) << error;
        EXPECT_EQ(table.scheme, "MBR");
        std::vector<int> usable, refused;
        for (const SourcePartition& p : table.partitions) {
            (p.problem.empty() ? usable : refused).push_back(p.number);
            if (!p.problem.empty()) {
                EXPECT_NE(p.problem.find("past the end of the disk"), std::string::npos) << p.problem;
            }
        }
        EXPECT_EQ(usable, c.usable);
        EXPECT_EQ(refused, c.refused);
        for (const auto& [first, last] : v.reads) EXPECT_LT(static_cast<std::uint64_t>(last), size / 512);
    }
}

// Why the table is read by our own code rather than the linked library's volume layer: one entry
// that points past the end of the disk (an image cut short, a stray entry) makes the library refuse
// the whole table, while the partitions that are whole are still there to be scanned.
TEST(PartitionTables, TablesTheLibraryRefusesAreStillRead) {
    struct Case {
        const char* what;
        std::vector<std::array<std::uint32_t, 3>> entries;
        std::vector<int> usable;
        std::vector<int> refused;
    };
    const Case cases[] = {
        {"a stray entry far past the end beside a whole one",
         {{0x0c, 2048, 2048}, {0x07, 0xffffff00u, 0xff}},
         {1},
         {2}},
        {"the first partition starts past the end of an image cut short",
         {{0x0c, 16384, 2048}, {0x0c, 2048, 2048}},
         {2},
         {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> disk(4 * kMiB, 0);
        place(disk, 0, mbrSector(c.entries));
        TempDir dir;
        const std::string path = dir.file("disk.img");
        ASSERT_TRUE(fixtures::writeFileBytes(path, disk));

        TSK_IMG_INFO* image = tsk_img_open_sing(path.c_str(), TSK_IMG_TYPE_RAW, 512);
        ASSERT_NE(image, nullptr);
        TSK_VS_INFO* library = tsk_vs_open(image, 0, TSK_VS_TYPE_DOS);
        EXPECT_EQ(library, nullptr)
            << "the library now reads this table: the reason in partition_table.h is gone";
        if (library) tsk_vs_close(library);
        tsk_img_close(image);
        tsk_error_reset();

        fixtures::MemoryVolume v(disk);
        platform::PartitionTable table;
        std::string error;
        ASSERT_TRUE(platform::readPartitionTable(v, table, error)) << error;
        EXPECT_EQ(table.scheme, "MBR");
        std::vector<int> usable, refused;
        for (const SourcePartition& p : table.partitions)
            (p.problem.empty() ? usable : refused).push_back(p.number);
        EXPECT_EQ(usable, c.usable);
        EXPECT_EQ(refused, c.refused);
    }
}

// A disk image cut off before its end: what is still whole opens, what is not is refused with the
// reason, and the rest of the disk is still a source.
TEST(PartitionTables, TruncatedDiskImageRefusesTheCutPartitions) {
    struct Case {
        const char* what;
        bool (*make)(const std::string&, std::string&);
        const char* keepSize;
        std::vector<int> usable;
        int refused;
    };
    for (const Case& c :
         {Case{"MBR", makeMbrDisk, "16M", {1}, 2}, Case{"GPT", makeGptDisk, "32M", {1, 2}, 3}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("disk.img");
        std::string why;
        if (!c.make(path, why)) GTEST_SKIP() << why;
        ASSERT_TRUE(run(std::string("truncate -s ") + c.keepSize + " " + quote(path), why)) << why;
        SourceInfo info;
        ASSERT_TRUE(platform::inspectSource(path, info, why)) << why;
        std::vector<int> usable;
        for (const SourcePartition& p : info.partitions)
            if (p.problem.empty()) usable.push_back(p.number);
        EXPECT_EQ(usable, c.usable);
        for (int n : c.usable) {
            std::string error;
            EXPECT_TRUE(platform::openSource(path, n, error)) << error;
        }
        std::string error;
        EXPECT_FALSE(platform::openSource(path, c.refused, error));
        EXPECT_NE(error.find("partition " + std::to_string(c.refused) + " lies past the end of the disk"),
                  std::string::npos)
            << error;
        EXPECT_TRUE(platform::openSource(path, 0, error)) << error;
    }
}

// An E01 of a partitioned disk, in several segments, reads back byte for byte as the raw disk, whole
// and partition by partition.
TEST(PartitionTables, E01ReadsBackTheSameBytesAsTheRawDisk) {
    const std::string ewfacquire = fixtures::findTool("ewfacquire");
    if (ewfacquire.empty()) GTEST_SKIP() << "ewfacquire (ewf-tools) is missing";
    TempDir dir;
    const std::string raw = dir.file("disk.img");
    std::string why;
    if (!makeMbrDisk(raw, why)) GTEST_SKIP() << why;
    ASSERT_TRUE(run(ewfacquire + " -u -q -c none -S 1MiB -t " + quote(dir.file("disk")) + " " + quote(raw) +
                        " </dev/null",
                    why))
        << why;
    ASSERT_EQ(::access(dir.file("disk.E02").c_str(), F_OK), 0) << "expected a multi-segment image";

    SourceInfo info;
    ASSERT_TRUE(platform::inspectSource(dir.file("disk.E01"), info, why)) << why;
    EXPECT_EQ(info.format, "E01");
    EXPECT_EQ(info.size, 64 * kMiB);
    EXPECT_EQ(info.partitionScheme, "MBR");
    expectPartitions(info, kMbrPartitions);

    auto v = platform::openSource(dir.file("disk.E01"), 0, why);
    ASSERT_TRUE(v) << why;
    const auto rawBytes = fixtures::readFileRange(raw, 0, 64 * kMiB);
    std::vector<std::uint8_t> got(rawBytes.size());
    int err = 0;
    ASSERT_EQ(v->readAt(0, got.data(), got.size(), err), static_cast<std::int64_t>(got.size()));
    EXPECT_TRUE(got == rawBytes);

    for (const Expected& e : kMbrPartitions) {
        SCOPED_TRACE(e.number);
        auto p = platform::openSource(dir.file("disk.E01"), e.number, why);
        ASSERT_TRUE(p) << why;
        ASSERT_EQ(p->size(), e.sectors * 512);
        std::vector<std::uint8_t> part(static_cast<std::size_t>(p->size()));
        ASSERT_EQ(p->readAt(0, part.data(), part.size(), err), static_cast<std::int64_t>(part.size()));
        EXPECT_EQ(0, std::memcmp(part.data(), rawBytes.data() + e.startSector * 512, part.size()));
    }
}

// The drive list over a made-up /sys and /dev: readable devices with a size, whole disks before
// their partitions, each described with its table; empty and unreadable ones left out.
TEST(DriveList, ListsReadableDevicesWithTheirPartitions) {
    TempDir dir;
    const std::string sys = dir.file("sys"), dev = dir.file("dev");
    std::string out;
    ASSERT_TRUE(run("mkdir -p " + quote(dev) + " " + quote(sys + "/class/block"), out)) << out;
    struct Node {
        const char* name;
        const char* sectors;
        bool hasNode;
    };
    for (const Node& n : {Node{"sdq", "131072", true}, Node{"sdq1", "20480", true}, Node{"loop0", "0", true},
                          Node{"sdr", "4096", false}, Node{"cciss!c0d0", "8", true}}) {
        const std::string block = sys + "/class/block/" + n.name;
        ASSERT_EQ(::mkdir(block.c_str(), 0755), 0);
        std::ofstream(block + "/size") << n.sectors << "\n";
        std::string node = n.name;
        std::replace(node.begin(), node.end(), '!', '/');
        if (!n.hasNode) continue;
        if (node.find('/') != std::string::npos)
            ::mkdir((dev + "/" + node.substr(0, node.find('/'))).c_str(), 0755);
        ASSERT_TRUE(fixtures::writeFileBytes(dev + "/" + node, std::vector<std::uint8_t>(4096, 0)));
    }
    std::string why;
    if (!makeMbrDisk(dev + "/sdq", why)) GTEST_SKIP() << why;

    const auto list = platform::listBlockDevices(sys, dev);
    std::vector<std::string> paths;
    for (const SourceInfo& s : list) paths.push_back(s.path);
    EXPECT_EQ(paths, (std::vector<std::string>{dev + "/cciss/c0d0", dev + "/sdq", dev + "/sdq1"}));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].partitionScheme, "MBR");
    expectPartitions(list[1], kMbrPartitions);
}

}  // namespace
}  // namespace quarrix
