#include "disk/drive_io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace quarrix::disk {

namespace {

constexpr std::uint64_t kSector = 512;

}  // namespace

std::string Volume::errorText(int err) const {
    return std::strerror(err);
}

void DriveHandle::attach(std::unique_ptr<Volume> v) {
    std::lock_guard reading(*reading_);
    volume_ = std::move(v);
    position_ = 0;
    own_ = {};
    ownStream_ = {};
    aheadStream_ = {};
    deviceLike_ = false;
    directAsked_ = false;
    stop_->store(false);
    std::lock_guard lock(*badLock_);
    bad_.clear();
    locked_.clear();
    readLate_.clear();
    leftAtStop_.clear();
    map_.clear();
    stats_ = {};
    smallReads_ = 0;
    smallSeconds_ = 0;
    givenUp_ = 0;
    if (volume_ && !onAttach_.empty()) {
        markUnfinishedLocked(onAttach_);
        onAttach_.clear();
    }
}

// With the bad-sector lock held: the areas are never read, and count as given up.
void DriveHandle::markUnfinishedLocked(const std::vector<Area>& areas) {
    for (const Area& a : areas) {
        if (a.range.end <= a.range.first) continue;
        map_.set(a.range, a.status == AreaStatus::Untouched ? AreaStatus::NonTried : a.status);
        const std::int64_t before = bad_.sectorCount();
        bad_.add(a.range);
        givenUp_ += bad_.sectorCount() - before;
        locked_.add(a.range);
    }
}

void DriveHandle::close() {
    attach(nullptr);
}

UnreadSummary DriveHandle::unreadSummary() const {
    std::lock_guard lock(*badLock_);
    BadSectorSet failed, left, givenUp, stopped;
    for (const SectorRange& r : bad_.ranges())
        for (const Area& a : map_.areasIn(r.first, r.end))
            (a.status == AreaStatus::Bad ? failed : left).add(a.range);
    // What a mapfile or a stop left out says nothing of the card.
    const auto unreadIn = [&](const BadSectorSet& set, BadSectorSet& into) {
        for (const SectorRange& r : set.ranges())
            for (std::int64_t at = r.first; at < r.end;) {
                const SectorRange b = bad_.firstIn(at, r.end);
                if (b.first >= r.end) break;
                const SectorRange piece{std::max(b.first, at), std::min(b.end, r.end)};
                into.add(piece);
                at = piece.end;
            }
    };
    unreadIn(locked_, givenUp);
    unreadIn(leftAtStop_, stopped);
    for (const BadSectorSet* set : {&givenUp, &stopped})
        for (const SectorRange& r : set->ranges()) {
            failed.remove(r);
            left.remove(r);
        }
    UnreadSummary out;
    out.failed = failed.ranges();
    out.failedSectors = failed.sectorCount();
    out.leftUnread = left.ranges();
    out.leftUnreadSectors = left.sectorCount();
    out.givenUpSectors = givenUp.sectorCount();
    out.stoppedSectors = stopped.sectorCount();
    return out;
}

void DriveHandle::restoreKnown(const std::vector<Area>& areas) {
    std::lock_guard reading(*reading_);
    std::lock_guard lock(*badLock_);
    for (const Area& a : areas) {
        if (a.range.end <= a.range.first) continue;
        if (a.status != AreaStatus::Bad && a.status != AreaStatus::NonTrimmed &&
            a.status != AreaStatus::NonScraped)
            continue;
        map_.set(a.range, a.status);
        bad_.add(a.range);
    }
}

void DriveHandle::seekToSector(std::int64_t sector) {
    position_ = static_cast<std::uint64_t>(sector) * kSector;
}

