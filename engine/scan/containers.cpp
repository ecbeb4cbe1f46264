// Files of the container formats (camera RAW, HEIF, video) found at a block start: the format finds
// the end and checks the file through reads of the volume, and the file is written straight from the
// volume, piece by piece, so a video of gigabytes costs no more memory than a photo.
#include "engine/scan/containers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "engine/context.h"
#include "engine/formats/format.h"
#include "engine/jpeg/render_check.h"
#include "engine/orphans/orphan_scan.h"
#include "engine/scan/candidate.h"
#include "engine/scan/original_path.h"
#include "engine/scan/read_ahead.h"
#include "engine/scan/render_pipeline.h"
#include "engine/scan/saving.h"

namespace quarrix {

namespace {

constexpr std::size_t kCacheBytes = 64 * 1024;  // the formats read many small headers close together
constexpr std::size_t kSaveBytes = 4 << 20;     // a piece of a file written from the volume
// Files up to this size are read whole and checked on a decode worker; larger ones (videos) are
// checked where they are found, reading only what their structure needs.
constexpr std::size_t kCheckedInMemory = 64 << 20;
// How far past its structure's end a card's directory entry may put a file's end and still be taken:
// a maker's trailer, a writer's padding, not another file.
constexpr std::int64_t kEntryTrailerBytes = 64 * 1024;

unsigned kindBit(formats::FileKind k) {
    switch (k) {
        case formats::FileKind::Jpeg:
            return kKindJpeg;
        case formats::FileKind::Raw:
            return kKindRaw;
        case formats::FileKind::Heif:
            return kKindHeif;
        case formats::FileKind::Video:
            return kKindVideo;
    }
    return 0;
}

Sector sectorsOf(std::int64_t bytes) {
    return (bytes + static_cast<std::int64_t>(kSectorSize) - 1) / static_cast<std::int64_t>(kSectorSize);
}

const char* kindName(formats::FileKind k) {
    switch (k) {
        case formats::FileKind::Jpeg:
            return "jpeg";
        case formats::FileKind::Raw:
            return "raw";
        case formats::FileKind::Heif:
            return "heif";
        case formats::FileKind::Video:
            return "video";
    }
    return "";
}

// The volume from one sector on, read through the drive handle (so bad sectors are read around and
// narrowed where the file needs them), with a small cache of aligned windows.
class VolumeSource final : public formats::ByteSource {
public:
    VolumeSource(disk::DriveHandle& drive, Sector first) : drive_(drive), first_(first) {
        const std::uint64_t volume = drive.valid() ? drive.volume()->size() : 0;
        const std::uint64_t start = static_cast<std::uint64_t>(first) * kSectorSize;
        size_ = volume > start ? static_cast<std::int64_t>(volume - start) : 0;
    }

