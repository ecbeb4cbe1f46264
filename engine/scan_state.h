// The one record of state that the engine, the volume layer, the override logic and the windows share.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "disk/atomic_file.h"
#include "disk/drive_io.h"
#include "engine/picture.h"
#include "engine/scan/provenance.h"

namespace quarrix {

// Sector numbers are carried in 64 bits everywhere, so volumes above 1 TiB scan to their end.
using Sector = std::int64_t;

constexpr int kSectorSize = 512;

// Large counts keep four decimal places: the value times 10,000, as a 64-bit integer.
constexpr std::int64_t kFixedOne = 10000;

// Nearest whole number, halves to even (the rounding the whole program uses).
inline std::int64_t roundHalfEven(double v) {
    double r = std::nearbyint(v);  // default FE_TONEAREST: ties to even
    return static_cast<std::int64_t>(r);
}
inline std::int64_t toFixed(double v) {
    return roundHalfEven(v * static_cast<double>(kFixedOne));
}
inline std::int64_t fixedFromWhole(std::int64_t v) {
    return v * kFixedOne;
}
inline double fromFixed(std::int64_t f) {
    return static_cast<double>(f) / static_cast<double>(kFixedOne);
}
// The whole part, as a loop over 1 .. blockCount - 1 takes it.
inline std::int64_t fixedWholePart(std::int64_t f) {
    return f / kFixedOne;
}

// Where a scan stands at a block boundary: every block before blockIndex is done and published.
struct ScanPosition {
    std::int64_t blockIndex = 0;  // fixed point, as ScanState keeps it
    Sector currentSector = 0;     // the first sector of that block
    Sector lastFileEndSector = 0;
    std::int32_t filesDetected = 0;
    bool operator==(const ScanPosition&) const = default;
};

// What fragment reassembly holds at a resume point, enough for a resumed scan to stand where the
// interrupted one stood: the blocks found files hold, the photos waiting for the scan's end (each by
// its start sector and the blocks it had run over, which the resumed scan follows again without
// judging them), and the pieces of the photos already put together, for Save selected.
struct ReassemblyHold {
    using BlockRange = std::pair<std::int64_t, std::int64_t>;  // first and last block, from 0
    struct Held {
        Sector sector = 0;
        double entropy = 0.0;     // of its block, for the map's tool-tip when it is published
        std::int64_t blocks = 0;  // as far as it ran in one piece
        bool operator==(const Held&) const = default;
    };
    struct Put {
        Sector sector = 0;
        std::uint64_t dataLength = 0;
        std::vector<BlockRange> blocks;  // in file order
        bool operator==(const Put&) const = default;
    };
    std::vector<BlockRange> claimed;
    std::vector<Held> held;  // in the order they were found
    std::vector<Put> files;
    bool empty() const { return claimed.empty() && held.empty() && files.empty(); }
    bool operator==(const ReassemblyHold&) const = default;
};

struct ReassemblyRun;
struct OrphanRun;

struct ScanState {
    // Geometry of the selected volume.
    Sector startSector = 0;
    std::int32_t sectorsPerBlock = 0;
    std::int64_t scanArea = 0;    // sectors
    std::int64_t blockCount = 0;  // fixed point, 4 decimals
    Sector savedStartSector = 0;
    std::int32_t savedSectorsPerBlock = 0;
    std::int64_t savedScanArea = 0;
    std::int64_t userAreaSectors = 3;  // 3 = no size picked in the override dialog
    disk::DriveHandle driveHandle;
    // Sectors the boot record claims beyond the drive's end (an image cut short); the scan area
    // stops at the end.
    std::int64_t sectorsMissing = 0;
    std::vector<std::uint8_t> freeBlockMap;  // one bit per block, LSB first, 1 = in use

    // Settings taken from the controls at the moments the scan names.
    std::int32_t maxFileSize = 6291456;
    std::int32_t walkLimit = 0;
    std::int32_t minResolution = 640;
    double entropyLow = 0.0;
    double entropyHigh = 0.0;
    bool gapCarving = false;
    bool showPreviews = false;

    // Progress of the running action.
    bool busy = false;
    std::int64_t blockIndex = 0;  // fixed point, 4 decimals
    Sector currentSector = 0;
    double blockEntropy = 0.0;
    Sector lastFileEndSector = 0;
    // The first sector past the last video found: its blocks are its own, so no search starts a new
    // file in them (every packet of a clip looks like a start).
    Sector heldUntil = 0;
    // The sectors [publishedFrom, publishedUntil) of the last file published whose blocks lie one
    // after another: a file found after its first block and before its end is that file's own bytes
    // (a photo's data, a RAW's second preview), not another file.
    Sector publishedFrom = 0, publishedUntil = 0;
    // The last header walk met a JPEG at the chunk's first byte whose frame is under minResolution;
    // and how many blocks of the scan began with such a picture and gave no file.
    bool smallPictureAtStart = false;
    std::int32_t smallPicturesSkipped = 0;
    std::int32_t filesDetected = 0;
    std::int32_t blocksPerMapColumn = 0;
    // The scan's position as the block it is at began: a file found in that block is resumed from
    // here when it is lost to a Cancel before it was published.
    ScanPosition blockStart;
    // Set when a Cancel ended the scan: the position whose blocks before it have all their files
    // published, from which a resumed scan goes on. Empty after a scan that ran to its end.
    std::optional<ScanPosition> stoppedAt;
    // The earliest block whose file's save a stop of the reads broke off: the file is not counted, and
    // a resume must begin at that block to save it.
    std::optional<ScanPosition> saveStoppedAt;
    // Set when the last scan visited every block it was to visit (a scan area cut at the drive's end
    // included) and nothing was lost to a Cancel: its session has nothing left to resume.
    bool scanFinished = false;

