#include "override/vote.h"

#include <algorithm>
#include <vector>

namespace quarrix {

namespace {

constexpr const char* kZeroSizeMessage = "I can not scan due to 0 size";
constexpr const char* kDoneText = "Done, click OK to accept values.";

const std::array<std::string, 4> kSpinner = {
    "Please wait for data collection  |",
    "Please wait for data collection  /",
    "Please wait for data collection  -",
    "Please wait for data collection  \\",
};

const std::array<const char*, kVoteSizes> kVoteCaptions = {
    "Votes for 1 sect/block: ",  "Votes for 2 sect/block: ",   "Votes for 4 sect/block: ",
    "Votes for 8 sect/block: ",  "Votes for 16 sect/block: ",  "Votes for 32 sect/block: ",
    "Votes for 64 sect/block: ", "Votes for 128 sect/block: ", "Votes for 256 sect/block: ",
};

// Clears the running flag however the vote ends.
class RunningFlag {
public:
    explicit RunningFlag(bool& flag) : flag_(flag) { flag_ = true; }
    ~RunningFlag() { flag_ = false; }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;

private:
    bool& flag_;
};

}  // namespace

bool isPhotoStart(const std::uint8_t* b, std::size_t n) {
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return true;
    if (n < 4) return false;
    if (b[0] == 0x49 && b[1] == 0x49 && b[2] == 0x2A && b[3] == 0x00) return true;
    return b[0] == 0x4D && b[1] == 0x4D && b[2] == 0x00 && b[3] == 0x2A;
}

int voteSlotFor(std::int64_t d) {
    int slot = 0;
    while (slot < kVoteSizes - 1 && d % 2 == 0) {
        d /= 2;
        ++slot;
    }
    return slot;
}

std::int32_t voteWinner(const VoteCounts& counts, std::int32_t keep) {
    std::int32_t best = 0;
    std::int32_t winner = keep;
    for (int slot = 0; slot < kVoteSizes; ++slot) {
        if (counts[slot] > best) {
            best = counts[slot];
            winner = std::int32_t{1} << slot;
        }
    }
    return winner;
}

std::string votesText(const VoteCounts& counts) {
    std::string text;
    for (int slot = 0; slot < kVoteSizes; ++slot) {
        text += kVoteCaptions[slot];
        text += std::to_string(counts[slot]);
        text += "\r\n";
    }
    return text;
}

const std::string& nextSpinnerText(const std::string& current) {
    for (std::size_t i = 0; i < kSpinner.size(); ++i)
        if (current == kSpinner[i]) return kSpinner[(i + 1) % kSpinner.size()];
    return current;
}

int blockSizeEntryFor(std::int32_t sectorsPerBlock) {
    for (int slot = 0; slot < kVoteSizes; ++slot)
        if (sectorsPerBlock == (std::int32_t{1} << slot)) return slot;
    return -1;
}

namespace {

// The area the vote runs over: a size picked in the dialog is not the scan area until OK, but it is
// what the user asked to have looked at.
Sector votingArea(const ScanState& s) {
    constexpr std::int64_t kNoSizePicked = 3;
    return s.userAreaSectors != kNoSizePicked ? s.userAreaSectors : s.scanArea;
}

}  // namespace

namespace {

// The sectors of the vote, read a stretch at a time up to the next point where events run (a Stop
// or a size picked there takes effect before anything further is read), never past the end asked
// for: one read of a megabyte where a sector at a time cost a system call each, minutes on a large
// card. Each sector is read once; holes of a sparse image are zeros without a read.
class VoteReader {
public:
    // The bytes of sector `sector`, reading the stretch [sector, end) when it is not held; null when
    // it could not be read (no hit can lie there).
    const std::uint8_t* sector(ScanState& s, Sector sector, Sector end) {
        if (sector < first_ || sector >= first_ + count_) load(s, sector, end);
        const std::size_t i = static_cast<std::size_t>(sector - first_);
        return unread_[i] ? nullptr : bytes_.data() + i * kSectorSize;
    }

private:
    void load(ScanState& s, Sector from, Sector end) {
        first_ = from;
        count_ = std::max<Sector>(1, end - from);
        const std::size_t n = static_cast<std::size_t>(count_);
        bytes_.assign(n * kSectorSize, 0);
        unread_.assign(n, false);
        disk::DriveHandle& d = s.driveHandle;
        const std::uint64_t offset = static_cast<std::uint64_t>(from) * kSectorSize;
        for (const disk::DriveHandle::Stretch& r : d.stretchesToRead(offset, n * kSectorSize)) {
            if (r.to <= r.from) continue;
            std::uint8_t* at = bytes_.data() + (r.from - offset);
            const std::size_t len = static_cast<std::size_t>(r.to - r.from);
            // Every sector may hold a photo start: those a failed read passed over are asked for on
            // their own, as a read of one sector would have.
            if (!d.readAtSector(static_cast<Sector>(r.from / kSectorSize), at, len))
                d.fillIn(r.from, at, len);
        }
        // A sector that cannot be read is no hit, however it reads back.
        if (d.unreadIn(from, from + count_))
            for (std::size_t i = 0; i < n; ++i)
                unread_[i] = d.unreadIn(from + static_cast<Sector>(i), from + static_cast<Sector>(i) + 1);
    }

