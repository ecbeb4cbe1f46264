// The candidate's chunk: read from its first sector, with a yield on either side of the read, and the
// one pass over it that the scan, Save selected and the manual rebuild all make.
#include "engine/scan/chunk_read.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "engine/context.h"
#include "engine/jpeg/data_walk.h"
#include "engine/jpeg/declared_end.h"
#include "engine/jpeg/header_walk.h"
#include "engine/orphans/orphan_scan.h"
#include "engine/reassembly/reassembly_scan.h"
#include "engine/scan/read_ahead.h"
#include "engine/scan/render_pipeline.h"

namespace quarrix {

bool readChunk(Engine& e, Sector sector, std::int32_t byteCount, ChunkFailure& failure) {
    ScanState& s = e.s;
    failure = {};
    s.provenance.chunkSector = sector;
    e.host.processEvents();
    // Never past the end of chunk, whatever a caller asks for.
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int32_t>(byteCount, 0)), s.chunk.size());
    if (n > 0 && e.ahead && sector >= 0 &&
        e.ahead->copy(static_cast<std::uint64_t>(sector) * kSectorSize, s.chunk.data(), n, failure.ranges,
                      failure.reason)) {
        // Served from the spans the scan reads anyway.
        s.bytesCopied += n;
    } else if (n > 0 && !s.driveHandle.readAtSector(sector, s.chunk.data(), n)) {
        failure.ranges = s.driveHandle.newlyUnreadable();
        failure.reason = s.driveHandle.unreadableText(std::vector<disk::SectorRange>{});
        if (failure.ranges.empty() && failure.reason.empty())
            failure.reason = s.driveHandle.systemErrorText();
        if (failure.ranges.empty() && failure.reason.empty()) failure.reason = "read failed";
    }
    e.host.processEvents();
    return failure.ranges.empty() && failure.reason.empty();
}

bool readChunk(Engine& e, Sector sector, std::int32_t byteCount, bool sayUnreadable) {
    ChunkFailure failure;
    const bool ok = readChunk(e, sector, byteCount, failure);
    if (!ok && e.ahead) e.ahead->claim(failure.ranges);
    if (!ok && sayUnreadable) {
        // After the files found before it, as in a scan that publishes each file before it reads on.
        if (e.pipeline) e.pipeline->settle();
        e.host.message(disk::DriveHandle::unreadableText(failure.ranges, failure.reason), Icon::None);
    }
    return ok;
}

void resetPassBuffers(ScanState& s, std::size_t loadBytes) {
    const std::size_t n =
        std::min<std::size_t>(loadBytes, static_cast<std::size_t>(std::max<std::int32_t>(s.maxFileSize, 0))) +
        11;
    s.chunk.assign(n, 0);
    s.rebuilt.assign(n, 0);
}

bool takeAsFound(ScanState& s, std::int64_t declaredEnd) {
    Provenance& p = s.provenance;
    if (p.repaired || p.gapCarved || p.reassembled || p.cutShort || p.damaged || !p.rewrites.empty() ||
        p.pieces.empty())
        return false;
    // Dropped segments and fill leave gaps between the pieces; anything made or out of order does not
    // lie on the volume as one stretch.
    std::int64_t at = p.pieces.front().from;
    for (const Piece& piece : p.pieces) {
        if (piece.from == Piece::kMade || piece.from < at) return false;
        at = piece.from + piece.length;
    }
    const std::int64_t from = p.pieces.front().from;
    const std::uint8_t* c = s.walkedChunk();
    if (from < 0 || at - from < 4 || at > static_cast<std::int64_t>(s.walkedChunkSize()) || c[from] != 0xFF ||
        c[from + 1] != 0xD8 || c[at - 2] != 0xFF || c[at - 1] != 0xD9)
        return false;
    const std::int64_t end = std::max(at, std::min<std::int64_t>(declaredEnd, s.walkedChunkSize())),
                       length = end - from;
    if (static_cast<std::int64_t>(s.rebuilt.size()) < length + 2)
        s.rebuilt.resize(static_cast<std::size_t>(length) + 2);
    std::memcpy(s.rebuilt.data(), c + from, static_cast<std::size_t>(length));
    s.rebuiltLength = static_cast<std::int32_t>(length);
    p.pieces.assign(1, Piece{from, length});
    p.made.clear();
    p.asFound = true;
    return true;
}

