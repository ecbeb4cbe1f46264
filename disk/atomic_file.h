// The one way the program writes a file: recovered photos, the report, the session and the mapfile
// all go through writeFileAtomically, so none of them can land on the source, follow a link planted
// at its name, or be left half-written under its final name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarrix::disk {

// What a write must never touch: the source as it was opened. Set up by whoever opened it (the
// volume layer knows the devices a path lives on); the engine only asks.
class WriteGuard {
public:
    virtual ~WriteGuard() = default;
    // "" when a file may be written at path; otherwise why not, in words for the user.
    virtual std::string refusal(const std::string& path) const = 0;
};

struct WriteOutcome {
    bool ok = false;
    int err = 0;          // errno of the step that failed (0 when refused by the guard)
    std::string why;      // the reason in words, naming the path
};

// Writes n bytes to path: refused when the guard refuses it, or when something other than a regular
// file is at path (a folder, a FIFO, a device node, a link: never replaced or followed); otherwise
// written to a fresh temporary name beside it (created exclusively, never through a link), synced to
// the disk when sync is set, and renamed over path.
WriteOutcome writeFileAtomically(const std::string& path, const std::uint8_t* data, std::size_t n, bool sync,
                                 const WriteGuard* guard);

// True when path is free for a new file or holds a regular file (not following a link at it).
bool isFreeOrRegular(const std::string& path);

}  // namespace quarrix::disk
