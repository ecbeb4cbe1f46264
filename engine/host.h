// Whoever drives the engine: the window, the command line, or the recording fake of the tests.
// The engine reads settings through it at the moments it names, writes its results into its sinks,
// asks it modal questions, and yields to it in processEvents().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/original_entry.h"
#include "engine/picture.h"
#include "engine/scan/provenance.h"
#include "engine/scan_state.h"

namespace quarrix {

enum class Icon { None, Error, Exclamation, Information };

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// Where and how large the preview picture is drawn inside the preview box, in box pixels.
struct PreviewGeometry {
    bool ok = false;  // false: draw "No Preview Available" instead
    std::int64_t w = 0, h = 0;
    double x = 0, y = 0;
};

// A file's SHA-256 and MD5 as lower-case hexadecimal.
struct FileDigests {
    std::string sha256, md5;
};
// Makes both digests of n bytes. A pure function of the bytes, so the decode workers may call it.
using FileDigester = FileDigests (*)(const std::uint8_t* data, std::size_t n);

// Both digests made piece by piece, for a file too large to hold at once (a video written straight
// from the volume). One object per file, on one thread.
class StreamDigest {
public:
    virtual ~StreamDigest() = default;
    virtual void update(const std::uint8_t* data, std::size_t n) = 0;
    virtual FileDigests finish() = 0;
};
using StreamDigestMaker = std::unique_ptr<StreamDigest> (*)();

// Both digests of several files at once, one file per SIMD lane. One stream of either hash is a
// chain of dependent steps: at one stream's speed the two took a fifth as long as the render checks
// of the same photos. One object per thread.
class DigestBatch {
public:
    virtual ~DigestBatch() = default;
    virtual std::size_t lanes() const = 0;   // files it hashes at once
    virtual std::size_t active() const = 0;  // begun and not yet handed back
    // Begins a file in a free lane; its bytes stay valid until its digests have been handed back.
    virtual void start(std::uint64_t tag, const std::uint8_t* data, std::size_t n) = 0;
    // Hashes on for a bounded while, at least until one file finishes or a budget of bytes is spent,
    // and appends the finished files' tags and digests.
    virtual void advance(std::vector<std::pair<std::uint64_t, FileDigests>>& done) = 0;
};
using DigestBatchMaker = std::unique_ptr<DigestBatch> (*)();

// The kinds of file a scan looks for, as bits (--types, the settings dialog).
enum FileKindBit : unsigned {
    kKindJpeg = 1u << 0,
    kKindRaw = 1u << 1,
    kKindHeif = 1u << 2,
    kKindVideo = 1u << 3,
    kAllKinds = kKindJpeg | kKindRaw | kKindHeif | kKindVideo,
};

// A rebuilt file as a report describes it. Valid only during the call it is handed to.
struct FileRecord {
    std::int64_t sector = 0;                           // where it was found: its name's sector
    const std::vector<std::uint8_t>* bytes = nullptr;  // the file as written or to be written
    // Where each byte came from; empty when the walk's record does not match the bytes.
    std::vector<FileRun> runs;
    std::int32_t width = 0, height = 0;
    bool repaired = false, gapCarved = false, reassembled = false;
    bool cutShort = false;  // ended at the size limit, not at its own end marker
    bool damaged = false;   // holds zeros for sectors that could not be read
    bool asFound = false;   // the bytes as they lie on the volume: bytes holds two zeros more than the file
    // Its start was overwritten: made of what survives, with the header of the file found at
    // donorSector, the lost upper part grey ("Start lost").
    bool orphan = false;
    std::int64_t donorSector = -1;
    // The digests of the file as written, when the worker that checked and wrote it made them
    // already; empty otherwise.
    FileDigests digests;

    // A file of a container format (RAW, HEIF, video) is written straight from the volume and has
    // no bytes in memory: its size, kind and what its check found are given here instead.
    std::string extension = "JPG";  // of its name, without the dot
    std::string kind = "jpeg";      // "jpeg", "raw", "heif", "video"
    std::uint64_t length = 0;       // bytes of a file written from the volume (bytes is null)
    bool partial = false;           // its structure runs on past what was found: saved as found
    double durationSeconds = 0.0;   // of a video; 0 when unknown
    // The card's directory entry whose data begins where this file does, when it still holds one.
    std::optional<OriginalEntry> original;

    // Bytes of the file as written.
    std::size_t size() const {
        if (!bytes) return static_cast<std::size_t>(length);
        return asFound && bytes->size() >= 2 ? bytes->size() - 2 : bytes->size();
    }
};

constexpr const char* kBusyMessage = "I am a little busy right now. Cancel current action and try again.";

class Host {
public:
    virtual ~Host() = default;

