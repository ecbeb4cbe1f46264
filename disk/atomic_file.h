// The one way the program writes a file: recovered photos, the report, the session and the mapfile
// all go through writeFileAtomically, so none of them can land on the source, follow a link planted
// at its name, or be left half-written under its final name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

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
    int err = 0;      // errno of the step that failed (0 when refused by the guard)
    std::string why;  // the reason in words, naming the path
};

// A file written under a temporary name beside the one it is meant for and not yet renamed into
// place. Dropped without being renamed, it is removed, so whatever ends early (a Cancel, a file that
// turns out not to be published) leaves nothing behind.
class TempFile {
public:
    TempFile() = default;
    ~TempFile() { discard(); }
    TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    TempFile& operator=(TempFile&& o) noexcept {
        if (this != &o) {
            discard();
            path_ = std::move(o.path_);
            o.path_.clear();
        }
        return *this;
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool valid() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // Removes the file now.
    void discard();

private:
    friend WriteOutcome writeTemporaryFrom(
        const std::string&, const std::function<bool(const std::uint8_t*&, std::size_t&, int&)>&, bool,
        const WriteGuard*, TempFile&);
    friend WriteOutcome renameIntoPlace(TempFile&, const std::string&, const WriteGuard*);
    std::string path_;
};

// The first half of writeFileAtomically: every check it makes of path, then the bytes written to a
// fresh temporary name beside path (created exclusively, never through a link) and synced when sync
// is set. Nothing is at path yet; out holds the temporary file.
WriteOutcome writeTemporary(const std::string& path, const std::uint8_t* data, std::size_t n, bool sync,
                            const WriteGuard* guard, TempFile& out);
// Gives the next piece of a file written piece by piece (a video far larger than memory): sets
// data and n (n 0 at the end) and returns true, or returns false with err set when the bytes could not
// be had. A piece stays valid until the next call.
using ChunkSource = std::function<bool(const std::uint8_t*& data, std::size_t& n, int& err)>;
// writeTemporary for a file given piece by piece.
WriteOutcome writeTemporaryFrom(const std::string& path, const ChunkSource& next, bool sync,
                                const WriteGuard* guard, TempFile& out);

// The second half: path checked again (time has passed since the write), then temp renamed over it.
// temp must lie in path's folder. On failure the temporary file is removed; either way temp is
// empty afterwards.
WriteOutcome renameIntoPlace(TempFile& temp, const std::string& path, const WriteGuard* guard);

// Writes n bytes to path: refused when the guard refuses it, or when something other than a regular
// file is at path (a folder, a FIFO, a device node, a link: never replaced or followed); otherwise
// written to a fresh temporary name beside it (created exclusively, never through a link), synced to
// the disk when sync is set, and renamed over path.
WriteOutcome writeFileAtomically(const std::string& path, const std::uint8_t* data, std::size_t n, bool sync,
                                 const WriteGuard* guard);

// True when path is free for a new file or holds a regular file (not following a link at it).
bool isFreeOrRegular(const std::string& path);

}  // namespace quarrix::disk
