// Writing recovered files: auto-save, Save selected (re-read and re-walk each entry), and the
// cluster list's Save of the file as displayed.
#include "engine/scan/saving.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "engine/context.h"
#include "engine/jpeg/header_walk.h"
#include "engine/jpeg/render_check.h"
#include "engine/scan/chunk_read.h"
#include "engine/scan/containers.h"
#include "engine/scan/original_path.h"
#include "engine/scan/read_ahead.h"
#include "engine/scan/render_pipeline.h"

namespace quarrix {

namespace {

constexpr const char* kNoDestination = "No file destination chosen.";

// An open descriptor that is closed on every way out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and tells whether the close succeeded (a deferred write error shows up here).
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// The bytes of a file to write.
struct ByteView {
    const std::uint8_t* data;
    std::size_t size;
};

// True when the file at path holds exactly these bytes.
bool holdsBytes(const std::string& path, ByteView bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != bytes.size)
        return false;
    std::vector<std::uint8_t> have(bytes.size);
    std::size_t done = 0;
    while (done < have.size()) {
        const ssize_t r = ::read(fd.get(), have.data() + done, have.size() - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return bytes.size == 0 || std::memcmp(have.data(), bytes.data, bytes.size) == 0;
}

struct WriteResult {
    bool ok = false;
    bool there = false;   // the same bytes were under its name already: nothing written
    std::string name;     // the name the bytes are under
    bool beside = false;  // under a new name, beside a different file of the file's own name
    int err = 0;          // why not, when not ok
    std::string refused;  // the guard's reason, when it refused the file
};

// Writes the bytes under a temporary name and only then renames it into place, so that a write that
// fails (full card, removed stick) never leaves a half-written file under a final name. A file of the
// same name that holds the same bytes (an earlier run into the same folder) is left as it is; one that
// holds others is kept, and the bytes go beside it as " 2051 (2).JPG". No fsync per file: on a slow
// stick it would cost more than the scan, and the file systems we write to order a rename after its data.
// written: the same bytes already under a temporary name beside the first name (a decode worker
// wrote them ahead); they are renamed into place instead of being written again.
WriteResult writeRecovered(const std::string& folder, const std::string& base, const std::string& ext,
                           ByteView bytes, const disk::WriteGuard* guard, disk::TempFile* written = nullptr) {
    WriteResult w;
    const FreeName free =
        freeNameIn(folder, base, ext, [&](const std::string& path) { return holdsBytes(path, bytes); });
    w.name = free.name;
    w.beside = free.beside;
    if (free.err != 0 || free.there) {
        w.err = free.err;
        w.refused = free.obstacle;
        w.ok = free.there;
        w.there = free.there;
        return w;
    }
    // Not synced one by one: on a slow stick that would cost more than the scan, and the file systems
    // we write to order a rename after its data.
    const disk::WriteOutcome o =
        written && written->valid()
            ? disk::renameIntoPlace(*written, folder + w.name, guard)
            : disk::writeFileAtomically(folder + w.name, bytes.data, bytes.size, false, guard);
    w.ok = o.ok;
    w.err = o.err;
    if (!o.ok && o.err == 0) w.refused = o.why;
    return w;
}

// A file-list entry back to its sector; entries are the program's own decimal texts.
bool parseSector(const std::string& text, Sector& out) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end && *p == ' ') ++p;
    auto [ptr, ec] = std::from_chars(p, end, out);
    return ec == std::errc() && ptr == end;
}

}  // namespace

FreeName freeNameIn(const std::string& folder, const std::string& base, const std::string& ext,
                    const std::function<bool(const std::string& path)>& holdsThisFile) {
    FreeName f;
    for (int copy = 1;; ++copy) {
        f.name = copy == 1 ? base + ext : base + " (" + std::to_string(copy) + ")" + ext;
        f.beside = copy > 1;
        struct stat st {};
        if (::lstat((folder + f.name).c_str(), &st) != 0) return f;
        if (!S_ISREG(st.st_mode)) {
            // A folder or a link under the file's name is no earlier recovery to keep beside. What it
            // is is told as it is: a link is not followed to say what it points at, only whether.
            f.err = S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
            struct stat target {};
            f.obstacle = S_ISDIR(st.st_mode)    ? std::string(std::strerror(EISDIR))
                         : S_ISLNK(st.st_mode)  ? (::stat((folder + f.name).c_str(), &target) != 0
                                                       ? "a link to nothing is at its name"
                                                       : "a symbolic link is at its name")
                         : S_ISFIFO(st.st_mode) ? "a FIFO is at its name"
                         : S_ISSOCK(st.st_mode) ? "a socket is at its name"
                                                : "a device is at its name";
            return f;
        }
        if (holdsThisFile(folder + f.name)) {
            f.there = true;
            return f;
        }
        if (copy == 1000) {
            f.err = EEXIST;
            f.obstacle = "a thousand other files have its name";
            return f;
        }
    }
}

std::string recoveredFileName(Sector sector) {
    // The sign position of a non-negative number is a blank.
    return sector < 0 ? std::to_string(sector) : " " + std::to_string(sector);
}

