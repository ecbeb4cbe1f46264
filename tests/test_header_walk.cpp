// The header walk: where it finds a start, which frames it accepts, and where it gives up.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/jpeg/header_walk.h"
#include "tests/fixtures/tiff_builder.h"

namespace quarrix {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Placed {
    std::size_t at;
    Bytes bytes;
};

ScanState chunkOf(std::int32_t maxFileSize, std::int32_t walkLimit, const std::vector<Placed>& parts,
                  Sector currentSector = 0, std::int32_t minResolution = 640) {
    ScanState s;
    s.maxFileSize = maxFileSize;
    s.walkLimit = walkLimit;
    s.minResolution = minResolution;
    s.currentSector = currentSector;
    s.chunk.assign(static_cast<std::size_t>(maxFileSize) + 11, 0);
    for (const Placed& p : parts)
        std::copy(p.bytes.begin(), p.bytes.end(), s.chunk.begin() + static_cast<long>(p.at));
    return s;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes segment(std::uint8_t code, const Bytes& body) {
    const std::size_t len = body.size() + 2;
    return cat({{0xFF, code, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)}, body});
}

Bytes frame(std::uint8_t code, int height, int width) {
    return segment(code, {0x08, static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),
                          static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width), 0x01, 0x01,
                          0x11, 0x00});
}

