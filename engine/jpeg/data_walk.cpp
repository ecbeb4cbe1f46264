// The data walk: copies the header segment by segment into rebuilt, then follows the entropy-coded
// data byte by byte to its end, repairing on the way as the settings ask.
#include "engine/jpeg/data_walk.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/context.h"
#include "engine/jpeg/header_walk.h"
#include "engine/jpeg_frame.h"

namespace quarrix {

namespace {

constexpr std::uint8_t kFF = 0xFF;

bool isKeptSegment(std::uint8_t code) {
    return code == 0xE0 || code == 0xE1 || code == 0xDB || code == 0xDD || (code >= 0xC0 && code <= 0xCC);
}

// ---- Between the scans of a file of several (progressive, or sequential in non-interleaved scans):
// tables (DHT, DQT, DAC), a restart interval (DRI), comments and APPn segments, then the next start
// of scan. The tables and the interval are kept; comments and APPn are dropped as in the header.

bool mayStandBetweenScans(std::uint8_t code) {
    return code == 0xC4 || code == 0xCC || code == 0xDB || code == 0xDD || code == 0xFE ||
           (code >= 0xE0 && code <= 0xEF);
}

bool keptBetweenScans(std::uint8_t code) {
    return code == 0xC4 || code == 0xCC || code == 0xDB || code == 0xDD;
}

// The largest length a segment of this kind can have: four DC and four AC Huffman tables, four
// 16-bit quantisation tables, sixteen arithmetic conditioning pairs, one restart interval.
std::int64_t longestSegment(std::uint8_t code) {
    switch (code) {
        case 0xC4:
            return 2 + 8 * (17 + 256);
        case 0xDB:
            return 2 + 4 * 129;
        case 0xCC:
            return 2 + 16 * 2;
        case 0xDD:
            return 4;
        default:
            return 65535;
    }
}

// The body of the segment whose code is at q (length len, all of it in the chunk) holds what its kind
// holds: whole Huffman or quantisation tables with valid classes and destinations, conditioning pairs,
// a restart interval. Comments and APPn may hold anything.
bool soundSegmentBody(const std::uint8_t* c, std::int64_t q, std::int64_t len) {
    std::int64_t at = q + 3;
    const std::int64_t end = q + len + 1;
    switch (c[q]) {
        case 0xC4:
            while (at < end) {
                if ((c[at] >> 4) > 1 || (c[at] & 15) > 3 || end - at < 17) return false;
                std::int64_t codes = 0;
                for (int k = 1; k <= 16; ++k) codes += c[at + k];
                if (codes > 256) return false;
                at += 17 + codes;
            }
            return at == end && len > 2;
        case 0xDB:
            while (at < end) {
                if ((c[at] >> 4) > 1 || (c[at] & 15) > 3) return false;
                at += (c[at] >> 4) ? 129 : 65;
            }
            return at == end && len > 2;
        case 0xCC:
            return len > 2 && len % 2 == 0;
        case 0xDD:
            return len == 4;
        default:
            return true;
    }
}

// The start-of-scan header whose DA is at q (all of it in the chunk): one to four components, table
// selectors 0 to 3, a spectral selection inside 0..63 and successive-approximation bits up to 13.
bool soundScanHeader(const std::uint8_t* c, std::int64_t q) {
    const int ns = c[q + 3];
    if (ns < 1 || ns > 4 || readBE16(c[q + 1], c[q + 2]) != 6 + 2 * ns) return false;
    for (int i = 0; i < ns; ++i) {
        const std::uint8_t tables = c[q + 5 + 2 * i];
        if ((tables >> 4) > 3 || (tables & 15) > 3) return false;
    }
    const int ss = c[q + 4 + 2 * ns], se = c[q + 5 + 2 * ns], ahal = c[q + 6 + 2 * ns];
    return ss <= se && se <= 63 && (ahal >> 4) <= 13 && (ahal & 15) <= 13;
}

struct BetweenScans {
    enum Kind {
        No,        // no place between scans: the marker is scan data's (invalid, or the end)
        NextScan,  // sound segments, then the start of the next scan at `at`
        End,       // sound segments, then the end-of-image marker at `at`
        RunsOut,   // sound so far, but the segment at `at` runs past the end of the chunk
    } kind = No;
    std::int64_t at = 0;
};

// What the markers from the FF at q on are: q is the FF right after the last data byte of a scan.
// Every byte read lies below limit (maxFileSize). At most kMaxBetween segments are looked at, and no
// more than budget over a whole walk (a file holds a few dozen; data full of markers could otherwise
// have each of them start a search of its own).
constexpr int kMaxBetween = 64;
constexpr std::int64_t kMaxFill = 16;
constexpr std::int64_t kBetweenBudget = 16384;
BetweenScans betweenScans(const std::uint8_t* c, std::int64_t q, std::int64_t limit, bool eoiEnds,
                          std::int64_t& budget) {
    for (int segments = 0;; ++segments) {
        if (--budget < 0) return {};
        // Fewer than kMaxFill bytes FF before the code (the marker's own among them); a longer run of
        // FF (erased flash) is no marker.
        const std::int64_t fillEnd = std::min(limit, q + kMaxFill);
        while (q < fillEnd && c[q] == kFF) ++q;
        if (q >= fillEnd) return {};
        const std::uint8_t code = c[q];
        if (code == 0xDA) {
            if (q + 3 >= limit) return {BetweenScans::RunsOut, q};
            const int ns = c[q + 3];
            if (ns < 1 || ns > 4 || readBE16(c[q + 1], c[q + 2]) != 6 + 2 * ns) return {};
            if (q + 6 + 2 * ns >= limit) return {BetweenScans::RunsOut, q};
            if (!soundScanHeader(c, q)) return {};
            return {BetweenScans::NextScan, q};
        }
        if (code == 0xD9) return eoiEnds ? BetweenScans{BetweenScans::End, q} : BetweenScans{};
        if (!mayStandBetweenScans(code) || segments >= kMaxBetween) return {};
        if (q + 2 >= limit)
            return keptBetweenScans(code) ? BetweenScans{BetweenScans::RunsOut, q} : BetweenScans{};
        const std::int64_t len = readBE16(c[q + 1], c[q + 2]);
        if (len < 2 || len > longestSegment(code)) return {};
        const std::int64_t after = q + len + 1;  // in a sound file the FF of the next marker
        // Only a table or an interval is short enough to take one that runs out for the cut of a
        // sound file (a comment or APPn of any length so near the end is taken for scan data).
        if (after >= limit)
            return keptBetweenScans(code) ? BetweenScans{BetweenScans::RunsOut, q} : BetweenScans{};
        if (c[after] != kFF || !soundSegmentBody(c, q, len)) return {};
        q = after;
    }
}

struct Walk {
    ScanState& s;
    Host& host;
    std::uint8_t* c;
    std::int64_t size;  // bytes in chunk
    std::uint8_t* r;
    std::int64_t rsize;  // bytes in rebuilt
    Provenance& prov;
    std::int64_t rl;  // rebuiltLength while the step runs
    bool repairOn;
    bool skipCorruptOn;
    bool ignoreEoiOn;
    // Every sector that starts below this index is known to hold more than one byte value (or only
    // FF), so the fast path need not look at it again for filler.
    std::int64_t fillerFreeBelow = 0;
    // Segments the tests for the end of a scan of several may still look at in this walk.
    std::int64_t betweenBudget = kBetweenBudget;