    // Buffers and the state of the walks (all 0-based).
    std::vector<std::uint8_t> blockBuffer;
    std::array<std::uint8_t, kSectorSize> blockHead{};
    std::vector<std::uint8_t> chunk;  // indices 0 .. maxFileSize + 10
    // What the walks read as the chunk: for one pass of a scan, the same bytes where the read-ahead
    // holds them, not copied (null: chunk itself). Never written through: a pass that repairs, or
    // narrows down sectors not read, walks a copy in chunk.
    std::uint8_t* chunkView = nullptr;
    std::size_t chunkViewSize = 0;
    std::uint8_t* walkedChunk() { return chunkView ? chunkView : chunk.data(); }
    const std::uint8_t* walkedChunk() const { return chunkView ? chunkView : chunk.data(); }
    std::size_t walkedChunkSize() const { return chunkView ? chunkViewSize : chunk.size(); }
    std::int32_t chunkPos = 0;
    std::vector<std::uint8_t> rebuilt;
    std::int32_t rebuiltLength = 0;
    std::int32_t imageWidth = 0;
    std::int32_t imageHeight = 0;
    bool restartMarkersOn = false;
    bool clusterTestMode = false;
    bool clusterListMode = false;
    bool clusterWarningShown = false;
    // Where each byte of rebuilt came from, for the report: noted by the walks.
    Provenance provenance;
    std::string destinationFolder;  // empty, or ends with '/'
    // Refuses files that would be the source or lie on its device; set by whoever opened the source
    // and outliving the scan. Null: no source to guard.
    const disk::WriteGuard* writeGuard = nullptr;
    // The open volume's file system as its boot area names it ("" when unrecognised), found at the
    // drive change so that no one needs to read the boot area again.
    std::string fileSystem;
    // Set by a walk that needed a byte past the end of chunk: on a chunk shorter than the size limit,
    // the walk's failure (or its cut) says nothing about the file, which a longer chunk may hold whole.
    bool chunkRanOut = false;
    // Bytes the running scan copied from one of its buffers into another: chunks out of the spans
    // read ahead, and files handed to the decode workers. Counted for the benchmarks.
    std::uint64_t bytesCopied = 0;
    // The lengths of the last files walked whole, round the ring; 0 for none yet. The first chunk a
    // candidate is walked on is sized by them (chunk_read.cpp).
    std::array<std::int32_t, 64> recentFileLengths{};
    std::uint32_t recentFiles = 0;

    // Stands for the hidden picture holder: the picture of the last render check, or none.
    std::shared_ptr<const Picture> heldPicture;

    // Files that could not be written during the running scan or save; reported at its end so a
    // failed write never passes for success.
    std::int32_t saveFailures = 0;
    std::int32_t filesSaved = 0;
    // Of filesSaved, those found in the output folder with the same bytes already (an earlier run, or
    // the same bytes found twice in this one): nothing was written for them, so they are not told as saved.
    std::int32_t filesAlreadyThere = 0;
    bool lastSaveAlreadyThere = false;
    std::string lastSaveError;  // the system's reason for the last failed write
    // Each reason a write failed for, with how many files it cost, in the order first met (a few
    // kinds at most: a full disk, a folder or a link at a file's name ...).
    std::vector<std::pair<std::string, std::int32_t>> saveFailureReasons;
    std::string lastSavedPath;  // where the last file saved is
    // Files saved under a new name because a different file of their own name was there already.
    std::int32_t savedBeside = 0;
    std::string firstSavedBeside;
    // Start sectors of the files of the running scan that reached the maximum file size before their
    // own end marker: kept, since the rows read are real, but never passed off as whole.
    std::vector<Sector> cutShortSectors;
    std::vector<Sector> damagedSectors;  // found files that hold zeros for unreadable sectors
    std::int64_t unreadMapColumn = -1;   // the map column last drawn for a block not read whole
    // The kinds of file the running scan looks for (the host's FileKindBit values), taken at scan start.
    unsigned fileKinds = 0xF;
    // The extension of the file published last, "" for a JPEG: the session records it with the file.
    std::string publishedExtension;
    // Names of container files saved as found because their structure runs past what was found.
    std::vector<std::string> partialFiles;

    // Set while a rebuild from the file list runs, so a second one cannot start inside it.
    bool rebuildRunning = false;

    // "Fragment reassembly", taken at scan start, and what it keeps through the scan and after it
    // (the blocks files hold, the photos still open, and the pieces of those put back together).
    bool reassemble = false;
    std::shared_ptr<ReassemblyRun> reassembly;
    // Photos whose start was overwritten, taken at scan start like reassembly: what the scan noted for
    // them, and the orphans it made.
    std::shared_ptr<OrphanRun> orphans;

    // Set while the block-size vote runs, so a press of its button during the vote's own event
    // processing cannot start a second one inside it.
    bool voteRunning = false;
};

}  // namespace quarrix
