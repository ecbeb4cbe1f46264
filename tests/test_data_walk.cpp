// The data walk: header segments kept, dropped and joined; the scan-data rules; the cut at the walk
// limit; the cluster-list modes; and the bulk path against a plain per-byte walk.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/jpeg/data_walk.h"
#include "engine/jpeg/header_walk.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/jpeg_recoding.h"

namespace quarrix {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fixtures::FakeHost;

class NoDecoder : public PictureDecoder {
public:
    std::shared_ptr<const Picture> decode(const std::uint8_t*, std::size_t, int, int) const override {
        return {};
    }
};

struct Rig {
    ScanState s;
    FakeHost host;
    NoDecoder decoder;
    Engine e{s, host, decoder};
    std::vector<int> results;

    // chunk holds the bytes, zero-filled to maxFileSize + 11; rebuilt is sized the same.
    void load(const Bytes& bytes, std::int32_t maxFileSize, std::int32_t walkLimit,
              std::int32_t sectorsPerBlock = 8) {
        s.maxFileSize = maxFileSize;
        s.walkLimit = walkLimit;
        s.sectorsPerBlock = sectorsPerBlock;
        s.chunk.assign(static_cast<std::size_t>(maxFileSize) + 11, 0);
        std::copy(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), s.chunk.size()),
                  s.chunk.begin());
        s.rebuilt.assign(s.chunk.size(), 0);
        s.rebuiltLength = 0;
        s.restartMarkersOn = false;
    }

    // Header walk, then steps until complete or failed; the last step's result, or 1 when the header
    // walk rejected.
    int walk() {
        if (headerWalk(s) != 0) return 1;
        for (int guard = 0; guard < 100000; ++guard) {
            int r = dataWalkStep(e);
            results.push_back(r);
            if (r != kWalkContinue) return r;
        }
        return 2;
    }

    Bytes output() const { return Bytes(s.rebuilt.begin(), s.rebuilt.begin() + s.rebuiltLength); }
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A minimal baseline header of a 16 x 16 picture, up to and including the start-of-scan header.
Bytes headerUpToScan(bool withDri, std::uint8_t intervalHigh = 0x01, std::uint8_t intervalLow = 0x00) {
    Bytes h = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x10,
               0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
    if (withDri) h = cat({h, {0xFF, 0xDD, 0x00, 0x04, intervalHigh, intervalLow}});
    return cat({h, {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00}});
}

const Bytes kEoi = {0xFF, 0xD9};

// The first sector of a FAT subdirectory as mkfs.vfat's and mtools' file systems hold it: ".", ".."
// and one file, the rest of the sector zero.
Bytes directorySector() {
    return fixtures::fatDirectoryCluster(512, {"IMG_0001JPG"});
}

// Scan-data filler that no rule of the walk reacts to: no FF, no two equal neighbours, no 2E.
Bytes quietBytes(std::size_t n, unsigned seed) {
    Bytes out;
    std::mt19937 rng(seed);
    std::uint8_t prev = 0;
    while (out.size() < n) {
        auto b = static_cast<std::uint8_t>(rng() % 254 + 1);
        if (b == prev || b == 0x2E) continue;
        out.push_back(b);
        prev = b;
    }
    return out;
}

TEST(DataWalk, FirstTwoStepsOfAnApp0Header) {
    Rig rig;
    Bytes app0 = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
    for (int i = 0; i < 14; ++i) app0.push_back(static_cast<std::uint8_t>(0x40 + i));
    app0.insert(app0.end(), {0xFF, 0xDB, 0x00, 0x43});
    rig.load(app0, 4096, 3072);
    rig.s.currentSector = 1000;
    ASSERT_EQ(headerWalk(rig.s), -1);  // no frame: the header walk rejects, so set the start by hand
    rig.s.chunkPos = 1;

    EXPECT_EQ(dataWalkStep(rig.e), kWalkContinue);
    EXPECT_EQ(rig.s.chunkPos, 3);
    EXPECT_EQ(rig.output(), Bytes({0xFF, 0xD8, 0xFF}));

    EXPECT_EQ(dataWalkStep(rig.e), kWalkContinue);
    EXPECT_EQ(rig.s.chunkPos, 21);
    EXPECT_EQ(rig.output(), Bytes(app0.begin(), app0.begin() + 21));
    EXPECT_EQ(rig.s.lastFileEndSector, 999);
}

// Removes the segments with the given marker codes (FF through the end of the body).
Bytes withoutSegments(const Bytes& jpeg, std::initializer_list<std::uint8_t> codes) {
    Bytes out;
    std::size_t from = 0;
    for (const fixtures::MarkerAt& m : fixtures::listMarkers(jpeg)) {
        if (std::find(codes.begin(), codes.end(), m.marker) == codes.end()) continue;
        std::size_t len = readBE16(jpeg[m.offset + 2], jpeg[m.offset + 3]);
        out.insert(out.end(), jpeg.begin() + static_cast<long>(from),
                   jpeg.begin() + static_cast<long>(m.offset));
        from = m.offset + 2 + len;
    }
    out.insert(out.end(), jpeg.begin() + static_cast<long>(from), jpeg.end());
    return out;
}

std::size_t offsetOf(const Bytes& jpeg, std::uint8_t code) {
    for (const fixtures::MarkerAt& m : fixtures::listMarkers(jpeg))
        if (m.marker == code) return m.offset;
    return jpeg.size();
}