namespace {

// Healthy stretches go in large requests (a read-ahead span in a few); after a failure requests start
// at a cluster and double back up, so the failed stretch that a request covers stays small.
constexpr std::size_t kMaxRequest = std::size_t{4} << 20;
constexpr std::size_t kCluster = std::size_t{64} << 10;
constexpr std::uint64_t kSkipMin = std::uint64_t{64} << 10;
constexpr std::uint64_t kSkipMax = std::uint64_t{64} << 20;
// Skips up to a read-ahead span stop at the end of the read they begin in.
constexpr std::uint64_t kYoungSkip = std::uint64_t{16} << 20;

// A request the stop gave up on: its bytes never came.
bool cancelled(std::int64_t got, int err) {
    return got < 0 && err == ECANCELED;
}

std::int64_t sectorOf(std::uint64_t pos) {
    return static_cast<std::int64_t>(pos / kSector);
}
std::int64_t sectorAfter(std::uint64_t pos) {
    return static_cast<std::int64_t>((pos + kSector - 1) / kSector);
}

}  // namespace

double DriveHandle::now() const {
    if (clock_) return clock_();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::unique_lock<std::timed_mutex> DriveHandle::ownerLock() {
    std::unique_lock lock(*reading_, std::defer_lock);
    if (!waitHook_) {
        lock.lock();
        return lock;
    }
    const auto since = std::chrono::steady_clock::now();
    while (!lock.try_lock_for(std::chrono::milliseconds(20)))
        waitHook_(std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
    return lock;
}

void DriveHandle::setBlockGrid(std::int64_t firstSector, std::int64_t sectorsPerBlock) {
    std::lock_guard lock(*reading_);
    gridFirst_ = firstSector;
    gridStep_ = std::max<std::int64_t>(sectorsPerBlock, 0);
}

void DriveHandle::markUnfinished(const std::vector<Area>& areas) {
    std::lock_guard lock(*reading_);
    std::lock_guard badLock(*badLock_);
    markUnfinishedLocked(areas);
}

std::int64_t DriveHandle::ask(std::uint64_t offset, std::uint8_t* buf, std::size_t n, int& err) {
    const double t0 = now();
    err = 0;
    static const std::function<void(double)> none;
    const std::int64_t got = reader_->read(volume_, offset, buf, n, err, *stop_, hookNow_ ? *hookNow_ : none);
    // A request given up at a stop is no failure of the card.
    if (got < 0 && err == ECANCELED) return got;
    const bool failed = got != static_cast<std::int64_t>(n) && !(got == 0 && err == 0);
    {
        std::lock_guard lock(*badLock_);
        ++stats_.requests;
        if (failed) {
            ++stats_.failingReads;
            stats_.failingSeconds += std::max(0.0, now() - t0);
        } else if (n <= 8 * kSector) {
            // What a request costs before its bytes: a small read is little else.
            ++smallReads_;
            smallSeconds_ += std::max(0.0, now() - t0);
        }
    }
    if (failed && !directAsked_) {
        directAsked_ = true;
        volume_->preferDirectReads();
    }
    return got;
}

void DriveHandle::setStatus(SectorRange r, AreaStatus status, int err, ReadNotes& notes) {
    if (r.end <= r.first) return;
    std::lock_guard lock(*badLock_);
    map_.set(r, status);
    if (status == AreaStatus::Finished) {
        if (fillingIn_ && bad_.anyIn(r.first, r.end)) readLate_.add(r);
        bad_.remove(r);
        leftAtStop_.remove(r);
        // Block starts read on their own inside a failed stretch leave it one stretch to tell.
        if (readingHeads_) return;
        // Read after all (read back): no news for the caller.
        std::vector<SectorRange> left;
        for (const SectorRange& b : notes.newlyBad) {
            if (b.end <= r.first || b.first >= r.end) {
                left.push_back(b);
                continue;
            }
            if (b.first < r.first) left.push_back({b.first, r.first});
            if (b.end > r.end) left.push_back({r.end, b.end});
        }
        notes.newlyBad = std::move(left);
        return;
    }
    // The parts not known to be unread before are news for the caller.
    for (std::int64_t at = r.first; at < r.end;) {
        const SectorRange known = bad_.firstIn(at, r.end);
        if (known.first > at) {
            const SectorRange fresh{at, known.first};
            if (!notes.newlyBad.empty() && notes.newlyBad.back().end >= fresh.first)
                notes.newlyBad.back().end = std::max(notes.newlyBad.back().end, fresh.end);
            else
                notes.newlyBad.push_back(fresh);
        }
        at = std::max(known.end, at + 1);
    }
    bad_.add(r);
    if (err) notes.lastError = err;
    notes.sourceEnded = false;
}

// Bytes the caller gets as zeros, not read because the read was stopped.
void DriveHandle::giveUp(std::uint64_t from, std::uint64_t to, const Target& t) {
    if (to <= from) return;
    std::memset(t.at(from), 0, static_cast<std::size_t>(to - from));
    std::lock_guard lock(*badLock_);
    const std::int64_t before = bad_.sectorCount();
    const SectorRange r{sectorOf(from), sectorAfter(to)};
    // Only what no failure of the card or mapfile had marked already.
    for (std::int64_t at = r.first; at < r.end;) {
        const SectorRange known = bad_.firstIn(at, r.end);
        if (known.first > at) leftAtStop_.add({at, known.first});
        at = std::max(known.end, at + 1);
    }
    bad_.add(r);
    givenUp_ += bad_.sectorCount() - before;
}

// The source gives nothing more at `at` although it claimed to be larger: it was cut short (an image
// truncated while open, a card pulled). Everything from there on is gone.
bool DriveHandle::sourceEnded(std::uint64_t at, const Target& t, ReadNotes& notes) {
    const std::int64_t end = sectorAfter(volume_->size());
    setStatus({sectorOf(at), end}, AreaStatus::Bad, EIO, notes);
    notes.sourceEnded = true;
    const std::uint64_t stop = std::min<std::uint64_t>(t.offset + t.n, volume_->size());
    if (stop > at) std::memset(t.at(at), 0, static_cast<std::size_t>(stop - at));
    return false;
}

bool DriveHandle::readSingle(std::int64_t sector, const Target& t, ReadNotes& notes) {
    const std::uint64_t pos = static_cast<std::uint64_t>(sector) * kSector;
    const std::uint64_t size = volume_->size();
    if (pos >= size) return false;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kSector, size - pos));
    std::uint8_t scratch[kSector];
    const bool inside = t.holds(pos, pos + n);
    std::uint8_t* dst = inside ? t.at(pos) : scratch;
    int err = 0;
    const std::int64_t got = ask(pos, dst, n, err);
    if (cancelled(got, err)) {
        // The sector lies in a stretch already marked unread: it stays so.
        if (inside) std::memset(dst, 0, n);
        return false;
    }
    if (got == static_cast<std::int64_t>(n)) {
        setStatus({sector, sector + 1}, AreaStatus::Finished, 0, notes);
        return true;
    }
    if (inside) std::memset(dst, 0, n);
    setStatus({sector, sector + 1}, AreaStatus::Bad, got < 0 && err ? err : EIO, notes);
    return false;
}

