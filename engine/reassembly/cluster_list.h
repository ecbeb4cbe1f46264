// The virtual cluster list and the rebuild of a file from its entry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/context.h"

namespace quarrix {

int clusterEntryCount(const ScanState& s);  // n
void rebuildFromEntry(Engine& e, Sector sector);

}  // namespace quarrix
