#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <numeric>

#include "disk/drive_io.h"
#include "tests/fixtures/test_volumes.h"

namespace quarrix {
namespace {

using fixtures::FaultyVolume;
using fixtures::MemoryVolume;

// 16 sectors whose every byte tells its own sector number (sector s holds bytes s + 1).
std::vector<std::uint8_t> numberedSectors() {
    std::vector<std::uint8_t> v(16 * 512);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i / 512 + 1);
    return v;
}

TEST(DriveHandle, ReadsAroundBadSectorsAndPastTheEnd) {
    struct Case {
        const char* name;
        std::set<std::int64_t> bad;
        std::int64_t sector;
        std::size_t sectors;
        bool ok;
        std::vector<int> expected;  // per sector read: its number + 1, or 0 for zeros
        std::string named;          // the sectors as the error text names them
    };
    const std::vector<Case> cases = {
        {"clean", {}, 2, 3, true, {3, 4, 5}, ""},
        {"bad sector in the middle costs only itself", {5}, 3, 4, false, {4, 5, 0, 7}, "Sector 5"},
        {"two bad sectors", {3, 6}, 2, 6, false, {3, 0, 5, 6, 0, 8}, "Sectors 3, 6"},
        {"a run of them", {4, 5, 6}, 2, 6, false, {3, 4, 0, 0, 0, 8}, "Sectors 4 to 6"},
        {"past the end reads as zeros and is no error", {}, 14, 4, true, {15, 16, 0, 0}, ""},
        {"wholly past the end", {}, 20, 2, true, {0, 0}, ""},
        {"bad sector and the end", {15}, 14, 3, false, {15, 0, 0}, "Sector 15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        disk::DriveHandle h;
        // A device hands over the bytes before a bad sector, so the read knows where it stopped.
        h.attach(
            std::make_unique<FaultyVolume>(std::make_unique<MemoryVolume>(numberedSectors()), c.bad, true));
        std::vector<std::uint8_t> buf(c.sectors * 512, 0xEE);
        EXPECT_EQ(h.readAtSector(c.sector, buf.data(), buf.size()), c.ok);
        for (std::size_t k = 0; k < c.sectors; ++k) {
            for (std::size_t i = 0; i < 512; ++i) {
                ASSERT_EQ(buf[k * 512 + i], c.expected[k]) << "sector " << k << " byte " << i;
            }
        }
        EXPECT_EQ(h.position(),
                  static_cast<std::uint64_t>(c.sector + static_cast<std::int64_t>(c.sectors)) * 512);
        EXPECT_EQ(h.systemErrorText().empty(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(h.systemErrorText(), c.named + " could not be read: " + std::strerror(EIO));
        }
    }
}

// A failing card may spend seconds on every read of a bad sector: each is asked for at most twice
// (in the large read and on its own), and never again once known, whichever reads come after.
TEST(DriveHandle, EachBadSectorIsReadAtMostTwiceAndThenReadsAsZeros) {
    struct Case {
        const char* name;
        std::set<std::int64_t> bad;
        bool deviceLike;  // the volume hands over the bytes before a bad sector
    };
    const std::vector<Case> cases = {
        {"one bad sector", {9}, false},
        {"one bad sector, device-like", {9}, true},
        {"scattered and clustered", {3, 7, 8, 9, 14}, false},
        {"scattered and clustered, device-like", {3, 7, 8, 9, 14}, true},
        {"first and last", {0, 15}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = std::make_unique<FaultyVolume>(std::make_unique<MemoryVolume>(numberedSectors()), c.bad,
                                                c.deviceLike);
        FaultyVolume* faulty = v.get();
        disk::DriveHandle h;
        h.attach(std::move(v));
        std::vector<std::uint8_t> buf(16 * 512);
        // The whole volume, then overlapping pieces of it, then sector by sector, as a scan's spans,
        // chunk reads and single-block reads come one after another.
        EXPECT_FALSE(h.readAtSector(0, buf.data(), buf.size()));
        // A read that failed is narrowed down only where bytes are needed: here all of them.
        h.fillIn(0, buf.data(), buf.size());
        EXPECT_EQ(h.badSectors().sectorCount(), static_cast<std::int64_t>(c.bad.size()));
        const std::size_t readsAfterFirst = faulty->reads.size();
        EXPECT_TRUE(h.readAtSector(2, buf.data(), 10 * 512)) << "known bad sectors are no new failure";
        for (std::int64_t k = 0; k < 16; ++k) {
            EXPECT_TRUE(h.readAtSector(k, buf.data(), 512));
            EXPECT_EQ(buf[0], c.bad.count(k) ? 0 : k + 1) << "sector " << k;
        }
        for (std::int64_t k : c.bad) EXPECT_LE(faulty->readsOf(k), 2) << "sector " << k;
        for (std::size_t i = readsAfterFirst; i < faulty->reads.size(); ++i) {
            const auto [first, last] = faulty->reads[i];
            const auto bad = c.bad.lower_bound(first);
            EXPECT_TRUE(bad == c.bad.end() || *bad > last)
                << "read " << first << "-" << last << " asks for a known bad sector";
        }
        // A new volume starts with nothing known.
        h.attach(std::make_unique<MemoryVolume>(numberedSectors()));
        EXPECT_EQ(h.badSectors().sectorCount(), 0);
    }
}

// An image that gives out before its claimed end (cut short while open): everything from there on
// is one unreadable stretch, told once, and not asked for sector by sector.
TEST(DriveHandle, SourceThatEndsEarlyIsOneUnreadableStretch) {
    auto v = std::make_unique<fixtures::CutShortVolume>(numberedSectors(), 4096 * 512);
    fixtures::CutShortVolume* cut = v.get();
    disk::DriveHandle h;
    h.attach(std::move(v));
    std::vector<std::uint8_t> buf(64 * 512, 0xEE);
    EXPECT_FALSE(h.readAtSector(0, buf.data(), buf.size()));
    EXPECT_EQ(buf[15 * 512], 16);
    EXPECT_EQ(buf[16 * 512], 0);
    EXPECT_EQ(h.badSectors().ranges(), (std::vector<disk::SectorRange>{{16, 4096}}));
    EXPECT_EQ(h.systemErrorText(),
              "Sectors 16 to 4095 could not be read: the source ends there, short of the size it had when it "
              "was opened");
    const int reads = cut->reads;
    EXPECT_LE(reads, 2);
    EXPECT_TRUE(h.readAtSector(100, buf.data(), buf.size()));
    EXPECT_EQ(cut->reads, reads) << "past the end nothing is read again";
}

TEST(DriveHandle, InvalidHandleFailsWithAText) {
    disk::DriveHandle h;
    std::uint8_t buf[512];
    EXPECT_FALSE(h.valid());
    EXPECT_FALSE(h.readSequential(buf, sizeof buf).ok);
    EXPECT_EQ(h.systemErrorText(), std::strerror(EBADF));
}

}  // namespace
}  // namespace quarrix