// [first, end), failed as a whole, read one sector at a time from its leading edge up to the first
// that fails, then from its trailing edge down to the first that fails; what lies between stays not
// trimmed.
void DriveHandle::trim(std::int64_t first, std::int64_t end, const Target& t, ReadNotes& notes) {
    std::int64_t lo = first, hi = end;
    while (lo < hi && !stopped())
        if (!readSingle(lo++, t, notes)) break;
    while (lo < hi && !stopped())
        if (!readSingle(--hi, t, notes)) break;
}

// After a read covering [first, end) failed as a whole: the block starts in it are read one by one,
// past a failing one and up to two failing in a row, so the photos that begin in the good parts
// between bad sectors and before a failing stretch are still seen.
void DriveHandle::readHeads(std::int64_t first, std::int64_t end, const Target& t, ReadNotes& notes) {
    if (gridStep_ <= 0) return;
    readingHeads_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{readingHeads_};
    std::int64_t h = first <= gridFirst_
                         ? gridFirst_
                         : gridFirst_ + (first - gridFirst_ + gridStep_ - 1) / gridStep_ * gridStep_;
    std::int64_t lastGood = h - gridStep_;
    // A failing head on its own (a bad sector) is passed; two in a row are a failing stretch.
    int failedInRow = 0;
    for (; h < end; h += gridStep_) {
        if (stopped()) return;
        if (readSingle(h, t, notes)) {
            lastGood = h;
            failedInRow = 0;
        } else if (++failedInRow == 2) {
            break;
        }
    }
    if (h >= end) return;
    // And from the far end back, for the starts after a failing stretch inside the request.
    const std::int64_t failedHead = h;
    std::int64_t k = gridFirst_ + (end - 1 - gridFirst_) / gridStep_ * gridStep_;
    for (; k > failedHead && k > lastGood; k -= gridStep_)
        if (stopped() || !readSingle(k, t, notes)) break;
}