TEST(DataWalk, RealJpegsComeOutAsTheyShould) {
    struct Case {
        const char* name;
        fixtures::JpegOptions options;
        bool repair;
        bool stripDri;  // take the DRI segment out of the input
        int expectedResult;
        bool expectIdentical;  // else: the input without APP2 and COM
    };
    fixtures::JpegOptions plain;
    fixtures::JpegOptions extras;
    extras.app2 = true;
    extras.comment = "made by a test";
    extras.exifThumbnail = true;
    fixtures::JpegOptions restarts;
    restarts.restartInterval = 256;
    fixtures::JpegOptions big;
    big.width = 1600;
    big.height = 1200;
    big.quality = 95;
    big.seed = 7;
    const std::vector<Case> cases = {
        {"sound baseline, skip corrupt", plain, false, false, kWalkComplete, true},
        {"sound baseline, repair", plain, true, false, kWalkComplete, true},
        {"larger baseline", big, false, false, kWalkComplete, true},
        {"APP2 and COM dropped", extras, false, false, kWalkComplete, false},
        {"restart markers with DRI 256", restarts, false, false, kWalkComplete, true},
        {"restart markers without DRI", restarts, false, true, kWalkFailed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes jpeg = fixtures::makeJpeg(c.options);
        ASSERT_FALSE(jpeg.empty());
        if (c.options.restartInterval == 256) {
            std::size_t dri = offsetOf(jpeg, 0xDD);
            ASSERT_LT(dri, jpeg.size());
            EXPECT_EQ(jpeg[dri + 4], 0x01);
            EXPECT_EQ(jpeg[dri + 5], 0x00);
        }
        if (c.stripDri) jpeg = withoutSegments(jpeg, {0xDD});
        Rig rig;
        rig.host.repairOn = c.repair;
        rig.host.skipCorruptOn = true;
        rig.load(jpeg, 4 * 1024 * 1024, 4 * 1024 * 1024 - 1024);
        rig.s.currentSector = 5000;
        EXPECT_EQ(rig.walk(), c.expectedResult);
        EXPECT_FALSE(rig.host.repairLamp);
        EXPECT_FALSE(rig.host.gapLamp);
        if (c.expectedResult != kWalkComplete) continue;
        const Bytes expected = c.expectIdentical ? jpeg : withoutSegments(jpeg, {0xE2, 0xFE});
        EXPECT_EQ(rig.output(), expected);
        EXPECT_EQ(rig.host.repairLit, 0);
        EXPECT_EQ(rig.s.imageWidth, c.options.width);
        EXPECT_EQ(rig.s.imageHeight, c.options.height);
        // The walk stops on the last data byte, the one before the file's own end marker.
        EXPECT_EQ(rig.s.chunkPos, static_cast<std::int32_t>(jpeg.size()) - 3);
        EXPECT_EQ(rig.s.lastFileEndSector,
                  roundHalfEven(5000 + static_cast<double>(jpeg.size() - 3) / 512.0) - 1);
    }
}

TEST(DataWalk, FillBytesBetweenSegmentsComeOutAsOneFf) {
    Bytes jpeg = fixtures::makeJpeg({});
    std::size_t dht = offsetOf(jpeg, 0xC4);
    ASSERT_LT(dht, jpeg.size());
    Bytes padded = jpeg;
    padded.insert(padded.begin() + static_cast<long>(dht), {0xFF, 0xFF});  // FF FF FF C4
    Rig rig;
    rig.load(padded, 1 << 20, (1 << 20) - 1024);
    EXPECT_EQ(rig.walk(), kWalkComplete);
    EXPECT_EQ(rig.output(), jpeg);
}

TEST(DataWalk, CutAtTheWalkLimit) {
    Bytes jpeg = fixtures::makeJpeg({});
    const std::int32_t walkLimit = static_cast<std::int32_t>(jpeg.size()) / 2;
    Rig rig;
    rig.load(jpeg, 1 << 20, walkLimit);
    EXPECT_EQ(rig.walk(), kWalkComplete);
    Bytes expected(jpeg.begin(), jpeg.begin() + walkLimit + 1);
    expected.insert(expected.end(), kEoi.begin(), kEoi.end());
    EXPECT_EQ(rig.output(), expected);
}

// The scan-data rules on hand-made data between a small header and an end marker.
TEST(DataWalk, ScanDataRules) {
    struct Case {
        const char* name;
        Bytes data;  // scan data after the start-of-scan header; an end marker follows unless ignoreEoi
        bool dri, repair, skip, ignoreEoi;
        int result;
        Bytes out;  // expected scan data in the output (before the FF D9 the walk appends)
        bool lampLit;
    };
    const Bytes a = {0x12, 0x34}, b = {0x56, 0x78};
    // Scan data that ends in a and leaves the next byte at chunk index at (the header has no DRI), so
    // that runs can be placed on the sector grid of the chunk.
    const std::size_t headerSize = headerUpToScan(false).size();
    auto upTo = [&](std::size_t at) { return cat({quietBytes(at - headerSize - 2, 9), a}); };
    auto run = [](std::size_t n, std::uint8_t v) { return Bytes(n, v); };
    const Bytes z16 = run(16, 0), lead = upTo(1024), sector0 = run(512, 0), sector55 = run(512, 0x55);
    const std::vector<Case> cases = {
        {"stuffed FF 00 is data",
         {0x12, 0xFF, 0x00, 0x34},
         false,
         false,
         true,
         false,
         kWalkComplete,
         {0x12, 0xFF, 0x00, 0x34},
         false},
        {"zeroed sector cut when repairing", cat({lead, sector0, b}), false, true, true, false, kWalkComplete,
         cat({lead, b}), true},
        {"zeroed sector fails when skipping",
         cat({lead, sector0, b}),
         false,
         false,
         true,
         false,
         kWalkFailed,
         {},
         false},
        {"zeroed sector copied with neither", cat({lead, sector0, b}), false, false, false, false,
         kWalkComplete, cat({lead, sector0, b}), false},
        {"zeros from mid-sector over the next sector are cut whole", cat({upTo(700), run(900, 0), b}), false,
         true, false, false, kWalkComplete, cat({upTo(700), b}), true},
        {"sector of 55 cut when repairing", cat({lead, sector55, b}), false, true, true, false, kWalkComplete,
         cat({lead, b}), true},
        {"sector of 55 fails when skipping",
         cat({lead, sector55, b}),
         false,
         false,
         true,
         false,
         kWalkFailed,
         {},
         false},
        {"zeroed sector then a sector of 55: both cut", cat({lead, sector0, sector55, b}), false, true, false,
         false, kWalkComplete, cat({lead, b}), true},
        // The repair of FF FF makes the sector that starts with the second FF a zeroed one.
        {"FF FF rewritten at a sector start completes a zeroed sector",
         cat({upTo(1023), {0xFF, 0xFF}, run(511, 0), b}), false, true, false, false, kWalkComplete,
         cat({upTo(1023), {0x00}, b}), true},
        // Photo data holds such runs: optimised Huffman codes give zeros, flat areas repeated bytes.
        {"16 zeros are data", cat({a, z16, b}), false, true, true, false, kWalkComplete, cat({a, z16, b}),
         false},
        {"200 bytes 55 are data", cat({a, run(200, 0x55), b}), false, true, true, false, kWalkComplete,
         cat({a, run(200, 0x55), b}), false},
        {"511 zeros from a sector start are data", cat({lead, run(511, 0), b}), false, true, true, false,
         kWalkComplete, cat({lead, run(511, 0), b}), false},
        {"1000 zeros over no whole sector are data", cat({upTo(1025), run(1000, 0), b}), false, true, true,
         false, kWalkComplete, cat({upTo(1025), run(1000, 0), b}), false},
        {"FF FF becomes 00 00",
         {0x12, 0xFF, 0xFF, 0x34},
         false,
         true,
         false,
         false,
         kWalkComplete,
         {0x12, 0x00, 0x00, 0x34},
         true},
        {"RST without DRI becomes FF 00",
         {0x12, 0xFF, 0xD7, 0x34},
         false,
         true,
         true,
         false,
         kWalkComplete,
         {0x12, 0xFF, 0x00, 0x34},
         true},
        {"RST without DRI fails when skipping",
         {0x12, 0xFF, 0xD0, 0x34},
         false,
         false,
         true,
         false,
         kWalkFailed,
         {},
         false},
        {"RST without DRI copied with neither",
         {0x12, 0xFF, 0xD0, 0x34},
         false,
         false,
         false,
         false,
         kWalkComplete,
         {0x12, 0xFF, 0xD0, 0x34},
         false},
        {"RST with DRI is data",
         {0x12, 0xFF, 0xD0, 0x34, 0xFF, 0xD7, 0x56},
         true,
         false,
         true,
         false,
         kWalkComplete,
         {0x12, 0xFF, 0xD0, 0x34, 0xFF, 0xD7, 0x56},
         false},
        {"other marker with DRI is repaired",
         {0x12, 0xFF, 0xC4, 0x34},
         true,
         true,
         false,
         false,
         kWalkComplete,
         {0x12, 0xFF, 0x00, 0x34},
         true},
        {"ignore EOI fails at the end marker when skipping",
         cat({a, kEoi, b}),
         false,
         false,
         true,
         true,
         kWalkFailed,
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes header = headerUpToScan(c.dri);
        Rig rig;
        rig.host.repairOn = c.repair;
        rig.host.skipCorruptOn = c.skip;
        rig.host.ignoreEoiOn = c.ignoreEoi;
        rig.s.minResolution = 0;
        rig.load(cat({header, c.data, kEoi, quietBytes(200, 3)}), 8192, 8192 - 1024);
        EXPECT_EQ(rig.walk(), c.result);
        EXPECT_FALSE(rig.host.repairLamp);
        EXPECT_FALSE(rig.host.gapLamp);
        EXPECT_EQ(rig.host.repairLit > 0, c.lampLit);
        EXPECT_EQ(rig.s.restartMarkersOn, c.dri);
        if (c.result == kWalkComplete) {
            EXPECT_EQ(rig.output(), cat({header, c.out, kEoi}));
        }
    }
}

TEST(DataWalk, RestartIntervalNeedsLengthAndIntervalAboveZero) {
    struct Case {
        std::uint8_t hi, lo;
        bool on;
    };
    for (const Case& c : std::vector<Case>{{0x01, 0x00, true}, {0x00, 0x01, true}, {0x00, 0x00, false}}) {
        Rig rig;
        rig.s.minResolution = 0;
        rig.load(cat({headerUpToScan(true, c.hi, c.lo), {0x12, 0x34}, kEoi}), 4096, 3072);
        EXPECT_EQ(rig.walk(), kWalkComplete);
        EXPECT_EQ(rig.s.restartMarkersOn, c.on);
    }
}

TEST(DataWalk, IgnoreEoiWithRepairRunsToTheLimit) {
    const Bytes header = headerUpToScan(false);
    const Bytes data = quietBytes(300, 9);
    Rig rig;
    rig.host.repairOn = true;
    rig.host.ignoreEoiOn = true;
    rig.s.minResolution = 0;
    const std::int32_t walkLimit = static_cast<std::int32_t>(header.size() + 2 + 2 + 100);
    rig.load(cat({header, {0x12}, kEoi, {0x34}, data}), 4096, walkLimit);
    EXPECT_EQ(rig.walk(), kWalkComplete);
    Bytes expected = cat({header, {0x12, 0xFF, 0x00, 0x34}, data});
    expected.resize(static_cast<std::size_t>(walkLimit) + 1);
    EXPECT_EQ(rig.output(), cat({expected, kEoi}));
}

TEST(DataWalk, DirectorySectorInsideTheData) {
    constexpr std::size_t kRunsOnly = ~std::size_t{0};
    enum Sector { Directory, ThreeStops, NoAttribute, NoBlanks };
    struct Case {
        const char* name;
        Sector sector;
        std::int32_t sectorsPerBlock;
        bool repair, skip;
        int result;
        std::size_t dropped;  // bytes missing from the sector on
    };
    const std::vector<Case> cases = {
        {"one-sector blocks, repair", Directory, 1, true, false, kWalkComplete, 512},
        {"four-sector blocks, repair", Directory, 4, true, false, kWalkComplete, 2048},
        {"skip corrupt fails", Directory, 4, false, true, kWalkFailed, 0},
        {"neither copies it", Directory, 4, false, false, kWalkComplete, 0},
        // Photo data holds 2E at 0, 32 and 33 of a sector now and then: no directory, nothing cut.
        {"three full stops, repair", ThreeStops, 1, true, false, kWalkComplete, 0},
        {"three full stops, skip corrupt", ThreeStops, 4, false, true, kWalkComplete, 0},
        // Near misses: repair still cuts their runs of blanks and zeros, but not the sector.
        {"entries without the directory attribute, repair", NoAttribute, 1, true, false, kWalkComplete,
         kRunsOnly},
        {"names not padded with blanks, repair", NoBlanks, 1, true, false, kWalkComplete, kRunsOnly},
    };
    const Bytes header = headerUpToScan(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = cat({header, quietBytes(4096 - header.size(), 11)});
        if (c.sector == ThreeStops) {
            file[1024] = 0x2E;
            file[1024 + 32] = 0x2E;
            file[1024 + 33] = 0x2E;
        } else {
            // The two entries, quiet bytes after them.
            const Bytes dir = directorySector();
            std::copy(dir.begin(), dir.begin() + 44, file.begin() + 1024);
            if (c.sector == NoAttribute) file[1024 + 43] = 0x20;
            if (c.sector == NoBlanks) file[1024 + 1] = 'A';
        }
        file.insert(file.end(), kEoi.begin(), kEoi.end());
        Rig rig;
        rig.host.repairOn = c.repair;
        rig.host.skipCorruptOn = c.skip;
        rig.s.minResolution = 0;
        rig.load(file, 8192, 8192 - 1024, c.sectorsPerBlock);
        EXPECT_EQ(rig.walk(), c.result);
        if (c.result != kWalkComplete) continue;
        if (c.dropped == kRunsOnly) {
            const Bytes out = rig.output();
            ASSERT_GT(out.size(), 1026u);
            EXPECT_EQ(out[1024], 0x2E) << "the sector was cut as a directory";
            EXPECT_GT(out.size() + 100, file.size());
            continue;
        }
        Bytes expected = file;
        expected.erase(expected.begin() + 1024, expected.begin() + 1024 + static_cast<long>(c.dropped));
        EXPECT_EQ(rig.output(), expected);
    }
}

TEST(DataWalk, SegmentsThatRunPastTheChunk) {
    // SOI, then one segment at index 3 whose length puts its end at index 3 + length + 1.
    struct Case {
        const char* name;
        std::uint8_t code;
        int end;  // chunkPos + n
        int result;
    };
    const std::int32_t maxFileSize = 4096;
    const std::vector<Case> cases = {
        {"kept, one short of the end", 0xE0, maxFileSize - 1, kWalkContinue},
        {"kept, at the end", 0xE0, maxFileSize, kWalkFailed},
        {"dropped, at the end", 0xE2, maxFileSize, kWalkContinue},
        {"dropped, past the end", 0xE2, maxFileSize + 1, kWalkFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int length = c.end - 3 - 1;
        Rig rig;
        rig.load({0xFF, 0xD8, 0xFF, c.code, static_cast<std::uint8_t>(length >> 8),
                  static_cast<std::uint8_t>(length)},
                 maxFileSize, maxFileSize - 1024);
        for (std::size_t i = 6; i < rig.s.chunk.size(); ++i) rig.s.chunk[i] = 0x11;
        rig.s.chunkPos = 1;
        ASSERT_EQ(dataWalkStep(rig.e), kWalkContinue);
        const Sector before = rig.s.lastFileEndSector;
        EXPECT_EQ(dataWalkStep(rig.e), c.result);
        if (c.result == kWalkFailed) {
            EXPECT_EQ(rig.s.lastFileEndSector, before);
        }
        EXPECT_FALSE(rig.host.repairLamp);
    }
}

TEST(DataWalk, FillThatRunsPastTheChunkFails) {
    Rig rig;
    rig.load({0xFF, 0xD8, 0xFF}, 1024, 512);
    for (std::size_t i = 2; i < rig.s.chunk.size(); ++i) rig.s.chunk[i] = 0xFF;
    rig.s.chunkPos = 1;
    EXPECT_EQ(dataWalkStep(rig.e), kWalkFailed);
}

TEST(DataWalk, LastFileEndSectorRoundsHalvesToEven) {
    // A dropped segment moves chunkPos to 3 + length + 1.
    struct Case {
        int length;
        Sector expected;
    };
    for (const Case& c : std::vector<Case>{{252, 999}, {764, 1001}, {1276, 1001}, {300, 1000}}) {
        Rig rig;
        rig.load({0xFF, 0xD8, 0xFF, 0xE2, static_cast<std::uint8_t>(c.length >> 8),
                  static_cast<std::uint8_t>(c.length)},
                 4096, 3072);
        rig.s.chunk[static_cast<std::size_t>(3 + c.length + 1)] = 0xDB;
        rig.s.currentSector = 1000;
        rig.s.chunkPos = 1;
        ASSERT_EQ(dataWalkStep(rig.e), kWalkContinue);
        ASSERT_EQ(dataWalkStep(rig.e), kWalkContinue);
        EXPECT_EQ(rig.s.chunkPos, 3 + c.length + 1);
        EXPECT_EQ(rig.s.lastFileEndSector, c.expected) << c.length;
    }
}

TEST(DataWalk, ForeignJpegInsideTheDataIsSkippedToTheNextBlock) {
    struct Case {
        const char* name;
        std::size_t foreignEndFf;
        std::size_t resume;
    };
    const std::vector<Case> cases = {
        {"end marker inside a block", 140000, 163840},
        {"end marker on a block start", 163840, 196608},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes header = headerUpToScan(false);
        Bytes file = cat({header, quietBytes(220000 - header.size(), 5), kEoi});
        const Bytes foreign = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x4A,
                               0x46, 0xFF, 0xDA, 0x00, 0x04, 0x01, 0x02};
        std::copy(foreign.begin(), foreign.end(), file.begin() + 100000);
        file[c.foreignEndFf] = 0xFF;
        file[c.foreignEndFf + 1] = 0xD9;
        Rig rig;
        rig.s.gapCarving = true;
        rig.s.minResolution = 0;
        rig.load(file, 262144, 250000, 64);  // 32 KiB blocks
        EXPECT_EQ(rig.walk(), kWalkComplete);
        Bytes expected(file.begin(), file.begin() + 100000);
        expected.insert(expected.end(), file.begin() + static_cast<long>(c.resume), file.end());
        EXPECT_EQ(rig.output(), expected);
        EXPECT_EQ(rig.host.gapLit, 1);
        EXPECT_FALSE(rig.host.gapLamp);
    }
}

TEST(DataWalk, ForeignStartThatCannotBeWalkedIsRepairedInPlace) {
    // The foreign header's segment length runs to the end of the chunk: nothing is skipped, and the
    // start marker meets the invalid-marker rule (gap carving always repairs).
    const Bytes header = headerUpToScan(false);
    Rig rig;
    rig.s.gapCarving = true;
    rig.s.minResolution = 0;
    rig.load(cat({header, {0x12, 0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xF0, 0x34, 0x56}, kEoi}), 8192, 7168);
    EXPECT_EQ(rig.walk(), kWalkComplete);
    // FF D8, then FF E0 and FF F0 after it, each rewritten to FF 00.
    EXPECT_EQ(rig.output(), cat({header, {0x12, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x34, 0x56}, kEoi}));
    EXPECT_EQ(rig.host.gapLit, 1);
}

// A file whose header lies in block 0 and whose data end in block 2 (4096-byte blocks).
Bytes threeBlockFile() {
    const Bytes header = headerUpToScan(false);
    Bytes file = cat({header, quietBytes(5 * 4096 - header.size(), 21)});
    file[2 * 4096 + 1000] = 0xFF;
    file[2 * 4096 + 1001] = 0xD9;
    return file;
}

TEST(DataWalk, ClusterListModeMarksTheBlocksPassed) {
    Rig rig;
    rig.s.minResolution = 0;
    rig.load(threeBlockFile(), 6 * 4096, 5 * 4096, 8);
    rig.host.clusterListReset(5);
    rig.s.clusterListMode = true;
    EXPECT_EQ(rig.walk(), kWalkComplete);
    EXPECT_EQ(rig.host.clusters, std::vector<bool>({true, true, false, false, false}));
}

TEST(DataWalk, ClusterTestModeLeavesOutUnselectedBlocks) {
    struct Case {
        const char* name;
        std::vector<bool> selected;  // entries 0..4 (blocks 1..5)
        int eoiBlock;                // block holding the end marker at its offset 1000; -1: none
        int result;
        std::vector<int> blocks;  // blocks whose bytes follow block 0's, in order
    };
    const std::vector<Case> cases = {
        {"all selected", {true, true, true, true, true}, 2, kWalkComplete, {1, 2}},
        {"block 2 left out", {true, false, true, true, true}, 3, kWalkComplete, {1, 3}},
        {"blocks 1 and 2 left out in one go", {false, false, true, true, true}, 3, kWalkComplete, {3}},
        {"entry 2 not selected, end before it", {true, true, false, true, true}, 2, kWalkComplete, {1, 2}},
        {"nothing selected after block 1", {true, false, false, false, false}, -1, kWalkFailed, {1}},
    };
    const Bytes header = headerUpToScan(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = cat({header, quietBytes(5 * 4096 - header.size(), 21)});
        if (c.eoiBlock >= 0) {
            file[static_cast<std::size_t>(c.eoiBlock * 4096 + 1000)] = 0xFF;
            file[static_cast<std::size_t>(c.eoiBlock * 4096 + 1001)] = 0xD9;
        }
        Rig rig;
        rig.s.minResolution = 0;
        rig.load(file, 6 * 4096, 5 * 4096, 8);
        rig.host.clusters = c.selected;
        rig.s.clusterTestMode = true;
        EXPECT_EQ(rig.walk(), c.result);
        Bytes expected(file.begin(), file.begin() + 4096);
        for (int b : c.blocks) {
            const bool last = b == c.eoiBlock;
            expected.insert(expected.end(), file.begin() + b * 4096,
                            file.begin() + b * 4096 + (last ? 1000 : 4096));
        }
        if (c.result == kWalkComplete) expected.insert(expected.end(), kEoi.begin(), kEoi.end());
        EXPECT_EQ(rig.output(), expected);
    }
}

// ---- Files of several scans: progressive, or sequential in one scan per component.

// The bytes the walk's record says it took, put together again from the chunk as it was read (and
// the bytes it made itself); rewrites come in as the values written.
Bytes fromRecord(const Provenance& p, const Bytes& chunk) {
    Bytes out;
    std::size_t made = 0;
    for (const Piece& piece : p.pieces) {
        for (std::int64_t i = 0; i < piece.length; ++i) {
            if (piece.from == Piece::kMade) {
                out.push_back(p.made[made++]);
            } else {
                std::uint8_t b = chunk[static_cast<std::size_t>(piece.from + i)];
                for (const auto& [at, v] : p.rewrites)
                    if (at == piece.from + i) b = v;
                out.push_back(b);
            }
        }
    }
    return out;
}

// Every scan is walked and the segments between them copied or dropped as in the header, so a sound
// file of several scans comes out as it went in, less its APP2 and COM segments.
TEST(DataWalk, EveryScanOfAFileOfSeveral) {
    struct Case {
        const char* name;
        fixtures::JpegOptions options;
        fixtures::Recoding recoding;
        std::uint8_t frame;
    };
    fixtures::JpegOptions plain;
    plain.width = 1000;
    plain.height = 700;
    fixtures::JpegOptions extras = plain;
    extras.exifThumbnail = true;
    extras.app2 = true;
    extras.comment = "a comment";
    extras.subsampling = 444;
    fixtures::Recoding progressive;
    progressive.progressive = true;
    fixtures::Recoding restarts = progressive;
    restarts.restartRows = 2;
    fixtures::Recoding arithmetic = progressive;
    arithmetic.arithmetic = true;
    fixtures::Recoding perComponent;
    perComponent.scanPerComponent = true;
    fixtures::Recoding perComponentRestarts = perComponent;
    perComponentRestarts.restartRows = 1;
    fixtures::Recoding sequentialArithmetic;
    sequentialArithmetic.arithmetic = true;
    const std::vector<Case> cases = {
        {"progressive", plain, progressive, 0xC2},
        {"progressive with Exif, APP2 and COM", extras, progressive, 0xC2},
        {"progressive with restart markers", plain, restarts, 0xC2},
        {"progressive, arithmetic-coded", plain, arithmetic, 0xCA},
        {"sequential, arithmetic-coded", plain, sequentialArithmetic, 0xC9},
        {"one scan per component", plain, perComponent, 0xC0},
        {"one scan per component with restart markers", extras, perComponentRestarts, 0xC0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes jpeg = fixtures::recodeJpeg(fixtures::makeJpeg(c.options), c.recoding);
        ASSERT_FALSE(jpeg.empty());
        int scans = 0;
        for (const fixtures::MarkerAt& m : fixtures::listMarkers(jpeg)) scans += m.marker == 0xDA;
        EXPECT_EQ(scans > 1, c.recoding.progressive || c.recoding.scanPerComponent);
        ASSERT_LT(offsetOf(jpeg, c.frame), jpeg.size());
        const Bytes expected = withoutSegments(jpeg, {0xE2, 0xFE});
        for (bool repair : {false, true}) {
            SCOPED_TRACE(repair ? "repair" : "skip corrupt");
            Rig rig;
            rig.host.repairOn = repair;
            rig.load(jpeg, 4 * 1024 * 1024, 4 * 1024 * 1024 - 1024);
            rig.s.currentSector = 5000;
            ASSERT_EQ(rig.walk(), kWalkComplete);
            EXPECT_EQ(rig.output(), expected);
            EXPECT_EQ(rig.host.repairLit, 0);
            EXPECT_FALSE(rig.s.provenance.repaired);
            EXPECT_EQ(rig.s.imageWidth, c.options.width);
            EXPECT_EQ(rig.s.imageHeight, c.options.height);
            EXPECT_EQ(rig.s.restartMarkersOn, c.recoding.restartRows > 0);
            EXPECT_EQ(rig.s.chunkPos, static_cast<std::int32_t>(jpeg.size()) - 3);
            EXPECT_EQ(rig.s.lastFileEndSector,
                      roundHalfEven(5000 + static_cast<double>(jpeg.size() - 3) / 512.0) - 1);
            EXPECT_EQ(fromRecord(rig.s.provenance, jpeg), rig.output());
        }
    }
}

// A progressive file with what has no place between its scans (a frame header, another start of
// image, a marker whose length leads nowhere, garbage): corrupt, as scan data's markers are.
TEST(DataWalk, WhatHasNoPlaceBetweenScansIsCorrupt) {
    fixtures::Recoding progressive;
    progressive.progressive = true;
    const Bytes jpeg = fixtures::recodeJpeg(fixtures::makeJpeg({}), progressive);
    ASSERT_FALSE(jpeg.empty());
    std::vector<std::size_t> sos;
    for (const fixtures::MarkerAt& m : fixtures::listMarkers(jpeg))
        if (m.marker == 0xDA) sos.push_back(m.offset);
    ASSERT_GE(sos.size(), 4u);
    // Put in before the third scan's header (and the tables before it).
    std::size_t at = sos[2];
    while (jpeg[at - 2] != 0xFF || jpeg[at - 1] == 0x00) --at;  // back over the segments before it
    for (const fixtures::MarkerAt& m : fixtures::listMarkers(jpeg))
        if (m.offset > sos[1] && m.offset < sos[2]) at = std::min(at, m.offset);
    const std::size_t frame = offsetOf(jpeg, 0xC2);
    const Bytes sof(jpeg.begin() + static_cast<long>(frame),
                    jpeg.begin() + static_cast<long>(frame + 2 + readBE16(jpeg[frame + 2], jpeg[frame + 3])));
    struct Case {
        const char* name;
        Bytes put;
    };
    const std::vector<Case> cases = {
        {"a frame header", sof},
        {"a start of image", {0xFF, 0xD8}},
        {"a comment whose length leads into the next scan's header", {0xFF, 0xFE, 0x00, 0x07, 'a', 'b'}},
        {"a Huffman table of the wrong length", {0xFF, 0xC4, 0x00, 0x05, 0x00, 0x01, 0x02}},
        {"a start of scan of the wrong length", {0xFF, 0xDA, 0x00, 0x09, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00}},
        {"a restart marker", {0xFF, 0xD3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes broken = jpeg;
        broken.insert(broken.begin() + static_cast<long>(at), c.put.begin(), c.put.end());
        {
            Rig rig;
            rig.load(broken, 1 << 20, (1 << 20) - 1024);
            EXPECT_EQ(rig.walk(), kWalkFailed);
        }
        {
            Rig rig;
            rig.host.repairOn = true;
            rig.load(broken, 1 << 20, (1 << 20) - 1024);
            EXPECT_EQ(rig.walk(), kWalkComplete);
            EXPECT_GT(rig.host.repairLit, 0);
            EXPECT_TRUE(rig.s.provenance.repaired);
            EXPECT_EQ(fromRecord(rig.s.provenance, broken), rig.output());
        }
    }
    // The same file whole, for comparison: sound.
    Rig rig;
    rig.load(jpeg, 1 << 20, (1 << 20) - 1024);
    EXPECT_EQ(rig.walk(), kWalkComplete);
}

// The cut at the walk limit in a later scan, in the tables between two scans and in a scan's header;
// the end of the chunk inside a table. Each gives the scans before it and an end marker of ours.
TEST(DataWalk, ProgressiveFileCutByTheLimits) {
    fixtures::Recoding progressive;
    progressive.progressive = true;
    fixtures::JpegOptions o;
    o.width = 1200;
    o.height = 900;
    const Bytes jpeg = fixtures::recodeJpeg(fixtures::makeJpeg(o), progressive);
    ASSERT_FALSE(jpeg.empty());
    std::size_t dht = 0, sos = 0;
    const std::size_t firstScan = offsetOf(jpeg, 0xDA);
    for (const fixtures::MarkerAt& m : fixtures::listMarkers(jpeg)) {
        if (m.offset > firstScan && m.marker == 0xC4 && dht == 0) dht = m.offset;
        if (m.offset > dht && dht != 0 && m.marker == 0xDA && sos == 0) sos = m.offset;
    }
    ASSERT_GT(dht, 0u);
    ASSERT_GT(sos, dht);
    const std::size_t dhtLength = readBE16(jpeg[dht + 2], jpeg[dht + 3]);
    auto upTo = [&](std::size_t n) {  // the file's first n bytes, then FF D9 ... or D9 after an FF
        Bytes b(jpeg.begin(), jpeg.begin() + static_cast<long>(n));
        if (b.back() != 0xFF) b.push_back(0xFF);
        b.push_back(0xD9);
        return b;
    };
    struct Case {
        const char* name;
        std::int32_t maxFileSize, walkLimit;
        Bytes out, made;
    };
    // The chunk must hold 34 bytes past the last data byte for the walk's look-ahead.
    ASSERT_GT(dhtLength, 30u);
    const std::vector<Case> cases = {
        {"in a later scan's data",
         1 << 20,
         static_cast<std::int32_t>(sos + 100),
         upTo(sos + 101),
         {0xFF, 0xD9}},
        // The table would take the file past the limit: the file ends with the FF before it.
        {"at the tables between scans", 1 << 20, static_cast<std::int32_t>(dht + 2), upTo(dht + 1), {0xD9}},
        {"at the next scan's header", 1 << 20, static_cast<std::int32_t>(sos + 5), upTo(sos + 1), {0xD9}},
        // The table runs past the end of the chunk.
        {"end of the chunk inside a table",
         static_cast<std::int32_t>(dht + 25),
         static_cast<std::int32_t>(dht + 25),
         upTo(dht + 1),
         {0xD9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool repair : {false, true}) {
            Rig rig;
            rig.host.repairOn = repair;
            rig.load(jpeg, c.maxFileSize, c.walkLimit);
            ASSERT_EQ(rig.walk(), kWalkComplete);
            EXPECT_EQ(rig.output(), c.out);
            EXPECT_EQ(fromRecord(rig.s.provenance, jpeg), rig.output());
            EXPECT_EQ(rig.s.provenance.made, c.made);
            EXPECT_FALSE(rig.host.repairLamp);
        }
    }
}

// Megabytes of FF (erased flash) or of markers that each look like the start of the segments
// between two scans: every marker is judged, and the walk stays linear.
TEST(DataWalk, DataFullOfMarkersIsWalkedInLinearTime) {
    const Bytes header = headerUpToScan(false);
    Bytes tables;  // Huffman tables one after another, never a start of scan after them
    while (tables.size() < (4u << 20))
        tables.insert(tables.end(),
                      {0xFF, 0xC4, 0x00, 0x13, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    for (const Bytes& data : {Bytes(4u << 20, 0xFF), tables}) {
        for (bool repair : {false, true}) {
            Rig rig;
            rig.host.repairOn = repair;
            rig.host.skipCorruptOn = false;
            rig.s.minResolution = 0;
            rig.load(cat({header, {0x12, 0x34}, data, {0x12}, kEoi}), (5 << 20), (5 << 20) - 1024);
            EXPECT_EQ(rig.walk(), kWalkComplete);
            EXPECT_GT(rig.output().size(), 4u << 20);
        }
    }
}

// In List mode the walk marks every block the file's bytes lie in, those between scans too.
TEST(DataWalk, ClusterListModeMarksTheBlocksOfEveryScan) {
    fixtures::Recoding progressive;
    progressive.progressive = true;
    progressive.restartRows = 1;
    const Bytes jpeg = fixtures::recodeJpeg(fixtures::makeJpeg({}), progressive);
    for (std::int32_t spb : {1, 2}) {
        Rig rig;
        rig.load(jpeg, 1 << 20, (1 << 20) - 1024, spb);
        const std::size_t bb = static_cast<std::size_t>(spb) * 512;
        const int entries = static_cast<int>(jpeg.size() / bb) + 4;
        rig.host.clusterListReset(entries);
        rig.s.clusterListMode = true;
        ASSERT_EQ(rig.walk(), kWalkComplete);
        EXPECT_EQ(rig.output(), jpeg);
        for (int k = 0; k < entries; ++k) {
            // Entry k stands for the block at (k + 1) * bb; the last byte walked is the FF of the end marker.
            const bool inFile = (static_cast<std::size_t>(k) + 1) * bb <= jpeg.size() - 2;
            EXPECT_EQ(rig.host.clusters[static_cast<std::size_t>(k)], inFile) << k;
        }
    }
}

// ---- The bulk path against a plain per-byte walk.

// The scan step, one byte at a time and nothing clever, as the rules read.
int referenceScanStep(ScanState& s, Host& host) {
    const bool repairOn = host.repair() || s.gapCarving;
    const bool skipOn = host.skipCorrupt();
    const bool ignoreEoi = host.ignoreEoi();
    const std::int64_t bb = static_cast<std::int64_t>(s.sectorsPerBlock) * 512;
    const std::int64_t maxF = s.maxFileSize;
    std::vector<std::uint8_t>& c = s.chunk;
    const std::int64_t size = static_cast<std::int64_t>(c.size());
    std::int64_t p = s.chunkPos;
    std::int64_t rl = s.rebuiltLength;
    auto lamp = [&host](bool repair, bool lit) {
        if (repair) {
            host.setRepairLamp(lit);
        } else {
            host.setGapLamp(lit);
        }
        host.processEvents();
    };
    auto failed = [&] {
        s.rebuiltLength = static_cast<std::int32_t>(rl);
        lamp(true, false);
        lamp(false, false);
        return -1;
    };
    auto ok = [&](std::int64_t i) { return i >= 0 && i < size; };
    auto append = [&](std::uint8_t v) {
        if (rl >= static_cast<std::int64_t>(s.rebuilt.size())) return false;
        s.rebuilt[static_cast<std::size_t>(rl++)] = v;
        return true;
    };
    for (;;) {
        if (p > 0 && p % bb == 0) {
            for (;;) {
                int k = static_cast<int>(p / bb - 1);
                if (s.clusterListMode) host.clusterSelect(k);
                if (s.clusterTestMode && !host.clusterIsSelected(k)) {
                    p += bb;
                    if (!ok(p)) return failed();
                    continue;
                }
                break;
            }
        }
        if (!ok(p) || !append(c[p])) return failed();
        if (!ignoreEoi) {
            if (!ok(p + 2)) return failed();
            if (c[p + 1] == 0xFF && c[p + 2] == 0xD9) break;
        }
        if (rl > s.walkLimit) break;
        // The end of one scan of several: sound segments from p + 1 on, then a start of scan (or the
        // end marker). As written out in the rules, with no shortcut.
        if (!ok(p + 2)) return failed();
        if (c[p + 1] == 0xFF && c[p + 2] != 0x00 && !(c[p + 2] >= 0xD0 && c[p + 2] <= 0xD7)) {
            const std::int64_t lim = std::min<std::int64_t>(maxF, size);
            enum { None, NextScan, End, RunsOut } kind = None;
            std::int64_t at = 0;
            std::int64_t q = p + 1;
            for (int segments = 0; kind == None; ++segments) {
                // Fewer than 16 bytes FF before the code (the FF of the marker among them).
                std::int64_t fill = 0;
                while (q < lim && c[q] == 0xFF && fill < 16) ++q, ++fill;
                if (q >= lim || fill >= 16) break;
                const int code = c[q];
                const bool table = code == 0xC4 || code == 0xCC || code == 0xDB || code == 0xDD;
                const bool other = code == 0xFE || (code >= 0xE0 && code <= 0xEF);
                if (code == 0xDA) {
                    if (q + 3 >= lim) {
                        kind = RunsOut;
                        at = q;
                        break;
                    }
                    const int ns = c[q + 3];
                    if (ns < 1 || ns > 4 || c[q + 1] * 256 + c[q + 2] != 6 + 2 * ns) break;
                    if (q + 6 + 2 * ns >= lim) {
                        kind = RunsOut;
                        at = q;
                        break;
                    }
                    bool sound = true;
                    for (int i = 0; i < ns; ++i)
                        sound &= c[q + 5 + 2 * i] / 16 <= 3 && c[q + 5 + 2 * i] % 16 <= 3;
                    const int ss = c[q + 4 + 2 * ns], se = c[q + 5 + 2 * ns], ahal = c[q + 6 + 2 * ns];
                    sound &= ss <= se && se <= 63 && ahal / 16 <= 13 && ahal % 16 <= 13;
                    if (sound) {
                        kind = NextScan;
                        at = q;
                    }
                    break;
                }
                if (code == 0xD9) {
                    if (!ignoreEoi) {
                        kind = End;
                        at = q;
                    }
                    break;
                }
                if ((!table && !other) || segments >= 64) break;
                if (q + 2 >= lim) {
                    if (table) {
                        kind = RunsOut;
                        at = q;
                    }
                    break;
                }
                const std::int64_t len = c[q + 1] * 256 + c[q + 2];
                const std::int64_t longest = code == 0xC4   ? 2186
                                             : code == 0xDB ? 518
                                             : code == 0xCC ? 34
                                             : code == 0xDD ? 4
                                                            : 65535;
                if (len < 2 || len > longest) break;
                if (q + len + 1 >= lim) {
                    if (table) {
                        kind = RunsOut;
                        at = q;
                    }
                    break;
                }
                if (c[q + len + 1] != 0xFF) break;
                bool sound = true;
                std::int64_t b = q + 3;
                if (code == 0xC4) {
                    while (sound && b < q + len + 1) {
                        if (c[b] / 16 > 1 || c[b] % 16 > 3 || q + len + 1 - b < 17) {
                            sound = false;
                            break;
                        }
                        int n = 0;
                        for (int k = 1; k <= 16; ++k) n += c[b + k];
                        if (n > 256) sound = false;
                        b += 17 + n;
                    }
                    sound &= b == q + len + 1 && len > 2;
                } else if (code == 0xDB) {
                    while (sound && b < q + len + 1) {
                        if (c[b] / 16 > 1 || c[b] % 16 > 3) {
                            sound = false;
                            break;
                        }
                        b += c[b] / 16 ? 129 : 65;
                    }
                    sound &= b == q + len + 1 && len > 2;
                } else if (code == 0xCC) {
                    sound = len > 2 && len % 2 == 0;
                } else if (code == 0xDD) {
                    sound = len == 4;
                }
                if (!sound) break;
                q += len + 1;
            }
            // In a cluster-list mode the blocks that begin among those bytes are marked, or must all
            // be selected.
            if (kind != None && (s.clusterListMode || s.clusterTestMode)) {
                const std::int64_t to = kind == End ? at + 1 : kind == NextScan ? at : p + 2;
                for (std::int64_t b = p + 1; b < to && kind != None; ++b) {
                    if (b == 0 || b % bb != 0) continue;
                    const int k = static_cast<int>(b / bb - 1);
                    if (s.clusterListMode) host.clusterSelect(k);
                    if (s.clusterTestMode && !host.clusterIsSelected(k)) kind = None;
                }
            }
            if (kind != None) {
                auto endHere = [&](std::int64_t stop) {
                    lamp(true, false);
                    lamp(false, false);
                    s.chunkPos = static_cast<std::int32_t>(stop);
                    s.rebuiltLength = static_cast<std::int32_t>(rl);
                    s.lastFileEndSector = roundHalfEven(static_cast<double>(s.currentSector) +
                                                        static_cast<double>(stop) / 512.0) -
                                          1;
                    return -2;
                };
                if (!append(c[p + 1])) return failed();
                if (kind == RunsOut) {
                    if (!append(0xD9)) return failed();
                    return endHere(at);
                }
                std::int64_t m = p + 2;
                bool nextScan = false;
                for (;;) {
                    while (c[m] == 0xFF) ++m;
                    const int code = c[m];
                    if (code == 0xD9) {
                        if (!append(0xD9)) return failed();
                        return endHere(m);
                    }
                    const std::int64_t len = c[m + 1] * 256 + c[m + 2];
                    const bool kept =
                        code == 0xDA || code == 0xC4 || code == 0xCC || code == 0xDB || code == 0xDD;
                    if (kept && rl + len + 2 > s.walkLimit + 1) {
                        if (!append(0xD9)) return failed();
                        return endHere(m);
                    }
                    if (code == 0xDA) {
                        nextScan = true;
                        break;
                    }
                    if (kept) {
                        for (std::int64_t i = 0; i < len + 2; ++i)
                            if (!append(c[m + i])) return failed();
                        if (code == 0xDD) s.restartMarkersOn = c[m + 3] * 256 + c[m + 4] > 0;
                    }
                    m += len + 2;
                }
                if (nextScan) {
                    p = m;
                    continue;
                }
            }
        }
        if (s.gapCarving) {
            if (!ok(p + 3)) return failed();
            if (c[p + 1] == 0xFF && c[p + 2] == 0xD8 && c[p + 3] == 0xFF) {
                lamp(false, true);
                ForeignSkip f = skipForeignFile(s, p + 1);
                if (f.outOfRange) return failed();
                if (f.result == 0) p = f.resumePos - 1;
            }
        }
        if (!ok(p + 34)) return failed();
        auto blanks = [&](std::int64_t from, int n) {
            for (int i = 0; i < n; ++i)
                if (c[from + i] != ' ') return false;
            return true;
        };
        if ((p + 1) % 512 == 0 && c[p + 1] == 0x2E && c[p + 33] == 0x2E && c[p + 34] == 0x2E && ok(p + 44) &&
            blanks(p + 2, 10) && (c[p + 12] & 0x10) && blanks(p + 35, 9) && (c[p + 44] & 0x10)) {
            if (repairOn) {
                lamp(true, true);
                p += bb;
            } else if (skipOn) {
                return failed();
            }
        }
        if (!ok(p + 8)) return failed();
        // Filler: the run of one byte (not FF) that begins at p + 1 reaches over a whole sector.
        while (repairOn || skipOn) {
            const std::uint8_t v = c[p + 1];
            if (v == 0xFF) break;
            const std::int64_t limit = std::min<std::int64_t>(maxF + 1, size);
            std::int64_t q = p + 1;
            while (q < limit && c[q] == v) ++q;
            const std::int64_t sector = (p + 1 + 511) / 512 * 512;
            if (sector + 512 > q) break;
            if (!repairOn) return failed();
            lamp(true, true);
            p = q - 1;
        }
        if (!ok(p + 2)) return failed();
        if (c[p + 1] == 0xFF && c[p + 2] != 0 &&
            !(s.restartMarkersOn && c[p + 2] >= 0xD0 && c[p + 2] <= 0xD7)) {
            if (repairOn) {
                lamp(true, true);
                if (c[p + 2] == 0xFF) {
                    c[p + 1] = 0;
                    c[p + 2] = 0;
                } else {
                    c[p + 2] = 0;
                }
            } else if (skipOn) {
                return failed();
            }
        }
        ++p;
        if (p > maxF) break;
    }
    if (!append(0xFF) || !append(0xD9)) return failed();
    lamp(true, false);
    lamp(false, false);
    while (true) {
        if (!ok(p)) return failed();
        if (c[p] != 0xFF) break;
        ++p;
        if (p > maxF) return failed();
    }
    s.chunkPos = static_cast<std::int32_t>(p);
    s.rebuiltLength = static_cast<std::int32_t>(rl);
    s.lastFileEndSector =
        roundHalfEven(static_cast<double>(s.currentSector) + static_cast<double>(p) / 512.0) - 1;
    return -2;
}

// Chunks built to make the rules fire: byte soup over a few telling values, runs, directory
// sectors, markers and foreign starts, over random settings.
struct Soup {
    std::mt19937 rng;
    explicit Soup(unsigned seed) : rng(seed) {}
    unsigned pick(unsigned n) { return rng() % n; }

    // What stands between two scans of a progressive file, mostly sound, now and then with a byte
    // out of place: a Huffman table, a quantisation table, an interval, a comment, fill, then the
    // next scan's header or the end marker.
    Bytes betweenScansEvent() {
        Bytes ev = {0xFF};
        const unsigned parts = 1 + pick(3);
        for (unsigned k = 0; k < parts; ++k) {
            switch (pick(5)) {
                case 0: {
                    Bytes dht = {0xFF, 0xC4, 0x00, 0x00, static_cast<std::uint8_t>(pick(2) << 4 | pick(4))};
                    int n = 0;
                    for (int i = 0; i < 16; ++i) {
                        const auto count = static_cast<std::uint8_t>(i < 8 ? pick(4) : 0);
                        dht.push_back(count);
                        n += count;
                    }
                    for (int i = 0; i < n; ++i) dht.push_back(static_cast<std::uint8_t>(pick(255)));
                    dht[3] = static_cast<std::uint8_t>(dht.size() - 2);
                    ev.insert(ev.end(), dht.begin() + 1, dht.end());
                    break;
                }
                case 1: {
                    Bytes dqt = {0xDB, 0x00, 0x43, static_cast<std::uint8_t>(pick(4))};
                    for (int i = 0; i < 64; ++i) dqt.push_back(static_cast<std::uint8_t>(1 + pick(200)));
                    ev.insert(ev.end(), dqt.begin(), dqt.end());
                    break;
                }
                case 2:
                    ev.insert(ev.end(), {0xDD, 0x00, 0x04, 0x00, static_cast<std::uint8_t>(pick(3))});
                    break;
                case 3:
                    ev.insert(ev.end(), {0xFE, 0x00, 0x05, 'a', 'b', 'c'});
                    break;
                default:
                    ev.insert(ev.end(), {0xE2, 0x00, 0x02});
                    break;
            }
            ev.push_back(0xFF);
            if (pick(4) == 0) ev.push_back(0xFF);  // fill
        }
        if (pick(5) == 0) {
            ev.push_back(0xD9);
        } else {
            const auto ns = static_cast<std::uint8_t>(1 + pick(3));
            ev.insert(ev.end(), {0xDA, 0x00, static_cast<std::uint8_t>(6 + 2 * ns), ns});
            for (int i = 0; i < ns; ++i) ev.insert(ev.end(), {static_cast<std::uint8_t>(1 + i), 0x00});
            ev.insert(ev.end(),
                      {static_cast<std::uint8_t>(pick(2)), static_cast<std::uint8_t>(pick(64)), 0x00});
        }
        if (pick(6) == 0)
            ev[1 + pick(static_cast<unsigned>(ev.size() - 1))] = static_cast<std::uint8_t>(pick(256));
        return ev;
    }

    void fill(ScanState& s, FakeHost& host) {
        const std::int32_t spb = std::vector<std::int32_t>{1, 2, 4, 8}[pick(4)];
        const std::int32_t maxF = static_cast<std::int32_t>(2048 + pick(30000));
        s.sectorsPerBlock = spb;
        s.maxFileSize = maxF;
        // Some walks are cut early, some never are, so that a few run into the end of the chunk.
        const unsigned limitKind = pick(3);
        s.walkLimit = limitKind == 0   ? static_cast<std::int32_t>(pick(static_cast<unsigned>(maxF)))
                      : limitKind == 1 ? maxF - 1024
                                       : maxF + 100;
        s.gapCarving = pick(3) == 0;
        s.restartMarkersOn = pick(2) == 0;
        s.clusterListMode = pick(5) == 0;
        s.clusterTestMode = pick(5) == 0;
        s.currentSector = pick(100000);
        host.repairOn = pick(2) == 0;
        host.skipCorruptOn = pick(2) == 0;
        host.ignoreEoiOn = pick(4) == 0;
        const int entries = maxF / (spb * 512) + 2;
        host.clusters.assign(static_cast<std::size_t>(entries), false);
        for (int k = 0; k < entries; ++k) host.clusters[static_cast<std::size_t>(k)] = pick(6) != 0;

        s.chunk.assign(static_cast<std::size_t>(maxF) + 11, 0);
        const unsigned style = pick(4);
        // Mostly quiet data with rare events, so both paths get long stretches and many events.
        const unsigned eventRate = std::vector<unsigned>{40, 400, 4000, 20}[style];
        std::size_t i = 0;
        std::vector<std::size_t> directories;
        int longRuns = 0;
        const std::size_t dataEnd = s.chunk.size() - pick(40);
        while (i < dataEnd) {
            if (pick(eventRate) != 0) {
                s.chunk[i] = static_cast<std::uint8_t>(pick(256));
                if (s.chunk[i] == 0xFF && pick(2)) s.chunk[i] = 0x17;
                ++i;
                continue;
            }
            Bytes ev;
            switch (pick(12)) {
                case 0:
                    ev.assign(5 + pick(8), 0);
                    break;
                case 1:
                    ev.assign(3 + pick(8), static_cast<std::uint8_t>(1 + pick(254)));
                    break;
                case 2:
                    ev = {0xFF, static_cast<std::uint8_t>(pick(256))};
                    break;
                case 3:
                    ev = {0xFF, static_cast<std::uint8_t>(0xD0 + pick(8))};
                    break;
                case 4:
                    ev = {0xFF, 0xD9};
                    break;
                case 5:
                    ev = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, static_cast<std::uint8_t>(pick(40)), 0xFF, 0xDA};
                    break;
                case 6: {
                    // A directory sector at the next sector start.
                    directories.push_back((i / 512 + 1) * 512);
                    ev = {static_cast<std::uint8_t>(pick(256))};
                    break;
                }
                case 7:
                    ev = {0xFF, 0xFF, static_cast<std::uint8_t>(pick(256))};
                    break;
                // A foreign start whose header may run on to the end of the chunk, as later ones then do.
                case 8:
                    ev = {0xFF, 0xD8, 0xFF, static_cast<std::uint8_t>(pick(2))};
                    break;
                case 9:
                    // Now and then a long run of one byte, some over a whole sector, some from a sector
                    // start; only a few per chunk, as the plain walk measures each run afresh per byte.
                    if (longRuns < 2 && pick(8) == 0) {
                        ++longRuns;
                        if (pick(2)) {
                            while (i < dataEnd && i % 512 != 0)
                                s.chunk[i++] = static_cast<std::uint8_t>(1 + pick(250));
                        }
                        const unsigned kind = pick(4);
                        const auto v = static_cast<std::uint8_t>(kind == 0   ? 0x00
                                                                 : kind == 1 ? 0xFF
                                                                             : 1 + pick(254));
                        ev.assign(300 + pick(1300), v);
                    }
                    break;
                case 10:
                    ev = betweenScansEvent();
                    break;
                default:
                    ev = {0xFF, 0x00};
                    break;
            }
            for (std::uint8_t b : ev) {
                if (i >= dataEnd) break;
                s.chunk[i++] = b;
            }
        }
        for (std::size_t at : directories) {
            if (at + 34 >= s.chunk.size()) continue;
            const Bytes dir = directorySector();
            // Mostly the whole "." and ".." entries, now and then only some of their bytes (three
            // full stops, a name without its blanks, no directory attribute), which are no directory.
            const unsigned kind = pick(6);
            const std::size_t n = std::min<std::size_t>(kind < 3 ? 44 : 34, s.chunk.size() - at);
            for (std::size_t k = 0; k < n; ++k) s.chunk[at + k] = dir[k];
            if (kind == 3) {
                const std::size_t k = at + 32 + 1 + pick(10);
                const auto v = static_cast<std::uint8_t>(pick(256));
                if (k < s.chunk.size()) s.chunk[k] = v;
            } else if (kind == 4 && at + 43 < s.chunk.size()) {
                s.chunk[at + 43] = 0x20;
            } else if (kind == 5) {
                s.chunk[at + 1] = static_cast<std::uint8_t>(pick(256));
            }
        }
        // The start of scan sits somewhere in the first few sectors.
        const std::int32_t da = static_cast<std::int32_t>(1 + pick(1500));
        s.chunk[static_cast<std::size_t>(da)] = 0xDA;
        s.chunkPos = da;
        s.rebuilt.assign(s.chunk.size(), 0);
        s.rebuiltLength = static_cast<std::int32_t>(pick(static_cast<unsigned>(da)));
        for (std::int32_t k = 0; k < s.rebuiltLength; ++k) s.rebuilt[static_cast<std::size_t>(k)] = 0xAB;
    }
};

TEST(DataWalk, BulkPathMatchesThePerByteWalk) {
    int completed = 0, failedWalks = 0;
    for (unsigned seed = 1; seed <= 3000; ++seed) {
        ScanState a;
        FakeHost ha;
        Soup(seed).fill(a, ha);
        ScanState b;
        FakeHost hb;
        Soup(seed).fill(b, hb);
        NoDecoder dec;
        Engine e{a, ha, dec};
        const int got = dataWalkStep(e);
        const int want = referenceScanStep(b, hb);
        ASSERT_EQ(got, want) << "seed " << seed;
        ASSERT_EQ(a.rebuiltLength, b.rebuiltLength) << "seed " << seed;
        ASSERT_TRUE(std::equal(a.rebuilt.begin(), a.rebuilt.begin() + a.rebuiltLength, b.rebuilt.begin()))
            << "seed " << seed;
        ASSERT_EQ(a.chunk, b.chunk) << "seed " << seed;
        ASSERT_EQ(ha.repairLit, hb.repairLit) << "seed " << seed;
        ASSERT_EQ(ha.gapLit, hb.gapLit) << "seed " << seed;
        ASSERT_EQ(ha.events, hb.events) << "seed " << seed;
        ASSERT_EQ(ha.clusters, hb.clusters) << "seed " << seed;
        if (got == kWalkComplete) {
            ASSERT_EQ(a.chunkPos, b.chunkPos) << "seed " << seed;
            ASSERT_EQ(a.lastFileEndSector, b.lastFileEndSector) << "seed " << seed;
            ++completed;
        } else {
            ++failedWalks;
        }
    }
    // Both outcomes must have been exercised for the comparison to mean anything.
    EXPECT_GT(completed, 300);
    EXPECT_GT(failedWalks, 300);
}

// Data with a foreign start at many sector starts, whose headers run on to the end of the chunk, and
// one whole foreign JPEG after them: the walk that remembers where foreign headers ran out gives
// what walking each of them out gives, and still skips the whole foreign file.
TEST(DataWalk, ForeignHeadersThatNeverEndAreWalkedOnce) {
    fixtures::JpegOptions small;
    small.width = 160;
    small.height = 120;
    const Bytes foreign = fixtures::makeJpeg(small);
    ASSERT_LT(foreign.size(), 64u * 1024);
    for (unsigned seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        const std::size_t size = 256 * 1024;
        Bytes data = cat({headerUpToScan(false), quietBytes(size, seed)});
        const std::size_t foreignAt = 160 * 1024;
        for (std::size_t at = 1024; at < foreignAt; at += 512 * (1 + seed % 3)) {
            data[at] = 0xFF;
            data[at + 1] = 0xD8;
            data[at + 2] = 0xFF;
            data[at + 3] = static_cast<std::uint8_t>(seed % 2);
        }
        std::copy(foreign.begin(), foreign.end(), data.begin() + static_cast<std::ptrdiff_t>(foreignAt));
        data[size - 100] = 0xFF;
        data[size - 99] = 0xD9;
        ScanState a, b;
        FakeHost ha, hb;
        for (auto* st : {&a, &b}) {
            st->maxFileSize = static_cast<std::int32_t>(size + 4096);
            st->walkLimit = st->maxFileSize - 1024;
            st->sectorsPerBlock = 1;
            st->gapCarving = true;
            st->chunk.assign(static_cast<std::size_t>(st->maxFileSize) + 11, 0);
            std::copy(data.begin(), data.end(), st->chunk.begin());
            st->rebuilt.assign(st->chunk.size(), 0);
            st->chunkPos = static_cast<std::int32_t>(headerUpToScan(false).size() - 13);  // the DA
        }
        ASSERT_EQ(a.chunk[static_cast<std::size_t>(a.chunkPos)], 0xDA);
        NoDecoder dec;
        Engine e{a, ha, dec};
        const int got = dataWalkStep(e);
        ASSERT_EQ(got, referenceScanStep(b, hb));
        ASSERT_EQ(got, kWalkComplete);
        ASSERT_EQ(a.rebuiltLength, b.rebuiltLength);
        EXPECT_TRUE(std::equal(a.rebuilt.begin(), a.rebuilt.begin() + a.rebuiltLength, b.rebuilt.begin()));
        EXPECT_EQ(ha.gapLit, hb.gapLit);
        // The whole foreign file is gone: the output is shorter than the data by at least its size.
        EXPECT_LE(static_cast<std::size_t>(a.rebuiltLength) + foreign.size(), size);
    }
}

TEST(DataWalk, BulkPathMatchesThePerByteWalkOnRealScanData) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
        fixtures::JpegOptions o;
        o.seed = seed;
        o.restartInterval = seed % 2 ? 0 : 64;
        o.progressive = seed % 3 == 0;  // several scans, the tables between them walked on the way
        const Bytes jpeg = fixtures::makeJpeg(o);
        const std::size_t sos = offsetOf(jpeg, 0xDA);
        for (std::int32_t spb : {1, 8}) {
            ScanState a, b;
            FakeHost ha, hb;
            for (auto [s, h] : {std::pair<ScanState*, FakeHost*>{&a, &ha}, {&b, &hb}}) {
                s->maxFileSize = static_cast<std::int32_t>(jpeg.size()) + 4096;
                s->walkLimit = s->maxFileSize - 1024;
                s->sectorsPerBlock = spb;
                s->restartMarkersOn = o.restartInterval != 0;
                s->chunk.assign(static_cast<std::size_t>(s->maxFileSize) + 11, 0);
                std::copy(jpeg.begin(), jpeg.end(), s->chunk.begin());
                s->rebuilt.assign(s->chunk.size(), 0);
                s->chunkPos = static_cast<std::int32_t>(sos + 1);
                s->clusterListMode = true;
                h->clusterListReset(static_cast<int>(jpeg.size() / (spb * 512) + 4));
                h->repairOn = seed % 3 == 0;
            }
            NoDecoder dec;
            Engine e{a, ha, dec};
            ASSERT_EQ(dataWalkStep(e), kWalkComplete);
            ASSERT_EQ(referenceScanStep(b, hb), kWalkComplete);
            ASSERT_EQ(a.rebuiltLength, b.rebuiltLength);
            ASSERT_EQ(a.rebuilt, b.rebuilt);
            ASSERT_EQ(ha.clusters, hb.clusters);
            ASSERT_EQ(a.chunkPos, static_cast<std::int32_t>(jpeg.size()) - 3);
        }
    }
}

}  // namespace
}  // namespace quarrix