    std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) override {
        if (offset < 0 || offset >= size_ || n == 0) return 0;
        n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), size_ - offset));
        if (n >= kCacheBytes) {
            direct(offset, out, n);
            return n;
        }
        std::size_t done = 0;
        while (done < n) {
            const std::int64_t at = offset + static_cast<std::int64_t>(done);
            const std::int64_t window = at / static_cast<std::int64_t>(kCacheBytes);
            Slot& slot = slotFor(window);
            const std::size_t in =
                static_cast<std::size_t>(at - window * static_cast<std::int64_t>(kCacheBytes));
            const std::size_t k = std::min(n - done, slot.valid - std::min(slot.valid, in));
            if (k == 0) break;
            std::memcpy(out + done, slot.bytes.data() + in, k);
            done += k;
        }
        return done;
    }
    std::int64_t size() const override { return size_; }
    bool damagedIn(std::int64_t offset, std::int64_t n) const override {
        if (n <= 0) return false;
        const Sector a = first_ + offset / static_cast<std::int64_t>(kSectorSize);
        const Sector b = first_ + (offset + n + static_cast<std::int64_t>(kSectorSize) - 1) /
                                      static_cast<std::int64_t>(kSectorSize);
        return drive_.unreadIn(a, b);
    }

    // n bytes at offset, read around and into bad sectors as a photo's bytes are.
    void direct(std::int64_t offset, std::uint8_t* out, std::size_t n) {
        const std::uint64_t byte =
            static_cast<std::uint64_t>(first_) * kSectorSize + static_cast<std::uint64_t>(offset);
        const std::uint64_t head = byte % kSectorSize;
        if (head == 0 && n % kSectorSize == 0) {
            drive_.readAtSector(static_cast<Sector>(byte / kSectorSize), out, n);
            if (damagedIn(offset, static_cast<std::int64_t>(n))) drive_.fillIn(byte, out, n);
            return;
        }
        // Unaligned: through a sector-aligned buffer.
        const std::size_t whole =
            static_cast<std::size_t>((head + n + kSectorSize - 1) / kSectorSize * kSectorSize);
        scratch_.resize(whole);
        const std::uint64_t from = byte - head;
        drive_.readAtSector(static_cast<Sector>(from / kSectorSize), scratch_.data(), whole);
        const std::int64_t base = offset - static_cast<std::int64_t>(head);
        if (damagedIn(base, static_cast<std::int64_t>(whole))) drive_.fillIn(from, scratch_.data(), whole);
        std::memcpy(out, scratch_.data() + head, n);
    }

private:
    struct Slot {
        std::int64_t window = -1;
        std::size_t valid = 0;
        std::uint64_t used = 0;
        std::vector<std::uint8_t> bytes;
    };
    Slot& slotFor(std::int64_t window) {
        Slot* victim = &slots_[0];
        for (Slot& s : slots_) {
            if (s.window == window) {
                s.used = ++tick_;
                return s;
            }
            if (s.used < victim->used) victim = &s;
        }
        victim->window = window;
        victim->used = ++tick_;
        victim->bytes.resize(kCacheBytes);
        const std::int64_t at = window * static_cast<std::int64_t>(kCacheBytes);
        victim->valid = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(kCacheBytes), size_ - at));
        // Whole sectors, so the drive reads them as it reads everything else.
        const std::size_t readBytes = (victim->valid + kSectorSize - 1) / kSectorSize * kSectorSize;
        direct(at, victim->bytes.data(), readBytes);
        return *victim;
    }

    disk::DriveHandle& drive_;
    Sector first_;
    std::int64_t size_ = 0;
    std::array<Slot, 4> slots_{};
    std::uint64_t tick_ = 0;
    std::vector<std::uint8_t> scratch_;
};

// True when the regular file at path holds exactly the file's bytes on the volume; digest, when
// given, takes in the bytes compared, so a file found there already costs no second read to hash.
bool holdsVolumeBytes(const std::string& path, VolumeSource& src, std::int64_t length, StreamDigest* digest) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == length;
    std::vector<std::uint8_t> have(kSaveBytes), want(kSaveBytes);
    for (std::int64_t at = 0; same && at < length; at += static_cast<std::int64_t>(kSaveBytes)) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(kSaveBytes), length - at));
        const ssize_t r = ::pread(fd, have.data(), n, at);
        src.direct(at, want.data(), n);
        same = r == static_cast<ssize_t>(n) && std::memcmp(have.data(), want.data(), n) == 0;
        if (same && digest) digest->update(want.data(), n);
    }
    ::close(fd);
    return same;
}

struct Saved {
    bool ok = false;
    bool stopped = false;  // the reads were stopped while it was written from the volume
    std::string path;
    FileDigests digests;
};

