#include "disk/drive_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quarrix::disk {

namespace {

constexpr std::uint64_t kSector = 512;

}  // namespace

std::string Volume::errorText(int err) const { return std::strerror(err); }

void DriveHandle::attach(std::unique_ptr<Volume> v) {
    volume_ = std::move(v);
    position_ = 0;
    own_ = {};
    std::lock_guard lock(*badLock_);
    bad_.clear();
}

void DriveHandle::close() {
    volume_.reset();
    position_ = 0;
    own_.newlyBad.clear();
    std::lock_guard lock(*badLock_);
    bad_.clear();
}

void DriveHandle::seekToSector(std::int64_t sector) {
    position_ = static_cast<std::uint64_t>(sector) * kSector;
}

void DriveHandle::markBad(SectorRange r, int err, ReadNotes& notes) {
    {
        std::lock_guard lock(*badLock_);
        bad_.add(r);
    }
    if (!notes.newlyBad.empty() && notes.newlyBad.back().end >= r.first)
        notes.newlyBad.back().end = std::max(notes.newlyBad.back().end, r.end);
    else
        notes.newlyBad.push_back(r);
    notes.lastError = err;
}

// What a read of the one sector piece [at, to) that gave got bytes means: the sector is good, bad, or
// the source ended there. False when nothing after it can be read.
bool DriveHandle::settleSector(std::uint64_t at, std::uint64_t to, std::int64_t got, int err, std::uint64_t offset,
                               std::uint8_t* buf, ReadNotes& notes) {
    if (got == static_cast<std::int64_t>(to - at)) return true;
    const auto sector = static_cast<std::int64_t>(at / kSector);
    if (got == 0) {
        // The source gives nothing more here although it claimed to be larger: it was cut short
        // (an image truncated while open, a card pulled). Everything from here on is gone.
        const auto end = static_cast<std::int64_t>((volume_->size() + kSector - 1) / kSector);
        markBad({sector, end}, EIO, notes);
        notes.sourceEnded = true;
        return false;
    }
    // A sector that cannot be read whole is a bad sector.
    std::memset(buf + (at - offset), 0, static_cast<std::size_t>(to - at));
    markBad({sector, sector + 1}, got < 0 && err ? err : EIO, notes);
    notes.sourceEnded = false;
    return true;
}

// One sector at a time over [from, to), each read on its own: after a large read has failed, none of
// these sectors is asked for in a large read again.
void DriveHandle::readSectorsSingly(std::uint64_t from, std::uint64_t to, std::uint64_t offset, std::uint8_t* buf,
                                    ReadNotes& notes) {
    for (std::uint64_t at = from; at < to;) {
        const std::uint64_t pieceEnd = std::min<std::uint64_t>(to, (at / kSector + 1) * kSector);
        int err = 0;
        const std::int64_t got = volume_->readAt(at, buf + (at - offset), static_cast<std::size_t>(pieceEnd - at), err);
        if (!settleSector(at, pieceEnd, got, err, offset, buf, notes)) {
            std::memset(buf + (at - offset), 0, static_cast<std::size_t>(to - at));
            return;
        }
        at = pieceEnd;
    }
}

// Reads [from, to), a stretch without known-bad sectors, in one read where it can. When the volume
// stops short of to (a device hands over what it read before the error) or fails, the rest is read
// sector by sector; a read of one sector that fails is not made again.
void DriveHandle::readRun(std::uint64_t from, std::uint64_t to, std::uint64_t offset, std::uint8_t* buf,
                          ReadNotes& notes) {
    int err = 0;
    const std::int64_t got = volume_->readAt(from, buf + (from - offset), static_cast<std::size_t>(to - from), err);
    if (got == static_cast<std::int64_t>(to - from)) return;
    if (to - from <= kSector && from / kSector == (to - 1) / kSector) {
        if (!settleSector(from, to, got, err, offset, buf, notes)) std::memset(buf + (from - offset), 0, static_cast<std::size_t>(to - from));
        return;
    }
    const std::uint64_t goodEnd = from + static_cast<std::uint64_t>(std::max<std::int64_t>(got, 0));
    // A partial sector before the failure is read again with its sector.
    readSectorsSingly(std::max(from, goodEnd / kSector * kSector), to, offset, buf, notes);
}

ReadResult DriveHandle::readAtOffset(std::uint64_t offset, std::uint8_t* buf, std::size_t n, ReadNotes& notes) {
    std::lock_guard lock(*reading_);
    notes.newlyBad.clear();
    if (!volume_) {
        notes.lastError = EBADF;
        return {false, 0};
    }
    const std::uint64_t size = volume_->size();
    const std::uint64_t end = offset + n;
    const std::uint64_t inside = offset < size ? std::min<std::uint64_t>(end, size) : offset;
    std::uint64_t at = offset;
    while (at < inside) {
        const auto firstSector = static_cast<std::int64_t>(at / kSector);
        const auto endSector = static_cast<std::int64_t>((inside + kSector - 1) / kSector);
        const SectorRange known = bad_.firstIn(firstSector, endSector);
        if (known.first <= firstSector) {
            // Known bad: zeros, without asking the drive again.
            const std::uint64_t skipTo = std::min<std::uint64_t>(inside, static_cast<std::uint64_t>(known.end) * kSector);
            std::memset(buf + (at - offset), 0, static_cast<std::size_t>(skipTo - at));
            at = skipTo;
            continue;
        }
        const std::uint64_t runEnd = std::min<std::uint64_t>(inside, static_cast<std::uint64_t>(known.first) * kSector);
        readRun(at, runEnd, offset, buf, notes);
        at = runEnd;
    }
    if (inside < end) std::memset(buf + (inside - offset), 0, static_cast<std::size_t>(end - inside));
    return {notes.newlyBad.empty(), static_cast<std::int64_t>(n)};
}

void DriveHandle::readAhead(std::uint64_t offset, std::uint8_t* buf, std::size_t n,
                            std::vector<SectorRange>& unreadable, std::string& reason) {
    ReadNotes notes;
    readAtOffset(offset, buf, n, notes);
    unreadable = std::move(notes.newlyBad);
    reason = unreadable.empty() ? std::string() : reasonText(notes);
}

ReadResult DriveHandle::readSequential(std::uint8_t* buf, std::size_t n) {
    ReadResult r = readAtOffset(position_, buf, n, own_);
    position_ += static_cast<std::uint64_t>(r.bytes);
    return r;
}

bool DriveHandle::readAtSector(std::int64_t sector, std::uint8_t* buf, std::size_t n) {
    seekToSector(sector);
    return readSequential(buf, n).ok;
}

std::string DriveHandle::reasonText(const ReadNotes& notes) const {
    if (notes.sourceEnded) return "the source ends there, short of the size it had when it was opened";
    if (notes.lastError == 0) return {};
    if (volume_) return volume_->errorText(notes.lastError);
    return std::strerror(notes.lastError);
}

std::string DriveHandle::unreadableText(const std::vector<SectorRange>& ranges) const {
    return unreadableText(ranges, reasonText(own_));
}

std::string DriveHandle::unreadableText(const std::vector<SectorRange>& ranges, const std::string& reason) {
    if (ranges.empty()) return reason;
    return sectorRangesText(ranges) + " could not be read: " + reason;
}

std::string DriveHandle::systemErrorText() const {
    if (own_.lastError == 0) return {};
    return unreadableText(own_.newlyBad);
}

}  // namespace quarrix::disk