    bool inChunk(std::int64_t i) const {
        if (i >= size) s.chunkRanOut = true;
        return i >= 0 && i < size;
    }

    // Whether chunk bytes [from, to) lie in sectors the card could not read (zeros in their place).
    // The chunk of a cluster list is made of chosen blocks, not read from one sector on.
    bool unread(std::int64_t from, std::int64_t to) const {
        if (s.clusterListMode || s.clusterTestMode || !s.driveHandle.valid() || to <= from) return false;
        const std::int64_t base = prov.chunkSector;
        return s.driveHandle.unreadIn(base + from / kSectorSize, base + (to + kSectorSize - 1) / kSectorSize);
    }

    bool appendRebuilt(std::uint8_t b) {
        if (rl < 0 || rl >= rsize) return false;
        r[rl++] = b;
        return true;
    }

    void lightRepair() {
        prov.repaired = true;
        host.setRepairLamp(true);
        host.processEvents();
    }
    void lightGap() {
        host.setGapLamp(true);
        host.processEvents();
    }
    void lampsIdle() {
        host.setRepairLamp(false);
        host.processEvents();
        host.setGapLamp(false);
        host.processEvents();
    }
};

// True when the sector at d begins with the "." and ".." entries a FAT file system writes at the
// start of every subdirectory: the names padded with blanks to 11 bytes, each with the directory
// attribute. Three full stops at 0, 32 and 33 alone turn up in photo data about once in 16.7 million
// sectors, and cutting a block of a photo for them spoils it. d must have 44 bytes.
bool isFatDirectorySector(const std::uint8_t* d) {
    static constexpr char kDot[] = ".          ";
    static constexpr char kDotDot[] = "..         ";
    return std::memcmp(d, kDot, 11) == 0 && (d[11] & 0x10) != 0 && std::memcmp(d + 32, kDotDot, 11) == 0 &&
           (d[43] & 0x10) != 0;
}

// 80 in every byte of v that is zero, 00 in every other byte (exact: no borrow runs between bytes).
inline std::uint64_t zeroBytes(std::uint64_t v) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    return ~(((v & kLow7) + kLow7) | v | kLow7);
}

inline std::int64_t nextSectorStart(std::int64_t i) {
    return (i + kSectorSize - 1) / kSectorSize * kSectorSize;
}

// True when the n bytes at b all equal v.
bool allEqual(const std::uint8_t* b, std::int64_t n, std::uint8_t v) {
    std::uint64_t pattern;
    std::memset(&pattern, v, sizeof pattern);
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, b + i, 8);
        if (x != pattern) return false;
    }
    for (; i < n; ++i)
        if (b[i] != v) return false;
    return true;
}

