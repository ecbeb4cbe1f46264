// A whole disk or card with a partition table, scanned as a user means it: each partition in turn,
// and the stretches outside every partition where photos start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/cli/commands.h"

namespace quarrix::cli {

// A size as the command line prints it: "1.2 GB", "3.4 MB", "56 kB".
std::string sizeText(std::uint64_t bytes);

using ScanOne = int (*)(const SourceArg&, const Settings&);

// Scans the parts of the disk with scanOne, each into a folder of its own when there are several,
// and returns the worst exit code of them (a cancel at once). nullopt when the source holds no
// partition table, or nothing in it can be scanned: then it is scanned as it is.
std::optional<int> scanWholeDisk(const SourceArg& source, const Settings& settings, ScanOne scanOne);

}  // namespace quarrix::cli
