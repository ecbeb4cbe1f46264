// The session file of a scan: enough to pick an interrupted scan up where it stood, and to tell a
// session of another source or of other settings from the one that may be resumed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "disk/drive_io.h"
#include "disk/folder_lock.h"
#include "disk/rescue_map.h"
#include "disk/volume.h"
#include "engine/host.h"
#include "engine/scan_state.h"

namespace quarrix {

// The file a destination folder holds while a scan into it is unfinished.
constexpr const char* kSessionFileName = "quarrix.session";

// Which source a session belongs to. The hashes of its first and last MiB tell a card that was
// reformatted or swapped from the one scanned, even under the same device node.
struct SourceIdentity {
    std::string path;  // absolute
    int partition = 0;
    std::uint64_t size = 0;
    std::string headHash, tailHash;
    // The reads were stopped (a Cancel, Ctrl-C) while the hashes were taken: they hold zeros the
    // card never gave, and a session of them would refuse its own resume. Never written.
    bool readStopped = false;
    bool operator==(const SourceIdentity&) const = default;
};

// Reads the first and last MiB of the open volume through its handle, so an unreadable sector is
// found once, as the scan would find it, and counts as zeros; readError then tells which.
SourceIdentity identifySource(disk::DriveHandle& drive, const std::string& path, int partition,
                              std::string& readError);

struct SessionEntry {
    enum class State { Saved, Failed, Listed };
    Sector sector = 0;
    State state = State::Listed;
    // Of a container file (a RAW beside its preview, a video); "" for a JPEG.
    std::string extension;
    bool operator==(const SessionEntry&) const = default;
};

struct ScanSession {
    SourceIdentity source;
    // Every setting that steers what the scan finds, by name, in a fixed order.
    std::vector<std::pair<std::string, std::string>> settings;
    Sector startSector = 0;
    std::int32_t sectorsPerBlock = 0;
    std::int64_t scanArea = 0;
    std::int64_t blockCount = 0;  // fixed point, as ScanState keeps it
    ScanPosition reached;
    std::vector<SessionEntry> files;  // in the order found, all of them before reached
    ReassemblyHold held;              // what fragment reassembly held at reached
};

std::string sessionPathIn(const std::string& folder);
// Beside the session: what the scan knows of the card's sectors, as a GNU ddrescue mapfile, so a
// resumed scan asks no sector again that this one found bad.
std::string sessionMapPath(const std::string& sessionPath);
// The areas of that mapfile for a volume of volumeSectors; none when there is no (usable) file.
std::vector<disk::Area> readSessionMap(const std::string& sessionPath, std::int64_t volumeSectors);

// Removes the temporary session and report files in folder whose writer died before renaming them.
void removeStaleSessionTemps(const std::string& folder);

// Written under a temporary name and renamed over the old one, so a crash at any moment leaves
// either the previous session or the new one, never half of either.
bool writeSession(const std::string& path, const ScanSession& session, std::string& error,
                  const disk::WriteGuard* guard = nullptr);

// The checksum a session file carries over its lines before the checksum line.
std::string sessionChecksum(std::string_view text);

enum class SessionRead { Ok, Missing, Damaged };
// cardBytes: the size of the card scanned (0: not known), which bounds the size of its session.
SessionRead readSession(const std::string& path, ScanSession& out, std::string& error,
                        std::uint64_t cardBytes = 0);

// Why `saved` cannot be resumed by a scan set up as `now`: "" when it can. Names the source or the
// first settings that differ, with the session's value and the present one.
std::string sessionMismatch(const ScanSession& saved, const ScanSession& now);

// Every setting that steers what a scan finds, as the host gives it at scan start: a session may only
// be resumed under the same ones. The window and the command line name them alike, so either can
// resume the other's session.
std::vector<std::pair<std::string, std::string>> sessionSettings(const Host& host, const ScanState& s);

// The geometry and the position of the scan state put into a session.
void takeGeometry(ScanSession& session, const ScanState& s);

// Keeps the session of a running scan: the files as they are found, and a fresh file at most every
// interval, always at a point the scan passes with every earlier block done.
class SessionRecorder {
public:
    SessionRecorder(std::string path, ScanSession base, std::chrono::milliseconds interval);

    const ScanSession& session() const { return session_; }
    const std::string& path() const { return path_; }
    // A file was published at the current sector (when filesDetected has passed the files noted); its
    // state from the save counters' movement.
    void noteFound(const ScanState& s);
    // Whether the interval since the last write has passed.
    bool due() const;
    // The scan passes a block boundary with everything before it done; s is the scan's state there,
    // for what fragment reassembly holds.
    void checkpoint(const ScanPosition& at, const ScanState& s);
    // Writes now, whatever the interval (a cancelled scan, on its way out, at the position it
    // stopped at).
    bool writeNow(const ScanPosition& at, const ScanState& s);
    void remove();
    // The first write error met, once; "" when all went well.
    std::string takeError();
    // The output folder's lock, held for as long as the scan that keeps this session runs.
    void holdFolderLock(std::unique_ptr<disk::FolderLock> lock) { folderLock_ = std::move(lock); }

private:
    std::string path_;
    ScanSession session_;
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point last_{};
    bool written_ = false;
    std::int32_t seenSaved_ = 0, seenFailures_ = 0;
    std::string error_;
    bool errorTaken_ = false;
    std::unique_ptr<disk::FolderLock> folderLock_;
    bool mapWritten_ = false;
    void writeMap(const ScanState& s);
};

}  // namespace quarrix