// Writes the file from the volume under its sector name and extension (or the card's own name, as
// a JPEG is saved), beside a different file of that name as " 2051 (2).CR2", as a JPEG is written.
Saved saveFromVolume(Engine& e, VolumeSource& src, std::int64_t length, const std::string& base,
                     const std::string& ext, ContainerJob* ahead, const OriginalEntry* original) {
    ScanState& s = e.s;
    Saved out;
    if (s.destinationFolder.empty()) {
        std::string chosen = e.host.promptDestination();
        if (chosen.empty()) {
            e.host.message("No file destination chosen.", Icon::None);
            return out;
        }
        s.destinationFolder = std::move(chosen);
    }
    if (s.destinationFolder.back() != '/') s.destinationFolder.push_back('/');
    const SaveLocation at = saveLocation(e.host, s.destinationFolder, base, "." + ext, original);
    const std::string& folder = at.folder;
    // Written ahead by the worker that checked it, into this folder: renamed into place.
    const bool written = ahead && ahead->temp.valid() && ahead->folder == folder;
    if (written && !ahead->digests.sha256.empty()) out.digests = ahead->digests;
    const StreamDigestMaker maker = out.digests.sha256.empty() ? e.host.streamDigester() : nullptr;
    std::unique_ptr<StreamDigest> digest;
    const FreeName free = freeNameIn(folder, at.base, at.ext, [&](const std::string& path) {
        digest = maker ? maker() : nullptr;  // afresh for each file compared
        return holdsVolumeBytes(path, src, length, digest.get());
    });
    if (free.err != 0) {
        noteSaveFailure(s, free.obstacle.empty() ? std::strerror(free.err) : free.obstacle);
        return out;
    }
    const std::string& name = free.name;
    const bool beside = free.beside;
    out.ok = free.there;
    if (!free.there) digest = maker && !written ? maker() : nullptr;  // the bytes it is about to write
    if (!out.ok && written) {
        const disk::WriteOutcome o = disk::renameIntoPlace(ahead->temp, folder + name, s.writeGuard);
        if (!o.ok) {
            noteSaveFailure(s, o.err == 0 ? o.why : std::strerror(o.err));
            return out;
        }
        out.ok = true;
    } else if (!out.ok) {
        std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(kSaveBytes), std::max<std::int64_t>(length, 1))));
        std::int64_t at = 0;
        disk::TempFile temp;
        disk::WriteOutcome o = disk::writeTemporaryFrom(
            folder + name,
            [&](const std::uint8_t*& data, std::size_t& n, int& err) {
                if (s.driveHandle.stopped()) {
                    err = EINTR;
                    return false;
                }
                n = static_cast<std::size_t>(
                    std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), length - at));
                if (n == 0) return true;
                src.direct(at, piece.data(), n);
                if (digest) digest->update(piece.data(), n);
                at += static_cast<std::int64_t>(n);
                data = piece.data();
                return true;
            },
            false, s.writeGuard, temp);
        if (o.ok) o = disk::renameIntoPlace(temp, folder + name, s.writeGuard);
        // Broken off by a Cancel or Ctrl-C: not a failure of the destination, and nothing of it is
        // kept. The caller leaves the file to a resume.
        if (!o.ok && s.driveHandle.stopped()) {
            out.stopped = true;
            return out;
        }
        if (!o.ok) {
            noteSaveFailure(s, o.err == 0 ? o.why : std::strerror(o.err));
            return out;
        }
        out.ok = true;
    }
    if (ahead) ahead->temp.discard();
    if (digest) out.digests = digest->finish();
    ++s.filesSaved;
    s.lastSaveAlreadyThere = free.there;
    if (free.there) ++s.filesAlreadyThere;
    s.lastSavedPath = folder + name;
    if (beside && s.savedBeside++ == 0) s.firstSavedBeside = name;
    out.path = s.lastSavedPath;
    return out;
}