// Reads the skipped [from, to) back from its far end, a cluster at a time, up to the first failure:
// a dead stretch ends somewhere in the last skip, and what follows its end is as good as any.
void DriveHandle::readBackFrom(std::uint64_t from, std::uint64_t to, bool farEdgeGood, const Target& t,
                               ReadNotes& notes) {
    bool edgeGood = farEdgeGood;  // what lies above the failing cluster read well: the edge lies in it
    for (std::uint64_t end = to; end > from;) {
        if (stopped()) return;
        const std::uint64_t start = end - std::min<std::uint64_t>(end - from, kCluster);
        int err = 0;
        // A skip may reach back before the caller's buffer: those bytes are read to know them, not kept.
        const bool held = t.holds(start, end);
        std::vector<std::uint8_t> scratch(held ? 0 : static_cast<std::size_t>(end - start));
        std::uint8_t* dst = held ? t.at(start) : scratch.data();
        const std::int64_t got = ask(start, dst, static_cast<std::size_t>(end - start), err);
        if (cancelled(got, err)) return;  // the skip stays not tried
        if (!held && got > 0) {
            const std::uint64_t lo = std::max(start, t.offset),
                                hi = std::min<std::uint64_t>(start + static_cast<std::uint64_t>(got),
                                                             t.offset + t.n);
            if (lo < hi)
                std::memcpy(t.at(lo), scratch.data() + (lo - start), static_cast<std::size_t>(hi - lo));
        }
        if (got == static_cast<std::int64_t>(end - start)) {
            setStatus({sectorOf(start), sectorAfter(end)}, AreaStatus::Finished, 0, notes);
            edgeGood = true;
            end = start;
            continue;
        }
        std::uint64_t failAt = start;
        if (got > 0) {
            deviceLike_ = true;
            failAt = start + static_cast<std::uint64_t>(got) / kSector * kSector;
            setStatus({sectorOf(start), sectorOf(failAt)}, AreaStatus::Finished, 0, notes);
        }
        if (held) std::memset(t.at(failAt), 0, static_cast<std::size_t>(end - failAt));
        // A device stopped at the failing sector; anything else failed the whole request.
        const std::int64_t failEnd = deviceLike_ ? sectorOf(failAt) + 1 : sectorAfter(end);
        setStatus({sectorOf(failAt), failEnd}, AreaStatus::NonTrimmed, got < 0 ? err : EIO, notes);
        // A device that stops at the failing sector says nothing of the sectors after it in the
        // cluster: a single read from the top finds out for one failing read more.
        if (edgeGood || deviceLike_) {
            // Trim the trailing edge: single sectors down from the good side to the first that fails.
            for (std::int64_t k = sectorAfter(end) - 1; k >= sectorOf(failAt) + (deviceLike_ ? 1 : 0); --k)
                if (stopped() || !readSingle(k, t, notes)) break;
        }
        return;
    }
}

