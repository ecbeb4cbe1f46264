// Fragment reassembly as the scan drives it: what it takes, holds, resolves and resumes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/jpeg/data_walk.h"

namespace quarrix {

void beginReassembly(Engine& e);  // at scan start, when the setting is on
// A candidate whose walk failed, or a completed one as it is published (with its render check's
// picture): true when reassembly has dealt with it (published it put together, or holds it until the
// end of the scan); false leaves it to the usual publishing.
bool reassemblyTakes(Engine& e, const std::shared_ptr<const Picture>& picture, bool walkCompleted);
// At scan end: resolves the photos held and publishes them. False when a Cancel came while they were
// resolved: nothing was published, and what is held stays as the loop left it.
bool finishReassembly(Engine& e);
// Whether reassembly is publishing the photos it held (those it could not complete it names itself).
bool reassemblyPublishing(const ScanState& s);
// What reassembly holds now (as the loop left it, once the end of the scan resolves it); empty when
// it is off.
ReassemblyHold reassemblyHold(const ScanState& s);
// Takes up what an interrupted scan held, after beginReassembly: follows each held photo again over
// the blocks it had, and marks the blocks as they were. False with why when the source no longer
// gives the same photos.
bool restoreReassembly(Engine& e, const ReassemblyHold& held, std::string& why);
// For a file the scan put back together from pieces: fills rebuilt with it (marking its blocks in the
// cluster list in List mode) and returns true.
bool rebuildReassembled(Engine& e, Sector sector, const std::function<void()>& onHeaderAccepted);

}  // namespace quarrix