// The record of a container file: one run of the volume, with fills where sectors could not be read.
FileRecord containerRecord(const ScanState& s, const formats::Format& format, const ContainerFile& f) {
    FileRecord r;
    r.sector = f.sector;
    r.extension = f.check.extension;
    r.kind = kindName(format.kind());
    r.length = static_cast<std::uint64_t>(f.length);
    r.partial = f.partial;
    r.durationSeconds = f.check.durationSeconds;
    r.width = f.check.width;
    r.height = f.check.height;
    r.asFound = true;
    r.damaged = f.damaged;
    Provenance p;
    p.chunkSector = f.sector;
    p.copied(0, f.length);
    const std::uint64_t volumeSize = s.driveHandle.valid() ? s.driveHandle.volume()->size() : 0;
    const disk::BadSectorSet bad = s.driveHandle.badSectors();
    r.runs = resolveRuns(p, volumeSize, r.length, &bad);
    return r;
}

}  // namespace

std::string containerEntryText(Sector sector, const std::string& extension) {
    return std::to_string(sector) + "." + extension;
}

bool parseContainerEntry(const std::string& text, Sector& sector, std::string& extension) {
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= text.size()) return false;
    Sector v = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        if (text[i] < '0' || text[i] > '9' || v > (INT64_MAX - 9) / 10) return false;
        v = v * 10 + (text[i] - '0');
    }
    for (std::size_t i = dot + 1; i < text.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(text[i]))) return false;
    sector = v;
    extension = text.substr(dot + 1);
    return true;
}

namespace {

// The first format, among the kinds asked for, that recognises the block and finds an end there: the
// one format the file is checked as, whichever thread checks it.
std::optional<ContainerFile> locate(Engine& e, Sector sector, const std::uint8_t* head, unsigned kinds) {
    ScanState& s = e.s;
    const std::vector<const formats::Format*>& all = e.formats ? *e.formats : formats::containerFormats();
    for (const formats::Format* format : all) {
        if (!(kinds & kindBit(format->kind())) || !format->recognises(head, kSectorSize)) continue;
        VolumeSource src(s.driveHandle, sector);
        const formats::FileEnd end = format->findEnd(src, src.size());
        if (end.length <= 0) continue;
        ContainerFile f;
        f.format = format;
        f.sector = sector;
        f.length = end.length;
        f.partial = end.partial;
        // The card's own entry for a file that begins here knows its size: where that agrees with the
        // structure (as long, or a little longer: a trailer the structure does not describe), the
        // file is that long.
        if (const OriginalEntry* entry = e.host.originalEntry(sector); entry && !f.partial) {
            const auto size = static_cast<std::int64_t>(std::min<std::uint64_t>(entry->size, INT64_MAX));
            if (size >= f.length && size - f.length <= kEntryTrailerBytes && size <= src.size())
                f.length = size;
        }
        f.damaged = src.damagedIn(0, end.length);
        return f;
    }
    return std::nullopt;
}

// The check on this thread, reading the volume; false when the file does not count.
bool checkHere(Engine& e, ContainerFile& f) {
    JpegOnlyDecoders jpegOnly(e.decoder);
    VolumeSource src(e.s.driveHandle, f.sector);
    f.check = f.format->check(src, f.length, e.decoders ? *e.decoders : jpegOnly);
    f.damaged = src.damagedIn(0, f.length);
    return f.check.ok && !f.check.extension.empty();
}

// The same file, whichever of the two paths it took to its check, published in the order found.
void publishChecked(Engine& e, ContainerJob& job) {
    ScanState& s = e.s;
    Host& host = e.host;
    ContainerFile& f = job.file;
    if (!f.check.ok || f.check.extension.empty()) return;
    // Inside a file published before it: that file's own bytes, not another file.
    if (s.publishedFrom < f.sector && f.sector < s.publishedUntil) return;
    f.partial = f.partial || f.check.partial;
    if (!f.partial) holdPublished(s, f.sector, f.sector + sectorsOf(f.length));
    std::string savedPath;
    FileRecord record = containerRecord(s, *f.format, f);
    const OriginalEntry* original = host.originalEntry(f.sector);
    if (original) record.original = *original;
    if (job.autoSave) {
        VolumeSource src(s.driveHandle, f.sector);
        const Saved saved =
            saveFromVolume(e, src, f.length, recoveredFileName(f.sector), f.check.extension, &job, original);
        // Its block must not count as passed with the file unwritten: it is lost as a Cancel loses a
        // file still being checked, and the scan's resume point goes back to its block.
        if (saved.stopped) {
            if (!s.saveStoppedAt || job.before.blockIndex < s.saveStoppedAt->blockIndex)
                s.saveStoppedAt = job.before;
            return;
        }
        if (saved.ok) {
            record.digests = saved.digests;
            host.fileSaved(record, saved.path);
            savedPath = saved.path;
        }
    }
    if (f.check.width > 0 && f.check.height > 0)
        host.setDimensionsLabel("Dimensions: " + std::to_string(f.check.width) + ":" +
                                std::to_string(f.check.height));
    // The list's entry and the preview take the file's own picture (a RAW's preview, a HEIF's image).
    s.heldPicture = f.check.picture;
    noteFoundBytes(s, f.sector, f.length);
    host.fileFound(record, savedPath);
    if (!host.autoSave()) host.addFileEntry(containerEntryText(f.sector, f.check.extension));
    ++s.filesDetected;
    const std::string name = recoveredFileName(f.sector) + "." + f.check.extension;
    if (f.damaged) s.damagedSectors.push_back(f.sector);
    if (f.partial) s.partialFiles.push_back(name);
    s.publishedExtension = f.check.extension;
    host.setFilesLabel("Files: " + std::to_string(s.filesDetected));
    s.publishedExtension.clear();
    // A video shows "No Preview Available" rather than the photo before it.
    if (s.showPreviews) drawPreview(e);
    host.processEvents();
}

}  // namespace

