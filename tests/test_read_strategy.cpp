// The read strategy on a failing card, on a virtual clock: what each kind of damage costs in failing
// reads and time, that no bad sector is asked for more than twice, and that everything a photo needs
// and the card can give comes back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk/drive_io.h"
#include "disk/rescue_map.h"
#include "tests/fixtures/simulated_card.h"
#include "tests/fixtures/test_volumes.h"

using namespace quarrix;
using namespace quarrix::fixtures;

namespace {

constexpr std::int64_t kSectors = (std::int64_t{64} << 20) / 512;  // a 64 MiB card
constexpr std::int64_t kSpan = (std::int64_t{16} << 20) / 512;     // the scan reads 16 MiB at a time
constexpr std::int64_t kBlock = 64;                                // 32 KiB clusters from sector 0

// Every sector tells its own number in its first eight bytes.
std::vector<std::uint8_t> numberedCard() {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(kSectors) * 512, 0x5A);
    for (std::int64_t k = 0; k < kSectors; ++k) std::memcpy(v.data() + k * 512, &k, sizeof k);
    return v;
}

std::int64_t sectorNumberIn(const std::uint8_t* p) {
    std::int64_t k = 0;
    std::memcpy(&k, p, sizeof k);
    return k;
}

disk::BadSectorSet setOf(const std::vector<disk::SectorRange>& ranges) {
    disk::BadSectorSet s;
    for (const disk::SectorRange& r : ranges) s.add(r);
    return s;
}

struct Case {
    const char* name;
    std::vector<disk::SectorRange> bad;
    bool deviceLike;
    std::vector<disk::SectorRange> needed;  // where photos need the bytes
    std::int64_t failingReadsAtMost;
    std::int64_t badAreas;  // for the time bound; 0: no bound
};

}  // namespace

TEST(ReadStrategy, FailingAreasCostFewReadsAndNoBadSectorMoreThanTwice) {
    const std::vector<disk::SectorRange> scattered = {
        {5000, 5001}, {21000, 21001}, {40001, 40002}, {70000, 70001}, {100003, 100004}};
    const disk::SectorRange dead{50000, 50000 + 4096};  // 2 MiB that never reads
    const disk::SectorRange photo{30000, 30000 + 6000};
    const std::vector<Case> cases = {
        {"scattered sectors in free space", scattered, true, {}, 5, 5},
        {"scattered sectors, the whole request fails", scattered, false, {}, 5, 5},
        {"a dead region in free space", {dead}, true, {}, 12, 1},
        {"a dead region, the whole request fails", {dead}, false, {}, 14, 1},
        {"one inside a photo", {{31000, 31001}}, true, {photo}, 2, 1},
        {"a run inside a photo, the whole request fails", {{31000, 31008}}, false, {photo}, 10, 1},
        {"a run across a span's edge inside a photo",
         {{kSpan - 4, kSpan + 4}},
         true,
         {{kSpan - 3000, kSpan + 3000}},
         16,
         1},
        {"a dead region longer than a read, across a span's edge",
         {{kSpan - 5000, kSpan + 20000}},
         true,
         {},
         16,
         1},
        {"the same, the whole request fails", {{kSpan - 5000, kSpan + 20000}}, false, {}, 16, 1},
        {"the card fails everywhere after half its length", {{kSectors / 2, kSectors}}, true, {}, 14, 0},
        {"fails after half, the whole request fails", {{kSectors / 2, kSectors}}, false, {}, 14, 0},
    };
    const CardCosts costs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const disk::BadSectorSet bad = setOf(c.bad);
        auto owned = std::make_unique<SimulatedCard>(std::make_unique<MemoryVolume>(numberedCard()), bad,
                                                     costs, c.deviceLike);
        SimulatedCard* card = owned.get();
        disk::DriveHandle h;
        h.attach(std::move(owned));
        h.setBlockGrid(0, kBlock);
        h.setClock([card] { return card->seconds(); });

        // Front to back in spans, as the scan reads; then what the photos need.
        std::vector<std::uint8_t> span(static_cast<std::size_t>(kSpan) * 512);
        std::vector<std::uint8_t> all(static_cast<std::size_t>(kSectors) * 512);
        for (std::int64_t at = 0; at < kSectors; at += kSpan) {
            h.readAtSector(at, span.data(), span.size());
            std::memcpy(all.data() + at * 512, span.data(), span.size());
        }
        for (const disk::SectorRange& need : c.needed) {
            std::vector<std::uint8_t> chunk(all.begin() + need.first * 512, all.begin() + need.end * 512);
            h.fillIn(static_cast<std::uint64_t>(need.first) * 512, chunk.data(), chunk.size());
            std::copy(chunk.begin(), chunk.end(), all.begin() + need.first * 512);
        }

        EXPECT_LE(card->mostReadsOfABadSector(), 2);
        EXPECT_LE(card->failingReads(), c.failingReadsAtMost);
        EXPECT_EQ(h.failureStats().failingReads, card->failingReads());
        const disk::BadSectorSet unread = h.badSectors();
        for (const disk::SectorRange& r : c.bad)
            for (std::int64_t k = r.first; k < r.end; ++k)
                ASSERT_TRUE(unread.contains(k)) << "bad sector " << k;
        // Every sector read holds its own bytes; every one not read is zeros.
        for (std::int64_t k = 0; k < kSectors; ++k) {
            const std::uint8_t* p = all.data() + k * 512;
            if (unread.contains(k))
                ASSERT_TRUE(p[0] == 0 && p[511] == 0) << "sector " << k << " not read but not zeros";
            else
                ASSERT_TRUE(sectorNumberIn(p) == k && p[511] == 0x5A) << "sector " << k;
        }
        // Where a photo needs them, the sectors that can be read are, and only the bad ones are not.
        for (const disk::SectorRange& need : c.needed)
            for (std::int64_t k = need.first; k < need.end; ++k)
                ASSERT_EQ(unread.contains(k), bad.contains(k)) << "needed sector " << k;
        // A card that reports the failing sector loses nothing but its bad sectors.
        if (c.deviceLike) EXPECT_EQ(unread.ranges(), bad.ranges());
        // The card is read once, the failing reads cost what they cost, and little else is spent.
        EXPECT_LE(
            card->seconds(),
            1.1 * card->oneRead() + static_cast<double>(card->failingReads()) * costs.perFailingRead + 1.0);
        std::printf(
            "[ card     ] %s: %lld failing reads, %lld requests, %.2f s simulated (one read %.2f s), %lld "
            "sectors not read\n",
            c.name, static_cast<long long>(card->failingReads()), static_cast<long long>(card->requests()),
            card->seconds(), card->oneRead(), static_cast<long long>(unread.sectorCount()));
    }
}

