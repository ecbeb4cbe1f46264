// Fragment reassembly: puts a photo back together from blocks of the volume when its data does not
// run on in one piece. The photo is decoded block by block; where a block breaks the decoder or does
// not continue the picture (its rows do not match the rows above them), the search tries the free
// blocks around that point, decoding each on from the saved decoder state, and takes one only when it
// is clearly the best and continues the picture. Several open photos are resolved together, best match
// first, so that a block goes to one photo only. A photo is given back only when it decodes to its
// end-of-image marker with every MCU of its frame: never a photo passed off as whole.
//
// Everything here works on explicit inputs (a block source, the claimed-block map, the photo's saved
// state), so it can run off the scan thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/jpeg/jpeg_scan_decoder.h"

namespace quarrix {

// Blocks of the scan area, numbered from 0 at its start sector.
class BlockSource {
public:
    virtual ~BlockSource() = default;
    virtual std::int64_t blockCount() const = 0;
    virtual std::size_t blockBytes() const = 0;
    // count blocks from first into out (count x blockBytes bytes); false on a read error.
    virtual bool read(std::int64_t first, std::int64_t count, std::uint8_t* out) const = 0;
};

// Which blocks a recovered file holds, kept through the scan.
class ClaimedBlocks {
public:
    void resize(std::int64_t blocks) {
        bits_.assign(static_cast<std::size_t>((blocks + 63) / 64), 0);
        size_ = blocks;
    }
    std::int64_t size() const { return size_; }
    bool claimed(std::int64_t b) const {
        return b < 0 || b >= size_ || ((bits_[static_cast<std::size_t>(b / 64)] >> (b % 64)) & 1u);
    }
    void claim(std::int64_t b) {
        if (b >= 0 && b < size_) bits_[static_cast<std::size_t>(b / 64)] |= std::uint64_t{1} << (b % 64);
    }
    void release(std::int64_t b) {
        if (b >= 0 && b < size_) bits_[static_cast<std::size_t>(b / 64)] &= ~(std::uint64_t{1} << (b % 64));
    }
    void claimRange(std::int64_t first, std::int64_t last) {
        for (std::int64_t b = first; b <= last; ++b) claim(b);
    }
    // The runs of claimed blocks, first and last, in order; words with no claim or all claimed are
    // passed over whole, so a map of millions of blocks is read in a moment.
    std::vector<std::pair<std::int64_t, std::int64_t>> runs() const {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        std::int64_t from = -1;
        for (std::int64_t b = 0; b < size_;) {
            const std::uint64_t word = bits_[static_cast<std::size_t>(b / 64)];
            if (b % 64 == 0 && b + 64 <= size_ && (word == 0 || word == ~std::uint64_t{0})) {
                if (word == 0 && from >= 0) {
                    out.emplace_back(from, b - 1);
                    from = -1;
                } else if (word != 0 && from < 0) {
                    from = b;
                }
                b += 64;
                continue;
            }
            const bool on = (word >> (b % 64)) & 1u;
            if (on && from < 0) from = b;
            if (!on && from >= 0) {
                out.emplace_back(from, b - 1);
                from = -1;
            }
            ++b;
        }
        if (from >= 0) out.emplace_back(from, size_ - 1);
        return out;
    }

private:
    std::vector<std::uint64_t> bits_;
    std::int64_t size_ = 0;
};

struct ReassemblyOptions {
    // How far before and after a fragmentation point the search looks for the next piece, at most:
    // a photo's own search reaches photoWindows times the size its data so far points to, so a
    // small photo does not search megabytes of other photos' data at every break.
    std::int64_t windowBytes = 8 << 20;
    double photoWindows = 8.0;
    // A candidate continues the picture when its rows differ from the rows above by no more than this
    // many times the photo's own differences between rows.
    double continuityLimit = 3.0;
    // ... and it is taken only when the next best scores at least this many times worse.
    double clearMargin = 1.5;
    // Fragmentation points a photo may have before it is given up (keeps a hopeless photo cheap).
    int maxPieces = 64;
    // What the photos held may take in memory together: their decoded state is set by the frame size
    // their headers claim, which is no measure of what is on the card. The photos held take at most
    // half of it and a frame whose state would take more than a quarter is never opened (a trial
    // copies a photo, and the scan's own buffers need room); photos beyond it are left to what the
    // walk gives.
    std::int64_t memoryBudget = defaultMemoryBudget();
    // The largest file the scan takes: a frame whose smallest possible scan data (two bits an 8x8
    // block) is larger cannot be one on this card. 0 for no limit.
    std::int64_t maxFileBytes = 0;
    // Candidate blocks a photo may decode in its searches before it is given up: the work on one
    // photo stays bounded whatever the card holds, so the whole grows with the number of photos.
    // Below this ceiling a photo's budget is decodesPerBlock for each block its frame can hold plus
    // decodesFloor, so the work on it is in proportion to the photo, not to the card around it.
    std::int64_t decodesPerPhoto = 1 << 20;
    std::int64_t decodesPerBlock = 128;
    std::int64_t decodesFloor = 4096;

