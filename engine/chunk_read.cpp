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
    if (n > 0 && !s.driveHandle.readAtSector(sector, s.chunk.data(), n)) {
        // After the files found before it, as in a scan that publishes each file before it reads on.
        if (e.pipeline) e.pipeline->settle();
        e.host.message(s.driveHandle.systemErrorText(), Icon::None);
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
    if (s.reassembly && !s.clusterTestMode && rebuildReassembled(e, sector, onHeaderAccepted)) return kWalkComplete;
    resetPassBuffers(s);
    readChunk(e, sector, s.maxFileSize);
    s.chunkPos = 1;
    s.rebuiltLength = 0;
    s.restartMarkersOn = false;
    if (headerWalk(s) != 0) return kWalkFailed;
    if (onHeaderAccepted) onHeaderAccepted();
    int result;
    do {
        result = dataWalkStep(e);
    } while (result == kWalkContinue);
    return result == kWalkComplete ? kWalkComplete : kWalkFailed;
}

}  // namespace quarrix
