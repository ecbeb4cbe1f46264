// The block loop over the scan area: reads each block (or, in free-space mode, the first sector of
// each free block), gates it by entropy and hands its first sector to the candidate test.
#include "engine/scan/scan_driver.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/context.h"
#include "engine/jpeg/data_walk.h"
#include "engine/jpeg/header_walk.h"
#include "engine/orphans/orphan_scan.h"
#include "engine/reassembly/reassembly_scan.h"
#include "engine/scan/candidate.h"
#include "engine/scan/entropy.h"
#include "engine/scan/entropy_workers.h"
#include "engine/scan/read_ahead.h"
#include "engine/scan/render_pipeline.h"
#include "engine/scan/saving.h"

namespace quarrix {

namespace {

constexpr std::int64_t kProgressCadence = 500;
constexpr double kGapCarvingFactor = 2.5;
constexpr std::int32_t kWalkMargin = 1024;

constexpr Rgb kUnreadColour{224, 32, 32};

std::string secondsText(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, seconds < 10 ? "%.1f s" : "%.0f s", seconds);
    return buf;
}

// The progress text, with the bad areas met so far and what they cost once there are any.
std::string scanningText(const ScanState& s) {
    if (!s.driveHandle.valid()) return "Scanning ..";
    const disk::FailureStats f = s.driveHandle.failureStats();
    if (f.badAreas == 0) return "Scanning ..";
    return "Scanning .. " + std::to_string(f.badAreas) + (f.badAreas == 1 ? " bad area, " : " bad areas, ") +
           secondsText(f.failingSeconds) + (f.badAreas == 1 ? " lost to it" : " lost to them");
}

constexpr const char* kCannotScan = "I can not scan this drive. Use Override to set scan parameters.";

struct SizeEntry {
    std::string_view text;
    std::int32_t value;
};

constexpr std::array<SizeEntry, 13> kMaxFileSizes{{
    {"2 MB", 2097152},
    {"3 MB", 3145728},
    {"4 MB", 4194304},
    {"5 MB", 5242880},
    {"6 MB", 6291456},
    {"8 MB", 8388608},
    {"10 MB", 10485760},
    {"12 MB", 12582912},
    {"20 MB", 20971520},
    {"40 MB", 41943040},
    {"60 MB", 62914560},
    {"80 MB", 83886080},
    {"100 MB", 104857600},
}};

constexpr std::array<SizeEntry, 8> kMinResolutions{{
    {"0 (no limit)", 0},
    {"0.3 (640*480)", 640},
    {"0.7 (1024*768)", 1024},
    {"1.0 (1280*960)", 1280},
    {"1.9 (1600*1200)", 1600},
    {"3.0 (2048*1536)", 2048},
    {"6.0 (3008*2000)", 3008},
    {"12.0 (4920*3264)", 4920},
}};

// The leading number of a text box, as a user types it: blanks before it are passed over, anything
// after it is ignored, and a box with no number reads as 0. Independent of the process locale, so a
// desktop set to a comma decimal separator still reads "7.9" as the box shows it.
double leadingNumber(const std::string& text) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p < end && *p == '+') ++p;
    double v = 0.0;
    auto [ptr, ec] = std::from_chars(p, end, v);
    if (ec != std::errc()) return 0.0;
    return v;
}

// Block k of the scan is bit (k - 1) mod 8 of byte (k - 1) div 8. A block past the end of the map
// (the override dialog may have stretched the geometry) is taken as free, so the scan still reads it.
bool isBlockInUse(const ScanState& s, std::int64_t block) {
    if (block < 1) return false;
    const std::uint64_t bit = static_cast<std::uint64_t>(block - 1);
    const std::uint64_t byte = bit / 8;
    if (byte >= s.freeBlockMap.size()) return false;
    return (s.freeBlockMap[byte] >> (bit % 8)) & 1u;
}

// A message of the scan thread comes after the files found before it, as in a scan that publishes
// each file before it reads on.
void scanMessage(Engine& e, const std::string& text, Icon icon) {
    if (e.pipeline) e.pipeline->settle();
    e.host.message(text, icon);
}

// The end of a block: the files whose checks are done are published. A scan lists as many files as
// it finds; a list of files has no limit of its own (the limit a list widget once had is gone).
void blockDone(Engine& e) {
    if (RenderPipeline* p = e.pipeline) p->publishReady();
}