// How large a request may grow back to after failures. A reader that fails a request as a whole
// says nothing of where it failed, so the block starts of a failed request are read one by one (a
// photo may begin at any of them): a failure costs a request a block. Smaller requests cost fewer
// of those, but more requests in healthy stretches and more failing reads where two bad sectors
// would have shared one. With bad areas met at a rate of lambda a byte, a failing read costing cf
// and a request cr, the cost a byte of requests of size S is about
//   cf (lambda - lambda^2 S / 2) + cr (lambda S / block + 1 / S),
// least at S^2 = cr / (lambda (cr / block - cf lambda / 2)); when failing reads cost that much
// more than requests, large requests are best after all.
std::size_t DriveHandle::requestCap(std::uint64_t at) const {
    if (deviceLike_ || gridStep_ <= 0) return kMaxRequest;
    FailureStats f;
    double smallSeconds = 0;
    std::int64_t smallReads = 0;
    {
        std::lock_guard lock(*badLock_);
        f = stats_;
        smallSeconds = smallSeconds_;
        smallReads = smallReads_;
    }
    if (f.badAreas <= 0 || f.failingReads <= 0 || smallReads <= 0 || at == 0) return kMaxRequest;
    const double lambda = static_cast<double>(f.badAreas) / static_cast<double>(at);
    const double cf = f.failingSeconds / static_cast<double>(f.failingReads);
    const double cr = smallSeconds / static_cast<double>(smallReads);
    const double block = static_cast<double>(gridStep_) * static_cast<double>(kSector);
    const double denom = lambda * (cr / block - cf * lambda / 2);
    if (!(denom > 0) || !(cr > 0)) return kMaxRequest;
    const double best = std::sqrt(cr / denom);
    // Below two clusters a failure would be trimmed sector by sector, a second failing read.
    std::size_t cap = 2 * kCluster;
    while (cap < kMaxRequest && static_cast<double>(cap) * 2 <= best) cap *= 2;
    return cap;
}

