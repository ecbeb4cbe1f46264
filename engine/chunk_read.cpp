// The candidate's chunk: read from its first sector, with a yield on either side of the read.
#include <algorithm>

#include "engine/engine.h"

namespace quarrix {

void readChunk(Engine& e, Sector sector, std::int32_t byteCount) {
    ScanState& s = e.s;
    e.host.processEvents();
    // Never past the end of chunk, whatever a caller asks for.
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int32_t>(byteCount, 0)), s.chunk.size());
    if (n > 0 && !s.driveHandle.readAtSector(sector, s.chunk.data(), n))
        e.host.message(s.driveHandle.systemErrorText(), Icon::None);
    e.host.processEvents();
}

void resetPassBuffers(ScanState& s) {
    const std::size_t n = static_cast<std::size_t>(std::max<std::int32_t>(s.maxFileSize, 0)) + 11;
    s.chunk.assign(n, 0);
    s.rebuilt.assign(n, 0);
}

}  // namespace quarrix
