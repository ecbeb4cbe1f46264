// Sector addressing over the open volume: the only way the program reads the drive.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/bad_sectors.h"
#include "disk/volume.h"

namespace quarrix::disk {

struct ReadResult {
    bool ok = false;
    std::int64_t bytes = 0;
};

// The open volume, its read position, the sectors found unreadable while it is open and the last
// error of a call on it.
class DriveHandle {
public:
    bool valid() const { return volume_ != nullptr; }
    Volume* volume() const { return volume_.get(); }
    std::uint64_t position() const { return position_; }

    // Replaces the open volume (closing the previous one and forgetting its bad sectors). A null
    // volume leaves the handle invalid.
    void attach(std::unique_ptr<Volume> v);
    void close();

    void seekToSector(std::int64_t sector);
    // Reads n bytes at the position into buf and advances the position past them. The part of a read
    // that lies beyond the end of the volume reads as zeros and is no error: a scan area picked larger
    // than the card must not turn every block past its end into a message.
    //
    // Bad sectors: a read that fails is made again sector by sector over what it had not yet
    // delivered, so one bad sector costs only its own 512 bytes (they read as zeros) and each bad
    // sector is asked for at most twice, once in the large read and once on its own. From then on it
    // is known: it reads as zeros at once and reads are made around it. A read fails (ok false) when
    // it found sectors that were not known to be bad; a known one was told about when it was found.
    ReadResult readSequential(std::uint8_t* buf, std::size_t n);
    // Reads n bytes from byte offset sector * 512 into buf, as readSequential does, and leaves the
    // position after them.
    bool readAtSector(std::int64_t sector, std::uint8_t* buf, std::size_t n);

    // The sectors the last read found unreadable that were not known before.
    const std::vector<SectorRange>& newlyUnreadable() const { return own_.newlyBad; }
    // Every sector found unreadable since the volume was opened.
    // A copy: a read-ahead thread may be adding to the set. Taken under a lock of the set's own, so
    // that asking never waits for a read under way (on a slow card, every saved file would).
    BadSectorSet badSectors() const {
        std::lock_guard lock(*badLock_);
        return bad_;
    }
    // The last failed call: the sectors it could not read and why ("Sector 9 could not be read:
    // Input/output error"), or the system's text alone for a failure that is not about sectors;
    // "" when there is none.
    std::string systemErrorText() const;
    // The same for the given sectors, with the reason of the last failed read.
    std::string unreadableText(const std::vector<SectorRange>& ranges) const;
    // The same with the reason given (as readAhead hands it back).
    static std::string unreadableText(const std::vector<SectorRange>& ranges, const std::string& reason);

    // For a read-ahead thread beside the one that owns the handle: reads n bytes at a byte offset as
    // readAtSector does, around bad sectors, but leaves the position and the last read's report
    // alone; hands back the sectors it found unreadable that were not known before, and why. Reads of
    // the volume take turns, so a volume need not be safe to read from two threads at once.
    void readAhead(std::uint64_t offset, std::uint8_t* buf, std::size_t n, std::vector<SectorRange>& unreadable,
                   std::string& reason);

private:
    // What one read found: the sectors not known to be bad before, and why the last of them failed.
    struct ReadNotes {
        std::vector<SectorRange> newlyBad;
        int lastError = 0;
        bool sourceEnded = false;  // the last bad range is where the source stopped giving bytes
    };
    ReadResult readAtOffset(std::uint64_t offset, std::uint8_t* buf, std::size_t n, ReadNotes& notes);
    void readRun(std::uint64_t from, std::uint64_t to, std::uint64_t offset, std::uint8_t* buf, ReadNotes& notes);
    void readSectorsSingly(std::uint64_t from, std::uint64_t to, std::uint64_t offset, std::uint8_t* buf,
                           ReadNotes& notes);
    bool settleSector(std::uint64_t at, std::uint64_t to, std::int64_t got, int err, std::uint64_t offset,
                      std::uint8_t* buf, ReadNotes& notes);
    void markBad(SectorRange r, int err, ReadNotes& notes);
    std::string reasonText(const ReadNotes& notes) const;

    std::unique_ptr<std::mutex> reading_ = std::make_unique<std::mutex>();  // held, so the handle stays movable
    // Guards bad_ against copies made between changes; changes are also made under reading_, so a
    // read, which holds reading_, may look at bad_ without it.
    std::unique_ptr<std::mutex> badLock_ = std::make_unique<std::mutex>();
    std::unique_ptr<Volume> volume_;
    std::uint64_t position_ = 0;
    ReadNotes own_;  // of the owner's last read
    BadSectorSet bad_;
};

}  // namespace quarrix::disk
