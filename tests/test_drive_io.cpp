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
    };
    const std::vector<Case> cases = {
        {"clean", {}, 2, 3, true, {3, 4, 5}},
        {"bad sector in the middle costs only itself", {5}, 3, 4, false, {4, 5, 0, 7}},
        {"two bad sectors", {3, 6}, 2, 6, false, {3, 0, 5, 6, 0, 8}},
        {"past the end reads as zeros and is no error", {}, 14, 4, true, {15, 16, 0, 0}},
        {"wholly past the end", {}, 20, 2, true, {0, 0}},
        {"bad sector and the end", {15}, 14, 3, false, {15, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        disk::DriveHandle h;
        h.attach(std::make_unique<FaultyVolume>(std::make_unique<MemoryVolume>(numberedSectors()), c.bad));
        std::vector<std::uint8_t> buf(c.sectors * 512, 0xEE);
        EXPECT_EQ(h.readAtSector(c.sector, buf.data(), buf.size()), c.ok);
        for (std::size_t k = 0; k < c.sectors; ++k) {
            for (std::size_t i = 0; i < 512; ++i) {
                ASSERT_EQ(buf[k * 512 + i], c.expected[k]) << "sector " << k << " byte " << i;
            }
        }
        EXPECT_EQ(h.position(), static_cast<std::uint64_t>(c.sector + static_cast<std::int64_t>(c.sectors)) * 512);
        EXPECT_EQ(h.systemErrorText().empty(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(h.systemErrorText(), std::strerror(EIO));
        }
    }
}

TEST(DriveHandle, TryReadGivesUpAtTheFirstError) {
    auto v = std::make_unique<FaultyVolume>(std::make_unique<MemoryVolume>(numberedSectors()), std::set<std::int64_t>{5});
    FaultyVolume* faulty = v.get();
    disk::DriveHandle h;
    h.attach(std::move(v));
    std::vector<std::uint8_t> buf(8 * 512);
    EXPECT_FALSE(h.tryReadAtSector(2, buf.data(), buf.size()));
    EXPECT_EQ(faulty->reads.size(), 1u) << "no sector-by-sector second pass";
    EXPECT_TRUE(h.tryReadAtSector(6, buf.data(), buf.size()));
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