std::optional<ContainerFile> findContainerAt(Engine& e, Sector sector, const std::uint8_t* head,
                                             unsigned kinds, const std::string& onlyExtension) {
    std::optional<ContainerFile> f = locate(e, sector, head, kinds);
    if (!f || !checkHere(e, *f)) return std::nullopt;
    if (!onlyExtension.empty() && f->check.extension != onlyExtension) return std::nullopt;
    f->partial = f->partial || f->check.partial;
    return f;
}

bool saveContainer(Engine& e, const ContainerFile& f, FileRecord* record, std::string* savedPath) {
    ScanState& s = e.s;
    VolumeSource src(s.driveHandle, f.sector);
    const OriginalEntry* original = e.host.originalEntry(f.sector);
    const Saved saved =
        saveFromVolume(e, src, f.length, recoveredFileName(f.sector), f.check.extension, nullptr, original);
    if (!saved.ok) return false;
    FileRecord r = containerRecord(s, *f.format, f);
    if (original) r.original = *original;
    r.digests = saved.digests;
    e.host.fileSaved(r, saved.path);
    if (record) *record = std::move(r);
    if (savedPath) *savedPath = saved.path;
    return true;
}

void checkContainerJob(ContainerJob& job, const std::vector<std::uint8_t>& bytes,
                       const formats::ImageDecoders& decoders) {
    ContainerFile& f = job.file;
    formats::MemorySource src(bytes.data(), static_cast<std::size_t>(f.length));
    f.check = f.format->check(src, f.length, decoders);
    if (!f.check.ok || f.check.extension.empty() || job.folder.empty()) return;
    // Written ahead under a temporary name, with its digests, as a JPEG's worker writes it.
    std::unique_ptr<StreamDigest> digest = job.digester ? job.digester() : nullptr;
    bool given = false;
    const disk::WriteOutcome o = disk::writeTemporaryFrom(
        job.folder + job.base + "." + f.check.extension,
        [&](const std::uint8_t*& data, std::size_t& n, int& err) {
            if (job.abandoned.load(std::memory_order_relaxed)) {
                err = ECANCELED;
                return false;
            }
            data = bytes.data();
            n = given ? 0 : static_cast<std::size_t>(f.length);
            given = true;
            return true;
        },
        false, job.guard, job.temp);
    if (!o.ok) return;  // written again, or said, on the scan thread
    if (digest) {
        digest->update(bytes.data(), static_cast<std::size_t>(f.length));
        job.digests = digest->finish();
    }
}