// Block starts inside a request that failed as a whole are read on their own, so a photo beginning
// next to a bad sector is still found; and a stop ends a read of a dead card after the request in
// flight.
TEST(ReadStrategy, BlockStartsSurviveAFailedRequestAndAStopIsHeard) {
    const disk::BadSectorSet bad = setOf({{1000, 1001}});
    auto owned = std::make_unique<SimulatedCard>(std::make_unique<MemoryVolume>(numberedCard()), bad,
                                                 CardCosts{}, false);
    SimulatedCard* card = owned.get();
    disk::DriveHandle h;
    h.attach(std::move(owned));
    h.setBlockGrid(0, kBlock);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(kSpan) * 512);
    EXPECT_FALSE(h.readAtSector(0, buf.data(), buf.size()));
    EXPECT_EQ(card->failingReads(), 1);
    const disk::BadSectorSet unread = h.badSectors();
    for (std::int64_t k = 0; k < 8192; k += kBlock) {
        EXPECT_FALSE(unread.contains(k)) << "block start " << k;
        EXPECT_EQ(sectorNumberIn(buf.data() + k * 512), k);
    }

    // A card dead after sector 0: with the stop raised, a read asks nothing more of it.
    auto dead = std::make_unique<SimulatedCard>(std::make_unique<MemoryVolume>(numberedCard()),
                                                setOf({{1, kSectors}}), CardCosts{}, true);
    SimulatedCard* deadCard = dead.get();
    h.attach(std::move(dead));
    h.stopFlag() = true;
    h.readAtSector(0, buf.data(), buf.size());
    EXPECT_EQ(deadCard->requests(), 0);
    EXPECT_EQ(h.givenUpSectors(), kSpan);
    h.stopFlag() = false;
    std::vector<std::uint8_t> chunk(buf.size());
    EXPECT_FALSE(h.fillIn(0, chunk.data(), chunk.size())) << "sectors a stop left are not read later either";
}