// Filler that a card or a file system leaves between the pieces of a file starts at a block boundary
// and fills whole sectors; photo data can hold long runs of one byte (zeros after optimised Huffman
// coding, flat sky), but not one that fills a sector. So the run of chunk[from] that begins at from
// is filler when it reaches over a whole 512-byte-aligned sector, counting no byte past index limit
// - 1. FF is no filler byte here: runs of FF are the invalid-marker rule's. Returns the end of the
// run (one past its last byte) when it is filler, 0 when it is not. Reads no further than the end of
// the first whole sector unless the run is filler.
std::int64_t fillerRunEnd(const std::uint8_t* c, std::int64_t from, std::int64_t limit) {
    const std::uint8_t v = c[from];
    if (v == kFF) return 0;
    const std::int64_t sectorEnd = nextSectorStart(from) + kSectorSize;
    if (sectorEnd > limit) return 0;
    std::int64_t q = from + 1;
    while (q < sectorEnd && c[q] == v) ++q;
    if (q < sectorEnd) return 0;
    while (q < limit && c[q] == v) ++q;
    return q;
}

// Number of turns from p on in which the per-byte rules can do nothing but append chunk[p]. A turn at
// q is quiet when the byte after it is no FF, or an FF 00 (no end marker, foreign start or marker to
// judge); when, with repair or skip corrupt on, no filler run begins at q + 1; when the next byte is
// no 2E on a sector start (no directory test); when its look-ahead stays inside the chunk and the
// file stays under the cut; and, while the cluster list is involved, when q starts no block. The
// caller has already handled a block start at p itself.
std::int64_t quietStretch(Walk& w, std::int64_t p, std::int64_t blockBytes, bool clusterModes) {
    std::int64_t end = w.size - 34;
    if (w.s.maxFileSize < end) end = w.s.maxFileSize;
    const std::int64_t cut = p + (static_cast<std::int64_t>(w.s.walkLimit) - w.rl);
    if (cut < end) end = cut;
    const std::int64_t room = p + (w.rsize - w.rl);
    if (room < end) end = room;
    if (clusterModes) {
        const std::int64_t nextBlock = (p / blockBytes + 1) * blockBytes;
        if (nextBlock < end) end = nextBlock;
    }
    const std::uint8_t* c = w.c;
    if (end <= p) return 0;

    // The first j = q + 1 in p+1 .. end at which turn q is not quiet, or end + 1. Found one sector at
    // a time, in order, so that a call reads no further than its own stretch (and the sector after
    // it): the walk stays linear however many short stretches it takes. Reads stay at or below end + 1.
    const bool fillerMatters = w.repairOn || w.skipCorruptOn;
    std::int64_t limit = w.s.maxFileSize + 1;
    if (w.size < limit) limit = w.size;
    std::int64_t stop = end + 1;
    std::int64_t j = p + 1;
    for (std::int64_t sector = nextSectorStart(p + 1);; sector += kSectorSize) {
        // A filler run that fills this sector may begin up to 511 bytes before it, among the bytes
        // looked at next; one that begins earlier fills the sector before, already looked at.
        if (fillerMatters && sector - (kSectorSize - 1) < stop && sector + kSectorSize <= limit &&
            sector >= w.fillerFreeBelow) {
            const std::uint8_t v = c[sector];
            if (v == kFF || !allEqual(c + sector, kSectorSize, v)) {
                w.fillerFreeBelow = sector + kSectorSize;
            } else {
                std::int64_t from = sector;
                const std::int64_t lowest = std::max(p + 1, sector - (kSectorSize - 1));
                while (from > lowest && c[from - 1] == v) --from;
                if (from < stop) stop = from;
            }
        }
        const std::int64_t upTo = std::min(sector, stop);
        if constexpr (std::endian::native == std::endian::little) {
            constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
            for (; j + 8 <= upTo; j += 8) {
                std::uint64_t a, b;
                std::memcpy(&a, c + j, 8);
                std::memcpy(&b, c + j + 1, 8);
                const std::uint64_t markers = zeroBytes(~a) & (~zeroBytes(b) & kHigh);
                if (markers != 0) return j + std::countr_zero(markers) / 8 - 1 - p;
            }
        }
        for (; j < upTo; ++j)
            if (c[j] == kFF && c[j + 1] != 0x00) return j - 1 - p;
        if (upTo == stop) return stop - 1 - p;
        // A 2E at a sector start may begin a directory sector.
        if (c[sector] == 0x2E) return sector - 1 - p;
    }
}