    // 1 GiB, or a quarter of the machine's memory when that is less.
    static std::int64_t defaultMemoryBudget();
};

// Why a photo was not opened, or was given up, for the scan's message.
enum class Refusal { None, NotFollowed, FrameTooLarge, OverMemory };

// The work and the refusals of a reassembly, for the message and for the budget tests.
struct ReassemblyStats {
    std::int64_t candidateDecodes = 0;  // blocks decoded as candidates in the searches, trials included
    std::int64_t searches = 0;
    int framesTooLarge = 0;      // never opened: the frame's state exceeds the budget or the size limit
    int overMemory = 0;          // not opened: the photos held already take the budget
    int overWork = 0;            // given up on reaching decodesPerPhoto
    std::int64_t heldBytes = 0;  // the state of the photos held now
    std::int64_t peakHeldBytes = 0;
};

// Where a photo begins: its cleaned header (SOI to the end of the start-of-scan segment, as the data
// walk rebuilds it) and where its entropy-coded data begins on the volume.
struct PhotoStart {
    std::int64_t startBlock = 0;       // the block the candidate was found at
    std::vector<std::uint8_t> header;  // FF D8 ... the SOS segment
    std::int64_t dataOffset = 0;       // byte offset of the first entropy-coded byte from startBlock
};

struct ReassembledPhoto {
    bool complete = false;
    bool fragmented = false;  // more than one piece
    // The blocks in file order: those of the first piece from startBlock on, then the chosen ones.
    std::vector<std::int64_t> blocks;
    std::vector<std::uint8_t> file;  // header, data, FF D9 (only when complete)
};

// The reassembly of one or more photos against the same volume and claimed-block map.
class Reassembler {
public:
    Reassembler(const BlockSource& source, ClaimedBlocks& claimed, ReassemblyOptions options = {});
    ~Reassembler();
    Reassembler(const Reassembler&) = delete;
    Reassembler& operator=(const Reassembler&) = delete;

    // Follows the photo over its contiguous blocks to its first fragmentation point. Returns its index,
    // or -1 when the header is not one this decoder follows. A photo that completes here is contiguous;
    // its blocks are claimed either way.
    // With followBlocks >= 0 it takes that many blocks from its start without judging them: the
    // photo then stands as an earlier open of it left it after as many (a resumed scan taking up what
    // the interrupted one held, whose claimed blocks it restores itself).
    // A photo not opened says why in lastRefusal().
    int open(const PhotoStart& start, std::int64_t followBlocks = -1);
    Refusal lastRefusal() const { return lastRefusal_; }
    const ReassemblyStats& stats() const { return stats_; }
    const ReassemblyOptions& options() const { return options_; }
    // The memory the decoded state of a frame takes.
    static std::int64_t stateBytes(const ScanLayout& layout);
    bool completed(int photo) const;
    // Resolves every open photo, best match first. stopped, when given, is asked between the steps;
    // once it says true the resolving ends where it stands and false is returned (the photos are then
    // half resolved, fit only to be dropped).
    bool resolve(const std::function<bool()>& stopped = {});
    ReassembledPhoto result(int photo) const;
    std::size_t blockCount(int photo) const;
    // Frees what a photo holds once its result has been taken.
    void release(int photo);
    std::size_t photoCount() const;

    struct Photo;

private:
    struct Judged {
        bool valid = false;      // decodes on from the photo's state, and is no filler
        bool completes = false;  // ends the photo
        double score = 0;        // continuity (see the .cpp)
        int pairs = 0;
    };
    Judged judge(Photo& p, std::int64_t block, const std::uint8_t* bytes, bool search = false);
    bool walk(Photo& p);
    void follow(Photo& p, std::int64_t blocks);
    struct Candidate {
        std::int64_t block = -1;
        double score = 0;
        bool completes = false;
        bool ambiguous = false;
        bool none = true;
        std::vector<std::int64_t> rivals;  // when ambiguous: the best and those too close to it
        bool overWork = false;             // the search ran out of the photo's work budget
    };
    Candidate bestContinuation(Photo& p);
    void finish(Photo& p);
    // Whether the blocks a..b, decoded on from the photo's state, run on as one piece of its data.
    bool runsInto(Photo& p, std::int64_t a,
                  std::int64_t b);  // the photo is complete or given up: its state is freed
    // For an ambiguous choice: follows each rival on a copy of the photo as far as the choices are
    // clear; the one rival whose copy completes, or -1.
    std::int64_t settleByTrial(Photo& p, const Candidate& c);
    void accept(Photo& p, std::int64_t block);
    std::vector<std::int64_t>* trialClaims_ = nullptr;  // claims a trial makes, released after it

    const BlockSource& source_;
    ClaimedBlocks& claimed_;
    ReassemblyOptions options_;
    std::vector<std::unique_ptr<Photo>> photos_;
    std::vector<std::uint8_t> window_, scratch_;
    Refusal lastRefusal_ = Refusal::None;
    ReassemblyStats stats_;
};

}  // namespace quarrix
