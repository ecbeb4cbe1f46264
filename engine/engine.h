// The carving engine's operations. Each works on the one ScanState; those that talk to the user or
// yield do so through the Host; the render check decodes through the PictureDecoder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/host.h"
#include "engine/picture.h"
#include "engine/scan/entropy_workers.h"
#include "engine/scan/read_ahead.h"
#include "engine/scan/render_pipeline.h"
#include "engine/scan_state.h"
#include "engine/step_timer.h"

namespace quarrix {

namespace formats {
class Format;
class ImageDecoders;
}  // namespace formats

struct Engine {
    ScanState& s;
    Host& host;
    const PictureDecoder& decoder;
    // While a scan runs with decode workers: where completed files go for their render checks.
    RenderPipeline* pipeline = nullptr;
    // While a scan runs with read-ahead: the spans that serve its blocks and its chunk reads.
    ReadAhead* ahead = nullptr;
    // While a file that a worker wrote ahead is published: its write, for saveRecoveredFile to take.
    PreparedSave* prepared = nullptr;
    // The container formats the scan tries (the program's own list when null), and the decoders their
    // checks use beyond JPEG (a JPEG-only set made from decoder when null).
    const std::vector<const formats::Format*>* formats = nullptr;
    const formats::ImageDecoders* decoders = nullptr;
    // Told of every entropy measure, walk and save when set (--profile); none costs nothing.
    StepTimer* timer = nullptr;
};

// Walk result codes.
constexpr int kWalkContinue = 0;
constexpr int kWalkFailed = -1;
constexpr int kWalkComplete = -2;

// --- block entropy and the entropy map (entropy.cpp, entropy_map.cpp)
double log2OrZero(double x);
double entropyOfBytes(const std::uint8_t* data, std::size_t n);
void entropyOf(ScanState& s, const std::uint8_t* data, std::size_t n);  // sets blockEntropy
// The entropy of each of count consecutive blocks of blockBytes, measured on the workers' threads;
// out[i] is exactly what entropyOfBytes gives for block i.
void entropyOfBlocks(const std::uint8_t* data, std::size_t blockBytes, std::size_t count, double* out,
                     EntropyWorkers& workers);
Rgb mapColour(double e);
// Column for block i; blocksPerMapColumn 0 maps one column per block.
std::int64_t mapColumnFor(std::int64_t blockIndexWhole, std::int32_t blocksPerMapColumn);
void drawMapColumn(Engine& e, std::int64_t blockIndexWhole, Rgb colour);

// --- header walk (header_walk.cpp)
inline int readBE16(std::uint8_t high, std::uint8_t low) { return high * 256 + low; }
int headerWalk(ScanState& s);
// The header walk of e's state, told to e's timer: the walk itself sees only the state.
inline int timedHeaderWalk(Engine& e) {
    TimedStep step(e.timer, EngineStep::HeaderWalk);
    return headerWalk(e.s);
}
// Index of the first FF D8 FF at or after from, below end; end when there is none.
std::int64_t findStartMarker(const std::uint8_t* data, std::int64_t from, std::int64_t end);
// The frame-header codes the walks accept and take the picture's size from: baseline (C0), extended
// (C1) and progressive (C2) frames, and their arithmetic-coded forms (C9, CA), which libjpeg decodes.
bool isAcceptedFrame(std::uint8_t code);

// --- data walk and gap carving (data_walk.cpp, gap_carving.cpp)
int dataWalkStep(Engine& e);
// foreignPos in, resumePos out; 0 found, -1 header ran to the end of the chunk.
struct ForeignSkip {
    int result = -1;
    std::int64_t resumePos = 0;
    // The walk over the foreign file read outside the chunk (or had no block size); the data walk
    // then fails.
    bool outOfRange = false;
};
// Chunk positions from which a foreign header was already walked to the end of the chunk without
// meeting a start of scan. A header walk is a function of its position alone, so one that reaches a
// marked position ends the same way; data full of start markers whose headers never end would
// otherwise be walked to the end once for every marker. The data walk only rewrites bytes at and
// just after its own position, behind every later foreign start, so the marks stay true for one walk.
class ForeignHeaderMemo {
public:
    bool failed(std::int64_t g) const {
        const auto i = static_cast<std::size_t>(g);
        return i / 64 < bits_.size() && (bits_[i / 64] >> (i % 64) & 1) != 0;
    }
    void markFailed(std::int64_t g, std::size_t chunkSize) {
        if (bits_.empty()) bits_.assign(chunkSize / 64 + 1, 0);  // only once a foreign header fails
        const auto i = static_cast<std::size_t>(g);
        if (i / 64 < bits_.size()) bits_[i / 64] |= std::uint64_t{1} << (i % 64);
    }

private:
    std::vector<std::uint64_t> bits_;
};
ForeignSkip skipForeignFile(const ScanState& s, std::int64_t foreignPos, ForeignHeaderMemo* memo = nullptr);

// --- candidate recognition (candidate.cpp)
std::string hexPadded(int width, unsigned value);
std::string signatureText(const ScanState& s);  // 44 hex digits of blockHead[0..21]
void testCandidate(Engine& e);
// True when the sector's first bytes start a JPEG or a camera RAW container, as the scan tests them.
bool beginsLikePhoto(const std::uint8_t* sector);
// The file published over sectors [from, until): files found inside it after its start are its own.
inline void holdPublished(ScanState& s, Sector from, Sector until) {
    if (until <= s.publishedUntil) return;
    s.publishedFrom = from;
    s.publishedUntil = until;
}
// Whether a block's first bytes begin a file of a kind the scan looks for (JPEG, RAW, HEIF, video).
bool beginsWithKnownFile(const Engine& e, const std::uint8_t* head);
int walkCandidate(Engine& e);
void acceptCandidate(Engine& e);
// The one place a completed file is published, on the scan thread and in the order found: tool-tip,
// the picture held, dimensions, auto-save, list entry, files count, preview, a yield.
void publishFound(Engine& e, FoundFile& file);

// --- scan driver (scan_driver.cpp)
// With resumeFrom, the scan starts as usual, then continues from that position of an earlier scan
// of the same source and settings instead of from block 1, with what reassembly held there. False
// (after a message) when what it held cannot be taken up again: nothing was scanned.
bool scanDrive(Engine& e, const ScanPosition* resumeFrom = nullptr, const ReassemblyHold* held = nullptr);
// Maximum-file-size entry ("6 MB") to bytes; 0 when it matches none.
std::int32_t maxFileSizeFromEntry(const std::string& entry);
// Minimum-resolution entry ("0.3 (640*480)") to pixels; -1 when it matches none.
std::int32_t minResolutionFromEntry(const std::string& entry);
// When sectors of the open drive could not be read: one exclamation message with their number.
void reportUnreadableSectors(Engine& e);
// When files of the scan were cut at the maximum file size: one exclamation message naming them.
void reportCutShort(Engine& e);
// When container files were saved as found but their structure runs on past them: one message naming them.
void reportPartial(Engine& e);
// Names the found files that hold zeros for sectors that could not be read.
void reportDamaged(Engine& e);
// Cancel: ends the running scan or save at its next test.
void cancelAction(Engine& e);

// --- render check and preview (render_check.cpp)
// forPreview false: the picture will not be shown, so the decoder may reduce it as far as it likes.
std::shared_ptr<const Picture> pictureFromBytes(Engine& e, const std::vector<std::uint8_t>& bytes,
                                                std::size_t firstIndex, std::size_t byteCount,
                                                bool forPreview = true);
// The decode of the render check alone: touches neither the state nor the host, so a worker thread
// may run it with a decoder of its own.
std::shared_ptr<const Picture> checkDecode(const PictureDecoder& decoder, const std::uint8_t* data,
                                           std::size_t size);
// A picture to be shown that was decoded smaller than its preview box keeps its bytes, so the window
// can decode it again at the size it paints.
std::shared_ptr<const Picture> keptForPreview(Engine& e, std::shared_ptr<const Picture> picture,
                                              const std::uint8_t* data, std::size_t size);
PreviewGeometry previewGeometry(double boxW, double boxH, double picW, double picH);
void drawPreview(Engine& e);  // draws heldPicture into the preview box
// Resize rebuilt to rebuiltLength + 2 bytes (the walked bytes and two zeros), check it renders,
// hold the picture; true when it renders.
bool renderRebuilt(Engine& e, bool forPreview = true);

// --- saving (saving.cpp)
std::string recoveredFileName(Sector sector);  // " 123456" (the sign position is a blank)
// The name a recovered file goes under in folder: base + ext, or " (2)", " (3)" ... before ext beside
// different files of that name. there: the file at that name holds this file already (holdsThisFile
// says so); err: no name can be had (a folder or a link in the way, a thousand copies).
struct FreeName {
    std::string name;
    bool there = false;
    bool beside = false;  // not the first name
    int err = 0;
    std::string obstacle;  // with err: what stands at the name ("a FIFO is at its name")
};
// A file that could not be written, and why: counted, and the reason kept for the end's message.
void noteSaveFailure(ScanState& s, const std::string& reason);
FreeName freeNameIn(const std::string& folder, const std::string& base, const std::string& ext,
                    const std::function<bool(const std::string& path)>& holdsThisFile);
bool saveRecoveredFile(Engine& e, const std::string& nameText);
void saveSelectedEntry(Engine& e, Sector sector);
// A container file's entry ("2051.CR2"): found again at its sector and written from the volume.
bool saveContainerEntry(Engine& e, Sector sector, const std::string& extension);
// Save selected over the given list: entries' texts, and which are selected; hasCurrent as the
// list's current index >= 0.
void saveSelected(Engine& e, const std::vector<std::string>& entries, const std::vector<bool>& selected,
                  bool hasCurrent);
// The virtual cluster list's Save button; currentEntry is the file list's current entry text.
void saveAsDisplayed(Engine& e, const std::string& currentEntry);
// The file in rebuilt (its rebuiltLength + 2 bytes) as the report records it, from the last walk's
// provenance; sector is where it was found.
FileRecord recordOfRebuilt(const ScanState& s, Sector sector);
// Removes the temporary files a save left in folder when its process died in the middle of it
// (kill -9, a crash, a power cut); those of a live process are left alone.
void removeLeftoverParts(const std::string& folder);
// When files were saved under a new name beside a different file of their own name: one message
// naming the first; when saveFailures > 0: one exclamation message naming the count, the
// destination folder and each reason, with its count when there was more than one.
void reportSaveFailures(Engine& e);

// --- virtual cluster list and manual rebuild (cluster_list.cpp)
int clusterEntryCount(const ScanState& s);  // n
void rebuildFromEntry(Engine& e, Sector sector);

// --- fragment reassembly in the scan (reassembly_scan.cpp)
void beginReassembly(Engine& e);  // at scan start, when the setting is on
// A candidate whose walk failed, or a completed one as it is published (with its render check's
// picture): true when reassembly has dealt with it (published it put together, or holds it until the
// end of the scan); false leaves it to the usual publishing.
bool reassemblyTakes(Engine& e, const std::shared_ptr<const Picture>& picture, bool walkCompleted);
// At scan end: resolves the photos held and publishes them. False when a Cancel came while they were
// resolved: nothing was published, and what is held stays as the loop left it.
bool finishReassembly(Engine& e);
// Whether reassembly is publishing the photos it held (those it could not complete it names itself).
bool reassemblyPublishing(const ScanState& s);
// What reassembly holds now (as the loop left it, once the end of the scan resolves it); empty when
// it is off.
ReassemblyHold reassemblyHold(const ScanState& s);
// Takes up what an interrupted scan held, after beginReassembly: follows each held photo again over
// the blocks it had, and marks the blocks as they were. False with why when the source no longer
// gives the same photos.
bool restoreReassembly(Engine& e, const ReassemblyHold& held, std::string& why);
// For a file the scan put back together from pieces: fills rebuilt with it (marking its blocks in the
// cluster list in List mode) and returns true.
bool rebuildReassembled(Engine& e, Sector sector, const std::function<void()>& onHeaderAccepted);

// --- chunk read with its messages and yields (chunk_read.cpp)
// True when every sector read; otherwise the system's reason is told (when sayUnreadable) and the
// unreadable sectors read as zeros.
bool readChunk(Engine& e, Sector sector, std::int32_t byteCount, bool sayUnreadable = true);
// The sectors a chunk read could not read, and why, handed to the caller to tell.
struct ChunkFailure {
    std::vector<disk::SectorRange> ranges;
    std::string reason;
};
// The same, telling nothing: what failed goes to `failure`, for the caller to tell once it knows
// which of those sectors are still unread.
bool readChunk(Engine& e, Sector sector, std::int32_t byteCount, ChunkFailure& failure);
// The chunk a candidate is first walked on: larger photos are walked again on a larger one.
constexpr std::size_t kFirstChunkBytes = std::size_t{8} << 20;
// The smallest first chunk: sized by the photos the scan has met, most of them fit the first one.
constexpr std::size_t kSmallestFirstChunk = std::size_t{1} << 20;
// Re-create chunk and rebuilt with indices 0 .. min(loadBytes, maxFileSize) + 10, all zero.
void resetPassBuffers(ScanState& s, std::size_t loadBytes = ~std::size_t{0});
// After a complete walk: makes rebuilt the file's bytes as they lie in chunk, from its start marker to
// the end of its end marker, when the walk took it in one stretch (nothing repaired, cut, carved
// around or put together). False, and nothing changed, otherwise.
// declaredEnd, when given, is where the file says it ends in chunk, past its end marker.
bool takeAsFound(ScanState& s, std::int64_t declaredEnd = 0);
// Where a JPEG in c[from, eoiEnd) says it ends: past eoiEnd when it declares pictures or a video after
// its end marker (MPF index, XMP Container or MicroVideoOffset, SEF trailer) that lie in c[0, size)
// where declared. beyond: a declaration reaches past size, so a longer chunk may hold the rest.
struct DeclaredEnd {
    std::int64_t end = 0;
    bool beyond = false;
};
DeclaredEnd declaredJpegEnd(const std::uint8_t* c, std::int64_t from, std::int64_t eoiEnd, std::int64_t size);
// One pass: fresh buffers, the chunk read from sector, the header walk and, when it accepts (after
// onHeaderAccepted, if given), the data walk to its end. kWalkComplete or kWalkFailed.
int rereadAndWalk(Engine& e, Sector sector, const std::function<void()>& onHeaderAccepted = {});

}  // namespace quarrix