// In a cluster-list mode, the blocks that begin in chunk[from, to), bytes between two scans: marked
// in List mode; in Test mode true only when every one of them is selected (otherwise the marker is
// judged as scan data's, and the left-out block as the walk meets it).
bool chainBlocks(Walk& w, std::int64_t from, std::int64_t to) {
    const std::int64_t blockBytes = static_cast<std::int64_t>(w.s.sectorsPerBlock) * kSectorSize;
    for (std::int64_t b = (from + blockBytes - 1) / blockBytes * blockBytes; b < to; b += blockBytes) {
        if (b == 0) continue;
        const int entry = static_cast<int>(b / blockBytes - 1);
        if (w.s.clusterListMode) w.host.clusterSelect(entry);
        if (w.s.clusterTestMode && !w.host.clusterIsSelected(entry)) return false;
    }
    return true;
}

// One past the last chunk byte the walk takes from the FF at p + 1 on: through the end marker, up to
// the next scan's DA (the byte loop takes that), or the FF alone when the file is cut there.
std::int64_t chainEnd(std::int64_t p, const BetweenScans& b) {
    return b.kind == BetweenScans::End ? b.at + 1 : b.kind == BetweenScans::NextScan ? b.at : p + 2;
}

enum class ChainEnd { NextScan, Ended, Failed };

