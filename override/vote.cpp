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
    VoteCounts counts{};

    // Past the drive's end there is nothing to vote on, however large a scan area was picked.
    const Sector held = s.driveHandle.valid()
                            ? static_cast<Sector>((s.driveHandle.volume()->size() + kSectorSize - 1) / kSectorSize)
                            : 0;

    // The read position starts at sector 0 while the counter starts at 1: the first pass reads
    // sector 0 under the number 1, and sector 1 itself is never read.
    // Read at every pass: a size picked while the vote runs moves its end.
    while (s.currentSector < std::min(votingArea(s), held) && hits < kVoteHitLimit) {
        // The number of the sector this pass reads; Stop may move the counter while events run,
        // and a hit in this pass must still be counted where it lies.
        const Sector here = s.currentSector;
        if (s.blockBuffer.size() < static_cast<std::size_t>(kSectorSize)) s.blockBuffer.assign(kSectorSize, 0);
        // A sector that cannot be read is no hit; testing the previous sector's bytes again would
        // count one photo start twice and cast a bogus vote.
        const bool readOk = s.driveHandle.readSequential(s.blockBuffer.data(), kSectorSize).ok;

        if (here % kVoteYieldEvery == 0) {
            const std::string& next = nextSpinnerText(progress);
            if (&next != &progress) {
                progress = next;
                view.setProgressText(progress);
            }
            host.processEvents();
        }

        if (readOk && s.blockBuffer.size() >= static_cast<std::size_t>(kSectorSize) &&
            isPhotoStart(s.blockBuffer.data(), kSectorSize)) {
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
        s.driveHandle.seekToSector(s.currentSector);
    }

    s.sectorsPerBlock = voteWinner(counts, s.sectorsPerBlock);
    view.selectBlockSize(blockSizeEntryFor(s.sectorsPerBlock));
    if (s.startSector > s.sectorsPerBlock) view.setStartText(std::to_string(s.startSector));
    view.setVotesText(votesText(counts));
    s.driveHandle.seekToSector(0);
    view.setOkCancelEnabled(true);
    view.setProgressText(kDoneText);
    return true;
}

void stopVote(ScanState& s) { s.currentSector = std::max(s.scanArea, votingArea(s)) + 1; }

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
        const Sector data = std::min(to, static_cast<Sector>(s.driveHandle.dataFrom(static_cast<std::uint64_t>(at) * kSectorSize) / kSectorSize));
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
    return "blocks of " + std::to_string(g.sectorsPerBlock) + " sectors from sector " + std::to_string(g.startSector) +
           " (the spacing of " + std::to_string(v.hits) + " photo starts: " + std::to_string(won) + " of " +
           std::to_string(v.votes()) + " votes)";
}

}  // namespace quarrix