bool saveRecoveredFile(Engine& e, const std::string& nameText) {
    TimedStep step(e.timer, EngineStep::Saving);
    ScanState& s = e.s;
    if (s.destinationFolder.empty()) {
        std::string chosen = e.host.promptDestination();
        if (chosen.empty()) {
            e.host.message(kNoDestination, Icon::None);
            return false;
        }
        s.destinationFolder = std::move(chosen);
    }
    if (s.destinationFolder.back() != '/') s.destinationFolder.push_back('/');

    // A file as found ends at its end marker: the two zeros after the walked bytes are not written.
    const std::size_t size =
        s.provenance.asFound && s.rebuilt.size() >= 2 ? s.rebuilt.size() - 2 : s.rebuilt.size();
    Sector sector = s.provenance.chunkSector;
    if (Sector named = 0; parseSector(nameText, named)) sector = named;
    const OriginalEntry* original = originalEntryFor(e.host, s.provenance);
    SaveLocation at = saveLocation(e.host, s.destinationFolder, nameText, ".JPG", original);
    // Written ahead by the worker that checked it, when it is these very bytes under this name in
    // this folder.
    PreparedSave* ahead = e.prepared;
    if (ahead && !(ahead->data == s.rebuilt.data() && ahead->size == size && ahead->base == at.base &&
                   ahead->folder == at.folder))
        ahead = nullptr;
    WriteResult w = writeRecovered(at.folder, at.base, at.ext, ByteView{s.rebuilt.data(), size}, s.writeGuard,
                                   ahead ? &ahead->temp : nullptr);
    // A card's name that is a folder here already (or a link) costs the file only its name.
    const bool underOriginal = at.folder != s.destinationFolder || at.base != nameText || at.ext != ".JPG";
    if (!w.ok && underOriginal && (w.err == EISDIR || w.err == EEXIST)) {
        at = SaveLocation{s.destinationFolder, nameText, ".JPG"};
        w = writeRecovered(at.folder, at.base, at.ext, ByteView{s.rebuilt.data(), size}, s.writeGuard,
                           nullptr);
    }
    if (!w.ok) {
        noteSaveFailure(s, w.refused.empty() ? std::strerror(w.err) : w.refused);
        return false;
    }
    ++s.filesSaved;
    s.lastSaveAlreadyThere = w.there;
    if (w.there) ++s.filesAlreadyThere;
    s.lastSavedPath = at.folder + w.name;
    if (w.beside && s.savedBeside++ == 0) s.firstSavedBeside = w.name;
    FileRecord record = recordOfRebuilt(s, sector);
    if (original) record.original = *original;
    if (ahead) record.digests = ahead->digests;
    e.host.fileSaved(record, s.lastSavedPath);
    return true;
}

FileRecord recordOfRebuilt(const ScanState& s, Sector sector) {
    FileRecord f;
    f.sector = sector;
    f.bytes = &s.rebuilt;
    f.width = s.imageWidth;
    f.height = s.imageHeight;
    f.repaired = s.provenance.repaired;
    f.gapCarved = s.provenance.gapCarved;
    f.reassembled = s.provenance.reassembled;
    f.cutShort = s.provenance.cutShort;
    f.damaged = s.provenance.damaged;
    f.partial = s.provenance.partial;
    f.asFound = s.provenance.asFound;
    f.orphan = s.provenance.orphan;
    f.donorSector = s.provenance.donorSector;
    // The record must be of these very bytes: the walked ones and the two zeros after them (a file as
    // found is the walked bytes alone).
    const std::uint64_t volumeSize = s.driveHandle.valid() ? s.driveHandle.volume()->size() : 0;
    if (s.rebuiltLength >= 0 && s.provenance.length() == s.rebuiltLength &&
        s.rebuilt.size() == static_cast<std::size_t>(s.rebuiltLength) + 2) {
        const disk::BadSectorSet bad = s.driveHandle.badSectors();
        f.runs = resolveRuns(s.provenance, volumeSize, f.size(), &bad);
    }
    return f;
}

void saveSelectedEntry(Engine& e, Sector sector) {
    ScanState& s = e.s;
    if (rereadAndWalk(e, sector) != kWalkComplete) {
        s.rebuilt.resize(static_cast<std::size_t>(std::max(s.rebuiltLength, 0)) + 2);
        return;
    }

    e.host.setDimensionsLabel("Dimensions: " + std::to_string(s.imageWidth) + ":" +
                              std::to_string(s.imageHeight));
    if (renderRebuilt(e, s.showPreviews) && s.showPreviews) drawPreview(e);
    e.host.processEvents();
    // Written whether or not it rendered: the user asked for this one.
    saveRecoveredFile(e, recoveredFileName(sector));
}

bool saveContainerEntry(Engine& e, Sector sector, const std::string& extension) {
    ScanState& s = e.s;
    std::vector<std::uint8_t> head(kSectorSize);
    if (!s.driveHandle.valid() || !s.driveHandle.readAtSector(sector, head.data(), head.size())) return false;
    const std::optional<ContainerFile> f = findContainerAt(e, sector, head.data(), kAllKinds, extension);
    if (!f) return false;
    if (f->check.picture && s.showPreviews) {
        s.heldPicture = f->check.picture;
        drawPreview(e);
    }
    e.host.processEvents();
    return saveContainer(e, *f);
}

