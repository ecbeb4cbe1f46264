// The block-size vote: reads the volume sector by sector from its start, and lets the distances
// between sectors that begin like a photo vote for the allocation unit.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/host.h"
#include "engine/scan_state.h"
#include "override/override_view.h"

namespace quarrix {

constexpr int kVoteSizes = 9;          // 1, 2, 4, ... 256 sectors
constexpr int kVoteHitLimit = 49;      // hits, so 48 votes
constexpr int kVoteYieldEvery = 2000;  // sectors between spinner steps and event processing

using VoteCounts = std::array<std::int32_t, kVoteSizes>;

// True when the sector's first bytes are a JPEG start (FF D8 FF) or a TIFF header (II*\0, MM\0*).
bool isPhotoStart(const std::uint8_t* sector, std::size_t n);

// Position in 1, 2, 4, ... 256 of the largest power of two that divides d (d >= 1); 256 takes
// every multiple of 256.
int voteSlotFor(std::int64_t d);

// Winner over the counts: the size with the most votes, ties to the smaller; `keep` when every
// count is 0.
std::int32_t voteWinner(const VoteCounts& counts, std::int32_t keep);

// Position of the block size in the list "1", "2", "4", ... "256"; -1 when it is none of them.
int blockSizeEntryFor(std::int32_t sectorsPerBlock);

// The nine "Votes for N sect/block: " lines, each ended by CR LF.
std::string votesText(const VoteCounts& counts);

// The next spinner text after `current`; a text outside the cycle stays as it is.
const std::string& nextSpinnerText(const std::string& current);

// "Help me determine values". Returns false, and changes nothing, when a vote is already running
// (a second press during the running vote's event processing); true when it ran (also when it
// only told the user that the scan area is 0).
bool getblocksize(ScanState& s, Host& host, OverrideView& view);

// "Stop": ends a running vote at its next loop test.
void stopVote(ScanState& s);

// The vote as the program runs it by itself, where no boot record gives the geometry: over the
// sectors from..to-1 of the open volume, each read under its own number, in reads of many sectors.
// It ends at the 49th photo start, at `to`, at the volume's end, or at a Stop (stopVote, which Ctrl-C
// and the dialog's Stop button call) during the event processing every 2000 sectors.
struct RangeVote {
    int hits = 0;
    VoteCounts counts{};
    Sector firstHit = -1;  // the first photo start, -1 when none was seen
    Sector end = 0;        // the sector after the last one looked at
    bool stopped = false;
    int votes() const;
};
RangeVote voteOverRange(ScanState& s, Host& host, Sector from, Sector to, OverrideView* view = nullptr);

// The lowest sector at or above floor on the grid of blockSize-sector blocks through voted: the
// vote's first photo start brought down by whole blocks, so that no photo before it is left out.
Sector gridStartFrom(Sector voted, std::int32_t blockSize, Sector floor = 0);

// The scan geometry a vote gives: the winner's block size and the grid start from `from`; a vote with
// no votes (fewer than two photo starts) gives every sector from `from`.
struct VotedGeometry {
    Sector startSector = 0;
    std::int32_t sectorsPerBlock = 1;
    RangeVote vote;
};
VotedGeometry votedGeometry(const RangeVote& vote, Sector from);

// One sentence on what a voted geometry is and where it came from, for the note on the command
// line and the override dialog.
std::string votedGeometryText(const VotedGeometry& g);

}  // namespace quarrix
