// Caching a card: the image holds what the card gave (zeros where it did not) and its mapfile marks
// those areas; a folder on the card, a folder without room and files already there are refused before
// the card is read; a stop leaves nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "disk/rescue_map.h"
#include "engine/scan/card_cache.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/simulated_card.h"
#include "tests/fixtures/test_volumes.h"

using namespace quarrix;
using namespace quarrix::fixtures;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSectors = (std::int64_t{40} << 20) / 512;  // 40 MiB: more than two spans

std::vector<std::uint8_t> numbered() {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(kSectors) * 512, 0x5A);
    for (std::int64_t k = 0; k < kSectors; ++k) std::memcpy(v.data() + k * 512, &k, sizeof k);
    return v;
}

struct Refuser : disk::WriteGuard {
    std::string refusal(const std::string& path) const override { return path + " lies on the source"; }
};

std::size_t filesIn(const std::string& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

TEST(CardCache, ImageHoldsWhatTheCardGaveAndItsMapfileTheRest) {
    TempDir dir;
    disk::BadSectorSet bad;
    bad.add({1000, 1001});
    bad.add({50000, 50000 + 4096});  // a dead 2 MiB
    auto owned =
        std::make_unique<SimulatedCard>(std::make_unique<MemoryVolume>(numbered()), bad, CardCosts{}, true);
    SimulatedCard* card = owned.get();
    disk::DriveHandle drive;
    drive.attach(std::move(owned));
    std::uint64_t lastDone = 0;
    const CardCache c = cacheCard(drive, dir.path(), "card", nullptr, "test",
                                  [&](std::uint64_t done, std::uint64_t) { lastDone = done; });
    ASSERT_TRUE(c.ok) << c.why;
    EXPECT_EQ(lastDone, static_cast<std::uint64_t>(kSectors) * 512);
    EXPECT_EQ(c.imagePath, dir.file("card.img"));
    EXPECT_EQ(filesIn(dir.path()), 2u) << "the image and its mapfile, no temporary file";
    EXPECT_LE(card->mostReadsOfABadSector(), 2);
    const std::vector<std::uint8_t> image = readFileBytes(c.imagePath);
    ASSERT_EQ(image.size(), static_cast<std::size_t>(kSectors) * 512);
    disk::BadSectorSet unfinished;
    for (const disk::Area& a : c.unfinished) unfinished.add(a.range);
    for (const disk::SectorRange& r : bad.ranges())
        for (std::int64_t k = r.first; k < r.end; ++k)
            ASSERT_TRUE(unfinished.contains(k)) << "bad sector " << k;
    for (std::int64_t k = 0; k < kSectors; ++k) {
        const std::uint8_t* p = image.data() + k * 512;
        std::int64_t n = 0;
        std::memcpy(&n, p, sizeof n);
        if (unfinished.contains(k))
            ASSERT_TRUE(n == 0 && p[511] == 0) << "sector " << k;
        else
            ASSERT_TRUE(n == k && p[511] == 0x5A) << "sector " << k;
    }
    // The mapfile on disk reads back to the same areas.
    const std::vector<std::uint8_t> map = readFileBytes(c.mapfilePath);
    std::vector<disk::Area> back;
    std::string why;
    ASSERT_TRUE(disk::parseDdrescueMapfile(std::string(map.begin(), map.end()), kSectors, 0, back, why))
        << why;
    EXPECT_EQ(back.size(), c.unfinished.size());
}

TEST(CardCache, RefusedBeforeTheCardIsRead) {
    struct Row {
        const char* name;
        bool onCard;
        std::uint64_t room;
        bool imageThere;
        const char* says;
    };
    const std::uint64_t enough = std::uint64_t{1} << 40;
    const std::vector<Row> rows = {
        {"a folder on the card", true, enough, false, "cannot be cached on itself"},
        {"a folder without room", false, std::uint64_t{30} << 20, false, "no room for the card's image"},
        {"an image there already", false, enough, true, "exists already"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        if (row.imageThere) writeFileBytes(dir.file("card.img"), {1, 2, 3});
        auto owned = std::make_unique<SimulatedCard>(std::make_unique<MemoryVolume>(numbered()),
                                                     disk::BadSectorSet{}, CardCosts{}, true);
        SimulatedCard* card = owned.get();
        disk::DriveHandle drive;
        drive.attach(std::move(owned));
        Refuser refuser;
        const CardCache c = cacheCard(drive, dir.path(), "card", row.onCard ? &refuser : nullptr, "test", {},
                                      [&](const std::string&) { return row.room; });
        EXPECT_FALSE(c.ok);
        EXPECT_NE(c.why.find(row.says), std::string::npos) << c.why;
        EXPECT_EQ(card->requests(), 0);
        EXPECT_EQ(filesIn(dir.path()), row.imageThere ? 1u : 0u);
    }
    // A stop while imaging leaves nothing behind.
    TempDir dir;
    disk::DriveHandle drive;
    drive.attach(std::make_unique<MemoryVolume>(numbered()));
    const CardCache c = cacheCard(drive, dir.path(), "card", nullptr, "test",
                                  [&](std::uint64_t, std::uint64_t) { drive.stopFlag() = true; });
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(filesIn(dir.path()), 0u);
}
