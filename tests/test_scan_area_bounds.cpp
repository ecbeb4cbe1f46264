// A scan area larger than the drive (a boot record that claims too much, a size picked by hand) is
// cut to the drive, so that a scan of a small card cannot run for days.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "disk/boot_record.h"
#include "engine/context.h"
#include "engine/scan/drive_change.h"
#include "engine/scan/scan_driver.h"
#include "override/vote.h"
#include "platform/jpeg_decoder.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/test_volumes.h"

using namespace quarrix;
using namespace quarrix::fixtures;

namespace {

void put(std::vector<std::uint8_t>& v, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        v[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// An exFAT boot sector: heap at 2048, FAT at 128 of 64 sectors, 8 sectors a cluster.
std::vector<std::uint8_t> exfat(std::size_t bytes, std::uint64_t volumeLength, std::uint32_t clusters = 0) {
    std::vector<std::uint8_t> v(bytes, 0);
    v[0] = 0xEB, v[1] = 0x76, v[2] = 0x90;
    std::memcpy(&v[3], "EXFAT   ", 8);
    put(v, 72, volumeLength, 8);
    put(v, 80, 128, 4);
    put(v, 84, 64, 4);
    put(v, 88, 2048, 4);
    put(v, 92, clusters, 4);
    v[108] = 9;
    v[109] = 3;
    v[510] = 0x55, v[511] = 0xAA;
    return v;
}

// An NTFS boot sector with 512-byte sectors, 8 to a cluster. The size must be at least 512 bytes,
// since the signature goes into bytes 510 and 511.
std::vector<std::uint8_t> ntfs(std::size_t bytes, std::uint64_t totalSectors) {
    std::vector<std::uint8_t> v(bytes, 0);
    v[0] = 0xEB, v[1] = 0x52, v[2] = 0x90;
    std::memcpy(&v[3], "NTFS    ", 8);
    put(v, 11, 512, 2);
    v[13] = 8;
    put(v, 40, totalSectors, 8);
    v[510] = 0x55, v[511] = 0xAA;
    return v;
}

// The engine is built from references to the three members above it, so they must stay declared
// before it.
struct Rig {
    ScanState s;
    FakeHost host;
    platform::JpegDecoder decoder;
    Engine e{s, host, decoder};
};

TEST(ScanAreaBounds, BootRecordClaimingMoreThanTheDriveIsCutAndSaidSo) {
    constexpr std::size_t kBytes = 4 << 20;  // 8192 sectors
    struct Case {
        const char* name;
        std::vector<std::uint8_t> volume;
        std::int64_t claimed;  // 0: the record fits
        std::int64_t scanArea, blocks;
    };
    const std::vector<Case> cases = {
        // The heap begins at 2048: the blocks visited (all but the count's last) end with the volume.
        {"exFAT claiming 2^62 sectors", exfat(kBytes, std::uint64_t{1} << 62), std::int64_t{1} << 62, 8192,
         (8192 - 2048) / 8 + 1},
        {"NTFS claiming 1 TiB", ntfs(kBytes, std::uint64_t{1} << 31), std::int64_t{1} << 31, 8192, 8192 / 8},
        {"exFAT claiming one sector too many", exfat(kBytes, 8193), 8193, 8192, (8192 - 2048) / 8 + 1},
        {"exFAT that fits", exfat(kBytes, 8000), 0, 8000, (8000 - 2048) / 8 + 1},
        {"exFAT whose heap ends before the volume", exfat(kBytes, 8000, 500), 0, 8000, 500 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        loadVolume(r.e, std::make_unique<MemoryVolume>(c.volume), "card.img");
        EXPECT_EQ(r.s.scanArea, c.scanArea);
        EXPECT_EQ(r.s.blockCount, fixedFromWhole(c.blocks));
        if (c.claimed == 0) {
            EXPECT_TRUE(r.host.messages.empty());
        } else {
            ASSERT_EQ(r.host.messages.size(), 1u);
            EXPECT_EQ(r.host.messages[0],
                      std::make_pair(
                          "The boot record gives a volume of " + std::to_string(c.claimed) +
                              " sectors, but the drive holds only 8192: the scan ends at the drive's end.",
                          Icon::Exclamation));
        }
        EXPECT_EQ(r.host.overrideDialogs, 0) << "the rest of the geometry is good";
    }
}

// The parsers alone still give the claimed figures, without overflowing the fixed point.
TEST(ScanAreaBounds, HugeBlockCountsStayInTheFixedPoint) {
    const auto g = disk::parseExfatBootRecord(exfat(512, std::numeric_limits<std::int64_t>::max()).data());
    ASSERT_TRUE(g.ok);
    // At 8 sectors a block this is about 1.15e18 blocks; scaled by 10000 it would pass the 64-bit
    // limit of about 9.22e18, and a wrapped product could turn negative or lose its whole-number
    // form.
    EXPECT_GT(g.blockCount, 0);
    EXPECT_EQ(g.blockCount % 10000, 0);
    const auto one = disk::parseExfatBootRecord(exfat(512, std::uint64_t{1} << 62).data());
    EXPECT_GT(one.blockCount, 0);
}

TEST(ScanAreaBounds, AreaGivenByHandEndsAtTheDrivesEnd) {
    Rig r;
    auto counted = std::make_unique<FaultyVolume>(
        std::make_unique<MemoryVolume>(std::vector<std::uint8_t>(1 << 20, 0x11)), std::set<std::int64_t>{});
    FaultyVolume* volume = counted.get();
    r.s.driveHandle.attach(std::move(counted));
    r.s.startSector = 0;
    r.s.sectorsPerBlock = 8;
    r.s.scanArea = std::int64_t{1} << 31;  // "1024 GB" on a 1 MiB card
    r.s.blockCount = fixedFromWhole(r.s.scanArea / 8);
    scanDrive(r.e);
    ASSERT_GE(r.host.messages.size(), 2u);
    EXPECT_EQ(
        r.host.messages[0],
        std::make_pair(
            std::string("The scan area runs past the end of the drive (2048 sectors): the scan ends there."),
            Icon::Exclamation));
    EXPECT_EQ(r.host.messages[1].first, "Scan complete!");
    EXPECT_EQ(r.s.currentSector, 2048) << "every block inside the drive is visited, none beyond";
    EXPECT_LE(volume->bytesRead, 2u << 20);

    // The vote stops at the drive's end too.
    OverrideFields view;
    r.s.scanArea = std::int64_t{1} << 40;
    getblocksize(r.s, r.host, view);
    EXPECT_EQ(r.s.currentSector, 2048);
}

}  // namespace