// Walks the segments between two scans that betweenScans found sound from the FF at p + 1 (c[p], the
// last data byte of a scan, is in rebuilt): the FF is appended, fill is skipped, the kept segments are
// copied with the FF after each, the others dropped. NextScan: the DA of the next scan is at b.at,
// where the byte loop goes on. Ended: the file is complete (chunkPos set, lamps idle), with its own
// end-of-image marker, or cut before a segment that runs past the chunk or would take the file past
// the walk limit, with an end marker of ours. runFrom is the start of the stretch being copied, as
// the scan walk keeps it.
ChainEnd walkBetweenScans(Walk& w, std::int64_t p, const BetweenScans& b, std::int64_t& runFrom) {
    ScanState& s = w.s;
    const std::uint8_t* c = w.c;
    Provenance& prov = w.prov;
    std::int64_t runEnd = p + 1;  // one past the last chunk byte in rebuilt
    auto take = [&](std::int64_t from, std::int64_t n) {
        if (w.rl < 0 || w.rl + n > w.rsize) return false;
        if (from != runEnd) {
            prov.copied(runFrom, runEnd - runFrom);
            runFrom = from;
        }
        std::memcpy(w.r + w.rl, c + from, static_cast<std::size_t>(n));
        w.rl += n;
        runEnd = from + n;
        return true;
    };
    auto finish = [&](std::int64_t at, bool ourEnd) {
        prov.copied(runFrom, runEnd - runFrom);
        runFrom = runEnd;
        if (ourEnd) {
            if (!w.appendRebuilt(0xD9)) return ChainEnd::Failed;
            prov.madeByte(0xD9);
            prov.cutShort = true;
        }
        s.chunkPos = static_cast<std::int32_t>(at);
        w.lampsIdle();
        return ChainEnd::Ended;
    };

    if (!take(p + 1, 1)) return ChainEnd::Failed;  // the FF of the first marker: FF D9 when cut
    if (b.kind == BetweenScans::RunsOut) return finish(b.at, true);
    std::int64_t q = p + 2;
    for (;;) {
        while (c[q] == kFF) ++q;  // fill, never copied (inside the chunk: betweenScans went this way)
        const std::uint8_t code = c[q];
        if (code == 0xD9) {
            if (!take(q, 1)) return ChainEnd::Failed;
            return finish(q, false);
        }
        const std::int64_t len = readBE16(c[q + 1], c[q + 2]);
        const bool kept = code == 0xDA || keptBetweenScans(code);
        // What is copied (a scan header with at least one byte of its data) must stay within the limit.
        if (kept && w.rl + len + 2 > static_cast<std::int64_t>(s.walkLimit) + 1) return finish(q, true);
        if (code == 0xDA) {
            if (q != runEnd) {
                prov.copied(runFrom, runEnd - runFrom);
                runFrom = q;
            }
            return ChainEnd::NextScan;
        }
        if (kept) {
            if (!take(q, len + 2)) return ChainEnd::Failed;  // code, length, body and the FF after them
            if (code == 0xDD) s.restartMarkersOn = readBE16(c[q + 3], c[q + 4]) > 0;
        }
        q += len + 2;
    }
}