namespace {

// How far past the point where a walk stopped the sectors not read are tried, doubling each round.
constexpr std::size_t kFillInReach = std::size_t{64} << 10;

bool fillInWhatTheWalkNeeds(Engine& e, Sector sector, std::size_t loaded, std::size_t reach,
                            bool headerAccepted, Sector& neededEnd) {
    ScanState& s = e.s;
    if (!s.driveHandle.valid() || sector < 0 || s.chunkView) return false;
    // A header walk that found nothing has looked through the whole chunk for a start marker: only
    // the first bytes tell whether a photo begins here, however often it is walked again.
    const std::size_t need =
        headerAccepted
            ? std::min(loaded, static_cast<std::size_t>(std::max<std::int64_t>(s.chunkPos, 0)) + reach)
            : std::min(loaded, kFillInReach);
    const auto end = sector + static_cast<Sector>((need + kSectorSize - 1) / kSectorSize);
    neededEnd = std::max(neededEnd, end);
    if (s.driveHandle.stopped() || !s.driveHandle.unreadIn(sector, end)) return false;
    return s.driveHandle.fillIn(static_cast<std::uint64_t>(sector) * kSectorSize, s.chunk.data(), need);
}

// After the walk, and the narrowing down it asked for: the chunk read's failure is told, naming the
// sectors the walk needed that are still unread. The failed sectors past what it needed are left for
// the block loop to tell when it reaches them (or, read from the drive, to the summary).
void tellUnreadable(Engine& e, const ChunkFailure& failure, Sector sector, Sector neededEnd,
                    bool& unreadableSaid) {
    if (failure.ranges.empty() && failure.reason.empty()) return;
    std::vector<disk::SectorRange> needed;
    for (const disk::SectorRange& r : failure.ranges) {
        const disk::SectorRange in{std::max(r.first, sector), std::min(r.end, neededEnd)};
        if (in.first < in.end) needed.push_back(in);
    }
    if (e.ahead) e.ahead->claim(needed);
    if (unreadableSaid) return;
    std::vector<disk::SectorRange> still;
    if (e.s.driveHandle.valid()) {
        const disk::BadSectorSet unread = e.s.driveHandle.badSectors();
        for (const disk::SectorRange& r : needed)
            for (std::int64_t at = r.first; at < r.end;) {
                const disk::SectorRange b = unread.firstIn(at, r.end);
                if (b.first >= r.end) break;
                const disk::SectorRange piece{std::max(b.first, at), std::min(b.end, r.end)};
                if (!still.empty() && still.back().end >= piece.first)
                    still.back().end = piece.end;
                else
                    still.push_back(piece);
                at = std::max(piece.end, at + 1);
            }
    }
    // A failure that is not about sectors is told as it is.
    if (still.empty() && !failure.ranges.empty()) return;
    unreadableSaid = true;
    if (e.pipeline) e.pipeline->settle();
    e.host.message(disk::DriveHandle::unreadableText(still, failure.reason), Icon::None);
}

// Whether the walked bytes of the chunk read from sector include sectors that could not be read.
bool walkedUnread(const ScanState& s, Sector sector) {
    if (!s.driveHandle.valid() || sector < 0) return false;
    const disk::BadSectorSet unread = s.driveHandle.badSectors();
    if (unread.empty()) return false;
    for (const Piece& piece : s.provenance.pieces) {
        if (piece.from == Piece::kMade || piece.length <= 0) continue;
        const Sector first = sector + static_cast<Sector>(piece.from / kSectorSize);
        const Sector end =
            sector + static_cast<Sector>((piece.from + piece.length + kSectorSize - 1) / kSectorSize);
        if (unread.anyIn(first, end)) return true;
    }
    return false;
}

// Ends the walked file before chunk[from], which lies in its piece k (that piece begins at file
// offset out, after madeBefore bytes of the walk's own), with an end marker of ours. False, and
// nothing changed, when that would leave nothing of the photo but its start marker.
bool endFileAt(ScanState& s, std::size_t k, std::int64_t from, std::int64_t out, std::size_t madeBefore) {
    Provenance& p = s.provenance;
    const Piece piece = p.pieces[k];
    const std::int64_t cut = out + (from - piece.from);
    if (cut < 4 || cut + 2 > static_cast<std::int64_t>(s.rebuilt.size())) return false;
    p.pieces.resize(k);
    p.copied(piece.from, from - piece.from);
    p.made.resize(madeBefore);
    p.madeByte(0xFF);
    p.madeByte(0xD9);
    const std::int64_t was =
        std::clamp<std::int64_t>(s.rebuiltLength, 0, static_cast<std::int64_t>(s.rebuilt.size()));
    s.rebuilt[static_cast<std::size_t>(cut)] = 0xFF;
    s.rebuilt[static_cast<std::size_t>(cut + 1)] = 0xD9;
    if (was > cut + 2) std::fill(s.rebuilt.begin() + cut + 2, s.rebuilt.begin() + was, 0);
    s.rebuiltLength = static_cast<std::int32_t>(cut + 2);
    return true;
}

// A photo whose data breaks off (the rest overwritten, or lying elsewhere) fails its walk where the
// data stops making sense, which is a little after the break. Cameras write whole clusters, so the
// break lies at the last block start before that point (or, in a photo's first block, the last
// sector start): the photo is kept up to there, with an end marker of ours, and named partial. The
// checks then decide whether what is left is a picture. True when the walk is taken so.
bool keepUpToTheBreak(ScanState& s) {
    Provenance& p = s.provenance;
    if (s.rebuiltLength <= 0 || p.length() != s.rebuiltLength || !p.made.empty()) return false;
    std::int64_t end = 0;  // one past the last chunk byte copied
    for (const Piece& piece : p.pieces) end = std::max(end, piece.from + piece.length);
    const std::int64_t blockBytes = static_cast<std::int64_t>(s.sectorsPerBlock) * kSectorSize;
    if (blockBytes <= 0) return false;
    std::int64_t at = end / blockBytes * blockBytes;
    if (at == 0) at = end / kSectorSize * kSectorSize;
    std::int64_t out = 0;
    for (std::size_t k = 0; k < p.pieces.size(); ++k) {
        const Piece piece = p.pieces[k];
        if (piece.from <= at && at < piece.from + piece.length) {
            if (!endFileAt(s, k, at, out, 0)) return false;
            p.partial = true;
            return true;
        }
        out += piece.length;
    }
    return false;
}

// A stretch of unreadable sectors this long is a dead area of the card, not a few bad sectors in a
// photo: 256 KiB of zeros leave nothing of a picture to resync to, and what lies after them is most
// likely another file's.
constexpr Sector kDeadAreaSectors = 512;

// A walk that runs into a dead area walks zeros: to the size limit when the area runs to the card's
// end, or through it into whatever lies beyond. Neither is the photo. It ends where the card last gave
// its bytes, with an end marker of ours, and is saved damaged; the size limit had no part in it. A
// few unreadable sectors inside a photo stay zeros in it, as before: the rest of it still decodes.
void endAtDeadArea(ScanState& s, Sector sector) {
    Provenance& p = s.provenance;
    const disk::BadSectorSet unread = s.driveHandle.badSectors();
    std::size_t lastCopied = p.pieces.size();
    for (std::size_t k = 0; k < p.pieces.size(); ++k)
        if (p.pieces[k].from != Piece::kMade && p.pieces[k].length > 0) lastCopied = k;
    if (lastCopied == p.pieces.size()) return;
    std::int64_t out = 0;  // where the piece begins in the file
    std::size_t madeBefore = 0;
    for (std::size_t k = 0; k <= lastCopied; ++k) {
        const Piece piece = p.pieces[k];
        if (piece.from == Piece::kMade) {
            out += piece.length;
            madeBefore += static_cast<std::size_t>(piece.length);
            continue;
        }
        const std::int64_t pieceEnd = piece.from + piece.length;
        const Sector first = sector + static_cast<Sector>(piece.from / kSectorSize);
        const Sector end = sector + static_cast<Sector>((pieceEnd + kSectorSize - 1) / kSectorSize);
        for (Sector at = first; at < end;) {
            const disk::SectorRange r = unread.firstIn(at, end);
            if (r.first >= end) break;
            at = r.end;
            const std::int64_t from = std::max<std::int64_t>(piece.from, (r.first - sector) * kSectorSize);
            const bool toTheEnd = k == lastCopied && (r.end - sector) * kSectorSize >= pieceEnd;
            if (r.count() < kDeadAreaSectors && !toTheEnd) continue;
            if (endFileAt(s, k, from, out, madeBefore)) {
                p.cutShort = false;
                p.damaged = true;
            }
            return;
        }
        out += piece.length;
    }
}

// What the walked JPEG declares past its end marker, when it was walked in one stretch from its
// start; end 0 when it declares nothing that lies on the card where declared.
DeclaredEnd declaredEndOfWalk(const ScanState& s, std::size_t loaded) {
    const Provenance& p = s.provenance;
    if (p.repaired || p.gapCarved || p.reassembled || p.cutShort || p.damaged || p.partial ||
        p.pieces.empty())
        return {};
    std::int64_t at = p.pieces.front().from;
    for (const Piece& piece : p.pieces) {
        if (piece.from == Piece::kMade || piece.from < at) return {};
        at = piece.from + piece.length;
    }
    const std::int64_t size = std::min<std::int64_t>(static_cast<std::int64_t>(loaded), s.walkedChunkSize());
    const DeclaredEnd d = declaredJpegEnd(s.walkedChunk(), p.pieces.front().from, at, size);
    return DeclaredEnd{d.end > at ? d.end : 0, d.beyond};
}

// The walks' view of the read-ahead spans lasts one pass: the spans are let go as the loop moves on.
struct ChunkView {
    ScanState& s;
    explicit ChunkView(ScanState& state) : s(state) {}
    ~ChunkView() {
        s.chunkView = nullptr;
        s.chunkViewSize = 0;
    }
};

// The candidate's n bytes (the loaded ones and the eleven after them) for the walks where the spans
// read ahead hold them in one piece and every sector of them was read: copying a chunk out of the
// spans was most of what a candidate cost the scan thread. The bytes after the loaded ones are the card's,
// not zeros: a walk that looks at them sees what a longer chunk holds there. Yields as the read does.
bool viewChunk(Engine& e, Sector sector, std::size_t n) {
    ScanState& s = e.s;
    if (sector < 0 || !s.driveHandle.valid()) return false;
    std::size_t copied = 0;
    std::uint8_t* bytes = e.ahead->view(static_cast<std::uint64_t>(sector) * kSectorSize, n, copied);
    s.bytesCopied += copied;
    const auto end = sector + static_cast<Sector>((n + kSectorSize - 1) / kSectorSize);
    if (!bytes || s.driveHandle.unreadIn(sector, end) || s.driveHandle.readLateIn(sector, end)) return false;
    s.provenance.chunkSector = sector;
    e.host.processEvents();
    s.chunkView = bytes;
    s.chunkViewSize = n;
    e.host.processEvents();
    return true;
}

// One pass over the first loadBytes of the candidate (at most the maximum file size).
// unreadableSaid: whether a read of this candidate has told of unreadable sectors already; a pass on a
// larger chunk reads the same sectors again and need not say so twice.
int walkLoaded(Engine& e, Sector sector, std::size_t loadBytes, const std::function<void()>& onHeaderAccepted,
               bool& unreadableSaid) {
    ScanState& s = e.s;
    ReadAhead* ahead = e.ahead;
    const std::size_t full = static_cast<std::size_t>(std::max<std::int32_t>(s.maxFileSize, 0));
    const std::size_t n = std::min(loadBytes, full) + 11;
    // In a scan the passes follow one another on the same buffers, which then need not be cleared
    // whole: the chunk read overwrites all of chunk but its last eleven bytes, and rebuilt is zero
    // past what the last walk wrote. What this walk leaves of the last one's bytes is cleared after it.
    // Reassembly works on the buffers between the passes, so with it on they are cleared whole.
    // Whatever reassembly left in chunk the read overwrites, so chunk is reused with it on too.
    const bool reuseChunk = ahead && s.driveHandle.valid() && s.chunk.size() == n;
    const bool reuse = reuseChunk && !s.reassemble && ahead->rebuiltWritten >= 0 && s.rebuilt.size() == n;
    const std::int64_t written = reuse ? ahead->rebuiltWritten : 0;
    if (reuseChunk) {
        std::fill(s.chunk.begin() + static_cast<std::ptrdiff_t>(n - 11), s.chunk.end(), 0);
        if (!reuse) s.rebuilt.assign(n, 0);
    } else {
        resetPassBuffers(s, n - 11);
    }
    ChunkFailure failure;
    ChunkView view(s);
    // The repairs write into what they walk, and gap carving repairs.
    if (!ahead || e.host.repair() || s.gapCarving || !viewChunk(e, sector, n)) {
        readChunk(e, sector, static_cast<std::int32_t>(n - 11), failure);
        // Sectors read since the spans were (narrowed down for an earlier photo) are zeros in the span
        // this chunk was copied from: read again from the drive, they are all there.
        if (ahead && sector >= 0 && s.driveHandle.valid() &&
            s.driveHandle.readLateIn(sector,
                                     sector + static_cast<Sector>((n - 11 + kSectorSize - 1) / kSectorSize)))
            s.driveHandle.readAtSector(sector, s.chunk.data(), n - 11);
    }
    int result = kWalkFailed;
    bool headerAccepted = false;
    Sector neededEnd = sector;
    for (std::size_t reach = kFillInReach;; reach *= 2) {
        s.chunkPos = 1;
        s.rebuiltLength = 0;
        s.restartMarkersOn = false;
        s.chunkRanOut = false;
        result = kWalkFailed;
        if (timedHeaderWalk(e) == 0) {
            if (onHeaderAccepted && !headerAccepted) onHeaderAccepted();
            headerAccepted = true;
            do {
                result = dataWalkStep(e);
            } while (result == kWalkContinue);
        }
        // The card failed somewhere in what this walk looked at, or just past where it stopped: only
        // now, for a photo that needs them, are those sectors narrowed down, and the walk made again
        // on what they gave. Each round reads further, and ends when nothing more can be read.
        if (!fillInWhatTheWalkNeeds(e, sector, n - 11, reach, headerAccepted, neededEnd)) break;
        std::fill(s.rebuilt.begin(), s.rebuilt.end(), 0);
    }
    tellUnreadable(e, failure, sector, neededEnd, unreadableSaid);
    // A walk that only ran out of chunk is taken again on a longer one; the cluster list's walks
    // are the user's own choice of blocks.
    if (result != kWalkComplete && headerAccepted && !s.chunkRanOut && !s.clusterListMode &&
        !s.clusterTestMode && keepUpToTheBreak(s))
        result = kWalkComplete;
    s.provenance.damaged = walkedUnread(s, sector);
    if (result == kWalkComplete && s.provenance.damaged) endAtDeadArea(s, sector);
    // The cluster list's rebuild from chosen blocks is never the file as found.
    if (result == kWalkComplete && !s.clusterTestMode) {
        // A photo that declares pictures or a video after its end marker (gain map, stereo view, motion
        // photo) keeps them, and is saved as found even in the clean rebuild: the MPF index gives the
        // later pictures' places as offsets into the file, which a rebuild that drops or moves header
        // bytes would leave pointing at the wrong bytes.
        const DeclaredEnd declared = declaredEndOfWalk(s, n - 11);
        if (declared.beyond && n - 11 < full && !s.clusterListMode) {
            s.chunkRanOut = true;  // taken again on a longer chunk, which may hold the rest
        } else if (declared.end > 0) {
            takeAsFound(s, declared.end);
        } else if (e.host.asFound()) {
            takeAsFound(s);
        }
    }
    if (ahead) {
        const std::int64_t now =
            std::clamp<std::int64_t>(s.rebuiltLength, 0, static_cast<std::int64_t>(s.rebuilt.size()));
        if (written > now)
            std::fill(s.rebuilt.begin() + now,
                      s.rebuilt.begin() + std::min<std::int64_t>(written, s.rebuilt.size()), 0);
        ahead->rebuiltWritten = now;
        ahead->lastPassComplete = result == kWalkComplete;
    }
    return result == kWalkComplete ? kWalkComplete : kWalkFailed;
}

// How long a chunk a candidate is first walked on. Copying the chunk out of the read-ahead spans is
// most of what a candidate costs the scan thread, and walking a photo again costs not much more than
// copying it, so the first chunk is the power of two that holds nine of ten of the last photos with a
// quarter to spare (kFirstChunkBytes until there are any): on a card of small photos a candidate
// copies a megabyte or two, not eight. Its result is the same whatever its length: a walk that ran
// into the end is taken again on a longer chunk.
std::size_t firstChunkBytes(const ScanState& s) {
    const std::size_t n = std::min<std::size_t>(s.recentFiles, s.recentFileLengths.size());
    if (n < 8) return kFirstChunkBytes;
    std::array<std::int32_t, 64> lengths = s.recentFileLengths;
    const std::size_t at = n * 9 / 10;
    std::nth_element(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(at),
                     lengths.begin() + static_cast<std::ptrdiff_t>(n));
    const std::size_t want = static_cast<std::size_t>(lengths[at]) / 4 * 5;
    std::size_t bytes = kSmallestFirstChunk;
    while (bytes < want && bytes < kFirstChunkBytes) bytes *= 2;
    return bytes;
}

void noteFileLength(ScanState& s, std::int32_t length) {
    s.recentFileLengths[s.recentFiles % s.recentFileLengths.size()] = std::max(length, 0);
    ++s.recentFiles;
}

}  // namespace