// [from, to): untouched or read before, none of it known not to read. Read at full speed; a failure
// marks what the request covered (or, on a device that hands over the bytes before it, the one
// sector it stopped at) as tried once, and the next read starts after it; from the second failure
// in a row on, a skip that doubles each time is passed over untried.
void DriveHandle::copyRun(std::uint64_t from, std::uint64_t to, const Target& t, ReadNotes& notes,
                          Stream& st) {
    if (st.request == 0) st.request = kMaxRequest;
    if (st.streak > 0 && from != st.streakNext)
        st.streak = 0;  // a read elsewhere: not the same failing stretch
    const std::uint64_t volumeEnd = volume_->size();
    for (std::uint64_t at = from; at < to;) {
        if (stopped()) {
            giveUp(at, to, t);
            return;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - at, st.request));
        int err = 0;
        const std::int64_t got = ask(at, t.at(at), n, err);
        if (cancelled(got, err)) {
            giveUp(at, to, t);
            return;
        }
        if (got == static_cast<std::int64_t>(n)) {
            const std::uint64_t end = at + n;
            setStatus({sectorAfter(at), end == volumeEnd ? sectorAfter(end) : sectorOf(end)},
                      AreaStatus::Finished, 0, notes);
            if (st.streak > 0) {
                if (st.skipTo == at && st.skipFrom < st.skipTo)
                    readBackFrom(st.skipFrom, st.skipTo, true, t, notes);
                st.streak = 0;
            }
            st.request = std::min(st.request * 2, requestCap(end));
            at = end;
            continue;
        }
        if (got == 0 && err == 0) {
            sourceEnded(at, t, notes);
            st.streak = 0;
            return;
        }
        std::uint64_t failStart = at;
        if (got > 0) {
            deviceLike_ = true;
            failStart = std::max(at, (at + static_cast<std::uint64_t>(got)) / kSector * kSector);
            if (failStart > at)
                setStatus({sectorAfter(at), sectorOf(failStart)}, AreaStatus::Finished, 0, notes);
        }
        const std::uint64_t failEnd =
            deviceLike_ ? std::min<std::uint64_t>(to, (failStart / kSector + 1) * kSector) : at + n;
        std::memset(t.at(failStart), 0, static_cast<std::size_t>(failEnd - failStart));
        setStatus({sectorOf(failStart), sectorAfter(failEnd)}, AreaStatus::NonTrimmed, got < 0 ? err : EIO,
                  notes);
        // Good bytes before the failure: a new failing stretch, not the last one going on.
        if (got > 0) st.streak = 0;
        if (++st.streak == 1) {
            std::lock_guard lock(*badLock_);
            ++stats_.badAreas;
        }
        st.request = kCluster;
        if (st.streak == 1) st.probed = false;
        // The first failure of a streak may be one bad sector in a large request: the block starts
        // around it are worth their single reads. Inside a failing stretch they are not.
        if (failEnd - failStart == kSector) {
            // A request of one sector, or a device that stopped at it: that sector is bad, tried once.
            setStatus({sectorOf(failStart), sectorAfter(failEnd)}, AreaStatus::Bad, got < 0 ? err : EIO,
                      notes);
        } else if (st.streak == 1 && failEnd - failStart <= kCluster) {
            // A small request that failed first: trimmed at once from both edges, a few cheap reads
            // of good sectors and one more of the first bad one met from each side.
            trim(sectorOf(failStart), sectorAfter(failEnd), t, notes);
        } else if (st.streak == 1) {
            readHeads(sectorOf(failStart), sectorAfter(failEnd), t, notes);
        }
        at = failEnd;
        if (st.streak >= 2 && at < volumeEnd) {
            st.skip = st.streak == 2 ? kSkipMin : std::min(st.skip * 2, kSkipMax);
            std::uint64_t skipEnd = std::min<std::uint64_t>(volumeEnd, at + st.skip);
            // A young streak's skip stops at the end of this read and the stretch is probed from
            // there, while what it passed over can still go to the caller; an old one (a dead stretch
            // larger than a read) skips on past it.
            const bool clip =
                skipEnd > to && st.skip <= std::max<std::uint64_t>(to - from, kYoungSkip) && !st.probed;
            if (clip) skipEnd = to;
            const std::uint64_t zeroTo = std::min(skipEnd, to);
            if (zeroTo > at) std::memset(t.at(at), 0, static_cast<std::size_t>(zeroTo - at));
            setStatus({sectorOf(at), sectorAfter(skipEnd)}, AreaStatus::NonTried, err, notes);
            st.skipFrom = at;
            st.skipTo = skipEnd;
            at = skipEnd;
            if (clip) {
                st.probed = true;
                readBackFrom(st.skipFrom, st.skipTo, false, t, notes);
                // Read back once: the next read that succeeds, just past it, must not do it again.
                st.skipFrom = st.skipTo;
            }
        }
        st.streakNext = at;
    }
    st.streakNext = std::max(st.streakNext, to);
}