// Runs the scan walk from the DA at chunkPos. True when the scan ended (FF D9 appended, chunkPos on
// the last position), false when the walk failed.
bool scanWalk(Walk& w) {
    ScanState& s = w.s;
    const std::int64_t blockBytes = static_cast<std::int64_t>(s.sectorsPerBlock) * kSectorSize;
    const std::int64_t maxFile = s.maxFileSize;
    const bool clusterModes = s.clusterListMode || s.clusterTestMode;
    std::uint8_t* c = w.c;
    std::int64_t p = s.chunkPos;
    bool ended = false;
    if (blockBytes <= 0) return false;

    // The stretch being copied began at chunk[runFrom]; it is noted when the source position jumps:
    // the bytes up to chunk[to - 1] are in, the next comes from chunk[next].
    Provenance& prov = w.prov;
    std::int64_t runFrom = p;
    auto jump = [&](std::int64_t to, std::int64_t next) {
        prov.copied(runFrom, to - runFrom);
        runFrom = next;
    };
    bool endMarkerFollows = false;
    std::int64_t copiedTo = p;
    ForeignHeaderMemo foreignMemo;  // when the scan ends: one past the last chunk byte appended

    auto fail = [&] {
        s.chunkPos = static_cast<std::int32_t>(p);
        // What was copied before the break, noted as the end of a walk notes it, so that a photo
        // whose data breaks off can be kept up to there.
        const std::int64_t copied = w.rl - prov.length();
        if (copied > 0) prov.copied(runFrom, copied);
        return false;
    };

    for (;;) {
        if (!(clusterModes && p % blockBytes == 0)) {
            const std::int64_t m = quietStretch(w, p, blockBytes, clusterModes);
            if (m > 0) {
                std::memcpy(w.r + w.rl, c + p, static_cast<std::size_t>(m));
                w.rl += m;
                p += m;
            }
        }

        // 1. Cluster list: mark the block, or leave out the blocks not selected.
        if (clusterModes && p > 0 && p % blockBytes == 0) {
            const std::int64_t before = p;
            for (;;) {
                const int entry = static_cast<int>(p / blockBytes - 1);
                if (s.clusterListMode) w.host.clusterSelect(entry);
                if (!s.clusterTestMode || w.host.clusterIsSelected(entry)) break;
                p += blockBytes;
                if (!w.inChunk(p)) return fail();
            }
            if (p != before) jump(before, p);
        }

        // 2.
        if (!w.inChunk(p) || !w.appendRebuilt(c[p])) return fail();

        // 3. End tests.
        if (!w.ignoreEoiOn) {
            if (!w.inChunk(p + 2)) return fail();
            if (c[p + 1] == kFF && c[p + 2] == 0xD9) {
                ended = true;
                endMarkerFollows = true;
                copiedTo = p + 1;
                break;
            }
        }
        if (w.rl > s.walkLimit) {
            ended = true;
            copiedTo = p + 1;
            break;
        }

        // The end of one scan of several: the segments up to the next start of scan are walked here,
        // and the walk goes on with that scan's data (or ends at the end-of-image marker after them).
        if (!w.inChunk(p + 2)) return fail();
        if (c[p + 1] == kFF && c[p + 2] != 0x00 && (c[p + 2] < 0xD0 || c[p + 2] > 0xD7)) {
            const BetweenScans between =
                betweenScans(c, p + 1, std::min(maxFile, w.size), !w.ignoreEoiOn, w.betweenBudget);
            if (between.kind != BetweenScans::No &&
                (!clusterModes || chainBlocks(w, p + 1, chainEnd(p, between)))) {
                const ChainEnd chain = walkBetweenScans(w, p, between, runFrom);
                if (chain == ChainEnd::Failed) return fail();
                if (chain == ChainEnd::Ended) return true;
                p = between.at;  // the DA of the next scan, taken from the top
                continue;
            }
        }

        // 4. A foreign JPEG inside the data.
        if (s.gapCarving) {
            if (!w.inChunk(p + 3)) return fail();
            if (c[p + 1] == kFF && c[p + 2] == 0xD8 && c[p + 3] == kFF) {
                w.lightGap();
                const ForeignSkip skip = skipForeignFile(s, p + 1, &foreignMemo);
                if (skip.outOfRange) return fail();
                if (skip.result == 0) {
                    jump(p + 1, skip.resumePos);
                    prov.gapCarved = true;
                    p = skip.resumePos - 1;
                }
            }
        }

        // 5. A FAT directory sector (entries "." and ".."). One that does not fit in the chunk whole
        // enough to show both entries is none.
        if (!w.inChunk(p + 34)) return fail();
        if ((p + 1) % kSectorSize == 0 && c[p + 1] == 0x2E && c[p + 33] == 0x2E && c[p + 34] == 0x2E &&
            w.inChunk(p + 44) && isFatDirectorySector(c + p + 1)) {
            if (w.repairOn) {
                w.lightRepair();
                jump(p + 1, p + blockBytes + 1);
                p += blockBytes;
            } else if (w.skipCorruptOn) {
                return fail();
            }
        }

        // 6 and 7. Filler: a run of zeros, or of one other byte, over a whole sector. Filler of one
        // value may follow filler of another (a zeroed cluster after an erased one).
        if (!w.inChunk(p + 8)) return fail();
        if (w.repairOn || w.skipCorruptOn) {
            std::int64_t runLimit = maxFile + 1;
            if (w.size < runLimit) runLimit = w.size;
            for (;;) {
                const std::int64_t q = fillerRunEnd(c, p + 1, runLimit);
                if (q == 0) break;
                // Zeros where the card could not be read are no filler: the photo goes on after
                // them, damaged there, and is saved as it is and said to be damaged.
                if (w.unread(p + 1, q)) {
                    w.fillerFreeBelow = std::max(w.fillerFreeBelow, q);
                    break;
                }
                if (!w.repairOn) return fail();
                w.lightRepair();
                jump(p + 1, q);
                p = q - 1;
            }
        }

        // 8. A marker that has no place in scan data.
        if (!w.inChunk(p + 2)) return fail();
        if (c[p + 1] == kFF && c[p + 2] != 0x00 &&
            !(s.restartMarkersOn && c[p + 2] >= 0xD0 && c[p + 2] <= 0xD7)) {
            if (w.repairOn) {
                w.lightRepair();
                if (c[p + 2] == kFF) {
                    c[p + 1] = 0x00;
                    prov.rewrites.emplace_back(p + 1, 0x00);
                }
                c[p + 2] = 0x00;
                prov.rewrites.emplace_back(p + 2, 0x00);
                // A byte rewritten at a sector start may have made that sector filler.
                if ((p + 2) % kSectorSize == 0 && p + 2 < w.fillerFreeBelow) w.fillerFreeBelow = p + 2;
            } else if (w.skipCorruptOn) {
                return fail();
            }
        }

        // 9.
        ++p;
        if (p > maxFile) {
            ended = true;
            copiedTo = p;
            break;
        }
    }

    s.chunkPos = static_cast<std::int32_t>(p);
    if (!ended || !w.appendRebuilt(kFF) || !w.appendRebuilt(0xD9)) return false;
    jump(copiedTo, copiedTo);
    if (endMarkerFollows) {
        // The file's own end marker, right after the last byte copied.
        prov.copied(copiedTo, 2);
    } else {
        // Cut at the size limit or the end of the chunk: the end marker is ours.
        prov.cutShort = true;
        prov.madeByte(kFF);
        prov.madeByte(0xD9);
    }
    w.lampsIdle();
    return true;
}

}  // namespace

