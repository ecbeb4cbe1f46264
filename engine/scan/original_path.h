// A path read from the card's directories, made fit to save under: the names are outside input, so
// nothing in them may reach outside the destination, hide a file, or hold bytes a shell or a file
// manager would stumble over.
#pragma once

#include <cstddef>
#include <string>

#include "engine/host.h"

namespace quarrix {

struct SavedPathLimits {
    std::size_t maxComponentBytes = 200;  // below NAME_MAX, with room for a " (999)" before the extension
    std::size_t maxPathBytes = 1024;
    std::size_t maxComponents = 32;
};

// The relative path to save a file under, '/' between its components: no absolute path, no "." or
// ".." or empty components, no control characters, no leading dot, each component and the whole
// within the limits. "" when nothing usable is left (the file then keeps its sector name).
std::string safeRelativePath(const std::string& original, const SavedPathLimits& limits = {});

// Where a file is saved: folder (ending in '/'), name and extension (with its dot).
struct SaveLocation {
    std::string folder, base, ext;
};

// Under the file's original path inside destination, its folders made, when the host asks for
// original names and the card names the file (original); otherwise, or when a folder cannot be made,
// destination + sectorName + sectorExt.
SaveLocation saveLocation(const Host& host, const std::string& destination, const std::string& sectorName,
                          const std::string& sectorExt, const OriginalEntry* original);

// The card's entry for a file whose bytes were taken from the volume as p records them: only one
// whose data begins at the file's own first byte. A photo found inside another file (a RAW's preview)
// is named after the block it was found in, which may be where that other file begins.
const OriginalEntry* originalEntryFor(const Host& host, const Provenance& p);

}  // namespace quarrix
