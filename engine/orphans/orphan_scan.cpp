// Orphan recovery inside the scan (see orphan_scan.h).
#include "engine/orphans/orphan_scan.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

#include "engine/context.h"
#include "engine/orphans/orphans.h"
#include "engine/reassembly/reassembly.h"
#include "engine/reassembly/reassembly_scan.h"
#include "engine/scan/candidate.h"
#include "engine/scan/chunk_read.h"

namespace quarrix {

namespace {

// Photos of one camera share their tables, so a few headers cover a card; more would only multiply
// the tries on every run that is no orphan.
constexpr std::size_t kMaxDonors = 16;
// Shorter runs hold too few MCUs to tell a true decode from chance.
constexpr std::size_t kSmallestOrphan = 4096;

struct MadeOrphan {
    std::int64_t firstBlock = 0;
    std::size_t bytes = 0;
};

}  // namespace

struct OrphanRun {
    std::int64_t blocks = 0;
    std::size_t blockBytes = 0;
    ClaimedBlocks claimed;  // blocks of the files found
    // Blocks right after a file cut short at the size limit: what follows is its own rest, no orphan.
    std::vector<std::int64_t> continued;
    std::vector<std::int64_t> ends;  // blocks in which scan data ends, as the loop met them
    std::vector<OrphanDonor> donors;
    std::map<Sector, MadeOrphan> files;
    OrphanOptions options;
    OrphanStats stats;
    bool publishing = false;  // an orphan being published lends no header and claims nothing here
};

namespace {

// An FF D9 in the block. memchr over the FF bytes is ten times as fast as memmem here: the loop
// reads every block on the scan thread, and on a card without orphans this is all orphan recovery
// costs it.
bool holdsEndMarker(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* p = data;
    const std::uint8_t* last = data + size - 1;
    while (p < last) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, 0xFF, static_cast<std::size_t>(last - p)));
        if (!p) return false;
        if (p[1] == 0xD9) return true;
        ++p;
    }
    return false;
}

std::int64_t blockOf(const ScanState& s, Sector sector) {
    return (sector - s.startSector) / std::max<std::int32_t>(1, s.sectorsPerBlock);
}

bool readRun(ScanState& s, std::int64_t first, std::int64_t count, std::vector<std::uint8_t>& out) {
    const std::size_t bb = static_cast<std::size_t>(s.sectorsPerBlock) * kSectorSize;
    out.resize(static_cast<std::size_t>(count) * bb);
    return s.driveHandle.readAtSector(s.startSector + first * s.sectorsPerBlock, out.data(), out.size());
}

// The run of scan data that ends in block end: from the first block after a claimed one or one
// that is no scan data. Its bytes end just past the FF D9; false when there is no such run.
bool runEndingAt(ScanState& s, OrphanRun& run, std::int64_t end, std::size_t maxBytes, std::int64_t& first,
                 std::vector<std::uint8_t>& bytes) {
    const std::size_t bb = run.blockBytes;
    std::vector<std::uint8_t> block;
    if (!readRun(s, end, 1, block)) return false;
    std::size_t endAt = 0;
    if (classifyScanData(block.data(), bb, &endAt) != ScanDataBlock::End) return false;
    first = end;
    bool headed = false;
    while (first > 0 && !run.claimed.claimed(first - 1)) {
        // Longer than any file the scan takes: the rest of one it cut short, or no photo's data.
        if (static_cast<std::size_t>(end - first + 2) * bb > maxBytes) return false;
        if (!readRun(s, first - 1, 1, block)) break;
        if (classifyScanData(block.data(), bb) != ScanDataBlock::Middle) {
            // A start of scan just before: the data has its header, of a photo the scan did not take
            // (below the minimum resolution, progressive, broken), and is no orphan.
            headed = memmem(block.data(), bb, "\xFF\xDA", 2) != nullptr;
            break;
        }
        --first;
    }
    if (headed || std::binary_search(run.continued.begin(), run.continued.end(), first)) return false;
    const std::size_t size = static_cast<std::size_t>(end - first) * bb + endAt;
    if (size < kSmallestOrphan) return false;
    if (!readRun(s, first, end - first + 1, bytes)) return false;
    bytes.resize(size);
    return true;
}

