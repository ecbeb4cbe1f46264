// A card with unreadable sectors still gives up every photo that does not touch them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "engine/context.h"
#include "engine/scan/saving.h"
#include "engine/scan/scan_driver.h"
#include "platform/jpeg_decoder.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/real_cards.h"
#include "tests/fixtures/real_photos.h"
#include "tests/fixtures/test_volumes.h"

using namespace quarrix;
using namespace quarrix::fixtures;

namespace {

bool samePixels(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::vector<std::uint8_t> pa, pb;
    int aw = 0, ah = 0, bw = 0, bh = 0;
    return decodePixels(a, pa, aw, ah) && decodePixels(b, pb, bw, bh) && aw == bw && ah == bh && pa == pb;
}

}  // namespace

TEST(UnreadableSectors, OtherPhotosStillComeBack) {
    constexpr std::int64_t kStart = 64;
    constexpr int kSpc = 16;
    CardBuilder card(12 << 20, kStart, kSpc);
    std::vector<std::vector<std::uint8_t>> photos;
    std::vector<Placement> at;
    std::uint64_t cluster = 2;
    for (unsigned i = 0; i < 4; ++i) {
        JpegOptions o;
        o.seed = 90 + i;
        o.width = 1024;
        o.height = 768;
        photos.push_back(makeJpeg(o));
        at.push_back(card.place(cluster, photos.back()));
        cluster = at.back().endCluster + 3;
    }
    const std::int64_t gapSector =
        at[0].startSector + static_cast<std::int64_t>(at[0].endCluster - at[0].firstCluster) * kSpc + 5;
    struct Case {
        const char* name;
        std::set<std::int64_t> bad;
        int lost;  // the photo the bad sectors take away, -1 for none
    };
    const std::vector<Case> cases = {
        {"first sector of a photo", {at[1].startSector}, 1},
        {"inside a photo's data", {at[2].startSector + 40, at[2].startSector + 41}, 2},
        {"between photos", {gapSector, gapSector + 1, gapSector + 2}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir out;
        ScanState s;
        FakeHost host;
        host.autoSaveOn = true;
        host.destinationAnswer = out.path();
        platform::JpegDecoder decoder;
        Engine e{s, host, decoder};
        // A device hands over the bytes before a bad sector, so each is named exactly.
        s.driveHandle.attach(std::make_unique<FaultyVolume>(card.volume(), c.bad, true));
        s.startSector = kStart;
        s.sectorsPerBlock = kSpc;
        s.scanArea = static_cast<std::int64_t>(card.size() / 512);
        s.blockCount = fixedFromWhole((s.scanArea - kStart) / kSpc);
        s.maxFileSize = 6291456;
        s.minResolution = 640;

        scanDrive(e);

        const std::string eio = std::strerror(EIO);
        // The bad sectors of each case lie together: a message names the first of them where the
        // card failed (the skip after a second failure may be told with it), and only one does.
        const std::string told =
            (c.bad.size() == 1 ? "Sector " : "Sectors ") + std::to_string(*c.bad.begin());
        int naming = 0;
        for (const auto& [text, icon] : host.messages)
            naming += text.rfind(told, 0) == 0 && icon == Icon::None;
        EXPECT_EQ(naming, 1) << told;
        // A photo the bad sectors touch is saved with zeros there, and named damaged after the scan;
        // one whose first sector is gone is never seen.
        const bool savedDamaged =
            c.lost >= 0 && !c.bad.count(at[static_cast<std::size_t>(c.lost)].startSector);
        const std::size_t tail = savedDamaged ? 3 : 2;
        ASSERT_GE(host.messages.size(), tail);
        EXPECT_EQ(host.messages[host.messages.size() - tail].first, "Scan complete!");
        if (savedDamaged)
            EXPECT_EQ(host.messages[host.messages.size() - 2].first,
                      "1 file(s) are damaged: sectors of them could not be read and are zeros in the saved "
                      "file (start sectors): " +
                          std::to_string(at[static_cast<std::size_t>(c.lost)].startSector) + ".");
        // The summary names the sectors and says how many; then what the failing reads cost.
        const std::string first = std::to_string(*c.bad.begin()), last = std::to_string(*c.bad.rbegin());
        const std::string summary =
            std::to_string(c.bad.size()) +
            (c.bad.size() == 1 ? " sector of this drive could not be read (sector " + first +
                                     "); the scan took it as zeros."
                               : " sectors of this drive could not be read (sectors " + first + " to " +
                                     last + "); the scan took them as zeros.");
        EXPECT_EQ(host.messages.back().first.rfind(summary, 0), 0u) << host.messages.back().first;
        EXPECT_EQ(host.messages.back().second, Icon::Exclamation);
        for (std::size_t i = 0; i < photos.size(); ++i) {
            const std::vector<std::uint8_t> got =
                readFileBytes(out.file(recoveredFileName(at[i].startSector) + ".JPG"));
            if (static_cast<int>(i) == c.lost && c.bad.count(at[i].startSector))
                EXPECT_FALSE(samePixels(got, photos[i])) << "photo " << i << " cannot be whole";
            else if (static_cast<int>(i) == c.lost)
                EXPECT_TRUE(!got.empty() && !samePixels(got, photos[i]))
                    << "photo " << i << " saved, damaged";
            else
                EXPECT_TRUE(samePixels(got, photos[i])) << "photo " << i;
        }
    }
}

// A damaged card is the case this program is for, and on one every read of a bad sector can take
// seconds of the card's own retries: a whole scan asks for each bad sector at most twice, whatever
// spans, chunk reads and single-block reads cover it, and reads the card little more than once.
TEST(UnreadableSectors, ScanReadsEachBadSectorAtMostTwice) {
    constexpr std::int64_t kStart = 64;
    constexpr int kSpc = 64;
    constexpr std::uint64_t kCard = 32 << 20;
    CardBuilder card(kCard, kStart, kSpc);
    std::vector<Placement> at;
    std::uint64_t cluster = 2;
    for (unsigned i = 0; i < 6; ++i) {
        JpegOptions o;
        o.seed = 300 + i;
        o.width = 1024;
        o.height = 768;
        at.push_back(card.place(cluster, makeJpeg(o)));
        cluster = at.back().endCluster + 40 + 37 * i;
    }
    // Where the scan's first read-ahead span ends, 16 MiB after the start sector.
    const std::int64_t spanEnd = kStart + (16 << 20) / 512;
    std::set<std::int64_t> run;
    for (std::int64_t k = spanEnd - 12; k < spanEnd + 12; ++k) run.insert(k);
    struct Case {
        const char* name;
        std::set<std::int64_t> bad;
        bool deviceLike;
    };
    const std::vector<Case> cases = {
        {"one bad sector inside a photo", {at[1].startSector + 100}, false},
        {"one bad sector inside a photo, device-like", {at[1].startSector + 100}, true},
        {"a run across the end of a span", run, false},
        {"a run across the end of a span, device-like", run, true},
        {"the first sector of a photo and one between photos",
         {at[3].startSector, at[4].startSector - 7},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir out;
        ScanState s;
        FakeHost host;
        host.autoSaveOn = true;
        host.destinationAnswer = out.path();
        platform::JpegDecoder decoder;
        Engine e{s, host, decoder};
        auto faulty = std::make_unique<FaultyVolume>(card.volume(), c.bad, c.deviceLike);
        FaultyVolume* volume = faulty.get();
        s.driveHandle.attach(std::move(faulty));
        s.startSector = kStart;
        s.sectorsPerBlock = kSpc;
        s.scanArea = static_cast<std::int64_t>(kCard / 512);
        s.blockCount = fixedFromWhole((s.scanArea - kStart) / kSpc);
        s.maxFileSize = 6291456;
        s.minResolution = 640;

        scanDrive(e);

        int most = 0;
        for (std::int64_t k : c.bad) most = std::max(most, volume->readsOf(k));
        EXPECT_LE(most, 2);
        // Every bad sector reads as zeros; where a whole request failed, the sectors around it that no
        // photo needed are not narrowed down and count as not read too.
        const disk::BadSectorSet unread = s.driveHandle.badSectors();
        for (std::int64_t k : c.bad) EXPECT_TRUE(unread.contains(k)) << "sector " << k;
        // Once over the card, a chunk for each photo, and the large reads that failed.
        EXPECT_LT(volume->bytesRead, kCard + at.size() * 6291456 + 2 * (16 << 20));
        std::printf(
            "[ reads    ] %s: %zu bad sectors, each read at most %d times; %zu reads, %.1f MiB read for a "
            "%llu MiB card\n",
            c.name, c.bad.size(), most, volume->reads.size(),
            static_cast<double>(volume->bytesRead) / (1 << 20), static_cast<unsigned long long>(kCard >> 20));
    }
}

// A photo whose walk runs into a dead area (a long stretch the card cannot give) ends where the card
// last gave its bytes, and is saved damaged: never as zeros up to the size limit, nor through the
// dead area into what lies beyond it, and without the advice to raise the limit, which cannot help.
TEST(UnreadableSectors, AWalkIntoADeadAreaEndsWhereTheCardLastGaveItsBytes) {
    std::string why;
    const RealPhotos* set = realPhotos(&why);
    if (!set) GTEST_SKIP() << why;
    // Photos of a megabyte or more, so that a dead area of 600 sectors can lie inside one.
    std::vector<std::vector<std::uint8_t>> photos;
    for (std::vector<std::uint8_t>& p : cardPhotos(*set, 40))
        if (p.size() > (1u << 20) && p.size() < (5u << 20) && photos.size() < 3)
            photos.push_back(std::move(p));
    ASSERT_EQ(photos.size(), 3u);
    constexpr std::int64_t kStart = 64;
    constexpr int kSpc = 16;
    constexpr std::int64_t kInto = 40;  // sectors of the last photo read before its dead area
    CardBuilder card(24 << 20, kStart, kSpc);
    std::vector<Placement> at;
    std::uint64_t cluster = 2;
    for (const auto& p : photos) {
        at.push_back(card.place(cluster, p));
        cluster = at.back().endCluster + 3;
    }
    const auto cardSectors = static_cast<std::int64_t>(card.size() / 512);
    auto range = [](std::int64_t first, std::int64_t end) {
        std::set<std::int64_t> r;
        for (std::int64_t k = first; k < end; ++k) r.insert(k);
        return r;
    };
    struct Case {
        const char* name;
        std::size_t hit;    // the photo the dead area begins in
        std::int64_t into;  // sectors of it read before the dead area
        std::set<std::int64_t> bad;
    };
    const std::int64_t half = static_cast<std::int64_t>(photos[0].size() / 512 / 2);
    const std::vector<Case> cases = {
        {"dead to the card's end", 2, kInto, range(at[2].startSector + kInto, cardSectors)},
        // The photo goes on after it, whole; what lies after 600 sectors of zeros no longer decodes.
        {"dead area of 600 sectors inside a photo", 0, half,
         range(at[0].startSector + half, at[0].startSector + half + 600)},
    };
    struct Mode {
        const char* name;
        bool repair, reassemble;
    };
    for (const Mode m :
         {Mode{"defaults", false, false}, Mode{"repair", true, false}, Mode{"reassembly", false, true}})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + m.name);
            TempDir out;
            ScanState s;
            FakeHost host;
            host.repairOn = m.repair;
            host.reassembleOn = m.reassemble;
            host.autoSaveOn = true;
            host.destinationAnswer = out.path();
            platform::JpegDecoder decoder;
            Engine e{s, host, decoder};
            s.driveHandle.attach(std::make_unique<FaultyVolume>(card.volume(), c.bad, true));
            s.startSector = kStart;
            s.sectorsPerBlock = kSpc;
            s.scanArea = cardSectors;
            s.blockCount = fixedFromWhole((s.scanArea - kStart) / kSpc);
            s.maxFileSize = 104857600;
            s.minResolution = 640;

            scanDrive(e);

            const std::vector<std::uint8_t> hit =
                readFileBytes(out.file(recoveredFileName(at[c.hit].startSector) + ".JPG"));
            // The bytes the card gave, an end marker, and the two zeros every saved photo ends with.
            // The photo's bytes up to the dead area (its header as the walk rebuilds it, which may leave a
            // segment out), an end marker, and the two zeros every saved photo ends with.
            const auto kept = static_cast<std::size_t>(c.into * 512);
            ASSERT_LE(hit.size(), kept + 4);
            ASSERT_GE(hit.size(), kept / 2);
            constexpr std::size_t kTail = 4096;
            EXPECT_TRUE(std::equal(hit.end() - 4 - kTail, hit.end() - 4,
                                   photos[c.hit].begin() + static_cast<std::ptrdiff_t>(kept - kTail)))
                << "the file ends where the card last gave its bytes";
            EXPECT_EQ(hit[hit.size() - 4], 0xFF);
            EXPECT_EQ(hit[hit.size() - 3], 0xD9);
            bool damagedSaid = false, limitAdvised = false;
            for (const auto& [text, icon] : host.messages) {
                damagedSaid |= text.find("are damaged") != std::string::npos &&
                               text.find(std::to_string(at[c.hit].startSector)) != std::string::npos;
                limitAdvised |= text.find("larger maximum file size") != std::string::npos;
            }
            EXPECT_TRUE(damagedSaid);
            EXPECT_FALSE(limitAdvised);
            for (std::size_t i = 0; i < photos.size(); ++i)
                if (i != c.hit && !c.bad.count(at[i].startSector))
                    EXPECT_TRUE(samePixels(
                        readFileBytes(out.file(recoveredFileName(at[i].startSector) + ".JPG")), photos[i]))
                        << "photo " << i;
        }
}
