// The boot-record parsers over hand-built boot sectors: the worked numbers, the limits that fail a
// parse and which fields a failed parse has already set, and the rounding of the block count.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "disk/boot_record.h"
#include "disk/filesystem_name.h"

using namespace quarrix::disk;

namespace {

using Sector = std::array<std::uint8_t, 512>;

void put(Sector& s, std::size_t off, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) s[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct FatFields {
    unsigned secPerClus = 0, rsvd = 0, numFats = 0, rootEnt = 0, totSec16 = 0, fatSz16 = 0;
    std::uint32_t totSec32 = 0, fatSz32 = 0;
};

// A FAT boot sector shaped as mkfs would write it, so that detection sees it as FAT too.
Sector fatSector(const FatFields& f) {
    Sector s{};
    s[0] = 0xEB, s[1] = 0x3C, s[2] = 0x90;
    std::memcpy(&s[3], "MSWIN4.1", 8);
    put(s, 11, 512, 2);
    s[13] = static_cast<std::uint8_t>(f.secPerClus);
    put(s, 14, f.rsvd, 2);
    s[16] = static_cast<std::uint8_t>(f.numFats);
    put(s, 17, f.rootEnt, 2);
    put(s, 19, f.totSec16, 2);
    s[21] = 0xF8;
    put(s, 22, f.fatSz16, 2);
    put(s, 32, f.totSec32, 4);
    put(s, 36, f.fatSz32, 4);
    s[510] = 0x55, s[511] = 0xAA;
    return s;
}

Sector exfatSector(std::uint64_t volumeLength, std::uint32_t fatOffset, std::uint32_t fatLength,
                   std::uint32_t heapOffset, std::uint32_t clusters, unsigned shift) {
    Sector s{};
    s[0] = 0xEB, s[1] = 0x76, s[2] = 0x90;
    std::memcpy(&s[3], "EXFAT   ", 8);
    put(s, 72, volumeLength, 8);
    put(s, 80, fatOffset, 4);
    put(s, 84, fatLength, 4);
    put(s, 88, heapOffset, 4);
    put(s, 92, clusters, 4);
    put(s, 96, 4, 4);
    s[108] = 9;
    s[109] = static_cast<std::uint8_t>(shift);
    s[110] = 1;
    s[510] = 0x55, s[511] = 0xAA;
    return s;
}

Sector ntfsSector(unsigned spc, std::uint64_t totalSectors) {
    Sector s{};
    s[0] = 0xEB, s[1] = 0x52, s[2] = 0x90;
    std::memcpy(&s[3], "NTFS    ", 8);
    put(s, 11, 512, 2);
    s[13] = static_cast<std::uint8_t>(spc);
    s[21] = 0xF8;
    put(s, 40, totalSectors, 8);
    s[510] = 0x55, s[511] = 0xAA;
    return s;
}

struct Case {
    const char* what;
    std::string fsName;  // the name the parser is dispatched on
    std::function<Sector()> sector;
    std::string detected;  // what fileSystemName makes of the sector
    bool ok;
    GeometryField failedAt;
    // Expected fields; -1 = the parse must not have set this field.
    std::int64_t spb, start, scanArea, blocks;
    std::int64_t gb;  // -1: not checked
    std::uint64_t clusters;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"FAT32 worked example", "FAT32",
         [] {
             return fatSector(
                 {.secPerClus = 64, .rsvd = 32, .numFats = 2, .totSec32 = 15523840, .fatSz32 = 1894});
         },
         "FAT32", true, GeometryField::None, 64, 3820, 15523840, 242500, 7, 242500},
        {"FAT16 worked example", "FAT16",
         [] {
             return fatSector({.secPerClus = 64,
                               .rsvd = 4,
                               .numFats = 2,
                               .rootEnt = 512,
                               .fatSz16 = 128,
                               .totSec32 = 2097152});
         },
         "FAT16", true, GeometryField::None, 64, 292, 2097152, 32764, 1, 32763},
        {"FAT16 with TotSec16 only", "FAT",
         [] {
             return fatSector({.secPerClus = 4,
                               .rsvd = 1,
                               .numFats = 2,
                               .rootEnt = 512,
                               .totSec16 = 40000,
                               .fatSz16 = 40});
         },
         // The count the FAT sizes give would run 7 blocks past the volume's end: it ends there.
         "FAT16", true, GeometryField::None, 4, 113, 40000, 9973, 0, 9971},
        {"FAT12 sized by cluster count", "FAT12",
         [] {
             return fatSector({.secPerClus = 4,
                               .rsvd = 1,
                               .numFats = 2,
                               .rootEnt = 512,
                               .totSec16 = 16384,
                               .fatSz16 = 12});
         },
         "FAT12", true, GeometryField::None, 4, 57, 16384, 4083, 0, 4081},
        // Sizes beyond 16 bits are valid layouts: the data area starts after all of it.
        {"FAT16 with a 1024-entry root directory", "FAT16",
         [] {
             return fatSector({.secPerClus = 64,
                               .rsvd = 4,
                               .numFats = 2,
                               .rootEnt = 1024,
                               .fatSz16 = 128,
                               .totSec32 = 2097152});
         },
         "FAT16", true, GeometryField::None, 64, 324, 2097152, 32764, 1, 32762},
        {"FAT16 with a 4096-entry root directory", "FAT16",
         [] {
             return fatSector({.secPerClus = 4,
                               .rsvd = 1,
                               .numFats = 2,
                               .rootEnt = 4096,
                               .fatSz16 = 64,
                               .totSec32 = 65536});
         },
         "FAT16", true, GeometryField::None, 4, 385, 65536, 16289, 0, 16287},
        {"FAT16 root directory of part of a sector fills the sector", "FAT16",
         [] {
             return fatSector({.secPerClus = 4,
                               .rsvd = 1,
                               .numFats = 2,
                               .rootEnt = 1000,
                               .fatSz16 = 64,
                               .totSec32 = 65536});
         },
         "FAT16", true, GeometryField::None, 4, 192, 65536, 16337, 0, 16336},
        {"FAT16 FAT area beyond the signed 16-bit range", "FAT16",
         [] {
             return fatSector({.secPerClus = 64,
                               .rsvd = 1,
                               .numFats = 2,
                               .rootEnt = 512,
                               .fatSz16 = 16384,
                               .totSec32 = 4000000});
         },
         "FAT16", true, GeometryField::None, 64, 32801, 4000000, 61988, 2, 61987},
        {"FAT16 reserved sectors and many FATs beyond 16 bits", "FAT16",
         [] {
             return fatSector({.secPerClus = 64,
                               .rsvd = 40000,
                               .numFats = 4,
                               .rootEnt = 512,
                               .fatSz16 = 256,
                               .totSec32 = 4000000});
         },
         "FAT16", true, GeometryField::None, 64, 41056, 4000000, 61860, 2, 61858},
        {"FAT16 root directory half a sector rounds to even", "FAT16",
         [] {
             return fatSector(
                 {.secPerClus = 4, .rsvd = 5, .numFats = 2, .rootEnt = 8, .totSec16 = 40000, .fatSz16 = 128});
         },
         "FAT16", true, GeometryField::None, 4, 262, 40000, 9935, 0, 9934},
        {"zeros reported as FAT32", "FAT32", [] { return Sector{}; }, "", false, GeometryField::BlockCount, 0,
         0, 0, -1, -1, 0},
        {"FAT32 with one FAT still subtracts two", "FAT32",
         [] {
             return fatSector(
                 {.secPerClus = 8, .rsvd = 32, .numFats = 1, .totSec32 = 1000000, .fatSz32 = 1000});
         },
         "FAT32", true, GeometryField::None, 8, 1032, 1000000, 124746, 0, 124871},
        {"FAT32 start sector beyond 32 bits", "FAT32",
         [] {
             return fatSector(
                 {.secPerClus = 8, .rsvd = 32, .numFats = 2, .totSec32 = 0xFFFFFFFF, .fatSz32 = 0x40000000});
         },
         "", false, GeometryField::StartSector, 8, -1, -1, -1, -1, 0},
        {"exFAT worked example", "EXFAT", [] { return exfatSector(62333952, 2048, 7680, 16384, 243424, 8); },
         "EXFAT", true, GeometryField::None, 256, 16384, 62333952, 243424, 30, 243424},
        {"exFAT of zeros succeeds with one sector per block", "EXFAT", [] { return Sector{}; }, "", true,
         GeometryField::None, 1, 0, 0, 0, 0, 0},
        {"exFAT cluster shift 31 fails after the start sector", "EXFAT",
         [] { return exfatSector(1 << 20, 128, 64, 4096, 10, 31); }, "EXFAT", false,
         GeometryField::SectorsPerBlock, -1, 4096, -1, -1, -1, 10},
        {"exFAT heap offset beyond 32 bits fails first", "EXFAT",
         [] { return exfatSector(1 << 20, 128, 64, 0x80000000u, 10, 3); }, "EXFAT", false,
         GeometryField::StartSector, -1, -1, -1, -1, -1, 10},
        // 229373 / 65536 = 3.49995..: four places make it 3.5, which goes to the even 4.
        {"block count rounds to four places first", "EXFAT",
         [] { return exfatSector(229373, 0, 0, 0, 3, 16); }, "EXFAT", true, GeometryField::None, 65536, 0,
         229373, 4, 0, 3},
        {"NTFS worked example", "NTFS", [] { return ntfsSector(8, 1953523711); }, "NTFS", true,
         GeometryField::None, 8, 0, 1953523711, 244190464, 932, 244190463},
        {"NTFS sectors per cluster 0", "NTFS", [] { return ntfsSector(0, 1000000); }, "NTFS", false,
         GeometryField::BlockCount, 0, 0, 1000000, -1, -1, 0},
    };
    return table;
}

}  // namespace