// Puts the orphan's file into rebuilt, as a walk leaves a found file.
void loadOrphan(ScanState& s, const OrphanRun& run, const OrphanPicture& pic, Sector sector) {
    s.rebuilt = pic.file;
    s.rebuiltLength = static_cast<std::int32_t>(s.rebuilt.size());
    s.rebuilt.resize(s.rebuilt.size() + 2, 0);
    s.provenance.clear();
    s.provenance.chunkSector = sector;
    s.provenance.orphan = true;
    s.provenance.donorSector = run.donors[static_cast<std::size_t>(pic.donor)].sector;
    s.imageWidth = pic.width;
    s.imageHeight = pic.height;
}

}  // namespace

void beginOrphans(Engine& e) {
    ScanState& s = e.s;
    auto run = std::make_shared<OrphanRun>();
    run->blockBytes = static_cast<std::size_t>(std::max<std::int32_t>(s.sectorsPerBlock, 1)) * kSectorSize;
    std::int64_t blocks = fixedWholePart(s.blockCount);
    if (s.driveHandle.valid() && s.sectorsPerBlock > 0) {
        const std::int64_t onVolume =
            static_cast<std::int64_t>(s.driveHandle.volume()->size() / kSectorSize) - s.startSector;
        blocks = std::min(blocks, std::max<std::int64_t>(0, onVolume / s.sectorsPerBlock));
    }
    run->blocks = blocks;
    run->claimed.resize(blocks);
    s.orphans = std::move(run);
}

void noteOrphanBlock(ScanState& s, std::int64_t block, const std::uint8_t* data, std::size_t size) {
    // Only a block holding an end marker can end an orphan: on a card without orphans the blocks that
    // pass are the last blocks of the photos found, and those are claimed.
    if (!data || size < 2 || !holdsEndMarker(data, size)) return;
    if (classifyScanData(data, size) != ScanDataBlock::End) return;
    s.orphans->ends.push_back(block - 1);
}

void noteFoundBytes(ScanState& s, Sector first, std::uint64_t bytes) {
    if (!s.orphans || s.orphans->publishing || bytes == 0) return;
    s.orphans->claimed.claimRange(blockOf(s, first),
                                  blockOf(s, first + static_cast<Sector>((bytes - 1) / kSectorSize)));
}

void noteFoundPhoto(ScanState& s) {
    if (!s.orphans || s.orphans->publishing) return;
    OrphanRun& run = *s.orphans;
    // Every piece it was made of, on its own: a photo put together from separate places leaves the
    // blocks between its pieces free.
    const Sector at = s.provenance.chunkSector;
    for (const Piece& p : s.provenance.pieces) {
        if (p.from == Piece::kMade || p.length <= 0) continue;
        run.claimed.claimRange(blockOf(s, at + p.from / kSectorSize),
                               blockOf(s, at + (p.from + p.length - 1) / kSectorSize));
    }
    if (s.provenance.cutShort) {
        std::int64_t last = -1;
        for (const Piece& p : s.provenance.pieces)
            if (p.from != Piece::kMade && p.length > 0)
                last = std::max(last, blockOf(s, at + (p.from + p.length - 1) / kSectorSize));
        if (last >= 0) run.continued.push_back(last + 1);
    }
    if (run.donors.size() >= kMaxDonors || s.rebuiltLength <= 0) return;
    OrphanDonor d;
    if (!makeOrphanDonor(s.rebuilt.data(), static_cast<std::size_t>(s.rebuiltLength), s.currentSector, d))
        return;
    for (const OrphanDonor& have : run.donors)
        if (sameCoding(have, d)) return;
    run.donors.push_back(std::move(d));
}