void freeSpaceStep(Engine& e, std::int64_t block) {
    ScanState& s = e.s;
    if (!isBlockInUse(s, block)) {
        s.driveHandle.seekToSector(s.currentSector);
        // Any failed read is reported, also in a map byte that marks some blocks in use: a bad
        // sector in free space is just as worth knowing about.
        if (!s.driveHandle.readSequential(s.blockBuffer.data(), kSectorSize).ok)
            scanMessage(e, s.driveHandle.systemErrorText(), Icon::None);
        std::memcpy(s.blockHead.data(), s.blockBuffer.data(), kSectorSize);
        if (s.currentSector >= s.heldUntil) testCandidate(e);
    }
}

// Normal mode reads blocks ahead in spans of about 16 MiB, one read a span, and measures the entropy
// of a span's blocks on several cores at once; the loop still takes them one at a time and in order,
// so files, messages and yields are those of reading block by block. The volume layer reads a span
// around its bad sectors; each one found is told when the loop reaches the block it lies in.
class BlockSpan {
public:
    BlockSpan(unsigned threads, StepTimer* timer) : workers_(std::clamp(threads, 1u, 8u), timer) {}

    // The bytes and entropy of the block that begins at sector, reading a new span (of at most
    // blocksLeft blocks) when the current one does not hold it; false when there is no volume to read.
    // unreadable gets the messages for the bad sectors found in this block or before it.
    bool take(ScanState& s, Sector sector, std::int64_t blocksLeft, const std::uint8_t*& data,
              double& entropy, std::vector<std::string>& unreadable) {
        const std::int64_t blockSectors = s.sectorsPerBlock;
        if (count_ == 0 || sector < first_ || (sector - first_) % blockSectors != 0 ||
            (sector - first_) / blockSectors >= count_) {
            if (!load(s, sector, blocksLeft)) return false;
        }
        const std::size_t i = static_cast<std::size_t>((sector - first_) / blockSectors);
        data = bytes_.data() + i * blockBytes_;
        entropy = entropies_[i];
        while (!pending_.empty() && pending_.front().first < sector + blockSectors) {
            unreadable.push_back(std::move(pending_.front().second));
            pending_.pop_front();
        }
        return true;
    }

private:
    bool load(ScanState& s, Sector sector, std::int64_t blocksLeft) {
        count_ = 0;
        if (!s.driveHandle.valid()) return false;
        blockBytes_ = static_cast<std::size_t>(s.sectorsPerBlock) * kSectorSize;
        const std::int64_t perSpan =
            std::max<std::int64_t>(1, (std::int64_t{16} << 20) / static_cast<std::int64_t>(blockBytes_));
        count_ = std::clamp<std::int64_t>(blocksLeft, 1, perSpan);
        first_ = sector;
        const std::size_t n = static_cast<std::size_t>(count_);
        bytes_.resize(n * blockBytes_);
        entropies_.resize(n);
        s.driveHandle.readAtSector(sector, bytes_.data(), bytes_.size());
        for (const disk::SectorRange& r : s.driveHandle.newlyUnreadable())
            pending_.emplace_back(r.first, s.driveHandle.unreadableText({r}));
        entropyOfBlocks(bytes_.data(), blockBytes_, n, entropies_.data(), workers_);
        return true;
    }

    EntropyWorkers workers_;
    std::size_t blockBytes_ = 0;
    Sector first_ = 0;
    std::int64_t count_ = 0;
    std::vector<std::uint8_t> bytes_;
    std::vector<double> entropies_;
    std::deque<std::pair<Sector, std::string>> pending_;  // first bad sector and its message, in order
};

