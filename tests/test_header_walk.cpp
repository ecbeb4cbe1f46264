// The header walk: where it finds a start, which frames it accepts, and where it gives up.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/engine.h"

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
    for (const Placed& p : parts) std::copy(p.bytes.begin(), p.bytes.end(), s.chunk.begin() + static_cast<long>(p.at));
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
                          static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width), 0x01, 0x01, 0x11,
                          0x00});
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
        std::int32_t chunkPos;          // when accepted
        Sector lastFileEndSector;  // when rejected (currentSector 0, 128 KiB chunk: end 65,024)
    };
    const std::vector<Case> cases = {
        {"APP0 then a 4000 x 3000 frame", {{0, jpeg(0xC0, 3000, 4000)}}, 640, 0, 1, 0},
        {"thumbnail inside APP1 is stepped over",
         {{0, cat({kSoi, exifWithThumbnail(), kDqt, frame(0xC0, 1080, 1616), kSos})}}, 640, 0, 1, 0},
        {"RAW container with two previews",
         {{0, {'I', 'I', 0x2A, 0x00}}, {2048, jpeg(0xC0, 120, 160)}, {40000, jpeg(0xC0, 1080, 1616)}}, 640, 0,
         40001, 0},
        {"progressive frame only", {{0, jpeg(0xC2, 3000, 4000)}}, 640, -1, 0, 126},
        {"640 x 640 at 640", {{0, jpeg(0xC0, 640, 640)}}, 640, -1, 0, 126},
        {"640 x 641 at 640", {{0, jpeg(0xC0, 640, 641)}}, 640, 0, 1, 0},
        {"641 x 640 at 640", {{0, jpeg(0xC0, 641, 640)}}, 640, 0, 1, 0},
        {"one line at no limit", {{0, jpeg(0xC0, 1, 0)}}, 0, 0, 1, 0},
        {"empty frame at no limit", {{0, jpeg(0xC0, 0, 0)}}, 0, -1, 0, 126},
        {"fill bytes before a marker code",
         {{0, cat({kSoi, {0xFF, 0xFF}, kDqt, {0xFF, 0xFF, 0xFF}, frame(0xC0, 3000, 4000)})}}, 640, 0, 1, 0},
        {"FF D8 not followed by FF", {{0, {0xFF, 0xD8, 0x00, 0x00}}, {100, jpeg(0xC0, 3000, 4000)}}, 640, 0, 101, 0},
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
    for (const Bytes& content : {Bytes{}, jpeg(0xC2, 3000, 4000)}) {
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