bool finishOrphans(Engine& e) {
    ScanState& s = e.s;
    if (!s.orphans) return true;
    OrphanRun& run = *s.orphans;
    if (run.donors.empty() || run.ends.empty()) return true;
    // Fragment reassembly had first claim on the free blocks: what it took is no orphan's.
    if (s.reassembly)
        for (const auto& [first, last] : reassemblyHold(s).claimed) run.claimed.claimRange(first, last);
    std::sort(run.continued.begin(), run.continued.end());
    std::sort(run.ends.begin(), run.ends.end());
    run.ends.erase(std::unique(run.ends.begin(), run.ends.end()), run.ends.end());
    const std::size_t maxBytes = static_cast<std::size_t>(std::max<std::int32_t>(s.maxFileSize, 1 << 20));
    const Sector sector = s.currentSector;
    const double entropy = s.blockEntropy;
    std::vector<Sector> made;
    int givenUp = 0;
    auto last = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> bytes;
    for (const std::int64_t end : run.ends) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last >= std::chrono::milliseconds(50)) {
            last = now;
            e.host.processEvents();
        }
        if (!s.busy || s.driveHandle.stopped()) return false;
        if (run.claimed.claimed(end)) continue;
        std::int64_t first = 0;
        if (!runEndingAt(s, run, end, maxBytes, first, bytes)) continue;
        // Examined once, whatever comes of it.
        run.claimed.claimRange(first, end);
        OrphanStats one;
        const OrphanPicture pic = recoverOrphan(bytes.data(), bytes.size(), run.donors, run.options, one);
        run.stats.bytesDecoded += one.bytesDecoded;
        run.stats.starts += one.starts;
        run.stats.fullDecodes += one.fullDecodes;
        if (one.overWork || one.overMemory) ++givenUp;
        if (!pic.ok) continue;
        const Sector at = s.startSector + first * s.sectorsPerBlock;
        loadOrphan(s, run, pic, at);
        s.currentSector = at;
        s.blockEntropy = 0.0;
        const std::int32_t before = s.filesDetected;
        run.publishing = true;
        acceptCandidate(e);
        run.publishing = false;
        if (s.filesDetected > before) {
            run.files[at] = {first, bytes.size()};
            made.push_back(at);
        }
    }
    s.currentSector = sector;
    s.blockEntropy = entropy;
    if (!made.empty()) {
        std::string names;
        for (std::size_t i = 0; i < made.size() && i < 20; ++i)
            names += (i ? ", " : "") + std::to_string(made[i]);
        if (made.size() > 20) names += ", ...";
        e.host.message(
            std::to_string(made.size()) +
                " photo(s) whose start was overwritten were brought back from what survives, with a header "
                "borrowed from another photo of the card; the lost upper part is grey (start sectors): " +
                names + ".",
            Icon::Information);
    }
    if (givenUp > 0)
        e.host.message("Orphan recovery gave up " + std::to_string(givenUp) +
                           " run(s) of photo data at its time or memory budget.",
                       Icon::Exclamation);
    return true;
}

bool rebuildOrphan(Engine& e, Sector sector, const std::function<void()>& onHeaderAccepted) {
    ScanState& s = e.s;
    if (!s.orphans) return false;
    OrphanRun& run = *s.orphans;
    const auto it = run.files.find(sector);
    if (it == run.files.end()) return false;
    std::vector<std::uint8_t> bytes;
    const std::int64_t count =
        static_cast<std::int64_t>((it->second.bytes + run.blockBytes - 1) / run.blockBytes);
    if (!readRun(s, it->second.firstBlock, count, bytes)) return false;
    bytes.resize(it->second.bytes);
    OrphanStats stats;
    const OrphanPicture pic = recoverOrphan(bytes.data(), bytes.size(), run.donors, run.options, stats);
    if (!pic.ok) return false;
    resetPassBuffers(s);
    loadOrphan(s, run, pic, sector);
    if (onHeaderAccepted) onHeaderAccepted();
    return true;
}

}  // namespace quarrix