// False when the reads were stopped (a Cancel, Ctrl-C) while the block was being taken: what came
// may be zeros the card never gave, so the block is left for a resume to read, not passed.
bool normalStep(Engine& e, BlockSpan& span, std::int64_t block, std::int64_t blocksLeft) {
    ScanState& s = e.s;
    const std::uint8_t* data = nullptr;
    double entropy = 0.0;
    std::vector<std::string> unreadable;
    const bool got = e.ahead ? e.ahead->block(block, data, entropy, unreadable)
                             : span.take(s, s.currentSector, blocksLeft, data, entropy, unreadable);
    if (s.driveHandle.stopped()) return false;
    if (got) {
        for (const std::string& text : unreadable) scanMessage(e, text, Icon::None);
        std::memcpy(s.blockHead.data(), data, kSectorSize);
        s.blockEntropy = entropy;
        if (s.orphans) noteOrphanBlock(s, block, data, s.blockBuffer.size());
    } else {
        // The position is normally right already; this seek keeps it right after a switch from
        // free-space mode, whose last read left it one sector into an earlier block.
        s.driveHandle.seekToSector(s.currentSector);
        if (!s.driveHandle.readSequential(s.blockBuffer.data(), s.blockBuffer.size()).ok)
            scanMessage(e, s.driveHandle.systemErrorText(), Icon::None);
        std::memcpy(s.blockHead.data(), s.blockBuffer.data(), kSectorSize);
        {
            TimedStep step(e.timer, EngineStep::Entropy);
            entropyOf(s, s.blockBuffer.data(), s.blockBuffer.size());
        }
        if (s.orphans) noteOrphanBlock(s, block, s.blockBuffer.data(), s.blockBuffer.size());
    }
    // A block the card would not give whole: its column shows that, whatever else it holds, and its
    // entropy (of zeros where sectors are missing) says nothing, so a start read at its head is
    // tested anyway.
    bool unread = false, headRead = true;
    if (s.driveHandle.valid()) {
        const Sector end = s.currentSector + s.sectorsPerBlock;
        unread =
            s.driveHandle.unreadIn(s.currentSector, end) || s.driveHandle.readLateIn(s.currentSector, end);
        if (unread) headRead = !s.driveHandle.unreadIn(s.currentSector, s.currentSector + 1);
    }
    const std::int64_t column = mapColumnFor(block, s.blocksPerMapColumn);
    if (unread) s.unreadMapColumn = column;
    drawMapColumn(e, block,
                  unread || s.unreadMapColumn == column ? kUnreadColour : mapColour(s.blockEntropy));
    // A small file alone in a large cluster leaves the block mostly zeros, far under the window: a
    // block that begins with a known file's signature is tried whatever its entropy.
    const bool inWindow = (unread && headRead) ||
                          (s.entropyLow <= s.blockEntropy && s.blockEntropy <= s.entropyHigh) ||
                          beginsWithKnownFile(e, s.blockHead.data());
    // The blocks of a file already found are its own: a stream's packets or a photo's data that
    // happen to look like a start there are not a new file.
    if (s.currentSector < s.heldUntil) return true;
    if (e.host.deepScan()) {
        if (s.lastFileEndSector < s.currentSector && inWindow) testCandidate(e);
    } else if (inWindow) {
        testCandidate(e);
    }
    return true;
}

// A resume point holds every file of the blocks before it, so the files still being checked are
// published first; that costs the workers a moment of idling once every few seconds.
void takeCheckpoint(Engine& e, RenderPipeline* pipeline) {
    ScanState& s = e.s;
    // With reassembly on, the session takes what it holds from the state as it stands here.
    if (pipeline) pipeline->settle();
    if (!s.busy) return;  // a Cancel ran while they were published: the loop is ending
    e.host.scanCheckpoint({s.blockIndex, s.currentSector, s.lastFileEndSector, s.filesDetected});
}

}  // namespace

std::int32_t maxFileSizeFromEntry(const std::string& entry) {
    for (const auto& m : kMaxFileSizes)
        if (m.text == entry) return m.value;
    return 0;
}

std::int32_t minResolutionFromEntry(const std::string& entry) {
    for (const auto& m : kMinResolutions)
        if (m.text == entry) return m.value;
    return -1;
}

void cancelAction(Engine& e) {
    e.s.blockIndex = e.s.blockCount;
    e.s.busy = false;
    e.host.clearProgress();
}

namespace {

// "sectors 4 to 7, 9, ...": up to a few runs, where they lie says whether they can matter (a FAT, a
// photo, free space).
std::string sectorsWhere(std::vector<disk::SectorRange> runs) {
    const bool more = runs.size() > 5;
    if (more) runs.resize(5);
    std::string where = disk::sectorRangesText(runs) + (more ? ", ..." : "");
    where[0] = 's';  // inside the sentence
    return where;
}

std::string sectorsText(std::int64_t n) {
    return std::to_string(n) + (n == 1 ? " sector" : " sectors");
}

}  // namespace

