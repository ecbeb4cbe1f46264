// Sector addressing over the open volume: the only way the program reads the drive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/bad_sectors.h"
#include "disk/rescue_map.h"
#include "disk/stoppable_read.h"
#include "disk/volume.h"

namespace quarrix::disk {

struct ReadResult {
    bool ok = false;
    std::int64_t bytes = 0;
};

// What is unread on the volume, and why: the sectors that failed on their own, apart from what was
// left unread because nothing needed it (it lies in a read that failed, or was passed over where
// the card kept failing), and what a mapfile or a stop left out.
struct UnreadSummary {
    std::vector<SectorRange> failed;  // asked for on their own, and failed
    std::int64_t failedSectors = 0;
    std::vector<SectorRange> leftUnread;  // in failed reads or passed over; a thorough scan reads them
    std::int64_t leftUnreadSectors = 0;
    std::int64_t givenUpSectors = 0;  // marked unfinished by a mapfile
    std::int64_t stoppedSectors = 0;  // left when the reads were stopped: nothing of the card
    // What the card and a mapfile left unread.
    std::int64_t total() const { return failedSectors + leftUnreadSectors + givenUpSectors; }
};

// What the card's failures have cost so far.
struct FailureStats {
    std::int64_t failingReads = 0;  // requests the card answered with an error
    double failingSeconds = 0;      // time spent waiting for those answers
    std::int64_t badAreas = 0;      // runs of failing reads (a bad sector, a dead region)
    std::int64_t requests = 0;      // every request made of the volume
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
    // A failing card answers every read of a bad sector only after its own retries, seconds each, so
    // a read that fails is not split into single sectors at once. Where it failed is marked as tried
    // once, and reading goes on after it; while reads keep failing it skips ahead, further each time,
    // so a dead region costs a few failing reads, and the last skip is read back from its far end.
    // What was not read reads as zeros, is never asked for in a large read again, and is narrowed
    // down sector by sector only where fillIn asks (a photo needs those bytes), each sector once more
    // at most: no bad sector is asked for more than twice. A read fails (ok false) when it met sectors
    // it could not read that were not known before.
    ReadResult readSequential(std::uint8_t* buf, std::size_t n);
    // Reads n bytes from byte offset sector * 512 into buf, as readSequential does, and leaves the
    // position after them.
    bool readAtSector(std::int64_t sector, std::uint8_t* buf, std::size_t n);

