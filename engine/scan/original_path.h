// A path read from the card's directories, made fit to save under: the names are outside input, so
// nothing in them may reach outside the destination, hide a file, or hold bytes a shell or a file
// manager would stumble over.
#pragma once

#include <cstddef>
#include <string>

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

}  // namespace quarrix