void reportUnreadableSectors(Engine& e) {
    const disk::DriveHandle& d = e.s.driveHandle;
    // What a Cancel's stopped reads left unread is not the card's doing: on a healthy card a Cancel
    // says nothing of unread sectors.
    const disk::UnreadSummary u = d.unreadSummary();
    if (u.total() <= 0) return;
    std::string text;
    // The sectors the card failed to give when asked for on their own, named.
    if (u.failedSectors > 0)
        text = sectorsText(u.failedSectors) + " of this drive could not be read (" + sectorsWhere(u.failed) +
               (u.failedSectors == 1 ? "); the scan took it as zeros." : "); the scan took them as zeros.");
    // Apart from them, what was never asked for on its own: no photo needed it.
    if (u.leftUnreadSectors > 0)
        text += std::string(text.empty() ? "" : " ") + sectorsText(u.leftUnreadSectors) + " (" +
                sectorsWhere(u.leftUnread) + ") " + (u.leftUnreadSectors == 1 ? "was" : "were") +
                " left unread, as zeros, where reads failed or the card kept failing: no photo needed " +
                (u.leftUnreadSectors == 1 ? "it" : "them") + ", and a thorough scan reads " +
                (u.leftUnreadSectors == 1 ? "it." : "them.");
    if (u.givenUpSectors > 0)
        text += std::string(text.empty() ? "" : " ") + sectorsText(u.givenUpSectors) +
                " marked unfinished by a mapfile " + (u.givenUpSectors == 1 ? "was" : "were") + " not read.";
    const disk::FailureStats f = d.failureStats();
    if (f.failingReads > 0)
        text += " The card failed " + std::to_string(f.failingReads) +
                (f.failingReads == 1 ? " read" : " reads") + " in " + std::to_string(f.badAreas) +
                (f.badAreas == 1 ? " bad area" : " bad areas") + ", " + secondsText(f.failingSeconds) +
                " of waiting.";
    e.host.message(text, Icon::Exclamation);
}

namespace {

// The first twenty of a list of files, and how many more: a message stays readable on any card.
template <typename T>
std::string firstOf(const std::vector<T>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < 20; ++i) {
        if constexpr (std::is_same_v<T, std::string>)
            text += (i ? ", " : "") + items[i];
        else
            text += (i ? ", " : "") + std::to_string(items[i]);
    }
    if (items.size() > 20) text += ", ... (" + std::to_string(items.size() - 20) + " more)";
    return text;
}

}  // namespace

void reportDamaged(Engine& e) {
    const std::vector<Sector>& hit = e.s.damagedSectors;
    if (hit.empty()) return;
    e.host.message(std::to_string(hit.size()) +
                       " file(s) are damaged: sectors of them could not be read and are " +
                       "zeros in the saved file (start sectors): " + firstOf(hit) + ".",
                   Icon::Exclamation);
}

void reportCutShort(Engine& e) {
    const std::vector<Sector>& cut = e.s.cutShortSectors;
    if (cut.empty()) return;
    e.host.message(std::to_string(cut.size()) +
                       " file(s) reached the maximum file size before their end and " +
                       "were kept cut short (start sectors): " + firstOf(cut) +
                       ". A larger maximum file size brings them back whole.",
                   Icon::Exclamation);
}

void reportPartial(Engine& e) {
    const std::vector<std::string>& part = e.s.partialFiles;
    if (part.empty()) return;
    e.host.message(
        std::to_string(part.size()) + " file(s) are saved as found but are partial: parts of them lay " +
            "elsewhere on the card or were overwritten (a fragmented or overwritten file): " + firstOf(part) +
            ".",
        Icon::Exclamation);
}