void publishContainerJob(Engine& e, ContainerJob& job) {
    publishChecked(e, job);
}

bool isEmbeddedJpeg(Engine& e, const ContainerFile& f, std::int64_t jpegAt, std::int64_t jpegEnd) {
    if (!f.partial && jpegEnd > f.length) return false;
    VolumeSource src(e.s.driveHandle, f.sector);
    const std::vector<std::int64_t> starts = f.format->embeddedJpegStarts(src, f.length);
    // A structure that names its pictures is believed; one that points past what was found bounds
    // nothing, and then a picture it does not name is not its own either.
    if (!starts.empty()) return std::find(starts.begin(), starts.end(), jpegAt) != starts.end();
    return !f.partial;
}

std::optional<ContainerFile> locateContainer(Engine& e) {
    ScanState& s = e.s;
    if (!(s.fileKinds & (kKindRaw | kKindHeif | kKindVideo))) return std::nullopt;
    return locate(e, s.currentSector, s.blockHead.data(), s.fileKinds);
}

bool beginsContainer(const Engine& e, const std::uint8_t* head) {
    if (!(e.s.fileKinds & (kKindRaw | kKindHeif | kKindVideo))) return false;
    const std::vector<const formats::Format*>& all = e.formats ? *e.formats : formats::containerFormats();
    return std::any_of(all.begin(), all.end(), [&](const formats::Format* format) {
        return (e.s.fileKinds & kindBit(format->kind())) && format->recognises(head, kSectorSize);
    });
}

void testContainers(Engine& e, std::optional<ContainerFile> found) {
    ScanState& s = e.s;
    if (!found) return;
    // A clip's packets each look like a start, and trying them all would save the clip again from
    // every block in it: the blocks a stream's end walk found its own are its own. (A box structure
    // says nothing of the bytes inside its boxes, which may be another file's on a fragmented card.)
    if (found->format->endCoversEveryByte() && !found->partial)
        s.heldUntil = std::max(s.heldUntil, found->sector + sectorsOf(found->length));
    auto job = std::make_shared<ContainerJob>();
    job->file = std::move(*found);
    job->autoSave = e.host.autoSave();
    job->before = s.blockStart;
    ContainerFile& f = job->file;
    if (e.pipeline && !f.damaged && f.length <= static_cast<std::int64_t>(kCheckedInMemory)) {
        // Read here, in one go, and checked (a RAW's preview and a HEIF's image decoded) and written
        // ahead by a decode worker, as a JPEG is.
        FoundFile found;
        found.sector = f.sector;
        found.entropy = s.blockEntropy;
        found.autoSaveAtStart = job->autoSave;
        found.before = s.blockStart;
        found.bytes.resize(static_cast<std::size_t>(f.length));
        VolumeSource src(s.driveHandle, f.sector);
        src.direct(0, found.bytes.data(), found.bytes.size());
        if (!src.damagedIn(0, f.length)) {
            found.container = job;
            e.pipeline->submit(std::move(found));
            return;
        }
        f.damaged = true;
    }
    // Larger files (videos) and damaged ones are checked here, reading only what their check needs.
    if (!checkHere(e, f)) return;
    if (e.pipeline) {
        FoundFile checked;
        checked.sector = f.sector;
        checked.entropy = s.blockEntropy;
        checked.autoSaveAtStart = job->autoSave;
        checked.before = s.blockStart;
        checked.container = job;
        checked.containerChecked = true;
        e.pipeline->submit(std::move(checked));
        return;
    }
    publishChecked(e, *job);
}

}  // namespace quarrix
