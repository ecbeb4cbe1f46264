// Orphan recovery inside the scan: the blocks the loop reads are marked where scan data ends, the
// files found lend their headers and claim their blocks, and once the scan and the fragment
// reassembly are done, each unclaimed run of scan data that ends in a marked block is decoded with a
// borrowed header and published as a photo whose start was lost.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/scan_state.h"

namespace quarrix {

struct Engine;

// At scan start, when the setting is on.
void beginOrphans(Engine& e);
// Every block the loop read whole: notes it when scan data ends in it.
void noteOrphanBlock(ScanState& s, std::int64_t block, const std::uint8_t* data, std::size_t size);
// A JPEG published from rebuilt: its header may decode orphans, and its blocks are no orphan's.
void noteFoundPhoto(ScanState& s);
// Another file published (a container written from the volume): its blocks are no orphan's.
void noteFoundBytes(ScanState& s, Sector first, std::uint64_t bytes);
// At scan end, after fragment reassembly: decodes and publishes the orphans. False when a Cancel came.
bool finishOrphans(Engine& e);
// For a file the scan made of an orphan: fills rebuilt with it again and returns true.
bool rebuildOrphan(Engine& e, Sector sector, const std::function<void()>& onHeaderAccepted);

}  // namespace quarrix
