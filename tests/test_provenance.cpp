// The byte runs a report gives for each saved file: rebuilding the file from the card and its runs
// must give its bytes exactly, however the walk copied, cut, repaired or skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "engine/context.h"
#include "engine/scan/scan_driver.h"
#include "platform/jpeg_decoder.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/real_photos.h"
#include "tests/fixtures/test_volumes.h"

namespace quarrix {
namespace {

using namespace fixtures;

struct Saved {
    std::string path;
    std::int64_t sector = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<FileRun> runs;
    bool repaired = false, gapCarved = false;
};

class RecordingHost : public FakeHost {
public:
    std::vector<Saved> saved;
    void fileSaved(const FileRecord& f, const std::string& path) override {
        saved.push_back({path, f.sector, *f.bytes, f.runs, f.repaired, f.gapCarved});
    }
};

// The file as its runs describe it, read back from the card image.
std::vector<std::uint8_t> rebuildFromRuns(const std::vector<std::uint8_t>& image,
                                          const std::vector<FileRun>& runs) {
    std::vector<std::uint8_t> out;
    for (const FileRun& r : runs) {
        EXPECT_EQ(r.fileOffset, out.size());
        if (r.fromVolume) {
            EXPECT_LE(r.volumeOffset + r.length, image.size());
            if (r.volumeOffset + r.length > image.size()) return out;
            out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(r.volumeOffset),
                       image.begin() + static_cast<std::ptrdiff_t>(r.volumeOffset + r.length));
        } else {
            out.insert(out.end(), r.length, r.fill);
        }
    }
    return out;
}

std::vector<std::uint8_t> photoBytes(const RealPhoto& p) {
    return readFileBytes(p.path);
}

// Offset of the first byte of entropy-coded data (after the SOS header).
std::size_t scanDataStart(const std::vector<std::uint8_t>& jpeg) {
    for (const MarkerAt& m : listMarkers(jpeg))
        if (m.marker == 0xDA) return m.offset + 2 + (jpeg[m.offset + 2] << 8 | jpeg[m.offset + 3]);
    return 0;
}

struct Expect {
    std::int64_t sector;
    std::uint64_t gapFrom = 0, gapTo = 0;  // no volume run may touch [gapFrom, gapTo)
    bool repaired = false, gapCarved = false, madeEnd = false;
};

struct Scan {
    std::vector<Saved> saved;
    std::vector<std::uint8_t> image;
};

Scan scanCard(const CardBuilder& card, bool repair, bool gapCarving, bool skipCorrupt,
              std::set<std::int64_t> unreadable = {}) {
    TempDir out;
    ScanState s;
    RecordingHost host;
    platform::JpegDecoder decoder;
    Engine e{s, host, decoder};
    host.autoSaveOn = true;
    host.showPreviewsOn = false;
    host.repairOn = repair;
    host.skipCorruptOn = skipCorrupt;
    host.maxFileSize = "2 MB";
    s.gapCarving = gapCarving;
    s.driveHandle.attach(std::make_unique<FaultyVolume>(card.volume(), std::move(unreadable)));
    s.startSector = card.startSector();
    s.sectorsPerBlock = card.sectorsPerCluster();
    s.blockCount = fixedFromWhole(static_cast<std::int64_t>(card.clusterCount()));
    s.scanArea = static_cast<std::int64_t>(card.size() / 512) - card.startSector();
    s.destinationFolder = out.path() + "/";
    scanDrive(e);
    for (Saved& f : host.saved) EXPECT_EQ(readFileBytes(f.path), f.bytes) << f.path;
    return {host.saved, card.bytes()};
}

void checkScan(const Scan& scan, const std::vector<Expect>& expected) {
    for (const Saved& f : scan.saved) {
        SCOPED_TRACE(f.path);
        ASSERT_FALSE(f.runs.empty());
        EXPECT_EQ(rebuildFromRuns(scan.image, f.runs), f.bytes);
    }
    for (const Expect& x : expected) {
        SCOPED_TRACE("file at sector " + std::to_string(x.sector));
        auto it = std::find_if(scan.saved.begin(), scan.saved.end(),
                               [&](const Saved& f) { return f.sector == x.sector; });
        ASSERT_NE(it, scan.saved.end());
        const Saved& f = *it;
        ASSERT_FALSE(f.runs.empty());
        EXPECT_TRUE(f.runs.front().fromVolume);
        EXPECT_EQ(f.runs.front().volumeOffset, static_cast<std::uint64_t>(x.sector) * 512);
        EXPECT_EQ(f.repaired, x.repaired);
        EXPECT_EQ(f.gapCarved, x.gapCarved);
        int volumeRuns = 0;
        for (const FileRun& r : f.runs) {
            if (!r.fromVolume) continue;
            ++volumeRuns;
            EXPECT_TRUE(r.volumeOffset + r.length <= x.gapFrom || r.volumeOffset >= x.gapTo)
                << "a run at " << r.volumeOffset << " covers the gap";
        }
        if (x.gapTo > x.gapFrom) {
            EXPECT_GE(volumeRuns, 2);
        }
        // The file's own end marker comes from the card; one the walk added is a fill.
        const FileRun& end = f.runs[f.runs.size() - 1];
        EXPECT_FALSE(end.fromVolume);
        EXPECT_EQ(end.fill, 0);
        EXPECT_EQ(end.length, 2u);
        const bool endFromCard = f.runs[f.runs.size() - 2].fromVolume;
        EXPECT_EQ(endFromCard, !x.madeEnd);
    }
}

TEST(Provenance, RunsRebuildEverySavedFileOfARealPhotoCard) {
    std::string why;
    const RealPhotos* set = realPhotos(&why);
    if (!set) GTEST_SKIP() << why;
    const std::vector<RealPhoto> small = pickPhotos(*set, 6u << 20, 7, 60000, 1300000);
    ASSERT_GE(small.size(), 7u);
    const std::vector<RealPhoto> big = pickPhotos(*set, 40u << 20, 1, 2200000, 6000000);

    constexpr int kSpc = 8;
    CardBuilder card(48u << 20, 64, kSpc);
    const std::uint64_t cb = card.clusterBytes();
    std::vector<Expect> expected;
    std::uint64_t next = 1;
    auto placed = [&](const Placement& at, bool repaired, bool gap) {
        EXPECT_GT(at.size, 0u);
        Expect x{at.startSector};
        if (at.splitAt > 0) {
            x.gapFrom = static_cast<std::uint64_t>(at.startSector) * 512 + at.splitAt;
            x.gapTo = x.gapFrom + at.gapClusters * cb;
        }
        x.repaired = repaired;
        x.gapCarved = gap;
        expected.push_back(x);
        next = at.endCluster + 2;
    };

    // A whole photo, then one split around each kind of filler the walk cuts or skips.
    placed(card.place(next, photoBytes(small[0])), false, false);
    placed(card.placeSplit(next, photoBytes(small[1]), 4, GapKind::ZeroRun), true, false);
    placed(card.placeSplit(next, photoBytes(small[2]), 4, GapKind::FatDirectory), true, false);
    placed(card.placeSplit(next, photoBytes(small[3]), 4, GapKind::RepeatedByte), true, false);
    placed(card.placeSplit(next, photoBytes(small[4]), 4, GapKind::ForeignJpeg, photoBytes(small[0])), false,
           true);

    // Markers that have no place in scan data: an FF D3 (no restart interval) and an FF FF, which
    // the repair rewrites in place.
    std::vector<std::uint8_t> marred = photoBytes(small[5]);
    const std::size_t data = scanDataStart(marred);
    ASSERT_GT(data, 0u);
    for (std::size_t at : {data + (marred.size() - data) / 3, data + (marred.size() - data) / 2}) {
        while (marred[at - 1] == 0xFF || marred[at + 2] == 0xFF) ++at;
        marred[at] = 0xFF;
        marred[at + 1] = at % 2 ? 0xD3 : 0xFF;
        if (marred[at + 1] == 0xFF) marred[at + 2] = 0x42;
    }
    placed(card.place(next, marred), true, false);

    // A photo larger than the size limit: cut, and ended with an end marker of the walk's own.
    if (!big.empty()) {
        placed(card.place(next, photoBytes(big[0])), false, false);
        expected.back().madeEnd = true;
    }
    ASSERT_LT(next, card.clusterCount() - 2);

    const Scan scan = scanCard(card, /*repair=*/true, /*gapCarving=*/true, /*skipCorrupt=*/true);
    ASSERT_GE(scan.saved.size(), expected.size());
    checkScan(scan, expected);
}

TEST(Provenance, BytesPastTheEndOfTheCardAreFillsNotRuns) {
    std::string why;
    const RealPhotos* set = realPhotos(&why);
    if (!set) GTEST_SKIP() << why;
    const std::vector<RealPhoto> photos = pickPhotos(*set, 4u << 20, 2, 300000, 1300000);
    ASSERT_EQ(photos.size(), 2u);
    const std::vector<std::uint8_t> whole = photoBytes(photos[0]);
    const std::vector<std::uint8_t> cut = photoBytes(photos[1]);

    // The second photo's last part lies past the end of the card; the chunk reads zeros there, which
    // a walk that neither repairs nor skips copies up to its size limit.
    CardBuilder card(4u << 20, 64, 8);
    card.place(1, whole);
    const std::uint64_t at = card.clustersFor(card.size() - card.clusterOffset(0) - cut.size() / 2);
    card.place(at, std::vector<std::uint8_t>(
                       cut.begin(),
                       cut.begin() + static_cast<std::ptrdiff_t>(card.size() - card.clusterOffset(at))));
    const Scan scan = scanCard(card, false, false, false);
    ASSERT_EQ(scan.saved.size(), 2u);
    const Saved& f = scan.saved[1];
    ASSERT_FALSE(f.runs.empty());
    for (const FileRun& r : f.runs)
        if (r.fromVolume) {
            EXPECT_LE(r.volumeOffset + r.length, card.size());
        }
    EXPECT_EQ(rebuildFromRuns(scan.image, f.runs), f.bytes);
    EXPECT_EQ(rebuildFromRuns(scan.image, scan.saved[0].runs), scan.saved[0].bytes);
}

// A bad sector inside a photo reads as zeros; a walk that copies them must not claim they came
// from the card.
TEST(Provenance, UnreadableSectorsAreFillsNotRuns) {
    std::string why;
    const RealPhotos* set = realPhotos(&why);
    if (!set) GTEST_SKIP() << why;
    const std::vector<RealPhoto> photos = pickPhotos(*set, 4u << 20, 1, 300000, 1300000);
    ASSERT_EQ(photos.size(), 1u);
    CardBuilder card(4u << 20, 64, 8);
    const Placement at = card.place(1, photoBytes(photos[0]));
    const std::int64_t bad = at.startSector + 300;
    const Scan scan = scanCard(card, false, false, false, {bad, bad + 1});
    ASSERT_EQ(scan.saved.size(), 1u);
    const Saved& f = scan.saved[0];
    std::vector<std::uint8_t> image = scan.image;
    std::fill(image.begin() + bad * 512, image.begin() + (bad + 2) * 512, 0);
    EXPECT_EQ(rebuildFromRuns(image, f.runs), f.bytes);
    bool filled = false;
    for (const FileRun& r : f.runs) {
        if (r.fromVolume) {
            EXPECT_TRUE(r.volumeOffset + r.length <= static_cast<std::uint64_t>(bad) * 512 ||
                        r.volumeOffset >= static_cast<std::uint64_t>(bad + 2) * 512);
        }
        filled |= !r.fromVolume && r.fill == 0 && r.length == 1024;
    }
    EXPECT_TRUE(filled) << "the two unreadable sectors are one fill of zeros";
}

TEST(Provenance, ResolveTable) {
    Provenance p;
    p.chunkSector = 10;  // chunk[0] is volume byte 5120
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        std::vector<std::uint8_t> made;
        std::vector<std::pair<std::int64_t, std::uint8_t>> rewrites;
        std::uint64_t volumeSize, fileSize;
        std::vector<FileRun> want;
    };
    auto vol = [](std::uint64_t file, std::uint64_t n, std::uint64_t at) {
        return FileRun{file, n, true, at, 0};
    };
    auto fill = [](std::uint64_t file, std::uint64_t n, std::uint8_t v) {
        return FileRun{file, n, false, 0, v};
    };
    const std::vector<Case> cases = {
        {"one piece and the two zeros",
         {{0, 100}},
         {},
         {},
         1 << 20,
         102,
         {vol(0, 100, 5120), fill(100, 2, 0)}},
        {"a cut joins nothing",
         {{0, 10}, {30, 10}},
         {},
         {},
         1 << 20,
         20,
         {vol(0, 10, 5120), vol(10, 10, 5150)}},
        {"rewritten bytes inside a piece",
         {{0, 10}},
         {},
         {{3, 0}, {4, 0}, {9, 0}},
         1 << 20,
         10,
         {vol(0, 3, 5120), fill(3, 2, 0), vol(5, 4, 5125), fill(9, 1, 0)}},
        {"a rewrite outside every piece is nothing", {{0, 4}}, {}, {{7, 0}}, 1 << 20, 4, {vol(0, 4, 5120)}},
        {"made bytes",
         {{0, 4}, {Piece::kMade, 2}},
         {0xFF, 0xD9},
         {},
         1 << 20,
         8,
         {vol(0, 4, 5120), fill(4, 1, 0xFF), fill(5, 1, 0xD9), fill(6, 2, 0)}},
        {"past the end of the volume",
         {{0, 100}},
         {},
         {},
         5120 + 60,
         100,
         {vol(0, 60, 5120), fill(60, 40, 0)}},
        {"more bytes recorded than the file has", {{0, 100}}, {}, {}, 1 << 20, 50, {}},
        {"made bytes missing", {{Piece::kMade, 3}}, {0xFF}, {}, 1 << 20, 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        p.pieces = c.pieces;
        p.made = c.made;
        p.rewrites = c.rewrites;
        EXPECT_EQ(resolveRuns(p, c.volumeSize, c.fileSize), c.want);
    }
}

}  // namespace
}  // namespace quarrix
