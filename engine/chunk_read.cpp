// The candidate's chunk: read from its first sector, with a yield on either side of the read, and the
// one pass over it that the scan, Save selected and the manual rebuild all make.
#include <algorithm>
#include <functional>

#include "engine/engine.h"

namespace quarrix {

void readChunk(Engine& e, Sector sector, std::int32_t byteCount) {
    ScanState& s = e.s;
    s.provenance.chunkSector = sector;
    e.host.processEvents();
    // Never past the end of chunk, whatever a caller asks for.
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int32_t>(byteCount, 0)), s.chunk.size());
    std::string unreadable;
    bool failed = false;
    if (n > 0 && e.ahead && sector >= 0 &&
        e.ahead->copy(static_cast<std::uint64_t>(sector) * kSectorSize, s.chunk.data(), n, unreadable)) {
        // Served from the spans the scan reads anyway.
        failed = !unreadable.empty();
    } else if (n > 0 && !s.driveHandle.readAtSector(sector, s.chunk.data(), n)) {
        failed = true;
        unreadable = s.driveHandle.systemErrorText();
    }
    if (failed) {
        // After the files found before it, as in a scan that publishes each file before it reads on.
        if (e.pipeline) e.pipeline->settle();
        e.host.message(unreadable, Icon::None);
    }
    e.host.processEvents();
}

void resetPassBuffers(ScanState& s) {
    const std::size_t n = static_cast<std::size_t>(std::max<std::int32_t>(s.maxFileSize, 0)) + 11;
    s.chunk.assign(n, 0);
    s.rebuilt.assign(n, 0);
}

int rereadAndWalk(Engine& e, Sector sector, const std::function<void()>& onHeaderAccepted) {
    ScanState& s = e.s;
    ReadAhead* ahead = e.ahead;
    if (s.reassembly && !s.clusterTestMode && rebuildReassembled(e, sector, onHeaderAccepted)) {
        if (ahead) ahead->rebuiltWritten = -1;  // rebuilt now holds a file put together elsewhere
        return kWalkComplete;
    }
    const std::size_t n = static_cast<std::size_t>(std::max<std::int32_t>(s.maxFileSize, 0)) + 11;
    // In a scan the passes follow one another on the same buffers, which then need not be cleared
    // whole: the chunk read overwrites all of chunk but its last eleven bytes, and rebuilt is zero
    // past what the last walk wrote. What this walk leaves of the last one's bytes is cleared after it.
    // Reassembly works on the buffers between the passes, so with it on they are cleared whole.
    const bool reuse = ahead && !s.reassemble && ahead->rebuiltWritten >= 0 && s.driveHandle.valid() &&
                       s.chunk.size() == n && s.rebuilt.size() == n;
    const std::int64_t written = reuse ? ahead->rebuiltWritten : 0;
    if (reuse)
        std::fill(s.chunk.begin() + static_cast<std::ptrdiff_t>(n - 11), s.chunk.end(), 0);
    else
        resetPassBuffers(s);
    readChunk(e, sector, s.maxFileSize);
    s.chunkPos = 1;
    s.rebuiltLength = 0;
    s.restartMarkersOn = false;
    int result = kWalkFailed;
    if (headerWalk(s) == 0) {
        if (onHeaderAccepted) onHeaderAccepted();
        do {
            result = dataWalkStep(e);
        } while (result == kWalkContinue);
    }
    if (ahead) {
        const std::int64_t now = std::clamp<std::int64_t>(s.rebuiltLength, 0, static_cast<std::int64_t>(s.rebuilt.size()));
        if (written > now)
            std::fill(s.rebuilt.begin() + now, s.rebuilt.begin() + std::min<std::int64_t>(written, s.rebuilt.size()), 0);
        ahead->rebuiltWritten = now;
        ahead->lastPassComplete = result == kWalkComplete;
    }
    return result == kWalkComplete ? kWalkComplete : kWalkFailed;
}

}  // namespace quarrix