int dataWalkStep(Engine& e) {
    TimedStep step(e.timer, EngineStep::DataWalk);
    ScanState& s = e.s;
    Walk w{s,
           e.host,
           s.walkedChunk(),
           static_cast<std::int64_t>(s.walkedChunkSize()),
           s.rebuilt.data(),
           static_cast<std::int64_t>(s.rebuilt.size()),
           s.provenance,
           s.rebuiltLength,
           e.host.repair() || s.gapCarving,
           e.host.skipCorrupt(),
           e.host.ignoreEoi()};
    const std::int64_t maxFile = s.maxFileSize;

    auto fail = [&] {
        s.rebuiltLength = static_cast<std::int32_t>(w.rl);
        w.lampsIdle();
        return kWalkFailed;
    };

    std::int64_t pos = s.chunkPos;
    // Every walk starts from an empty file; so does its record.
    if (w.rl == 0) s.provenance.clear();
    if (!w.inChunk(pos)) return fail();
    const std::uint8_t code = w.c[pos];
    std::int64_t n = 0;
    bool scanMode = false;

    if (code == 0xD8) {
        if (!w.appendRebuilt(kFF) || !w.appendRebuilt(0xD8) || !w.appendRebuilt(kFF)) return fail();
        // The header walk leaves chunkPos on the D8 of an FF D8 FF it found.
        if (w.inChunk(pos - 1) && w.inChunk(pos + 1) && w.c[pos - 1] == kFF && w.c[pos + 1] == kFF) {
            s.provenance.copied(pos - 1, 3);
        } else {
            s.provenance.madeByte(kFF);
            s.provenance.madeByte(0xD8);
            s.provenance.madeByte(kFF);
        }
        n = 2;
    } else if (code == 0xDA) {
        if (!scanWalk(w)) return fail();
        pos = s.chunkPos;
        scanMode = true;
    } else {
        if (!w.inChunk(pos + 2)) return fail();
        const std::int64_t length = readBE16(w.c[pos + 1], w.c[pos + 2]);
        if (isKeptSegment(code)) {
            if (isAcceptedFrame(code)) {
                if (!w.inChunk(pos + 7)) return fail();
                s.imageHeight = readBE16(w.c[pos + 4], w.c[pos + 5]);
                s.imageWidth = readBE16(w.c[pos + 6], w.c[pos + 7]);
            } else if (code == 0xDD) {
                if (!w.inChunk(pos + 4)) return fail();
                if (length > 0 && readBE16(w.c[pos + 3], w.c[pos + 4]) > 0) s.restartMarkersOn = true;
            }
            n = length + 1;
            if (pos + n >= maxFile) return fail();
            // The segment and the byte after it: in a sound file the FF of the next marker.
            if (!w.inChunk(pos + n) || w.rl + n + 1 > w.rsize) return fail();
            std::memcpy(w.r + w.rl, w.c + pos, static_cast<std::size_t>(n + 1));
            w.rl += n + 1;
            s.provenance.copied(pos, n + 1);
        } else {
            n = length + 1;
            if (pos + n > maxFile) return fail();
        }
    }

    // Fill bytes before the next marker code are never copied.
    pos += n;
    for (;;) {
        if (!w.inChunk(pos)) return fail();
        if (w.c[pos] != kFF) break;
        ++pos;
        if (pos > maxFile) return fail();
    }

    s.chunkPos = static_cast<std::int32_t>(pos);
    s.rebuiltLength = static_cast<std::int32_t>(w.rl);
    s.lastFileEndSector =
        roundHalfEven(static_cast<double>(s.currentSector) + static_cast<double>(pos) / 512.0) - 1;
    return scanMode ? kWalkComplete : kWalkContinue;
}

}  // namespace quarrix