TEST(BootRecord, TableOfWorkedCases) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const Sector s = c.sector();
        bool known = false;
        const BootGeometry g = parseBootRecord(c.fsName, s.data(), known);
        ASSERT_TRUE(known);
        EXPECT_EQ(g.ok, c.ok);
        EXPECT_EQ(g.failedAt, c.failedAt);
        EXPECT_EQ(g.hasSectorsPerBlock, c.spb >= 0);
        EXPECT_EQ(g.hasStartSector, c.start >= 0);
        EXPECT_EQ(g.hasScanArea, c.scanArea >= 0);
        EXPECT_EQ(g.hasBlockCount, c.blocks >= 0);
        if (c.spb >= 0) {
            EXPECT_EQ(g.sectorsPerBlock, c.spb);
        }
        if (c.start >= 0) {
            EXPECT_EQ(g.startSector, c.start);
        }
        if (c.scanArea >= 0) {
            EXPECT_EQ(g.scanArea, c.scanArea);
        }
        if (c.blocks >= 0) {
            EXPECT_EQ(g.blockCount, c.blocks * 10000);
        }
        if (c.gb >= 0) {
            EXPECT_EQ(gbFigure(g.scanArea), c.gb);
        }
        EXPECT_EQ(fileSystemName(s.data(), s.size()), c.detected);
        EXPECT_EQ(clusterCount(c.fsName, s.data()), c.clusters);
        if (!c.ok) {
            EXPECT_NE(parseFailureMessage(c.fsName), "");
        }
    }
}