// --thorough: every sector is tried, as GNU ddrescue scrapes: what is left unread is exactly the bad
// sectors, each asked for at most twice, whether the card hands over the bytes before a failing
// sector or fails the whole request.
TEST(ReadStrategy, ThoroughTriesEverySectorOnceMore) {
    const std::vector<disk::SectorRange> bad = {{5000, 5001}, {kSpan - 40, kSpan + 40}, {50000, 50000 + 256}};
    for (const bool deviceLike : {true, false}) {
        SCOPED_TRACE(deviceLike ? "device-like" : "the whole request fails");
        auto owned = std::make_unique<SimulatedCard>(std::make_unique<MemoryVolume>(numberedCard()),
                                                     setOf(bad), CardCosts{}, deviceLike);
        SimulatedCard* card = owned.get();
        disk::DriveHandle h;
        h.attach(std::move(owned));
        h.setBlockGrid(0, kBlock);
        h.setThorough(true);
        std::vector<std::uint8_t> span(static_cast<std::size_t>(kSpan) * 512);
        for (std::int64_t at = 0; at < kSectors; at += kSpan) {
            h.readAtSector(at, span.data(), span.size());
            for (std::int64_t k = 0; k < kSpan; ++k)
                if (!setOf(bad).contains(at + k))
                    ASSERT_EQ(sectorNumberIn(span.data() + k * 512), at + k) << "sector " << at + k;
        }
        EXPECT_EQ(h.badSectors().ranges(), setOf(bad).ranges());
        EXPECT_LE(card->mostReadsOfABadSector(), 2);
        const disk::RescueMap map = h.rescueMap();
        EXPECT_EQ(map.sectorsWith(disk::AreaStatus::Bad), setOf(bad).sectorCount());
    }
}