// The sectors of [first, end) that reads failed on or passed over, read again: untried areas in
// clusters (no skipping: they are needed), then everything tried once but not read, one sector at a
// time from each edge inwards (trimming) and then the middle (scraping), each sector once.
bool DriveHandle::fillInLocked(std::int64_t first, std::int64_t end, const Target& t, ReadNotes& notes) {
    bool changed = false;
    auto pieces = [&](AreaStatus a, AreaStatus b) {
        std::vector<SectorRange> out;
        for (const Area& area : map_.areasIn(first, end)) {
            if (area.status != a && area.status != b) continue;
            // A mapfile's unfinished areas are never read.
            for (std::int64_t at = area.range.first; at < area.range.end;) {
                const SectorRange lock = locked_.firstIn(at, area.range.end);
                if (lock.first > at) out.push_back({at, lock.first});
                at = std::max(lock.end, at + 1);
            }
        }
        return out;
    };
    for (const SectorRange& r : pieces(AreaStatus::NonTried, AreaStatus::NonTried)) {
        for (std::int64_t k = r.first; k < r.end;) {
            if (stopped()) return changed;
            const std::uint64_t pos = static_cast<std::uint64_t>(k) * kSector;
            const std::uint64_t stop = std::min<std::uint64_t>(
                {static_cast<std::uint64_t>(r.end) * kSector, pos + kCluster, volume_->size()});
            if (stop <= pos) break;
            int err = 0;
            std::uint8_t* dst = t.holds(pos, stop) ? t.at(pos) : nullptr;
            std::vector<std::uint8_t> scratch;
            if (!dst) {
                scratch.resize(static_cast<std::size_t>(stop - pos));
                dst = scratch.data();
            }
            const std::int64_t got = ask(pos, dst, static_cast<std::size_t>(stop - pos), err);
            if (cancelled(got, err)) return changed;
            if (got == static_cast<std::int64_t>(stop - pos)) {
                setStatus({k, sectorAfter(stop)}, AreaStatus::Finished, 0, notes);
                changed = true;
                k = sectorAfter(stop);
                continue;
            }
            std::int64_t failFirst = k;
            if (got > 0) {
                deviceLike_ = true;
                failFirst = k + got / static_cast<std::int64_t>(kSector);
                if (failFirst > k) {
                    setStatus({k, failFirst}, AreaStatus::Finished, 0, notes);
                    changed = true;
                }
            }
            const std::int64_t failEnd = deviceLike_ ? failFirst + 1 : sectorAfter(stop);
            const std::uint64_t zeroFrom = static_cast<std::uint64_t>(failFirst) * kSector;
            if (!scratch.empty() || zeroFrom >= stop) {
            } else {
                std::memset(t.at(zeroFrom), 0,
                            static_cast<std::size_t>(
                                std::min<std::uint64_t>(stop, static_cast<std::uint64_t>(failEnd) * kSector) -
                                zeroFrom));
            }
            setStatus({failFirst, failEnd}, AreaStatus::NonTrimmed, got < 0 ? err : EIO, notes);
            k = failEnd;
        }
    }
    for (const SectorRange& r : pieces(AreaStatus::NonTrimmed, AreaStatus::NonScraped)) {
        // Trim from the leading edge, then from the trailing one, then scrape what lies between.
        std::int64_t lo = r.first, hi = r.end;
        while (lo < hi) {
            if (stopped()) return changed;
            const bool ok = readSingle(lo++, t, notes);
            changed = changed || ok;
            if (!ok) break;
        }
        while (lo < hi) {
            if (stopped()) return changed;
            const bool ok = readSingle(--hi, t, notes);
            changed = changed || ok;
            if (!ok) break;
        }
        if (lo < hi) setStatus({lo, hi}, AreaStatus::NonScraped, 0, notes);
        for (; lo < hi; ++lo) {
            if (stopped()) return changed;
            changed = readSingle(lo, t, notes) || changed;
        }
    }
    return changed;
}

bool DriveHandle::fillIn(std::uint64_t offset, std::uint8_t* buf, std::size_t n) {
    const std::unique_lock lock = ownerLock();
    hookNow_ = &waitHook_;
    if (!volume_ || n == 0) return false;
    const std::uint64_t size = volume_->size();
    if (offset >= size) return false;
    const std::uint64_t inside = std::min<std::uint64_t>(offset + n, size);
    ReadNotes notes;
    // Partial sectors at either end are left as they are: only whole sectors go into buf.
    const std::int64_t first = sectorAfter(offset);
    const std::int64_t end = inside == size ? sectorAfter(inside) : sectorOf(inside);
    if (end <= first) return false;
    const Target t{offset, buf, n};
    fillingIn_ = true;
    const bool changed = fillInLocked(first, end, t, notes);
    fillingIn_ = false;
    return changed;
}