void saveSelected(Engine& e, const std::vector<std::string>& entries, const std::vector<bool>& selected,
                  bool hasCurrent) {
    ScanState& s = e.s;
    Host& host = e.host;
    if (s.busy) {
        host.message(kBusyMessage, Icon::Exclamation);
        return;
    }
    if (!hasCurrent) host.message("No file(s).", Icon::None);

    const std::size_t count = std::min(entries.size(), selected.size());
    std::int64_t total = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (selected[i]) ++total;
    std::int64_t done = 0;
    s.saveFailures = 0;
    s.saveFailureReasons.clear();
    s.savedBeside = 0;
    s.filesSaved = 0;
    s.filesAlreadyThere = 0;
    s.busy = true;

    for (std::size_t i = 0; i < count; ++i) {
        if (!selected[i]) continue;
        Sector sector = 0;
        std::string extension;
        if (parseSector(entries[i], sector))
            saveSelectedEntry(e, sector);
        else if (parseContainerEntry(entries[i], sector, extension))
            saveContainerEntry(e, sector, extension);
        ++done;
        host.pbUpdate(fixedFromWhole(done), fixedFromWhole(total), "Saving ..");
        if (!s.busy) break;
    }

    if (!s.destinationFolder.empty())
        host.message("Done saving " + std::to_string(done) + " file(s).", Icon::None);
    reportSaveFailures(e);
    host.clearProgress();
    s.busy = false;
}

void saveAsDisplayed(Engine& e, const std::string& currentEntry) {
    ScanState& s = e.s;
    if (s.busy) {
        e.host.message(kBusyMessage, Icon::Exclamation);
        return;
    }
    Sector sector = 0;
    std::string extension;
    if (parseContainerEntry(currentEntry, sector, extension)) {
        if (saveContainerEntry(e, sector, extension))
            e.host.message("File saved.", Icon::Information);
        else
            e.host.message("I had a problem saving the file ..", Icon::Exclamation);
        return;
    }
    if (parseSector(currentEntry, sector) && saveRecoveredFile(e, recoveredFileName(sector)))
        e.host.message("File saved.", Icon::Information);
    else
        e.host.message("I had a problem saving the file ..", Icon::Exclamation);
}

void removeLeftoverParts(const std::string& folder) {
    DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!d) return;
    const std::string dir = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    std::vector<std::string> stale;
    while (const dirent* ent = ::readdir(d)) {
        // "." + name + "." + pid + "-" + attempt + ".part", as the one writer of every file makes them
        // (photos, the report, the session, a mapfile in this folder).
        const std::string name = ent->d_name;
        if (name.size() < 9 || name[0] != '.' || !name.ends_with(".part")) continue;
        const std::string stem = name.substr(0, name.size() - 5);
        const std::size_t dot = stem.rfind('.');
        if (dot == std::string::npos || dot < 2) continue;
        const std::string tag = stem.substr(dot + 1);
        const std::size_t dash = tag.find('-');
        if (dash == std::string::npos) continue;
        long pid = 0;
        auto [end, ec] = std::from_chars(tag.data(), tag.data() + dash, pid);
        if (ec != std::errc() || end != tag.data() + dash || pid <= 0) continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(dir + name);
    }
    ::closedir(d);
    for (const std::string& path : stale) ::unlink(path.c_str());
}

void reportSaveFailures(Engine& e) {
    const ScanState& s = e.s;
    if (s.savedBeside > 0)
        e.host.message(std::to_string(s.savedBeside) + " file(s) were saved under a new name (such as \"" +
                           s.firstSavedBeside + "\"): a different file of the same name was already in " +
                           s.destinationFolder + ".",
                       Icon::Information);
    if (s.saveFailures <= 0) return;
    std::string why;
    if (s.saveFailureReasons.size() == 1) {
        why = ": " + s.saveFailureReasons.front().first;
    } else {
        // Each reason with the files it cost: the last one alone would pass for all of them.
        for (const auto& [reason, count] : s.saveFailureReasons)
            why += (why.empty() ? ": " : "; ") + reason + " (" + std::to_string(count) + ")";
    }
    e.host.message(std::to_string(s.saveFailures) + " file(s) could not be written to " +
                       s.destinationFolder + why + ".",
                   Icon::Exclamation);
}

void noteSaveFailure(ScanState& s, const std::string& reason) {
    ++s.saveFailures;
    s.lastSaveError = reason;
    auto it = std::find_if(s.saveFailureReasons.begin(), s.saveFailureReasons.end(),
                           [&](const auto& r) { return r.first == reason; });
    if (it != s.saveFailureReasons.end())
        ++it->second;
    else if (s.saveFailureReasons.size() < 8)
        s.saveFailureReasons.emplace_back(reason, 1);
    else
        ++s.saveFailureReasons.back().second;  // past a few kinds, the rest counts with the last
}

}  // namespace quarrix
