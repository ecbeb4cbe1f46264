// Photos whose beginning was overwritten. A camera that reformats a card and shoots again writes its
// new photos over the first clusters of the old ones; what is left of an old photo is a run of
// entropy-coded data with no header, no tables and no start of image, ending with the photo's own
// end marker. Such an orphan is decoded with a header borrowed from a photo of the same camera found
// on the card: the search finds the bit and the block within the MCU where decoding falls into step,
// keeps only a decode that runs cleanly to the end marker, and counts the MCUs back from there to
// put the surviving rows where they stood. The lost upper part is encoded grey.
//
// Everything here works on explicit inputs (the run's bytes, the donors), so it is tested without a
// scan and can run off the scan thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/jpeg/jpeg_scan_decoder.h"

namespace quarrix {

// A header that may decode orphans: that of a photo found on the card.
struct OrphanDonor {
    std::vector<std::uint8_t> header;  // FF D8 ... the start-of-scan segment
    ScanLayout layout;
    std::int64_t sector = 0;  // where the photo was found (its name)
};

// The donor when the header is one the decoder follows (baseline, one scan); false otherwise.
bool makeOrphanDonor(const std::uint8_t* file, std::size_t size, std::int64_t sector, OrphanDonor& out);
// Donors decode the same orphans when their Huffman tables, sampling and restart interval agree:
// one of each kind is enough.
bool sameCoding(const OrphanDonor& a, const OrphanDonor& b);

struct OrphanOptions {
    // Where decoding may fall into step: bit offsets within the first this many bytes of the run.
    // Huffman codes resynchronise within a few blocks, so a start near the run's beginning is found
    // in this window; the blocks before it are lost at most.
    int syncBytes = 96;
    // Blocks a start must decode without error before it is followed to the end.
    int screenBlocks = 96;
    // Starts followed to the end marker for one donor before it is given up.
    int fullDecodes = 6;
    // Work a single orphan may cost, in bytes decoded over all tries, as a multiple of its own size
    // plus a fixed part: the work stays linear in the blocks examined whatever the card holds.
    std::int64_t workPerByte = 24;
    std::int64_t workFixed = std::int64_t{8} << 20;
    // Memory for the decoded state of one orphan (two row means a MCU); larger runs are not taken.
    std::int64_t memoryBudget = std::int64_t{256} << 20;
};

struct OrphanStats {
    std::int64_t bytesDecoded = 0;  // over all tries, screens included
    std::int64_t starts = 0;        // (bit, phase) starts tried
    std::int64_t fullDecodes = 0;
    bool overWork = false;    // an orphan was given up at its work budget
    bool overMemory = false;  // an orphan's frame was too large for the memory budget
};

struct OrphanPicture {
    bool ok = false;
    int donor = -1;                  // index into the donors given
    std::vector<std::uint8_t> file;  // a complete JPEG: the borrowed header, grey MCUs, the orphan's data
    int width = 0, height = 0;       // of the frame written
    int mcusWide = 0, mcusHigh = 0;
    std::int64_t firstMcu = 0;  // where the surviving part begins in the frame (MCUs, row-major)
    std::size_t syncByte = 0;   // where in the run the decoding fell into step
    int syncBit = 0;
    int phase = 0;  // the block within the MCU it began with
    bool restartMarked = false;
    bool widthChanged = false;      // the frame is not the donor's width (found from row continuity)
    std::array<int, 4> dcOffset{};  // added to each component's DC (coefficient units)
};

// Decodes the run data[0..size), which ends just past its FF D9, with each donor in turn; the first
// whose decode runs to the end marker gives the picture. ok false when none does.
OrphanPicture recoverOrphan(const std::uint8_t* data, std::size_t size,
                            const std::vector<OrphanDonor>& donors, const OrphanOptions& options,
                            OrphanStats& stats);

// How a block of the volume reads as a piece of a JPEG's entropy-coded data.
enum class ScanDataBlock {
    Not,     // a marker other than a stuffed FF 00 or a restart marker, or too little variety
    Middle,  // scan data throughout
    End,     // scan data up to an FF D9 inside it (endAt: the offset just past the D9)
};
ScanDataBlock classifyScanData(const std::uint8_t* block, std::size_t size, std::size_t* endAt = nullptr);

// Row continuity: of the widths in MCUs from minWide to maxWide, the one under which the top rows of
// the MCUs (in decode order) best meet the bottom rows of those above them; 0 when there are too few
// MCUs to tell. rowCost is the mean difference at the meeting rows under a width (lower is smoother).
int widthFromRows(const std::vector<float>& tops, const std::vector<float>& bottoms, int minWide, int maxWide,
                  double* bestCost = nullptr);
double rowCost(const std::vector<float>& tops, const std::vector<float>& bottoms, int wide);

}  // namespace quarrix
