// The header walk: finds a start-of-image marker in the chunk and steps through the header segments
// until a frame large enough to keep, or the start of the scan. The search for a start marker stays
// inside the candidate's own file: a JPEG that begins the block is the candidate (refusing it refuses
// the candidate), a camera RAW container is searched to its own extent, and any other search ends at
// the next block that begins like a photo of its own.
#include "engine/jpeg/header_walk.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/context.h"
#include "engine/formats/tiff_extent.h"
#include "engine/jpeg_frame.h"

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
    s.lastFileEndSector =
        roundHalfEven(static_cast<double>(s.currentSector) + static_cast<double>(f) / 512.0) - 1;
    return kWalkFailed;
}

// Where the search for a start marker may look, by what begins the chunk (the candidate's block).
class StartSearch {
public:
    StartSearch(const ScanState& s, const std::uint8_t* c, std::int64_t size, std::int64_t end)
        : c_(c), size_(size), limit_(std::min(end, size - 2)) {
        if (size < static_cast<std::int64_t>(kSignatureProbeBytes)) return;
        const PhotoSignature first = photoSignatureAt(c);
        if (first == PhotoSignature::Jpeg) {
            // The JPEG at the block's first byte is the candidate; its Exif thumbnail lies inside it.
            firstOnly_ = true;
            return;
        }
        if (isRawSignature(first)) {
            const std::int64_t read = std::min<std::int64_t>(size, std::max<std::int32_t>(s.maxFileSize, 0));
            const std::int64_t extent = containerExtent(c, static_cast<std::size_t>(read));
            if (extent >= 0) {
                limit_ = std::min(limit_, extent);
                return;
            }
        }
        blockBytes_ = static_cast<std::int64_t>(s.sectorsPerBlock) * kSectorSize;
        checkedTo_ = blockBytes_;  // the first block start after index 0
    }

    // No start marker at or past this index is taken.
    std::int64_t limit() const { return limit_; }
    bool firstOnly() const { return firstOnly_; }

    // The first FF D8 FF at or after from below the limit, or the limit. Without a container's
    // extent the search also ends at the first block start after index 0 that begins like a photo
    // (a JPEG, a RAW container, or a phone photo or video), which then becomes the limit: that block is
    // a candidate of its own.
    std::int64_t find(std::int64_t from) {
        const std::int64_t hit = findStartMarker(c_, from, limit_);
        if (blockBytes_ <= 0) return hit;
        // Every block start up to the hit (or below the limit, when there is none) must begin like no
        // photo; those up to the last hit were looked at already.
        const std::int64_t upTo = std::min(hit, limit_ - 1);
        for (std::int64_t b = checkedTo_; b <= upTo; b += blockBytes_) {
            if (b + static_cast<std::int64_t>(kSignatureProbeBytes) <= size_ &&
                (photoSignatureAt(c_ + b) != PhotoSignature::None || beginsIsoFile(c_ + b))) {
                limit_ = b;
                checkedTo_ = b;
                return limit_;
            }
        }
        checkedTo_ = std::max(checkedTo_, (upTo / blockBytes_ + 1) * blockBytes_);
        return hit;
    }

private:
    const std::uint8_t* c_;
    std::int64_t size_;
    std::int64_t limit_;
    bool firstOnly_ = false;
    std::int64_t blockBytes_ = 0;  // > 0: the search ends at a block that begins like a photo
    std::int64_t checkedTo_ = 0;   // block starts (after 0) below this begin like no photo
};

}  // namespace

int headerWalk(ScanState& s) {
    const std::int64_t size = static_cast<std::int64_t>(s.walkedChunkSize());
    const std::uint8_t* c = s.walkedChunk();
    const std::int64_t end = roundHalfEven(static_cast<double>(s.walkLimit) / 2.0);
    // Every read below is at most 8 bytes past a position below end; a chunk too short for that
    // (never the case with a chunk of maxFileSize + 11 bytes) rejects where the read would leave it.
    auto inRange = [&s, size](std::int64_t i) {
        if (i >= size) s.chunkRanOut = true;
        return i >= 0 && i < size;
    };

    s.chunkPos = 0;
    s.smallPictureAtStart = false;
    StartSearch search(s, c, size, end);
    std::int32_t frameHeight = 0, frameWidth = 0;
    for (;;) {
        std::int64_t p = s.chunkPos;
        if (!inRange(p + 2)) return reject(s, p + 2);
        // The marker test reads two bytes past each candidate position. A search that stops only
        // because the chunk ends has not looked everywhere it may.
        if (p >= search.limit()) {
            if (search.limit() >= size - 2) s.chunkRanOut = true;
            return reject(s, p + 2);
        }
        if (!(c[p] == 0xFF && c[p + 1] == 0xD8 && c[p + 2] == 0xFF)) {
            p = search.find(p);
            if (p >= search.limit()) {
                if (search.limit() >= size - 2) s.chunkRanOut = true;
                return reject(s, p + 2);
            }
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
            if (isAcceptedFrame(code)) {
                if (!inRange(f + 7)) return reject(s, f);
                frameHeight = readBE16(c[f + 4], c[f + 5]);
                frameWidth = readBE16(c[f + 6], c[f + 7]);
                // The setting is the smallest longer side kept, inclusive: "0.3 (640*480)" keeps 640 x 480.
                // A frame of no size at all is none.
                const std::int32_t longer = std::max(frameHeight, frameWidth);
                if (longer > 0 && longer >= s.minResolution) return kWalkContinue;
                if (p == 0) s.smallPictureAtStart = true;
            } else if (code == 0xDA) {
                // No acceptable frame in this JPEG. When it begins the block it was the candidate;
                // otherwise look for the next start marker from two bytes after the FF of this one.
                if (search.firstOnly()) return reject(s, f);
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