    Sector first_ = 0, count_ = 0;
    std::vector<std::uint8_t> bytes_;
    std::vector<bool> unread_;
};

}  // namespace

bool getblocksize(ScanState& s, Host& host, OverrideView& view) {
    if (s.voteRunning) return false;

    s.blockBuffer.assign(kSectorSize, 0);
    s.driveHandle.seekToSector(0);
    s.currentSector = 1;
    int hits = 0;

    if (votingArea(s) == 0) {
        host.message(kZeroSizeMessage, Icon::Error);
        return true;
    }

    RunningFlag running(s.voteRunning);
    view.setOkCancelEnabled(false);
    std::string progress = kSpinner[0];
    view.setProgressText(progress);
    view.setVoteProgress(0);
    VoteCounts counts{};

    // Past the drive's end there is nothing to vote on, however large a scan area was picked.
    const Sector held =
        s.driveHandle.valid()
            ? static_cast<Sector>((s.driveHandle.volume()->size() + kSectorSize - 1) / kSectorSize)
            : 0;
    VoteReader reader;

    // The read position starts at sector 0 while the counter starts at 1: the first pass reads
    // sector 0 under the number 1, and sector 1 itself is never read.
    // The end is taken at every pass: a size picked while the vote runs moves it.
    while (s.currentSector < std::min(votingArea(s), held) && hits < kVoteHitLimit) {
        // The number of the sector this pass reads; Stop may move the counter while events run,
        // and a hit in this pass must still be counted where it lies.
        const Sector here = s.currentSector;
        const Sector end = std::min(votingArea(s), held);
        // Up to and with the next sector at which events run.
        const Sector stretchEnd = std::min(end, (here / kVoteYieldEvery + 1) * kVoteYieldEvery + 1);
        const std::uint8_t* bytes = here == 1 ? reader.sector(s, 0, 1) : reader.sector(s, here, stretchEnd);

        if (here % kVoteYieldEvery == 0) {
            const std::string& next = nextSpinnerText(progress);
            if (&next != &progress) {
                progress = next;
                view.setProgressText(progress);
            }
            view.setVoteProgress(static_cast<int>(here * 100 / std::max<Sector>(end, 1)));
            host.pbUpdate(fixedFromWhole(here), fixedFromWhole(end), "Voting ..");
            host.processEvents();
        }

        if (bytes && isPhotoStart(bytes, kSectorSize)) {
            ++hits;
            progress = "Please wait .. " + std::to_string(2 * hits) + "%";
            view.setProgressText(progress);
            if (hits == 1) {
                s.startSector = here;
            } else {
                const std::int64_t d = here - s.startSector;
                if (d >= 1) ++counts[static_cast<std::size_t>(voteSlotFor(d))];
            }
        }

        s.currentSector += 1;
    }
    host.clearProgress();

    s.sectorsPerBlock = voteWinner(counts, s.sectorsPerBlock);
    view.selectBlockSize(blockSizeEntryFor(s.sectorsPerBlock));
    if (s.startSector > s.sectorsPerBlock) view.setStartText(std::to_string(s.startSector));
    view.setVotesText(votesText(counts));
    s.driveHandle.seekToSector(0);
    view.setVoteProgress(100);
    view.setOkCancelEnabled(true);
    view.setProgressText(kDoneText);
    return true;
}

void stopVote(ScanState& s) {
    s.currentSector = std::max(s.scanArea, votingArea(s)) + 1;
}

int RangeVote::votes() const {
    int n = 0;
    for (std::int32_t c : counts) n += c;
    return n;
}

RangeVote voteOverRange(ScanState& s, Host& host, Sector from, Sector to, OverrideView* view) {
    RangeVote r;
    r.end = from;
    if (s.voteRunning || !s.driveHandle.valid()) return r;
    RunningFlag running(s.voteRunning);
    const Sector held = static_cast<Sector>(s.driveHandle.volume()->size() / kSectorSize);
    to = std::min(to, held);
    // Reads of 128 sectors: the dialog's vote reads one sector at a time, which on a large card
    // without many photos costs minutes where this costs seconds.
    constexpr Sector kBatch = 128;
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(kBatch) * kSectorSize);
    std::string progress = kSpinner[0];
    if (view) view->setProgressText(progress);
    Sector nextYield = (from / kVoteYieldEvery + 1) * kVoteYieldEvery;
    Sector at = from;
    while (at < to && r.hits < kVoteHitLimit && !r.stopped) {
        // A hole of a sparse image holds no photo start: passed over unread, so a terabyte image of
        // a few photos is voted on in the time its photos take.
        const Sector data = std::min(
            to, static_cast<Sector>(s.driveHandle.dataFrom(static_cast<std::uint64_t>(at) * kSectorSize) /
                                    kSectorSize));
        if (data > at) {
            at = data;
            r.end = at;
            nextYield = std::max(nextYield, (at / kVoteYieldEvery) * kVoteYieldEvery);
            if (at >= to) break;
        }
        const Sector n = std::min(kBatch, to - at);
        // Unreadable sectors read as zeros, and zeros are no photo start.
        if (!s.driveHandle.readAtSector(at, buf.data(), static_cast<std::size_t>(n) * kSectorSize))
            std::fill(buf.begin(), buf.end(), 0);
        for (Sector i = 0; i < n && r.hits < kVoteHitLimit; ++i) {
            if (!isPhotoStart(buf.data() + i * kSectorSize, kSectorSize)) continue;
            const Sector here = at + i;
            ++r.hits;
            if (r.hits == 1) {
                r.firstHit = here;
            } else {
                ++r.counts[static_cast<std::size_t>(voteSlotFor(here - r.firstHit))];
            }
            r.end = here + 1;
        }
        if (r.hits < kVoteHitLimit) r.end = at + n;
        at += n;
        if (at >= nextYield) {
            nextYield += kVoteYieldEvery;
            if (view && to > from) view->setVoteProgress(static_cast<int>((at - from) * 100 / (to - from)));
            if (view && r.hits == 0) {
                progress = nextSpinnerText(progress);
                view->setProgressText(progress);
            } else if (view) {
                view->setProgressText("Please wait .. " + std::to_string(2 * r.hits) + "%");
            }
            // Stop moves the counter to just past the scan area; any change of it here is a Stop.
            const Sector marker = s.currentSector = at;
            host.processEvents();
            r.stopped = s.currentSector != marker;
        }
    }
    if (view && !r.stopped) view->setVoteProgress(100);
    s.driveHandle.seekToSector(0);
    return r;
}