    // Reads again, one sector at a time and each at most once more, the sectors of [offset, offset + n)
    // that earlier reads could not read or passed over, into buf (which holds those bytes as they were
    // read, the rest as zeros); sectors that still fail become bad and stay zeros. Areas marked
    // unfinished by a mapfile given with markUnfinished are never read. True when some sector was
    // newly read into buf.
    bool fillIn(std::uint64_t offset, std::uint8_t* buf, std::size_t n);
    // Whether any sector of [first, end) reads as zeros because it was not read.
    bool unreadIn(std::int64_t first, std::int64_t end) const {
        std::lock_guard lock(*badLock_);
        return bad_.anyIn(first, end);
    }
    // Whether any sector of [first, end) failed a read and was read only later, on its own: what was
    // handed out of the first read holds zeros there.
    bool readLateIn(std::int64_t first, std::int64_t end) const {
        std::lock_guard lock(*badLock_);
        return readLate_.anyIn(first, end);
    }
    // Block starts (every sectorsPerBlock sectors from firstSector): where a failed read still reads
    // the sectors a photo could begin at, so no photo start is lost with the rest of the read.
    void setBlockGrid(std::int64_t firstSector, std::int64_t sectorsPerBlock);
    // Every sector is tried (scraped) at once, not only where a photo needs it.
    void setThorough(bool on) { thorough_ = on; }
    // Areas known not to be readable (from a mapfile): never read, always zeros.
    void markUnfinished(const std::vector<Area>& areas);
    // What an earlier scan of this volume found (its mapfile's areas), taken as found by this one:
    // bad sectors are never asked for again, and what a failed read covered is narrowed down only
    // where a photo needs it, once more at most, as if this scan had met it. Areas it had not tried
    // ('?', also what it had not reached yet) are read as ever.
    void restoreKnown(const std::vector<Area>& areas);
    // The same for the volume attached next, before anything of it is read.
    void markUnfinishedOnAttach(std::vector<Area> areas) { onAttach_ = std::move(areas); }
    // The clock failing reads are timed with, in seconds; the steady clock by default.
    void setClock(std::function<double()> clock) { clock_ = std::move(clock); }
    // Stop: reads under way end at once, the request in flight left to end on its own, and later
    // ones read nothing (zeros, counted as not read). Safe to set from a signal handler. It stays up
    // until the next attach or resumeReads.
    std::atomic<bool>& stopFlag() { return *stop_; }
    // Reads go on after a stop: a window's next action on the same card.
    void resumeReads() { stop_->store(false); }
    // Called every few tens of milliseconds while the owner's thread waits for the drive (its own
    // request, or the read-ahead thread's), on that thread, with the seconds waited so far: a window
    // keeps painting and hears its Cancel. Never called on the read-ahead thread.
    void setWaitHook(std::function<void(double)> hook) { waitHook_ = std::move(hook); }
    // For the owner waiting on the drive some other way (for a span read ahead): the wait hook.
    void waiting(double waited) const {
        if (waitHook_) waitHook_(waited);
    }
    bool stopped() const { return stop_->load(std::memory_order_relaxed); }
    FailureStats failureStats() const {
        std::lock_guard lock(*badLock_);
        return stats_;
    }
    // What is known of every sector, for the mapfile.
    RescueMap rescueMap() const {
        std::lock_guard lock(*badLock_);
        return map_;
    }
    // Sectors read as zeros because a mapfile marked them, or a stop left them unread.
    std::int64_t givenUpSectors() const {
        std::lock_guard lock(*badLock_);
        return givenUp_;
    }

    // The unread sectors the card itself failed or a mapfile marked: those a stop left unread (a
    // Cancel, Ctrl-C) taken out, since they say nothing of the card.
    BadSectorSet badSectorsOfTheCard() const {
        std::lock_guard lock(*badLock_);
        BadSectorSet out = bad_;
        for (const SectorRange& r : leftAtStop_.ranges()) out.remove(r);
        return out;
    }

    UnreadSummary unreadSummary() const;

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
    void readAhead(std::uint64_t offset, std::uint8_t* buf, std::size_t n,
                   std::vector<SectorRange>& unreadable, std::string& reason);
    // For the read-ahead thread, before it reads [offset, offset + n): the stretches of it, in order,
    // that need a read. The rest lies in holes of a sparse image, whole sectors that read as zeros
    // without asking the volume, and is taken as read; a hole with sectors known not to read is read
    // as ever, so what those sectors show does not change.
    // The first byte at or after offset that the volume may store: what lies before it is a hole of
    // a sparse image, zeros that need no read. The volume's size when only a hole follows.
    std::uint64_t dataFrom(std::uint64_t offset) const;
    struct Stretch {
        std::uint64_t from = 0, to = 0;
    };
    std::vector<Stretch> stretchesToRead(std::uint64_t offset, std::size_t n);

private:
    void markUnfinishedLocked(const std::vector<Area>& areas);
    // What one read found: the sectors not known to be bad before, and why the last of them failed.
    struct ReadNotes {
        std::vector<SectorRange> newlyBad;
        int lastError = 0;
        bool sourceEnded = false;  // the last bad range is where the source stopped giving bytes
    };
    // The buffer a read fills: bytes [offset, offset + n) of the volume.
    struct Target {
        std::uint64_t offset;
        std::uint8_t* buf;
        std::size_t n;
        bool holds(std::uint64_t from, std::uint64_t to) const { return from >= offset && to <= offset + n; }
        std::uint8_t* at(std::uint64_t pos) const { return buf + (pos - offset); }
    };
    struct Stream;
    ReadResult readAtOffset(std::uint64_t offset, std::uint8_t* buf, std::size_t n, ReadNotes& notes,
                            Stream& stream);
    void copyRun(std::uint64_t from, std::uint64_t to, const Target& t, ReadNotes& notes, Stream& st);
    void readBackFrom(std::uint64_t from, std::uint64_t to, bool farEdgeGood, const Target& t,
                      ReadNotes& notes);
    void readHeads(std::int64_t first, std::int64_t end, const Target& t, ReadNotes& notes);
    void trim(std::int64_t first, std::int64_t end, const Target& t, ReadNotes& notes);
    bool readSingle(std::int64_t sector, const Target& t, ReadNotes& notes);
    bool fillInLocked(std::int64_t first, std::int64_t end, const Target& t, ReadNotes& notes);
    std::size_t requestCap(std::uint64_t at) const;
    // One request of the volume, timed and counted.
    std::int64_t ask(std::uint64_t offset, std::uint8_t* buf, std::size_t n, int& err);
    void setStatus(SectorRange r, AreaStatus status, int err, ReadNotes& notes);
    void giveUp(std::uint64_t from, std::uint64_t to, const Target& t);
    bool sourceEnded(std::uint64_t at, const Target& t, ReadNotes& notes);
    std::string reasonText(const ReadNotes& notes) const;
    double now() const;

