// The header walk: finds a start-of-image marker in the chunk and steps through the header segments
// until a baseline frame large enough to keep, or the start of the scan.
#include <cstdint>
#include <cstring>

#include "engine/engine.h"

namespace quarrix {

std::int64_t findStartMarker(const std::uint8_t* data, std::int64_t from, std::int64_t end) {
    std::int64_t p = from;
    while (p < end) {
        const void* hit = std::memchr(data + p, 0xFF, static_cast<std::size_t>(end - p));
        if (hit == nullptr) return end;
        p = static_cast<const std::uint8_t*>(hit) - data;
        if (data[p + 1] == 0xD8 && data[p + 2] == 0xFF) return p;
        ++p;
    }
    return end;
}

namespace {

int reject(ScanState& s, std::int64_t f) {
    s.lastFileEndSector = roundHalfEven(static_cast<double>(s.currentSector) + static_cast<double>(f) / 512.0) - 1;
    return kWalkFailed;
}

}  // namespace

int headerWalk(ScanState& s) {
    const std::int64_t size = static_cast<std::int64_t>(s.chunk.size());
    const std::uint8_t* c = s.chunk.data();
    const std::int64_t end = roundHalfEven(static_cast<double>(s.walkLimit) / 2.0);
    // Every read below is at most 8 bytes past a position below end; a chunk too short for that
    // (never the case with a chunk of maxFileSize + 11 bytes) rejects where the read would leave it.
    auto inRange = [size](std::int64_t i) { return i >= 0 && i < size; };

    s.chunkPos = 0;
    std::int32_t frameHeight = 0, frameWidth = 0;
    for (;;) {
        std::int64_t p = s.chunkPos;
        if (!inRange(p + 2)) return reject(s, p + 2);
        const bool markerAtP = c[p] == 0xFF && c[p + 1] == 0xD8 && c[p + 2] == 0xFF;
        if (!markerAtP && p < end) {
            // The marker test reads two bytes past each candidate position.
            const std::int64_t searchEnd = end < size - 2 ? end : size - 2;
            p = findStartMarker(c, p, searchEnd);
            if (p == searchEnd && searchEnd < end) return reject(s, p + 2);
        }
        s.chunkPos = static_cast<std::int32_t>(p + 1);
        std::int64_t f = p + 2;
        if (f >= end) return reject(s, f);

        bool resume = false;
        while (!resume) {
            for (;;) {
                if (!inRange(f + 1)) return reject(s, f);
                if (c[f] == 0xFF && c[f + 1] != 0xFF) break;
                ++f;
                if (f >= end) return reject(s, f);
            }
            ++f;
            const std::uint8_t code = c[f];
            if (code == 0xC0) {
                if (!inRange(f + 7)) return reject(s, f);
                frameHeight = readBE16(c[f + 4], c[f + 5]);
                frameWidth = readBE16(c[f + 6], c[f + 7]);
                if (frameHeight > s.minResolution || frameWidth > s.minResolution) return kWalkContinue;
            } else if (code == 0xDA) {
                // No acceptable baseline frame in this JPEG: look for the next start marker from two
                // bytes after the FF of this one.
                s.chunkPos += 1;
                resume = true;
                continue;
            }
            if (!inRange(f + 2)) return reject(s, f);
            f += readBE16(c[f + 1], c[f + 2]);
            if (f >= end) return reject(s, f);
        }
    }
}

}  // namespace quarrix