ReadResult DriveHandle::readAtOffset(std::uint64_t offset, std::uint8_t* buf, std::size_t n, ReadNotes& notes,
                                     Stream& stream) {
    const bool owner = &stream == &ownStream_;
    std::unique_lock lock = owner ? ownerLock() : std::unique_lock(*reading_);
    hookNow_ = owner ? &waitHook_ : nullptr;
    notes.newlyBad.clear();
    notes.sourceEnded = false;
    if (!volume_) {
        notes.lastError = EBADF;
        return {false, 0};
    }
    const std::uint64_t size = volume_->size();
    const std::uint64_t end = offset + n;
    const std::uint64_t inside = offset < size ? std::min<std::uint64_t>(end, size) : offset;
    const Target t{offset, buf, n};
    std::uint64_t at = offset;
    while (at < inside) {
        const std::int64_t firstSector = sectorOf(at);
        const SectorRange known = bad_.firstIn(firstSector, sectorAfter(inside));
        if (known.first <= firstSector) {
            // Not read before, or given up: zeros, without asking the drive.
            const std::uint64_t skipTo =
                std::min<std::uint64_t>(inside, static_cast<std::uint64_t>(known.end) * kSector);
            std::memset(buf + (at - offset), 0, static_cast<std::size_t>(skipTo - at));
            at = skipTo;
            continue;
        }
        const std::uint64_t runEnd =
            std::min<std::uint64_t>(inside, static_cast<std::uint64_t>(known.first) * kSector);
        copyRun(at, runEnd, t, notes, stream);
        at = runEnd;
    }
    if (thorough_ && offset < size) {
        const std::int64_t last = inside == size ? sectorAfter(inside) : sectorOf(inside);
        if (last > sectorAfter(offset)) fillInLocked(sectorAfter(offset), last, t, notes);
    }
    if (inside < end) std::memset(buf + (inside - offset), 0, static_cast<std::size_t>(end - inside));
    return {notes.newlyBad.empty(), static_cast<std::int64_t>(n)};
}

void DriveHandle::readAhead(std::uint64_t offset, std::uint8_t* buf, std::size_t n,
                            std::vector<SectorRange>& unreadable, std::string& reason) {
    ReadNotes notes;
    readAtOffset(offset, buf, n, notes, aheadStream_);
    unreadable = std::move(notes.newlyBad);
    reason = unreadable.empty() ? std::string() : reasonText(notes);
}

std::uint64_t DriveHandle::dataFrom(std::uint64_t offset) const {
    std::lock_guard lock(*reading_);
    return volume_ ? std::max(offset, volume_->dataFrom(offset)) : offset;
}

std::vector<DriveHandle::Stretch> DriveHandle::stretchesToRead(std::uint64_t offset, std::size_t n) {
    std::lock_guard lock(*reading_);
    const std::uint64_t end = offset + n;
    std::vector<Stretch> out;
    auto keep = [&](std::uint64_t from, std::uint64_t to) {
        if (to <= from) return;
        if (!out.empty() && out.back().to == from)
            out.back().to = to;
        else
            out.push_back({from, to});
    };
    const std::uint64_t inside = volume_ ? std::min<std::uint64_t>(end, volume_->size()) : offset;
    ReadNotes notes;
    for (std::uint64_t at = offset; at < inside;) {
        const std::uint64_t data = std::clamp(volume_->dataFrom(at), at, inside);
        if (data > at) {
            const std::uint64_t first = sectorAfter(at) * kSector, last = sectorOf(data) * kSector;
            if (last > first && !bad_.anyIn(sectorOf(first), sectorOf(last))) {
                keep(at, first);
                setStatus({sectorOf(first), sectorOf(last)}, AreaStatus::Finished, 0, notes);
                keep(last, data);
            } else {
                keep(at, data);
            }
            at = data;
            if (at >= inside) break;
        }
        // A file system reports stretches in its own blocks; the floor keeps a volume that answers
        // oddly from splitting a read into crumbs.
        const std::uint64_t hole = std::clamp(volume_->holeFrom(at), std::min(inside, at + 4096), inside);
        keep(at, hole);
        at = hole;
    }
    keep(std::max(offset, inside), end);  // past the volume's end the read hands zeros, as ever
    return out;
}

ReadResult DriveHandle::readSequential(std::uint8_t* buf, std::size_t n) {
    ReadResult r = readAtOffset(position_, buf, n, own_, ownStream_);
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
