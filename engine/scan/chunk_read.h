// The chunk read of a pass, its buffers, and one whole pass (read, header walk, data walk).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/jpeg/data_walk.h"

namespace quarrix {

// True when every sector read; otherwise the system's reason is told (when sayUnreadable) and the
// unreadable sectors read as zeros.
bool readChunk(Engine& e, Sector sector, std::int32_t byteCount, bool sayUnreadable = true);
// The sectors a chunk read could not read, and why, handed to the caller to tell.
struct ChunkFailure {
    std::vector<disk::SectorRange> ranges;
    std::string reason;
};
// The same, telling nothing: what failed goes to `failure`, for the caller to tell once it knows
// which of those sectors are still unread.
bool readChunk(Engine& e, Sector sector, std::int32_t byteCount, ChunkFailure& failure);
// The chunk a candidate is first walked on: larger photos are walked again on a larger one.
constexpr std::size_t kFirstChunkBytes = std::size_t{8} << 20;
// The smallest first chunk: sized by the photos the scan has met, most of them fit the first one.
constexpr std::size_t kSmallestFirstChunk = std::size_t{1} << 20;
// Re-create chunk and rebuilt with indices 0 .. min(loadBytes, maxFileSize) + 10, all zero.
void resetPassBuffers(ScanState& s, std::size_t loadBytes = ~std::size_t{0});
// After a complete walk: makes rebuilt the file's bytes as they lie in chunk, from its start marker to
// the end of its end marker, when the walk took it in one stretch (nothing repaired, cut, carved
// around or put together). False, and nothing changed, otherwise.
// declaredEnd, when given, is where the file says it ends in chunk, past its end marker.
bool takeAsFound(ScanState& s, std::int64_t declaredEnd = 0);
// One pass: fresh buffers, the chunk read from sector, the header walk and, when it accepts (after
// onHeaderAccepted, if given), the data walk to its end. kWalkComplete or kWalkFailed.
int rereadAndWalk(Engine& e, Sector sector, const std::function<void()>& onHeaderAccepted = {});

}  // namespace quarrix