Sector gridStartFrom(Sector voted, std::int32_t blockSize, Sector floor) {
    if (blockSize <= 1 || voted < floor) return floor;
    return floor + (voted - floor) % blockSize;
}

VotedGeometry votedGeometry(const RangeVote& vote, Sector from) {
    VotedGeometry g;
    g.vote = vote;
    g.sectorsPerBlock = voteWinner(vote.counts, 1);
    g.startSector = vote.firstHit >= 0 ? gridStartFrom(vote.firstHit, g.sectorsPerBlock, from) : from;
    return g;
}

std::string votedGeometryText(const VotedGeometry& g) {
    const RangeVote& v = g.vote;
    if (v.votes() == 0)
        return "every sector from sector " + std::to_string(g.startSector) + " (" +
               (v.hits == 0 ? std::string("no photo start was found") : std::string("one photo start only")) +
               ", so no block size to vote for)";
    const auto won = v.counts[static_cast<std::size_t>(blockSizeEntryFor(g.sectorsPerBlock))];
    return "blocks of " + std::to_string(g.sectorsPerBlock) + " sectors from sector " +
           std::to_string(g.startSector) + " (the spacing of " + std::to_string(v.hits) +
           " photo starts: " + std::to_string(won) + " of " + std::to_string(v.votes()) + " votes)";
}

}  // namespace quarrix
