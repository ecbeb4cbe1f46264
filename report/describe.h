// The parts of a report that come from the scan's state: the source as it is open, and the settings.
#pragma once

#include <string>

#include "engine/scan_state.h"
#include "report/report.h"

namespace quarrix::report {

// The open volume of s as a report describes it; path and partition as the user chose them,
// imageSize the bytes of the whole device or image (0: the volume's own size).
Source describeSource(const ScanState& s, const std::string& path, int partition, std::uint64_t imageSize,
                      bool freeSpaceOnly);

// The settings that steer what a scan finds, as the host gives them now.
std::vector<std::pair<std::string, std::string>> describeSettings(const ScanState& s, const Host& host);

}  // namespace quarrix::report