bool scanDrive(Engine& e, const ScanPosition* resumeFrom, const ReassemblyHold* held) {
    ScanState& s = e.s;
    Host& host = e.host;
    s.stoppedAt.reset();
    s.saveStoppedAt.reset();
    s.scanFinished = false;

    // A negative block size is as unusable as none, and would size the block buffer absurdly.
    if (s.sectorsPerBlock <= 0 || s.scanArea == 0 || s.blockCount == 0) {
        host.message(kCannotScan, Icon::Error);
        return true;
    }

    const int mapWidth = host.mapWidth();
    s.blocksPerMapColumn =
        mapWidth > 0 ? static_cast<std::int32_t>(roundHalfEven(fromFixed(s.blockCount) / mapWidth)) : 0;
    s.blockBuffer.assign(static_cast<std::size_t>(s.sectorsPerBlock) * kSectorSize, 0);

    s.blockIndex = kFixedOne;
    host.setFilesLabel("Files:");
    s.filesDetected = 0;
    s.lastFileEndSector = 0;
    s.saveFailures = 0;
    s.saveFailureReasons.clear();
    s.savedBeside = 0;
    s.filesSaved = 0;
    s.filesAlreadyThere = 0;
    s.bytesCopied = 0;
    s.recentFiles = 0;
    s.cutShortSectors.clear();
    s.damagedSectors.clear();
    s.partialFiles.clear();
    s.fileKinds = host.fileKinds();
    s.unreadMapColumn = -1;

    s.driveHandle.seekToSector(s.startSector);
    // Where photos can begin: a read that fails still reads these, so no start is lost with it.
    s.driveHandle.setBlockGrid(s.startSector, s.sectorsPerBlock);

    s.entropyLow = leadingNumber(host.entropyLowText());
    s.entropyHigh = leadingNumber(host.entropyHighText());

    if (std::int32_t listed = maxFileSizeFromEntry(host.maxFileSizeEntry()); listed > 0)
        s.maxFileSize = listed;
    s.walkLimit = s.maxFileSize - kWalkMargin;

    if (s.gapCarving) {
        const std::int64_t last = roundHalfEven(s.maxFileSize * kGapCarvingFactor + 10);
        s.chunk.assign(static_cast<std::size_t>(last + 1), 0);
        s.maxFileSize = static_cast<std::int32_t>(roundHalfEven(s.maxFileSize * kGapCarvingFactor));
    }

    s.currentSector = s.startSector;
    s.heldUntil = 0;
    s.publishedFrom = s.publishedUntil = 0;
    s.smallPicturesSkipped = 0;
    s.busy = true;
    // The pieces of the last scan's reassembled files are no longer those of this one.
    s.reassembly.reset();
    s.reassemble = host.reassemble();
    if (s.reassemble) beginReassembly(e);
    s.orphans.reset();
    if (host.orphans()) beginOrphans(e);
    if (resumeFrom && held && s.reassemble) {
        std::string why;
        if (!restoreReassembly(e, *held, why)) {
            s.reassembly.reset();
            s.busy = false;
            host.message("The interrupted scan cannot be resumed: " + why + ".", Icon::Error);
            return false;
        }
    }

    if (resumeFrom) {
        s.blockIndex = resumeFrom->blockIndex;
        s.currentSector = resumeFrom->currentSector;
        s.lastFileEndSector = resumeFrom->lastFileEndSector;
        s.filesDetected = resumeFrom->filesDetected;
        s.driveHandle.seekToSector(s.currentSector);
        host.setFilesLabel("Files: " + std::to_string(s.filesDetected));
    }

    // The end is fixed here; Cancel raises blockIndex to blockCount, which is past it.
    std::int64_t lastIndex = s.blockCount - kFixedOne;
    std::int64_t progressTotal = s.blockCount;
    // A scan area given by hand may run past the drive's end, by as much as a terabyte on a small
    // card: blocks that begin beyond it hold nothing, and reading their zeros could take days.
    if (s.driveHandle.valid()) {
        const auto held =
            static_cast<Sector>((s.driveHandle.volume()->size() + kSectorSize - 1) / kSectorSize);
        const std::int64_t inside =
            held > s.startSector ? (held - s.startSector + s.sectorsPerBlock - 1) / s.sectorsPerBlock : 0;
        if (fixedWholePart(lastIndex) > inside) {
            host.message("The scan area runs past the end of the drive (" + std::to_string(held) +
                             " sectors): the scan ends there.",
                         Icon::Exclamation);
            lastIndex = fixedFromWhole(inside);
            progressTotal = lastIndex + kFixedOne;
        }
    }
    const std::int64_t lastBlock = fixedWholePart(lastIndex);
    const unsigned threads = scanWorkers(host.scanThreads());
    BlockSpan span(threads, e.timer);
    // One thread keeps every read, walk and check on the scan thread, in turn. More put the checks on
    // workers and the reads on a thread of their own.
    std::unique_ptr<RenderPipeline> pipeline;
    std::unique_ptr<ReadAhead> ahead;
    if (threads > 1) pipeline = std::make_unique<RenderPipeline>(e, threads);
    // On one thread the spans are read as the loop and the chunks first need them; on more, on a
    // thread of their own. Either way the card is read in the same spans in the same order.
    if (s.driveHandle.valid())
        ahead = std::make_unique<ReadAhead>(s.driveHandle, s.startSector, s.blockBuffer.size(), lastBlock,
                                            static_cast<std::size_t>(s.maxFileSize) + 11,
                                            std::min(threads, 8u), threads > 1, e.timer);
    e.pipeline = pipeline.get();
    e.ahead = ahead.get();
    s.blockStart = {s.blockIndex, s.currentSector, s.lastFileEndSector, s.filesDetected};
    // A Cancel seen while the held photos were taken up again: the scan stops where it was to resume.
    if (!s.busy) s.blockIndex = lastIndex + kFixedOne;
    std::int64_t blocksBegun = 0;
    host.scanPhase(Host::ScanPhase::Reading);
    // Set when the reads were stopped before the block at s.blockStart was read: the scan ends before it.
    bool readsStopped = false;
    // A stop makes every later read give zeros at once, so the Cancel behind it must run before the
    // next block, not at the next yield (hundreds of blocks on): those blocks were never read, and a
    // session must not count them done. A Cancel that came before the loop (during the vote, while
    // the directories were read) stops it before its first block.
    const auto stoppedNow = [&] {
        if (!s.driveHandle.stopped()) return false;
        host.processEvents();
        return !s.busy;
    };
    for (; s.blockIndex <= lastIndex; s.blockIndex += kFixedOne) {
        const std::int64_t block = fixedWholePart(s.blockIndex);
        s.blockStart = {s.blockIndex, s.currentSector, s.lastFileEndSector, s.filesDetected};
        if (stoppedNow()) {
            readsStopped = true;
            break;
        }
        ++blocksBegun;
        if (s.blockIndex % (kProgressCadence * kFixedOne) == 0) {
            if (host.checkpointDue()) takeCheckpoint(e, pipeline.get());
            host.pbUpdate(s.blockIndex, progressTotal, scanningText(s));
            host.processEvents();
        }

        if (host.onlyFreeSpace()) {
            freeSpaceStep(e, block);
            blockDone(e);
            s.currentSector += s.sectorsPerBlock;
        } else {
            if (!normalStep(e, span, block, lastBlock - block + 1) && stoppedNow()) {
                --blocksBegun;
                readsStopped = true;
                break;
            }
            s.currentSector += s.sectorsPerBlock;
            s.driveHandle.seekToSector(s.currentSector);
            blockDone(e);
        }
    }
    // Where a Cancel leaves the scan when no file was lost to it: past the last block it took.
    // Cancel raises blockIndex past the end, so the block is counted from the one last begun.
    const bool stoppedInLoop = !s.busy;
    ScanPosition reached = s.blockStart;
    if (blocksBegun > 0 && !readsStopped)
        reached = {s.blockStart.blockIndex + kFixedOne, s.currentSector, s.lastFileEndSector, 0};
    // Cancel drops the checks still in flight: nothing of them is saved, listed or counted.
    std::optional<ScanPosition> lost;
    if (s.busy) host.scanPhase(Host::ScanPhase::Checking);
    if (pipeline) {
        if (s.busy)
            pipeline->settle();
        else
            pipeline->dropAll();
        lost = pipeline->firstLost();
        e.pipeline = nullptr;
        pipeline.reset();
    }
    if (ahead) {
        // Passes kept rebuilt at full size; the last one that completed leaves it trimmed, as ever.
        if (ahead->lastPassComplete) {
            const std::size_t n = static_cast<std::size_t>(std::max(s.rebuiltLength, 0));
            s.rebuilt.resize(n + 2);
            s.rebuilt[n] = 0;
            s.rebuilt[n + 1] = 0;
        }
        e.ahead = nullptr;
        ahead.reset();
    }

    // A cancelled scan drops the photos it still holds, as it drops the checks in flight; a resumed
    // scan takes them up again.
    if (s.saveStoppedAt && (!lost || s.saveStoppedAt->blockIndex < lost->blockIndex)) lost = s.saveStoppedAt;
    if (s.reassemble && s.busy) host.scanPhase(Host::ScanPhase::PuttingTogether);
    bool settled = !s.reassemble || (s.busy && finishReassembly(e));
    // Orphans come last: the photos found and put together have first claim on every block.
    if (settled && !stoppedInLoop && !lost && s.busy && s.orphans) settled = finishOrphans(e);
    if (stoppedInLoop || lost || !settled) {
        // Every file published was found before the first one lost, and reassembly has seen only
        // those: the resume point is the block the lost one was found in.
        s.stoppedAt = lost ? *lost : reached;
        s.stoppedAt->filesDetected = s.filesDetected;
    }
    s.scanFinished = !s.stoppedAt;
    host.message("Scan complete!", Icon::Information);
    reportCutShort(e);
    reportPartial(e);
    reportDamaged(e);
    reportSaveFailures(e);
    reportUnreadableSectors(e);
    s.busy = false;
    host.clearProgress();
    return true;
}

}  // namespace quarrix