    // The owner's way into reading_: while the read-ahead thread holds it, the wait hook is called.
    std::unique_lock<std::timed_mutex> ownerLock();
    std::unique_ptr<std::timed_mutex> reading_ =
        std::make_unique<std::timed_mutex>();  // held, so the handle stays movable
    // Guards bad_, map_ and stats_ against copies made between changes; changes are also made under
    // reading_, so a read, which holds reading_, may look at them without it.
    std::unique_ptr<std::mutex> badLock_ = std::make_unique<std::mutex>();
    // Shared with a request in flight, which may outlive a stop and the attach that follows it.
    std::shared_ptr<Volume> volume_;
    std::unique_ptr<StoppableReader> reader_ = std::make_unique<StoppableReader>();
    std::function<void(double)> waitHook_;
    const std::function<void(double)>* hookNow_ =
        nullptr;  // the hook for the request being made, if its reader has one
    std::uint64_t position_ = 0;
    ReadNotes own_;            // of the owner's last read
    BadSectorSet bad_;         // every sector that reads as zeros without being asked for
    BadSectorSet locked_;      // never to be read (a mapfile said so)
    BadSectorSet readLate_;    // read by fillIn after a read had failed on them
    BadSectorSet leftAtStop_;  // read as zeros only because reads were stopped
    RescueMap map_;
    FailureStats stats_;
    std::int64_t smallReads_ = 0;  // requests of a few sectors that succeeded, and what they took
    double smallSeconds_ = 0;
    std::int64_t givenUp_ = 0;
    std::unique_ptr<std::atomic<bool>> stop_ = std::make_unique<std::atomic<bool>>(false);
    std::function<double()> clock_;
    bool thorough_ = false;
    bool deviceLike_ = false;  // the volume hands over the bytes before a failing sector
    std::int64_t gridFirst_ = 0, gridStep_ = 0;
    // A stream of reads that follow one another: the owner's and the read-ahead thread's. Each has
    // its failing streak (how many reads in a row failed, where the next read continues it, and the
    // skip that grows while it lasts) and its request size, small after a failure and growing back,
    // so what one stream's reads mark never depends on when the other one read.
    struct Stream {
        int streak = 0;
        std::uint64_t streakNext = 0;
        std::uint64_t skip = 0;
        std::uint64_t skipFrom = 0, skipTo = 0;  // the streak's last skip, in bytes
        std::size_t request = 0;
        bool probed = false;  // the streak's skip has been probed from the end of a read once
    };
    Stream ownStream_, aheadStream_;
    bool directAsked_ = false;
    bool fillingIn_ = false;
    bool readingHeads_ = false;
    std::vector<Area> onAttach_;
};

}  // namespace quarrix::disk