int rereadAndWalk(Engine& e, Sector sector, const std::function<void()>& onHeaderAccepted) {
    ScanState& s = e.s;
    if (s.orphans && !s.clusterTestMode && rebuildOrphan(e, sector, onHeaderAccepted)) {
        if (e.ahead) e.ahead->rebuiltWritten = -1;
        return kWalkComplete;
    }
    if (s.reassembly && !s.clusterTestMode && rebuildReassembled(e, sector, onHeaderAccepted)) {
        if (e.ahead) e.ahead->rebuiltWritten = -1;  // rebuilt now holds a file put together elsewhere
        return kWalkComplete;
    }
    const std::size_t full = static_cast<std::size_t>(std::max<std::int32_t>(s.maxFileSize, 0));
    // Most photos are a small part of the size limit, and reading, copying and clearing 100 MB for
    // each would cost more than the whole walk. So the walk first sees a smaller chunk; one that ran
    // into the chunk's end (a larger photo fails or is cut there) is walked again on a larger one, up
    // to the limit. A walk that did not reach the end never looked past it, so its file, or its
    // failure, is the same as on the whole chunk; a broken photo costs no more than its own bytes.
    // Gap carving and Ignore EOI look far ahead, and the cluster list counts its entries by the
    // chunk, so those take the whole chunk at once.
    const bool wholeAtOnce = s.gapCarving || s.clusterListMode || s.clusterTestMode || e.host.ignoreEoi();
    std::size_t load = wholeAtOnce ? full : std::min(full, firstChunkBytes(s));
    bool unreadableSaid = false;
    for (;;) {
        const int result = walkLoaded(e, sector, load, onHeaderAccepted, unreadableSaid);
        const bool ranOut = s.chunkRanOut || (result == kWalkComplete && s.provenance.cutShort);
        if (!ranOut || load >= full) {
            if (result == kWalkComplete) noteFileLength(s, s.rebuiltLength);
            return result;
        }
        load = std::min(full, load * 4);
    }
}

}  // namespace quarrix