TEST(BootRecord, FailureMessagesAndDispatch) {
    struct Msg {
        std::string name, text;
    };
    const std::vector<Msg> msgs = {
        {"FAT12", "Error parsing FAT boot record. Use Overrides to determine parameters."},
        {"FAT16", "Error parsing FAT boot record. Use Overrides to determine parameters."},
        {"FAT", "Error parsing FAT boot record. Use Overrides to determine parameters."},
        {"FAT32", "Error parsing FAT32 boot record. Use Overrides to determine parameters."},
        {"EXFAT", "Error parsing exFAT boot record. Use Overrides to determine parameters."},
        {"NTFS", "Error parsing NTFS boot record. Use Overrides to determine parameters."},
    };
    for (const Msg& m : msgs) EXPECT_EQ(parseFailureMessage(m.name), m.text) << m.name;
    const Sector zeros{};
    for (const char* other : {"exFAT", "UDF", "", "ntfs", "                "}) {
        bool known = true;
        parseBootRecord(other, zeros.data(), known);
        EXPECT_FALSE(known) << '"' << other << '"';
    }
}

TEST(BootRecord, GbFigureRoundsHalvesToEven) {
    struct G {
        std::int64_t sectors, gb;
    };
    const std::vector<G> table = {
        {62333952, 30},         {67108864, 32}, {15523840, 7},        {1048576, 0} /* 0.5 */,
        {3145728, 2} /* 1.5 */, {0, 0},         {4294967296LL, 2048},
    };
    for (const G& g : table) EXPECT_EQ(gbFigure(g.sectors), g.gb) << g.sectors;
}

TEST(FileSystemName, RejectsWhatIsNoKnownBootSector) {
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        Sector s;
        for (auto& b : s) b = static_cast<std::uint8_t>(rng());
        s[510] = 0x55, s[511] = 0xAA;
        EXPECT_EQ(fileSystemName(s.data(), s.size()), "") << "random sector " << i;
    }
    Sector fat =
        fatSector({.secPerClus = 64, .rsvd = 32, .numFats = 2, .totSec32 = 15523840, .fatSz32 = 1894});
    EXPECT_EQ(fileSystemName(fat.data(), 511), "") << "short boot area";
    Sector noSig = fat;
    noSig[511] = 0;
    EXPECT_EQ(fileSystemName(noSig.data(), noSig.size()), "");
    Sector badCluster = fat;
    badCluster[13] = 3;
    EXPECT_EQ(fileSystemName(badCluster.data(), badCluster.size()), "") << "cluster size not a power of two";
    Sector sixteenBit = fatSector(
        {.secPerClus = 1, .rsvd = 1, .numFats = 2, .rootEnt = 512, .fatSz16 = 256, .totSec32 = 70000});
    EXPECT_EQ(fileSystemName(sixteenBit.data(), sixteenBit.size()), "")
        << "FAT16 BPB with a FAT32 cluster count";
}

// A boot record may claim a volume of nearly 2^63 sectors; the block count over its data area must
// not wrap round to a negative count (the fuzzer's find: an exFAT card of 2^63 - 1 sectors from sector 0).
TEST(BlockCount, AVolumeOfNearlyTwoToTheSixtyThreeSectorsGivesNoNegativeCount) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::int64_t start;
        std::int32_t sectorsPerBlock;
        std::int64_t area;
    } cases[] = {{0, 1, kMax}, {0, 2, kMax}, {0, 256, kMax}, {1, 1, kMax}, {2048, 8, kMax - 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " " << c.sectorsPerBlock << " " << c.area);
        BootGeometry g;
        g.sectorsPerBlock = c.sectorsPerBlock;
        g.startSector = c.start;
        EXPECT_GT(blockCountFor(g, c.area), 0);
    }
}
