// Walking over a foreign JPEG inside a file's data: where the interrupted file resumes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/jpeg/data_walk.h"

namespace quarrix {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes segment(std::uint8_t code, const Bytes& body) {
    const std::size_t len = body.size() + 2;
    return cat({{0xFF, code, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)}, body});
}

// Start marker, a quantisation table and the start of scan: a foreign file's header, up to its DA.
const Bytes kForeignHeader =
    cat({{0xFF, 0xD8}, segment(0xDB, Bytes(65, 0x07)), segment(0xDA, {0x01, 0x01, 0x00, 0x00, 0x3F, 0x00})});
const Bytes kEoi = {0xFF, 0xD9};

struct Placed {
    std::size_t at;
    Bytes bytes;
};

ScanState chunkOf(std::int32_t maxFileSize, std::int32_t sectorsPerBlock, const std::vector<Placed>& parts) {
    ScanState s;
    s.maxFileSize = maxFileSize;
    s.sectorsPerBlock = sectorsPerBlock;
    // Filler that holds no FF, so only the placed bytes carry markers.
    s.chunk.assign(static_cast<std::size_t>(maxFileSize) + 11, 0x5A);
    for (const Placed& p : parts)
        std::copy(p.bytes.begin(), p.bytes.end(), s.chunk.begin() + static_cast<long>(p.at));
    return s;
}

TEST(SkipForeignFile, ResumePoints) {
    struct Case {
        const char* name;
        std::int32_t sectorsPerBlock;
        std::size_t foreign;
        std::vector<Placed> parts;
        int result;
        std::int64_t resume;
    };
    const std::vector<Case> cases = {
        {"end marker inside a block", 64, 100000, {{100000, kForeignHeader}, {140000, kEoi}}, 0, 163840},
        {"end marker on a block start", 64, 100000, {{100000, kForeignHeader}, {163840, kEoi}}, 0, 196608},
        {"the resume block starts another JPEG",
         64,
         100000,
         {{100000, kForeignHeader}, {140000, kEoi}, {163840, kForeignHeader}, {170000, kEoi}},
         0,
         196608},
        {"the resume block starts with FF 00, still walked",
         64,
         100000,
         {{100000, kForeignHeader},
          {140000, kEoi},
          {163840, {0xFF, 0x00}},
          {164000, {0xFF, 0xDA}},
          {170000, kEoi}},
         0,
         196608},
        {"the resume block has D8 second, still walked",
         64,
         100000,
         {{100000, kForeignHeader},
          {140000, kEoi},
          {163840, {0x12, 0xD8}},
          {164000, {0xFF, 0xDA}},
          {170000, kEoi}},
         0,
         196608},
        {"Exif thumbnail inside APP1 does not end the skip",
         1,
         1000,
         {{1000, cat({{0xFF, 0xD8},
                      segment(0xE1, cat({{'E', 'x', 'i', 'f', 0, 0}, kForeignHeader, {0x11}, kEoi})),
                      Bytes(kForeignHeader.begin() + 2, kForeignHeader.end())})},
          {3000, kEoi}},
         0,
         3072},
        {"a start inside the foreign data is walked too",
         1,
         1000,
         {{1000, kForeignHeader}, {2000, kForeignHeader}, {2500, kEoi}},
         0,
         2560},
        {"header lengths run past the chunk",
         1,
         1000,
         {{1000, cat({{0xFF, 0xD8}, {0xFF, 0xE1, 0xFF, 0xFF}})}, {3000, kEoi}},
         -1,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanState s = chunkOf(c.sectorsPerBlock == 64 ? 262144 : 65536, c.sectorsPerBlock, c.parts);
        const ForeignSkip skip = skipForeignFile(s, static_cast<std::int64_t>(c.foreign));
        EXPECT_FALSE(skip.outOfRange);
        EXPECT_EQ(skip.result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(skip.resumePos, c.resume);
        }
    }
}

TEST(SkipForeignFile, WalksThatLeaveTheChunkAreCaught) {
    struct Case {
        const char* name;
        std::vector<Placed> parts;
        std::int32_t sectorsPerBlock;
    };
    const std::vector<Case> cases = {
        {"scan data without an end marker", {{1000, kForeignHeader}}, 1},
        {"end marker in the tail: the resume point lies past the chunk",
         {{1000, kForeignHeader}, {65540, kEoi}},
         1},
        {"no block size", {{1000, kForeignHeader}, {2000, kEoi}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanState s = chunkOf(65536, c.sectorsPerBlock, c.parts);
        const ForeignSkip skip = skipForeignFile(s, 1000);
        EXPECT_TRUE(skip.outOfRange);
        EXPECT_EQ(skip.result, -1);
    }
}

}  // namespace
}  // namespace quarrix