// The mapfile tells the true status of every area, GNU ddrescue's own tool takes it and finds every
// bad sector unfinished in it, and read back it gives the same areas.
TEST(ReadStrategy, MapfilePassesDdrescuelogAndReadsBack) {
    const std::vector<disk::SectorRange> badRanges = {
        {5000, 5001}, {50000, 50000 + 4096}, {kSpan - 2, kSpan + 2}};
    const disk::BadSectorSet bad = setOf(badRanges);
    disk::DriveHandle h;
    h.attach(std::make_unique<SimulatedCard>(std::make_unique<MemoryVolume>(numberedCard()), bad, CardCosts{},
                                             true));
    std::vector<std::uint8_t> span(static_cast<std::size_t>(kSpan) * 512);
    for (std::int64_t at = 0; at < kSectors; at += kSpan) h.readAtSector(at, span.data(), span.size());
    const std::uint64_t partitionOffset = 2048 * 512;  // as if the card's volume were its first partition
    const std::string map = disk::ddrescueMapfile(h.rescueMap(), kSectors, partitionOffset, "test");

    std::vector<disk::Area> back;
    std::string why;
    ASSERT_TRUE(disk::parseDdrescueMapfile(map, kSectors, partitionOffset, back, why)) << why;
    disk::BadSectorSet unfinished;
    for (const disk::Area& a : back) unfinished.add(a.range);
    EXPECT_EQ(unfinished.ranges(), h.badSectors().ranges());
    for (const disk::SectorRange& r : badRanges) EXPECT_TRUE(unfinished.anyIn(r.first, r.end));

    const char* bad1 = "# Mapfile\n0x0 +\n0x0 0x200 +\n0x100 0x200 -\n";
    EXPECT_FALSE(disk::parseDdrescueMapfile(bad1, kSectors, 0, back, why));
    EXPECT_EQ(why, "line 4: blocks overlap or are out of order");
    EXPECT_FALSE(disk::parseDdrescueMapfile("0x0 +\n0x0 0x200 X\n", kSectors, 0, back, why));
    EXPECT_EQ(why, "line 2: unknown block status");

    if (std::system("command -v ddrescuelog >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no ddrescuelog (package gddrescue)";
    char path[] = "/tmp/quarrix-mapXXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, map.data(), map.size()), static_cast<ssize_t>(map.size()));
    ::close(fd);
    // Every 512-byte block ddrescue counts unfinished, by number on the device.
    const std::string listed = std::string(path) + ".list";
    ASSERT_EQ(
        std::system(("ddrescuelog -b512 --list-blocks='?*/-' " + std::string(path) + " > " + listed).c_str()),
        0);
    std::FILE* f = std::fopen(listed.c_str(), "r");
    ASSERT_NE(f, nullptr);
    disk::BadSectorSet inDdrescue;
    long long block = 0;
    while (std::fscanf(f, "%lld", &block) == 1) inDdrescue.add({block - 2048, block - 2048 + 1});
    std::fclose(f);
    std::remove(listed.c_str());
    std::remove(path);
    // Before the partition, ddrescue sees the non-tried lead-in; of the volume, exactly our unfinished areas.
    inDdrescue.remove({-2048, 0});
    EXPECT_EQ(inDdrescue.ranges(), h.badSectors().ranges());
}

// A scan taken up again (a resume) with the mapfile of the one before it: no sector that one found
// bad is asked for again, what a failed read of it covered is narrowed where a photo needs it, and
// over both scans no bad sector is asked for more than twice.
TEST(ReadStrategy, AnEarlierScansMapfileIsTakenAsFound) {
    const std::vector<disk::SectorRange> bad = {{5000, 5001}, {21000, 21004}, {31000, 31001}, {70000, 70001}};
    const disk::SectorRange photo{30000, 30000 + 6000};
    for (const bool deviceLike : {true, false}) {
        SCOPED_TRACE(deviceLike ? "device-like" : "the whole request fails");
        auto first = std::make_unique<SimulatedCard>(std::make_unique<MemoryVolume>(numberedCard()),
                                                     setOf(bad), CardCosts{}, deviceLike);
        SimulatedCard* card1 = first.get();
        disk::DriveHandle h1;
        h1.attach(std::move(first));
        h1.setBlockGrid(0, kBlock);
        std::vector<std::uint8_t> span(static_cast<std::size_t>(kSpan) * 512);
        // The first scan stops after three spans.
        for (std::int64_t at = 0; at < 3 * kSpan; at += kSpan) h1.readAtSector(at, span.data(), span.size());
        std::vector<disk::Area> known;
        std::string error;
        ASSERT_TRUE(disk::parseDdrescueMapfile(disk::ddrescueMapfile(h1.rescueMap(), kSectors, 0, "first"),
                                               kSectors, 0, known, error))
            << error;
        const disk::RescueMap map1 = h1.rescueMap();

        auto second = std::make_unique<SimulatedCard>(std::make_unique<MemoryVolume>(numberedCard()),
                                                      setOf(bad), CardCosts{}, deviceLike);
        SimulatedCard* card2 = second.get();
        disk::DriveHandle h2;
        h2.attach(std::move(second));
        h2.setBlockGrid(0, kBlock);
        h2.restoreKnown(known);
        // It reads from a little before where the first stopped, and a photo the first had passed.
        for (std::int64_t at = 2 * kSpan; at < kSectors; at += kSpan)
            h2.readAtSector(at, span.data(), span.size());
        std::vector<std::uint8_t> chunk(static_cast<std::size_t>(photo.count()) * 512);
        h2.readAtSector(photo.first, chunk.data(), chunk.size());
        h2.fillIn(static_cast<std::uint64_t>(photo.first) * 512, chunk.data(), chunk.size());

        for (const disk::Area& a : map1.areasIn(0, kSectors))
            if (a.status == disk::AreaStatus::Bad)
                for (std::int64_t k = a.range.first; k < a.range.end; ++k)
                    EXPECT_EQ(card2->readsOf(k), 0) << "sector " << k;
        for (const disk::SectorRange& r : bad)
            for (std::int64_t k = r.first; k < r.end; ++k)
                EXPECT_LE(card1->readsOf(k) + card2->readsOf(k), 2) << "sector " << k;
        const disk::BadSectorSet unread = h2.badSectors();
        for (std::int64_t k = photo.first; k < photo.end; ++k) {
            ASSERT_EQ(unread.contains(k), setOf(bad).contains(k)) << "needed sector " << k;
            if (!unread.contains(k))
                ASSERT_EQ(sectorNumberIn(chunk.data() + (k - photo.first) * 512), k) << "sector " << k;
        }
        for (const disk::SectorRange& r : bad)
            for (std::int64_t k = r.first; k < r.end; ++k)
                EXPECT_TRUE(unread.contains(k)) << "bad sector " << k;
    }
}