const Bytes kSoi = {0xFF, 0xD8};
const Bytes kApp0 = segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
const Bytes kDqt = segment(0xDB, Bytes(65, 0x10));
const Bytes kSos = segment(0xDA, {0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
const Bytes kEoi = {0xFF, 0xD9};

Bytes jpeg(std::uint8_t frameCode, int height, int width) {
    return cat({kSoi, kApp0, kDqt, frame(frameCode, height, width), kSos, {0x12, 0x34, 0x56}, kEoi});
}

// A small JPEG of its own, as a camera puts it inside APP1.
Bytes exifWithThumbnail() {
    return segment(0xE1, cat({{'E', 'x', 'i', 'f', 0, 0}, jpeg(0xC0, 120, 160)}));
}

TEST(HeaderWalk, AcceptsAndRejects) {
    struct Case {
        const char* name;
        std::vector<Placed> parts;
        std::int32_t minResolution;
        int result;
        std::int32_t chunkPos;     // when accepted
        Sector lastFileEndSector;  // when rejected (currentSector 0, 128 KiB chunk: end 65,024)
    };
    const std::vector<Case> cases = {
        {"APP0 then a 4000 x 3000 frame", {{0, jpeg(0xC0, 3000, 4000)}}, 640, 0, 1, 0},
        {"thumbnail inside APP1 is stepped over",
         {{0, cat({kSoi, exifWithThumbnail(), kDqt, frame(0xC0, 1080, 1616), kSos})}},
         640,
         0,
         1,
         0},
        {"RAW container with two previews",
         {{0, {'I', 'I', 0x2A, 0x00}}, {2048, jpeg(0xC0, 120, 160)}, {40000, jpeg(0xC0, 1080, 1616)}},
         640,
         0,
         40001,
         0},
        {"progressive frame", {{0, jpeg(0xC2, 3000, 4000)}}, 640, 0, 1, 0},
        {"extended frame", {{0, jpeg(0xC1, 3000, 4000)}}, 640, 0, 1, 0},
        // A JPEG at the block's first byte is the candidate: refused, it gives up at its start of scan
        // (index 103, nearest(0.2) - 1).
        {"lossless frame only", {{0, jpeg(0xC3, 3000, 4000)}}, 640, -1, 0, -1},
        // The setting is the smallest longer side kept: 640 x 480 is kept at "0.3 (640*480)".
        {"639 x 639 at 640", {{0, jpeg(0xC0, 639, 639)}}, 640, -1, 0, -1},
        {"480 x 640 at 640", {{0, jpeg(0xC0, 480, 640)}}, 640, 0, 1, 0},
        {"640 x 480 at 640", {{0, jpeg(0xC0, 640, 480)}}, 640, 0, 1, 0},
        {"640 x 641 at 640", {{0, jpeg(0xC0, 640, 641)}}, 640, 0, 1, 0},
        {"641 x 640 at 640", {{0, jpeg(0xC0, 641, 640)}}, 640, 0, 1, 0},
        {"one line at no limit", {{0, jpeg(0xC0, 1, 0)}}, 0, 0, 1, 0},
        {"empty frame at no limit", {{0, jpeg(0xC0, 0, 0)}}, 0, -1, 0, -1},
        {"fill bytes before a marker code",
         {{0, cat({kSoi, {0xFF, 0xFF}, kDqt, {0xFF, 0xFF, 0xFF}, frame(0xC0, 3000, 4000)})}},
         640,
         0,
         1,
         0},
        {"FF D8 not followed by FF",
         {{0, {0xFF, 0xD8, 0x00, 0x00}}, {100, jpeg(0xC0, 3000, 4000)}},
         640,
         0,
         101,
         0},
        {"start marker later in the chunk", {{5000, jpeg(0xC0, 3000, 4000)}}, 640, 0, 5001, 0},
        // The walk gives up at 3 + 65535 = 65538: nearest(128.0039) - 1.
        {"segment length past the end", {{0, cat({kSoi, {0xFF, 0xE0, 0xFF, 0xFF}})}}, 640, -1, 0, 127},
        // No marker after the start: the marker search stops at end, nearest(127.0) - 1.
        {"marker search runs off the end", {{0, {0xFF, 0xD8, 0xFF, 0x00}}}, 640, -1, 0, 126},
        // Segment ends exactly at 1.5 and 2.5 sectors: halves go to the even neighbour.
        {"give-up position 768 rounds to 2", {{0, cat({kSoi, {0xFF, 0xE0, 0x02, 0xFD}})}}, 640, -1, 0, 1},
        {"give-up position 1280 rounds to 2", {{0, cat({kSoi, {0xFF, 0xE0, 0x04, 0xFD}})}}, 640, -1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The walk limit puts end at 65,024, except where the rounding cases need it at 500.
        const bool roundingCase = c.lastFileEndSector == 1;
        ScanState s = chunkOf(131072, roundingCase ? 1000 : 130048, c.parts, 0, c.minResolution);
        EXPECT_EQ(headerWalk(s), c.result);
        if (c.result == 0) {
            EXPECT_EQ(s.chunkPos, c.chunkPos);
        } else {
            EXPECT_EQ(s.lastFileEndSector, c.lastFileEndSector);
        }
    }
}

TEST(HeaderWalk, SixMegabyteSettingWithNothingToFind) {
    // Search end 6,290,432 / 2 = 3,145,216; the walk gives up at 3,145,218:
    // nearest(1000 + 6143.00390625) - 1 = 7142.
    for (const Bytes& content : {Bytes{}, cat({Bytes(5, 0), jpeg(0xC3, 3000, 4000)})}) {
        ScanState s = chunkOf(6291456, 6290432, {{0, content}}, 1000);
        EXPECT_EQ(headerWalk(s), -1);
        EXPECT_EQ(s.lastFileEndSector, 7142);
    }
}

TEST(HeaderWalk, StartMarkerBeyondTheSearchEndIsNotTaken) {
    // end = 32,256: a start marker whose FF lies on end - 2 is found but its header lies past end;
    // one at end is never looked at.
    for (std::size_t at : {std::size_t{32254}, std::size_t{32256}}) {
        ScanState s = chunkOf(65536, 64512, {{at, jpeg(0xC0, 3000, 4000)}}, 0);
        EXPECT_EQ(headerWalk(s), -1) << at;
        EXPECT_EQ(s.lastFileEndSector, 62) << at;
    }
}

TEST(HeaderWalk, EveryFrameLibjpegDecodesAndNoOther) {
    // Every frame-header code, as the JPEG at the block start and as one found further on.
    for (int code = 0xC0; code <= 0xCF; ++code) {
        if (code == 0xC4 || code == 0xC8 || code == 0xCC) continue;  // DHT, JPG, DAC: no frames
        const bool decodable = code == 0xC0 || code == 0xC1 || code == 0xC2 || code == 0xC9 || code == 0xCA;
        for (std::size_t at : {std::size_t{0}, std::size_t{700}}) {
            SCOPED_TRACE(testing::Message() << std::hex << code << " at " << std::dec << at);
            ScanState s = chunkOf(131072, 130048, {{at, jpeg(static_cast<std::uint8_t>(code), 3000, 4000)}});
            EXPECT_EQ(headerWalk(s), decodable ? 0 : -1);
            if (decodable) EXPECT_EQ(s.chunkPos, static_cast<std::int32_t>(at + 1));
        }
    }
}

// The JPEG that begins the block is the candidate: when its frame is refused, so is the candidate,
// and the photo after it keeps its own name.
TEST(HeaderWalk, RefusedJpegAtTheBlockStartRefusesTheCandidate) {
    const Bytes small =
        cat({kSoi, exifWithThumbnail(), kDqt, frame(0xC0, 464, 624), kSos, {0x12, 0x34}, kEoi});
    const std::size_t sos = small.size() - 4 - kSos.size() + 1;  // the DA of its start of scan
    for (const Bytes& first : {small, jpeg(0xC3, 3000, 4000)}) {
        ScanState s =
            chunkOf(131072, 130048, {{0, first}, {first.size() + 10, jpeg(0xC0, 3000, 4000)}}, 1000);
        EXPECT_EQ(headerWalk(s), -1);
        const std::size_t da = first == small ? sos : 103;
        EXPECT_EQ(s.lastFileEndSector, roundHalfEven(1000 + static_cast<double>(da) / 512) - 1);
    }
    // The same bytes further into a block that begins like no photo (a deep scan's pass): the search
    // goes on past the small one.
    ScanState s = chunkOf(131072, 130048, {{512, small}, {20000, jpeg(0xC0, 3000, 4000)}}, 1000);
    EXPECT_EQ(headerWalk(s), 0);
    EXPECT_EQ(s.chunkPos, 20001);
}

// Without a container's extent the search ends at the first later block that begins like a photo of
// its own (a JPEG, a TIFF, RW2 or CR3): that block is a candidate under its own name.
TEST(HeaderWalk, SearchEndsAtTheNextBlockThatBeginsLikeAPhoto) {
    constexpr std::size_t kBlock = 4096;  // 8 sectors
    const Bytes small = jpeg(0xC0, 120, 160), big = jpeg(0xC0, 3000, 4000);
    const Bytes noIfd = {'I', 'I', 0x2A, 0x00};  // a TIFF whose extent cannot be told
    struct Case {
        const char* name;
        std::vector<Placed> parts;
        std::int32_t sectorsPerBlock;
        int result;
        std::int32_t chunkPos;
        Sector lastFileEndSector;
    };
    const std::vector<Case> cases = {
        {"a photo at a later block start", {{100, small}, {3 * kBlock, big}}, 8, -1, 0, 1000 + 23},
        {"a photo inside a later block", {{100, small}, {3 * kBlock + 100, big}}, 8, 0, 3 * kBlock + 101, 0},
        {"a photo before the next photo block",
         {{100, small}, {2000, big}, {3 * kBlock, big}},
         8,
         0,
         2001,
         0},
        {"a TIFF at a later block start",
         {{100, small}, {2 * kBlock, {'I', 'I', 0x2A, 0x00}}, {3 * kBlock + 100, big}},
         8,
         -1,
         0,
         1000 + 15},
        {"a big-endian TIFF",
         {{2 * kBlock, {'M', 'M', 0x00, 0x2A}}, {3 * kBlock + 100, big}},
         8,
         -1,
         0,
         1000 + 15},
        {"an RW2", {{2 * kBlock, {'I', 'I', 0x55, 0x00}}, {3 * kBlock + 100, big}}, 8, -1, 0, 1000 + 15},
        {"a CR3", {{2 * kBlock, fixtures::cr3Ftyp()}, {3 * kBlock + 100, big}}, 8, -1, 0, 1000 + 15},
        {"FF D8 FE starts no photo",
         {{2 * kBlock, {0xFF, 0xD8, 0xFE}}, {3 * kBlock + 100, big}},
         8,
         0,
         3 * kBlock + 101,
         0},
        {"sector-sized blocks", {{100, small}, {5 * 512, big}}, 1, -1, 0, 1000 + 4},
        {"no block grid", {{100, small}, {3 * kBlock, big}}, 0, 0, 3 * kBlock + 1, 0},
        // A TIFF whose IFDs tell nothing is searched the same way.
        {"RAW without an extent: preview in its first block",
         {{0, noIfd}, {2048, small}, {9000, big}},
         8,
         0,
         9001,
         0},
        {"RAW without an extent: the next file's photo",
         {{0, noIfd}, {2048, small}, {3 * kBlock, big}},
         8,
         -1,
         0,
         1000 + 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanState s = chunkOf(131072, 130048, c.parts, 1000);
        s.sectorsPerBlock = c.sectorsPerBlock;
        EXPECT_EQ(headerWalk(s), c.result);
        if (c.result == 0) {
            EXPECT_EQ(s.chunkPos, c.chunkPos);
        } else {
            EXPECT_EQ(s.lastFileEndSector, c.lastFileEndSector);
        }
    }
}

// A camera RAW container is searched for its embedded JPEG up to its own extent, never on into the
// next file's bytes, whatever the block grid.
TEST(HeaderWalk, RawContainerIsSearchedToItsExtent) {
    using Entry = fixtures::TiffBuilder::Entry;
    const Bytes thumb = jpeg(0xC0, 120, 160), preview = jpeg(0xC0, 1080, 1616), next = jpeg(0xC0, 3000, 4000);
    for (bool le : {true, false}) {
        SCOPED_TRACE(le ? "little-endian" : "big-endian");
        // IFD0: the preview as a strip at 40,000; IFD1: the thumbnail as a JPEG stream at 2048.
        fixtures::TiffBuilder t(le, 64);
        t.ifd(8,
              {{0x0100, 3, 1, 1616},
               {0x0111, 4, 1, 40000},
               {0x0117, 4, 1, static_cast<std::uint32_t>(preview.size())}},
              60);
        t.ifd(60, {{0x0201, 4, 1, 2048}, {0x0202, 4, 1, static_cast<std::uint32_t>(thumb.size())}}, 0);
        const std::size_t extent = 40000 + preview.size();
        {
            ScanState s = chunkOf(131072, 130048,
                                  {{0, t.bytes}, {2048, thumb}, {40000, preview}, {extent + 100, next}});
            EXPECT_EQ(headerWalk(s), 0);
            EXPECT_EQ(s.chunkPos, 40001);
        }
        {
            // The preview is gone (overwritten by zeros): the next file's photo is not taken for it.
            ScanState s = chunkOf(131072, 130048, {{0, t.bytes}, {2048, thumb}, {extent + 100, next}}, 1000);
            EXPECT_EQ(headerWalk(s), -1);
            EXPECT_EQ(s.lastFileEndSector, roundHalfEven(1000 + static_cast<double>(extent + 2) / 512) - 1);
        }
        {
            // A photo-like block inside the container is part of it.
            ScanState s =
                chunkOf(131072, 130048,
                        {{0, t.bytes}, {2048, thumb}, {8192, {'I', 'I', 0x2A, 0x00}}, {40000, preview}});
            s.sectorsPerBlock = 8;
            EXPECT_EQ(headerWalk(s), 0);
            EXPECT_EQ(s.chunkPos, 40001);
        }
    }
    // CR3: the top-level boxes' sizes give the extent.
    Bytes cr3 = cat({fixtures::cr3Ftyp(), fixtures::isoBoxHeader(30000, "moov")});
    cr3.resize(24 + 30000);
    cr3 = cat({cr3, fixtures::isoBoxHeader(20000, "uuid")});
    {
        ScanState s = chunkOf(131072, 130048, {{0, cr3}, {1000, thumb}, {31000, preview}, {60000, next}});
        EXPECT_EQ(headerWalk(s), 0);
        EXPECT_EQ(s.chunkPos, 31001);
    }
    {
        ScanState s = chunkOf(131072, 130048, {{0, cr3}, {1000, thumb}, {60000, next}}, 1000);
        EXPECT_EQ(headerWalk(s), -1);
        EXPECT_EQ(s.lastFileEndSector,
                  roundHalfEven(1000 + static_cast<double>(24 + 30000 + 20000 + 2) / 512) - 1);
    }
}

TEST(FindStartMarker, FirstFullMarkerBelowEnd) {
    struct Case {
        Bytes data;
        std::int64_t from, end, expected;
    };
    const std::vector<Case> cases = {
        {{0xFF, 0xD8, 0xFF, 0x00}, 0, 2, 0},
        {{0xFF, 0xFF, 0xD8, 0xFF}, 0, 2, 1},
        {{0xFF, 0xD8, 0x00, 0xFF, 0xD8, 0xFF}, 0, 4, 3},
        {{0xFF, 0xD8, 0xFF, 0xFF, 0xD8, 0xFF}, 1, 4, 3},
        {{0xD8, 0xFF, 0xD8, 0x00, 0x00, 0x00}, 0, 4, 4},
        {{0x00, 0x00, 0xFF, 0xD8, 0xFF}, 0, 3, 2},  // its last two bytes lie at and past end
    };
    for (const Case& c : cases) {
        Bytes padded = c.data;
        padded.resize(padded.size() + 4, 0);
        EXPECT_EQ(findStartMarker(padded.data(), c.from, c.end), c.expected);
    }
}

}  // namespace
}  // namespace quarrix
