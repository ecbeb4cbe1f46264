// The drive change through the recording host: a FAT32 card, a volume with no known file system,
// boot records that fail to parse, a failed open and an unreadable boot area.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/jpeg/data_walk.h"
#include "engine/jpeg/header_walk.h"
#include "engine/scan/drive_change.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/image_file_volume.h"
#include "tests/fixtures/test_volumes.h"

namespace quarrix {
namespace {

using fixtures::FakeHost;

class NoPictures : public PictureDecoder {
public:
    std::shared_ptr<const Picture> decode(const std::uint8_t*, std::size_t, int, int) const override {
        return nullptr;
    }
};

struct Rig {
    ScanState s;
    FakeHost host;
    NoPictures decoder;
    Engine e{s, host, decoder};
};

void put(std::vector<std::uint8_t>& v, std::size_t off, std::uint64_t x, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) v[off + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

// A 1 MiB volume whose first sector is a FAT16-shaped or NTFS-shaped boot sector.
std::vector<std::uint8_t> fat16Volume(unsigned rootEntries, unsigned secPerClus = 64) {
    std::vector<std::uint8_t> v(1 << 20, 0);
    v[0] = 0xEB, v[1] = 0x3C, v[2] = 0x90;
    std::memcpy(&v[3], "MSWIN4.1", 8);
    put(v, 11, 512, 2);
    v[13] = static_cast<std::uint8_t>(secPerClus);
    put(v, 14, 4, 2);
    v[16] = 2;
    put(v, 17, rootEntries, 2);
    v[21] = 0xF8;
    put(v, 22, 128, 2);
    put(v, 32, 2097152, 4);
    v[510] = 0x55, v[511] = 0xAA;
    return v;
}
std::vector<std::uint8_t> ntfsVolume(unsigned spc, std::uint64_t totalSectors) {
    std::vector<std::uint8_t> v(1 << 20, 0);
    v[0] = 0xEB, v[1] = 0x52, v[2] = 0x90;
    std::memcpy(&v[3], "NTFS    ", 8);
    put(v, 11, 512, 2);
    v[13] = static_cast<std::uint8_t>(spc);
    put(v, 40, totalSectors, 8);
    v[510] = 0x55, v[511] = 0xAA;
    return v;
}

std::unique_ptr<disk::Volume> memory(std::vector<std::uint8_t> bytes) {
    return std::make_unique<fixtures::MemoryVolume>(std::move(bytes));
}

std::uint64_t field(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) {
        ADD_FAILURE() << "no " << pattern << " in\n" << text;
        return 0;
    }
    return std::stoull(m[1].str());
}

// The calls from the first that matches prefix on; the drive change's order is part of its contract.
std::vector<std::string> callsFrom(const FakeHost& h, const std::string& prefix) {
    for (std::size_t i = 0; i < h.calls.size(); ++i)
        if (h.calls[i].rfind(prefix, 0) == 0)
            return {h.calls.begin() + static_cast<std::ptrdiff_t>(i), h.calls.end()};
    return {};
}

TEST(DriveChange, Fat32CardSetsGeometryLabelsAndMap) {
    if (fixtures::findTool("mkfs.vfat").empty() || fixtures::findTool("fsck.vfat").empty())
        GTEST_SKIP() << "no dosfstools";
    fixtures::TempDir dir;
    const std::string img = dir.file("card.img");
    std::string out;
    ASSERT_EQ(
        fixtures::runCommand("truncate -s 1G '" + img + "' && mkfs.vfat -F 32 -s 8 '" + img + "'", &out), 0)
        << out;
    ASSERT_EQ(fixtures::runCommand("fsck.vfat -n -v '" + img + "'", &out), 0) << out;
    const std::uint64_t start = field(out, R"(Data area starts at byte \d+ \(sector (\d+)\))");
    const std::uint64_t clusters = field(out, R"((\d+) data clusters)");
    const std::uint64_t fatSectors = field(out, R"(\(= (\d+) sectors\))");
    const std::uint64_t reserved = field(out, R"((\d+) reserved sectors?)");
    const std::uint64_t total = field(out, R"((\d+) sectors total)");
    const std::int64_t blocks =
        std::llround((double(total) - 2.0 * double(fatSectors) - double(reserved)) / 8.0);

    Rig r;
    r.s.freeBlockMap.assign(3, 0xFF);
    auto counting =
        std::make_unique<fixtures::CountingVolume>(std::make_unique<fixtures::ImageFileVolume>(img));
    auto* counter = counting.get();
    loadVolume(r.e, std::move(counting), img);

    EXPECT_TRUE(r.host.messages.empty());
    EXPECT_EQ(r.host.overrideDialogs, 0);
    EXPECT_EQ(r.s.sectorsPerBlock, 8);
    EXPECT_EQ(r.s.startSector, static_cast<std::int64_t>(start));
    EXPECT_EQ(r.s.scanArea, static_cast<std::int64_t>(total));
    EXPECT_EQ(r.s.blockCount, blocks * 10000);
    const std::vector<std::string> expected = {
        "clearpreview",
        "blocks:blocks: " + std::to_string(blocks),
        "start:start: " + std::to_string(start),
        "blocksize:blocksize: 8",
        "scanarea:scanarea: " + std::to_string(total) + "|1GB",
        "current:Currently 1GB.",
        "freespace:on",
        "scanarea:scanarea: " + std::to_string(total) + "|1GB",
        "current:Currently 1GB.",
    };
    EXPECT_EQ(r.host.calls, expected);
    EXPECT_TRUE(r.s.driveHandle.valid());
    ASSERT_EQ(r.s.blockBuffer.size(), 65536u);
    EXPECT_EQ(r.s.blockBuffer[510], 0x55);
    EXPECT_EQ(r.s.blockBuffer[511], 0xAA);
    EXPECT_EQ(r.s.freeBlockMap.size(), clusters / 8 + 17);
    EXPECT_EQ(r.s.freeBlockMap[0] & 1, 1) << "the root directory's cluster is in use";
    EXPECT_EQ(counter->outside, 0u);
    EXPECT_LE(counter->bytes, 65536 + 512 + fatSectors * 512);
}

TEST(DriveChange, UnrecognisedVolumeZeroesGeometryAndOpensTheOverride) {
    Rig r;
    r.s.sectorsPerBlock = 64;
    r.s.startSector = 8192;
    r.s.scanArea = 1000000;
    r.s.blockCount = 15497 * 10000;
    r.s.freeBlockMap.assign(20, 0xFF);  // the previous drive's map
    ScanState atDialog;
    r.host.onOverrideDialog = [&] {
        atDialog.sectorsPerBlock = r.s.savedSectorsPerBlock;
        atDialog.startSector = r.s.savedStartSector;
        atDialog.scanArea = r.s.savedScanArea;
    };
    std::vector<std::uint8_t> udfLike(1 << 20, 0);
    std::memcpy(&udfLike[32768 + 1], "BEA01", 5);
    loadVolume(r.e, memory(udfLike), "udf.img");

    ASSERT_EQ(r.host.messages.size(), 1u);
    EXPECT_EQ(r.host.messages[0].first,
              "I can not determine the file system type. You need to set values manually using 'Override'.");
    EXPECT_EQ(r.host.messages[0].second, Icon::Error);
    EXPECT_EQ(r.s.sectorsPerBlock, 1);
    EXPECT_EQ(r.s.startSector, 0);
    EXPECT_EQ(r.s.scanArea, 0);
    EXPECT_EQ(r.s.blockCount, 0);
    EXPECT_EQ(atDialog.sectorsPerBlock, 1);
    EXPECT_EQ(atDialog.startSector, 0);
    EXPECT_EQ(atDialog.scanArea, 0);
    const std::vector<std::string> expected = {
        "message:I can not determine the file system type. You need to set values manually using 'Override'.",
        "blocks:blocks: 0",
        "start:start: 0",
        "blocksize:blocksize: 1",
        "scanarea:scanarea: 0|0 MB",
        "max:max: 0",
        "scanarea:scanarea: 0|0 MB",
        "current:Currently 0 MB.",
        "dialog",
        "freespace:off",
        "scanarea:scanarea: 0|0 MB",
        "current:Currently 0 MB.",
    };
    EXPECT_EQ(callsFrom(r.host, "message:"), expected);
    EXPECT_TRUE(r.s.freeBlockMap.empty()) << "another drive's map must not outlive the change";
}

struct FailCase {
    const char* what;
    std::function<std::vector<std::uint8_t>()> volume;
    std::string message;
    std::int32_t spb;  // geometry after the failed parse: earlier fields new, later ones as before
    std::int64_t start, scanArea;
    bool freeSpace;
};

// Root directories beyond 16 bits of bytes are valid layouts (mkfs.vfat -r 1024 makes one): the
// geometry comes from the boot record, and no override is asked for.
TEST(DriveChange, LargeFat16RootDirectoriesNeedNoOverride) {
    for (const auto& [entries, start] :
         {std::pair{1024u, 324}, std::pair{2048u, 388}, std::pair{512u, 292}}) {
        SCOPED_TRACE(entries);
        Rig r;
        loadVolume(r.e, memory(fat16Volume(entries)), "big-root.img");
        EXPECT_EQ(r.host.overrideDialogs, 0);
        EXPECT_EQ(r.s.startSector, start);
        EXPECT_EQ(r.s.sectorsPerBlock, 64);
        for (const auto& m : r.host.messages) EXPECT_NE(m.second, Icon::Error) << m.first;
    }
}

TEST(DriveChange, FailedParseKeepsEarlierFieldsWarnsAndOpensTheOverride) {
    const std::vector<FailCase> table = {
        {"NTFS with 0 sectors per cluster", [] { return ntfsVolume(0, 123456); },
         "Error parsing NTFS boot record. Use Overrides to determine parameters.", 0, 0, 123456, false},
    };
    for (const FailCase& c : table) {
        SCOPED_TRACE(c.what);
        Rig r;
        r.s.sectorsPerBlock = 9;
        r.s.startSector = 777;
        r.s.scanArea = 555;
        r.s.blockCount = 333 * 10000;
        std::vector<std::string> callsAtDialog;
        ScanState saved;
        r.host.onOverrideDialog = [&] {
            callsAtDialog = r.host.calls;
            saved.sectorsPerBlock = r.s.savedSectorsPerBlock;
            saved.startSector = r.s.savedStartSector;
            saved.scanArea = r.s.savedScanArea;
            r.s.scanArea = 67108864;  // the user picks "32 GB" and presses OK
        };
        loadVolume(r.e, memory(c.volume()), "bad.img");

        ASSERT_EQ(r.host.messages.size(), 1u);
        EXPECT_EQ(r.host.messages[0].first, c.message);
        EXPECT_EQ(r.host.messages[0].second, Icon::Exclamation);
        EXPECT_EQ(r.host.overrideDialogs, 1);
        EXPECT_EQ(saved.sectorsPerBlock, c.spb);
        EXPECT_EQ(saved.startSector, c.start);
        EXPECT_EQ(saved.scanArea, c.scanArea);
        EXPECT_EQ(r.s.blockCount, 333 * 10000)
            << "the failed step and those after it leave their fields alone";
        // Between the warning and the dialog only the "max: " label changes.
        EXPECT_EQ(callsAtDialog,
                  (std::vector<std::string>{"clearpreview", "message:" + c.message,
                                            "max:max: " + std::to_string(c.scanArea), "dialog"}));
        EXPECT_EQ(callsFrom(r.host, "clearpreview"),
                  (std::vector<std::string>{"clearpreview", "message:" + c.message,
                                            "max:max: " + std::to_string(c.scanArea), "dialog",
                                            c.freeSpace ? "freespace:on" : "freespace:off",
                                            "scanarea:scanarea: 67108864|32GB", "current:Currently 32GB."}));
    }
}

TEST(DriveChange, FailedOpenChangesNothingElse) {
    Rig r;
    r.s.sectorsPerBlock = 64;
    r.s.startSector = 3820;
    r.s.scanArea = 15523840;
    r.s.blockCount = std::int64_t{242500} * 10000;
    r.s.freeBlockMap.assign(10, 0x0F);
    loadVolume(r.e, nullptr, "/dev/nothing");

    ASSERT_EQ(r.host.messages.size(), 1u);
    EXPECT_EQ(r.host.messages[0].first, "Error opening disk!");
    EXPECT_EQ(r.host.messages[0].second, Icon::Error);
    EXPECT_FALSE(r.s.driveHandle.valid());
    EXPECT_EQ(r.s.sectorsPerBlock, 64);
    EXPECT_EQ(r.s.startSector, 3820);
    EXPECT_EQ(r.s.scanArea, 15523840);
    EXPECT_EQ(r.s.blockCount, std::int64_t{242500} * 10000);
    EXPECT_EQ(r.s.freeBlockMap, std::vector<std::uint8_t>(10, 0x0F));
    EXPECT_EQ(r.host.calls, (std::vector<std::string>{"clearpreview", "message:Error opening disk!"}));
}

TEST(DriveChange, OnlyAnUnreadableBootSectorCostsTheGeometry) {
    // The boot sector the drive cannot deliver: the parsers see zeros, which name nothing. Any other
    // sector of the boot area unreadable: it reads as zeros, and the boot sector still gives the
    // geometry (it used to zero the whole area and make the card unscannable).
    for (const std::int64_t bad : {std::int64_t{0}, std::int64_t{3}}) {
        SCOPED_TRACE("unreadable sector " + std::to_string(bad));
        Rig r;
        auto faulty =
            std::make_unique<fixtures::FaultyVolume>(memory(fat16Volume(512)), std::set<std::int64_t>{bad});
        loadVolume(r.e, std::move(faulty), "faulty.img");
        ASSERT_GE(r.host.messages.size(), 1u);
        if (bad == 0) {
            EXPECT_EQ(r.host.messages[0].second, Icon::Error);
            EXPECT_EQ(r.s.sectorsPerBlock, 1);
            EXPECT_EQ(r.host.freeSpaceAvailable, 0);
        } else {
            EXPECT_NE(r.host.messages[0].second, Icon::Error) << r.host.messages[0].first;
            EXPECT_EQ(r.s.sectorsPerBlock, 64);
            EXPECT_EQ(r.s.startSector, 4 + 2 * 128 + 512 * 32 / 512);
            EXPECT_TRUE(std::all_of(r.s.blockBuffer.begin() + bad * 512,
                                    r.s.blockBuffer.begin() + bad * 512 + 512,
                                    [](std::uint8_t b) { return b == 0; }));
        }
        EXPECT_TRUE(r.s.driveHandle.badSectors().contains(bad));
    }
}

// A FAT32 card whose sector 0 is dead: its backup boot sector (sector 6) gives the card's own
// geometry, said so, instead of the override's guess; a dead backup too leaves only the override.
TEST(DriveChange, DeadBootSectorOfFat32TakesTheBackup) {
    if (fixtures::findTool("mkfs.vfat").empty()) GTEST_SKIP() << "no dosfstools";
    fixtures::TempDir dir;
    const std::string img = dir.file("card.img");
    std::string out;
    ASSERT_EQ(
        fixtures::runCommand("truncate -s 300M '" + img + "' && mkfs.vfat -F 32 -s 8 '" + img + "'", &out), 0)
        << out;
    Rig whole;
    loadVolume(whole.e, std::make_unique<fixtures::ImageFileVolume>(img), img);
    ASSERT_EQ(whole.s.fileSystem, "FAT32");
    struct Case {
        const char* what;
        std::set<std::int64_t> bad;
        bool geometry;
    };
    for (const Case& c : {Case{"sector 0 dead", {0}, true}, Case{"sectors 0 and 6 dead", {0, 6}, false}}) {
        SCOPED_TRACE(c.what);
        Rig r;
        loadVolume(
            r.e,
            std::make_unique<fixtures::FaultyVolume>(std::make_unique<fixtures::ImageFileVolume>(img), c.bad),
            img);
        ASSERT_FALSE(r.host.messages.empty());
        if (c.geometry) {
            EXPECT_EQ(r.host.messages[0].first,
                      "The boot sector (sector 0) could not be read: the geometry comes from "
                      "its backup copy in sector 6.");
            EXPECT_EQ(r.host.overrideDialogs, 0);
            EXPECT_EQ(r.s.fileSystem, "FAT32");
            EXPECT_EQ(r.s.startSector, whole.s.startSector);
            EXPECT_EQ(r.s.sectorsPerBlock, 8);
            EXPECT_EQ(r.s.scanArea, whole.s.scanArea);
            EXPECT_EQ(r.s.blockCount, whole.s.blockCount);
        } else {
            EXPECT_EQ(r.host.messages[0].second, Icon::Error);
            EXPECT_EQ(r.host.overrideDialogs, 1);
        }
    }
}

TEST(DriveChange, OverrideButtonPathSavesGeometry) {
    Rig r;
    r.s.sectorsPerBlock = 64;
    r.s.startSector = 16384;
    r.s.scanArea = 62333952;
    showOverrideDialog(r.e);
    EXPECT_EQ(r.s.savedSectorsPerBlock, 64);
    EXPECT_EQ(r.s.savedStartSector, 16384);
    EXPECT_EQ(r.s.savedScanArea, 62333952);
    EXPECT_EQ(r.host.calls, (std::vector<std::string>{"max:max: 62333952", "dialog"}));
}

}  // namespace
}  // namespace quarrix
