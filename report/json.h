// One JSON object per found file, for scripts reading the command line's standard output.
#pragma once

#include <string>

#include "report/report.h"

namespace quarrix::report {

// The text as a JSON string literal, quotes included. A byte that is not UTF-8 becomes \udcXX (the
// lone surrogate U+DC00 plus the byte), so the line stays valid JSON whatever a path holds and a
// reader using surrogateescape gets the very bytes back.
std::string jsonString(const std::string& text);

// The entry on one line, without a line end. savedPath "" leaves out the path and the hashes (the file
// was not written); img offsets add volumeOffset.
std::string jsonLine(const Entry& e, const std::string& savedPath, std::uint64_t volumeOffset);

}  // namespace quarrix::report