    // Settings, read afresh each time the engine asks.
    virtual bool autoSave() const = 0;                 // "Auto Save"
    virtual bool showPreviewsChecked() const = 0;      // "Show previews"
    virtual bool onlyFreeSpace() const = 0;            // "Only free space"
    virtual bool deepScan() const = 0;                 // settings dialog: deep scan
    virtual bool repair() const = 0;                   // attempt file repair
    virtual bool skipCorrupt() const = 0;              // skip corrupted files
    virtual bool ignoreEoi() const = 0;                // ignore EOI
    virtual std::string entropyLowText() const = 0;    // lower entropy box
    virtual std::string entropyHighText() const = 0;   // upper entropy box
    virtual std::string maxFileSizeEntry() const = 0;  // e.g. "6 MB"
    // Threads a scan may use, taken at scan start: 0 for every core; 1 checks each file on the scan
    // thread before it goes on.
    virtual unsigned scanThreads() const { return 0; }
    virtual bool reassemble() const { return false; }  // settings dialog: "Fragment reassembly"
    // Bring back photos whose start was overwritten, from the data that survives (after reassembly).
    virtual bool orphans() const { return false; }
    // Save each photo found in one piece exactly as it lies on the volume, from its start to its end
    // marker, instead of the clean rebuild.
    virtual bool asFound() const { return false; }
    // How the files a scan saves are to be hashed, asked at scan start; null when no one reports
    // their digests. The decode workers hash each file they write, on their own threads.
    virtual FileDigester fileDigester() const { return nullptr; }
    // The same for files written piece by piece; null when no one reports their digests.
    virtual StreamDigestMaker streamDigester() const { return nullptr; }
    // The same digests as fileDigester made for many files at once on the decode workers; null when
    // no one reports them, or when fileDigester is to be used file by file.
    virtual DigestBatchMaker digestBatcher() const { return nullptr; }
    // The kinds of file to look for (FileKindBit), asked at scan start.
    virtual unsigned fileKinds() const { return kAllKinds; }
    // The directory entry (live or deleted) whose data begins at the sector, read from the card's
    // file system before the scan; null when there is none.
    virtual const OriginalEntry* originalEntry(Sector /*sector*/) const { return nullptr; }
    // Save a file that has such an entry under its original path, inside the destination, instead of
    // its sector name.
    virtual bool originalNames() const { return false; }

    // Sinks. A window may keep the latest value and paint at the next processEvents().
    virtual void setHexLabel(const std::string&) {}
    virtual void setFilesLabel(const std::string&) {}
    virtual void setDimensionsLabel(const std::string&) {}
    virtual void addFileEntry(const std::string&) {}
    virtual void setMapTooltip(const std::string&) {}
    virtual int mapWidth() const { return 520; }
    virtual void drawMapColumn(std::int64_t /*x*/, Rgb /*colour*/) {}
    // One block drawn into column x: a host that tells what a column stands for (its blocks, their
    // highest and lowest entropy) hears of every block; the others only draw the column.
    virtual void drawMapBlock(std::int64_t x, std::int64_t /*block*/, double /*entropy*/, Rgb colour) {
        drawMapColumn(x, colour);
    }
    virtual void clearPreview() {}
    // Preview box size in pixels (width, height).
    virtual int previewBoxWidth() const { return 524; }
    virtual int previewBoxHeight() const { return 392; }
    virtual void paintPreview(const Picture&, const PreviewGeometry&) {}
    virtual void paintNoPreview() {}  // "No Preview Available", centred
    virtual void setRepairLamp(bool /*lit*/) {}
    virtual void setGapLamp(bool /*lit*/) {}
    // Whether the host wants a point to resume an interrupted scan from; asked at the progress cadence.
    virtual bool checkpointDue() const { return false; }
    // When it does: the scan is about to take the block at `at`, with every block before it done and
    // its files published (the render checks in flight are waited for first).
    virtual void scanCheckpoint(const ScanPosition& /*at*/) {}
    // progress and total are fixed point (x 10,000), as blockIndex and blockCount.
    virtual void pbUpdate(std::int64_t /*progress*/, std::int64_t /*total*/, const std::string& /*msg*/) {}
    virtual void clearProgress() {}
    // What a scan is doing now, for a progress display that names it: reading the volume, finishing
    // the checks of the last files read, putting photos in pieces together.
    enum class ScanPhase { Reading, Checking, PuttingTogether };
    virtual void scanPhase(ScanPhase) {}

    // Virtual cluster list; k is the list position (entry text k + 1).
    virtual void clusterListReset(int /*n*/) {}
    virtual void clusterSelect(int /*k*/) {}
    virtual bool clusterIsSelected(int /*k*/) const { return true; }

    // The main window's parameter labels, each given its whole text ("start: 8192").
    virtual void setStartLabel(const std::string&) {}
    virtual void setBlockSizeLabel(const std::string&) {}
    virtual void setScanAreaLabel(const std::string& /*text*/, const std::string& /*gbTooltip*/) {}
    virtual void setBlocksLabel(const std::string&) {}
    // The override dialog's size label ("Currently 30GB.") and its "max: " label.
    virtual void setOverrideCurrentLabel(const std::string&) {}
    virtual void setOverrideMaxLabel(const std::string&) {}
    // "Only free space": available or not; making it unavailable also unchecks it.
    virtual void setFreeSpaceAvailable(bool /*available*/) {}
    // Shows the override dialog modally (the geometry has been saved just before); returns when it
    // has been closed with OK or Cancel. The command line applies its geometry options here.
    virtual void runOverrideDialog() {}

    // A file was written to path (auto-save, Save selected, the cluster list's Save).
    virtual void fileSaved(const FileRecord& /*file*/, const std::string& /*path*/) {}
    // A scan found a file that renders: called after it was saved (savedPath "" when it was not
    // saved, or could not be) and before it is listed.
    virtual void fileFound(const FileRecord& /*file*/, const std::string& /*savedPath*/) {}

    // A modal message with an OK button and one of the four looks.
    virtual void message(const std::string& text, Icon icon) = 0;
    // Asks for the destination folder; "" when the user cancels.
    virtual std::string promptDestination() = 0;
    // The cooperative yield: handlers (Cancel above all) run in here.
    virtual void processEvents() {}
};

}  // namespace quarrix
