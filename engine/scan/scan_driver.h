// The scan over the blocks of the volume, its settings entries and its end-of-scan messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/context.h"

namespace quarrix {

// With resumeFrom, the scan starts as usual, then continues from that position of an earlier scan
// of the same source and settings instead of from block 1, with what reassembly held there. False
// (after a message) when what it held cannot be taken up again: nothing was scanned.
bool scanDrive(Engine& e, const ScanPosition* resumeFrom = nullptr, const ReassemblyHold* held = nullptr);
// Maximum-file-size entry ("6 MB") to bytes; 0 when it matches none.
std::int32_t maxFileSizeFromEntry(const std::string& entry);
// Minimum-resolution entry ("0.3 (640*480)") to pixels; -1 when it matches none.
std::int32_t minResolutionFromEntry(const std::string& entry);
// When sectors of the open drive could not be read: one exclamation message with their number.
void reportUnreadableSectors(Engine& e);
// When files of the scan were cut at the maximum file size: one exclamation message naming them.
void reportCutShort(Engine& e);
// When container files were saved as found but their structure runs on past them: one message naming them.
void reportPartial(Engine& e);
// Names the found files that hold zeros for sectors that could not be read.
void reportDamaged(Engine& e);
// Cancel: ends the running scan or save at its next test.
void cancelAction(Engine& e);

}  // namespace quarrix
