// Fragment reassembly inside the scan: which candidates it takes, the blocks found files hold, and the
// publishing of the photos it puts back together once the whole scan area is known.
#include "engine/reassembly/reassembly_scan.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include "engine/context.h"
#include "engine/jpeg/data_walk.h"
#include "engine/jpeg/header_walk.h"
#include "engine/reassembly/cluster_list.h"
#include "engine/reassembly/reassembly.h"
#include "engine/scan/candidate.h"
#include "engine/scan/chunk_read.h"

namespace quarrix {

namespace {

// The scan area as blocks, read through the open volume.
class VolumeBlocks : public BlockSource {
public:
    VolumeBlocks(disk::DriveHandle& drive, Sector start, std::int32_t sectorsPerBlock, std::int64_t blocks)
        : drive_(drive), start_(start), spb_(sectorsPerBlock), blocks_(blocks) {}
    std::int64_t blockCount() const override { return blocks_; }
    std::size_t blockBytes() const override { return static_cast<std::size_t>(spb_) * kSectorSize; }
    bool read(std::int64_t first, std::int64_t count, std::uint8_t* out) const override {
        if (first < 0 || count <= 0 || first + count > blocks_) return false;
        return drive_.readAtSector(start_ + first * spb_, out,
                                   static_cast<std::size_t>(count) * blockBytes());
    }

private:
    disk::DriveHandle& drive_;
    Sector start_;
    std::int32_t spb_;
    std::int64_t blocks_;
};

struct HeldPhoto {
    Sector sector = 0;
    double entropy = 0.0;  // of its block, for the map's tool-tip when it is published
    int id = -1;
    PhotoStart start;
    Provenance headerProvenance;  // of the cleaned header, as the walk noted it
    std::int32_t width = 0, height = 0;
    std::int64_t blocks = 0;  // as far as it ran in one piece when it was opened
};

// A file put back together: enough to build it again for Save selected and the cluster list.
struct ReassembledFile {
    PhotoStart start;
    Provenance headerProvenance;
    std::vector<std::int64_t> blocks;
    std::size_t dataLength = 0;
    std::int32_t width = 0, height = 0;
};

}  // namespace

struct ReassemblyRun {
    ClaimedBlocks claimed;
    std::unique_ptr<VolumeBlocks> source;
    std::unique_ptr<Reassembler> reassembler;
    std::vector<HeldPhoto> held;
    std::map<Sector, ReassembledFile> files;
    bool publishing = false;  // its own publishing is not offered back to it
    // What was held as the loop ended, kept while the end resolves it: a Cancel then leaves the
    // held photos and blocks as a resume must find them, not half resolved.
    std::optional<ReassemblyHold> atLoopEnd;
};

namespace {

std::int64_t blockOf(const ScanState& s, Sector sector) {
    return (sector - s.startSector) / std::max<std::int32_t>(1, s.sectorsPerBlock);
}

// Walks the candidate's header again on a chunk of loadBytes, up to its start of scan; false when it
// has none there.
bool photoStartIn(Engine& e, std::size_t loadBytes, PhotoStart& out, Provenance& headerProvenance) {
    ScanState& s = e.s;
    resetPassBuffers(s, loadBytes);
    readChunk(e, s.currentSector, static_cast<std::int32_t>(s.chunk.size() - 11), false);
    s.chunkPos = 1;
    s.rebuiltLength = 0;
    s.restartMarkersOn = false;
    s.provenance.clear();
    if (timedHeaderWalk(e) != 0) return false;
    const std::int64_t size = static_cast<std::int64_t>(s.chunk.size());
    for (;;) {
        if (s.chunkPos < 0 || s.chunkPos + 2 >= size) return false;
        if (s.chunk[static_cast<std::size_t>(s.chunkPos)] == 0xDA) break;
        if (dataWalkStep(e) != kWalkContinue) return false;
    }
    const std::int64_t da = s.chunkPos;
    const std::int64_t length =
        readBE16(s.chunk[static_cast<std::size_t>(da + 1)], s.chunk[static_cast<std::size_t>(da + 2)]);
    if (da + 1 + length >= size) return false;
    out.startBlock = blockOf(s, s.currentSector);
    out.header.assign(s.rebuilt.begin(), s.rebuilt.begin() + s.rebuiltLength);
    out.header.insert(out.header.end(), s.chunk.begin() + da, s.chunk.begin() + da + 1 + length);
    out.dataOffset = da + 1 + length;
    headerProvenance = s.provenance;
    headerProvenance.copied(da, 1 + length);
    return true;
}

// The header is at the photo's start, in the first chunk a walk sees: reading to the size limit for
// it would cost every failed candidate (in a deep scan, every block) a read of the whole limit. The
// walk before told of unreadable sectors.
bool photoStartOfCandidate(Engine& e, PhotoStart& out, Provenance& headerProvenance) {
    const std::size_t full = static_cast<std::size_t>(std::max<std::int32_t>(e.s.maxFileSize, 0));
    return photoStartIn(e, std::min(full, kFirstChunkBytes), out, headerProvenance);
}

// Puts the file into rebuilt with its record of where each byte came from.
bool loadReassembled(Engine& e, const ReassembledFile& f) {
    ScanState& s = e.s;
    const std::size_t bb = static_cast<std::size_t>(s.sectorsPerBlock) * kSectorSize;
    std::vector<std::uint8_t> file = f.start.header;
    Provenance prov = f.headerProvenance;
    const Sector chunkSector = s.startSector + f.start.startBlock * s.sectorsPerBlock;
    prov.chunkSector = chunkSector;
    prov.reassembled = true;
    std::vector<std::uint8_t> block(bb);
    const std::int64_t firstData = f.start.startBlock + f.start.dataOffset / static_cast<std::int64_t>(bb);
    std::size_t left = f.dataLength;
    bool started = false;
    for (std::int64_t b : f.blocks) {
        if (!started && b != firstData) continue;  // the header's blocks
        std::size_t from = 0;
        if (!started) {
            from = static_cast<std::size_t>(f.start.dataOffset % static_cast<std::int64_t>(bb));
            started = true;
        }
        if (left == 0) break;
        const std::size_t n = std::min(bb - from, left);
        if (!s.driveHandle.readAtSector(s.startSector + b * s.sectorsPerBlock, block.data(), bb))
            return false;
        file.insert(file.end(), block.begin() + static_cast<std::ptrdiff_t>(from),
                    block.begin() + static_cast<std::ptrdiff_t>(from + n));
        prov.copied(
            (b - f.start.startBlock) * static_cast<std::int64_t>(bb) + static_cast<std::int64_t>(from),
            static_cast<std::int64_t>(n));
        left -= n;
    }
    if (left != 0 || file.size() < 2 || file[file.size() - 2] != 0xFF || file.back() != 0xD9) return false;
    s.rebuilt = std::move(file);
    s.rebuiltLength = static_cast<std::int32_t>(s.rebuilt.size());
    s.rebuilt.resize(s.rebuilt.size() + 2, 0);
    s.provenance = std::move(prov);
    s.imageWidth = f.width;
    s.imageHeight = f.height;
    return true;
}

ReassembledFile fileOf(const HeldPhoto& h, const ReassembledPhoto& r) {
    ReassembledFile f;
    f.start = h.start;
    f.headerProvenance = h.headerProvenance;
    f.blocks = r.blocks;
    f.dataLength = r.file.size() - h.start.header.size();
    f.width = h.width;
    f.height = h.height;
    return f;
}

// Publishes a photo the reassembler completed, as a found file of its start sector.
void publishReassembled(Engine& e, ReassemblyRun& run, const HeldPhoto& h);

}  // namespace

void beginReassembly(Engine& e) {
    ScanState& s = e.s;
    auto run = std::make_shared<ReassemblyRun>();
    std::int64_t blocks = fixedWholePart(s.blockCount);
    if (s.driveHandle.valid() && s.sectorsPerBlock > 0) {
        const std::int64_t onVolume =
            static_cast<std::int64_t>(s.driveHandle.volume()->size() / kSectorSize) - s.startSector;
        blocks = std::min(blocks, std::max<std::int64_t>(0, onVolume / s.sectorsPerBlock));
    }
    run->claimed.resize(blocks);
    run->source = std::make_unique<VolumeBlocks>(s.driveHandle, s.startSector, s.sectorsPerBlock, blocks);
    ReassemblyOptions options;
    options.maxFileBytes = std::max<std::int32_t>(s.maxFileSize, 0);
    // The search around a break does not grow with the size limit: every block in the window is
    // decoded as a candidate, and at the 100 MB limit a window of the limit's size made a scan of a
    // fragmented card thirty times slower for no photo more.

    run->reassembler = std::make_unique<Reassembler>(*run->source, run->claimed, options);
    s.reassembly = std::move(run);
}

bool reassemblyTakes(Engine& e, const std::shared_ptr<const Picture>& picture, bool walkCompleted) {
    ScanState& s = e.s;
    if (!s.reassembly || s.reassembly->publishing) return false;
    ReassemblyRun& run = *s.reassembly;
    // A file the walk took whole from the volume that decodes cleanly is whole. One it repaired or
    // gap-carved is followed by the decoder too: cut filler may have been data, and the block after a
    // foreign file need not be the continuation.
    if (walkCompleted && picture && picture->warnings == 0 && !s.provenance.repaired &&
        !s.provenance.gapCarved) {
        // Published as today, and its blocks are no other photo's continuation.
        std::int64_t last = 0;
        for (const Piece& piece : s.provenance.pieces)
            if (piece.from != Piece::kMade) last = std::max(last, piece.from + piece.length - 1);
        const Sector at = s.provenance.chunkSector;
        run.claimed.claimRange(blockOf(s, at), blockOf(s, at + last / kSectorSize));
        return false;
    }
    // Broken part-way, decoding only with warnings, or rejected by the walk: follow it block by block.
    // That walks the header again over the buffers, so a file left to the usual publishing gets its
    // bytes back.
    std::vector<std::uint8_t> rebuilt = s.rebuilt;
    Provenance provenance = s.provenance;
    const std::int32_t rebuiltLength = s.rebuiltLength, width = s.imageWidth, height = s.imageHeight;
    // Walking the header again says nothing of where the candidate's own walk ended, which a deep
    // scan goes by.
    const Sector lastFileEnd = s.lastFileEndSector;
    HeldPhoto h;
    h.sector = s.currentSector;
    h.entropy = s.blockEntropy;
    if (photoStartOfCandidate(e, h.start, h.headerProvenance)) {
        h.width = s.imageWidth;
        h.height = s.imageHeight;
        h.id = run.reassembler->open(h.start);
        h.blocks = static_cast<std::int64_t>(run.reassembler->blockCount(h.id));
    }
    s.lastFileEndSector = lastFileEnd;
    if (h.id < 0) {
        // Not a photo this decoder follows: as today.
        s.rebuilt = std::move(rebuilt);
        s.provenance = std::move(provenance);
        s.rebuiltLength = rebuiltLength;
        s.imageWidth = width;
        s.imageHeight = height;
        return !walkCompleted;
    }
    if (run.reassembler->completed(h.id))
        publishReassembled(e, run, h);
    else
        run.held.push_back(std::move(h));
    return true;
}

namespace {

void publishReassembled(Engine& e, ReassemblyRun& run, const HeldPhoto& h) {
    ScanState& s = e.s;
    const ReassembledPhoto r = run.reassembler->result(h.id);
    ReassembledFile f = fileOf(h, r);
    const Sector sector = s.currentSector;
    const double entropy = s.blockEntropy;
    s.currentSector = h.sector;
    s.blockEntropy = h.entropy;
    if (loadReassembled(e, f)) {
        // Save selected and the cluster list build it again from these pieces: the walk alone would
        // give today's broken file.
        run.files[h.sector] = std::move(f);
        run.publishing = true;
        acceptCandidate(e);
        run.publishing = false;
    }
    run.reassembler->release(h.id);
    s.currentSector = sector;
    s.blockEntropy = entropy;
}

}  // namespace

bool reassemblyPublishing(const ScanState& s) {
    return s.reassembly && s.reassembly->publishing;
}

bool finishReassembly(Engine& e) {
    ScanState& s = e.s;
    if (!s.reassembly) return true;
    ReassemblyRun& run = *s.reassembly;
    run.atLoopEnd = reassemblyHold(s);
    // Resolving a card of many broken photos takes a while, so it yields as the loop does; a Cancel
    // meanwhile publishes none of them, and a resumed scan resolves them all again as one that was not
    // interrupted would.
    auto last = std::chrono::steady_clock::now();
    const bool resolved = run.reassembler->resolve([&] {
        const auto now = std::chrono::steady_clock::now();
        if (now - last >= std::chrono::milliseconds(50)) {
            last = now;
            e.host.processEvents();
        }
        // A stopped drive reads zeros from here on: nothing may be settled on them.
        return !s.busy || s.driveHandle.stopped();
    });
    if (!resolved || s.driveHandle.stopped()) return false;
    run.atLoopEnd.reset();
    std::vector<std::string> partial;
    const Sector sector = s.currentSector;
    const double entropy = s.blockEntropy;
    for (const HeldPhoto& h : run.held) {
        if (run.reassembler->completed(h.id)) {
            publishReassembled(e, run, h);
            continue;
        }
        // Not every piece was found: saved as the walk makes it today, and named.
        s.currentSector = h.sector;
        s.blockEntropy = h.entropy;
        if (rereadAndWalk(e, h.sector) == kWalkComplete) {
            s.provenance.partial = true;  // as the message below names it, the report does
            const std::int32_t before = s.filesDetected;
            run.publishing = true;
            acceptCandidate(e);
            run.publishing = false;
            if (s.filesDetected > before) partial.push_back(std::to_string(h.sector));
        }
    }
    s.currentSector = sector;
    s.blockEntropy = entropy;
    run.held.clear();
    // Photos the budgets left to the walk: said once, with how many and why, not once a photo.
    const ReassemblyStats& stats = run.reassembler->stats();
    std::string over;
    auto add = [&](int n, const std::string& why) {
        if (n > 0) over += (over.empty() ? "" : "; ") + std::to_string(n) + " " + why;
    };
    add(stats.framesTooLarge, "whose frames are too large to follow");
    add(stats.overMemory, "beyond its memory budget of " +
                              std::to_string(run.reassembler->options().memoryBudget >> 20) + " MiB");
    add(stats.overWork, "whose pieces it searched for as long as one photo may take");
    if (!over.empty())
        e.host.message("Fragment reassembly left photos as the walk found them: " + over + ".",
                       Icon::Exclamation);
    if (!partial.empty()) {
        std::string names;
        for (std::size_t i = 0; i < partial.size(); ++i) names += (i ? ", " : "") + partial[i];
        e.host.message("Fragment reassembly could not find every piece of " + std::to_string(partial.size()) +
                           " photo(s); saved as found, partial (start sectors): " + names,
                       Icon::Exclamation);
    }
    return true;
}

namespace {

std::vector<ReassemblyHold::BlockRange> runsOf(const std::vector<std::int64_t>& blocks) {
    std::vector<ReassemblyHold::BlockRange> out;
    for (std::int64_t b : blocks) {
        if (!out.empty() && out.back().second + 1 == b)
            ++out.back().second;
        else
            out.emplace_back(b, b);
    }
    return out;
}

}  // namespace

ReassemblyHold reassemblyHold(const ScanState& s) {
    ReassemblyHold out;
    if (!s.reassembly) return out;
    const ReassemblyRun& run = *s.reassembly;
    if (run.atLoopEnd) return *run.atLoopEnd;
    out.claimed = run.claimed.runs();
    for (const HeldPhoto& h : run.held) out.held.push_back({h.sector, h.entropy, h.blocks});
    for (const auto& [sector, f] : run.files) out.files.push_back({sector, f.dataLength, runsOf(f.blocks)});
    return out;
}

bool restoreReassembly(Engine& e, const ReassemblyHold& hold, std::string& why) {
    ScanState& s = e.s;
    if (!s.reassembly) {
        why = "fragment reassembly is off";
        return false;
    }
    ReassemblyRun& run = *s.reassembly;
    const std::int64_t blocks = run.claimed.size();
    auto inside = [&](const ReassemblyHold::BlockRange& r) {
        return 0 <= r.first && r.first <= r.second && r.second < blocks;
    };
    const Sector sector = s.currentSector;
    const Sector lastFileEnd = s.lastFileEndSector;
    auto done = [&](bool ok) {
        s.currentSector = sector;
        s.lastFileEndSector = lastFileEnd;
        return ok;
    };
    for (const ReassemblyHold::Held& held : hold.held) {
        HeldPhoto h;
        h.sector = held.sector;
        h.entropy = held.entropy;
        h.blocks = held.blocks;
        s.currentSector = held.sector;
        if (held.sector < s.startSector || !photoStartOfCandidate(e, h.start, h.headerProvenance)) {
            why = "no photo begins any more at sector " + std::to_string(held.sector) + ", which it held";
            return done(false);
        }
        h.width = s.imageWidth;
        h.height = s.imageHeight;
        h.id = run.reassembler->open(h.start, held.blocks);
        if (h.id < 0 || run.reassembler->completed(h.id) ||
            static_cast<std::int64_t>(run.reassembler->blockCount(h.id)) != held.blocks) {
            why = "the photo at sector " + std::to_string(held.sector) + " no longer reads as it did";
            return done(false);
        }
        run.held.push_back(std::move(h));
    }
    for (const ReassemblyHold::Put& put : hold.files) {
        ReassembledFile f;
        s.currentSector = put.sector;
        if (put.sector < s.startSector || !photoStartOfCandidate(e, f.start, f.headerProvenance)) {
            why = "no photo begins any more at sector " + std::to_string(put.sector) +
                  ", which it put together";
            return done(false);
        }
        f.width = s.imageWidth;
        f.height = s.imageHeight;
        f.dataLength = put.dataLength;
        for (const auto& r : put.blocks) {
            if (!inside(r)) {
                why = "the pieces of the photo at sector " + std::to_string(put.sector) +
                      " lie outside the scan area";
                return done(false);
            }
            for (std::int64_t b = r.first; b <= r.second; ++b) f.blocks.push_back(b);
        }
        run.files[put.sector] = std::move(f);
    }
    // Last: following the held photos again claimed their blocks as they went.
    run.claimed.resize(blocks);
    for (const auto& r : hold.claimed) {
        if (!inside(r)) {
            why = "the blocks it holds lie outside the scan area";
            return done(false);
        }
        run.claimed.claimRange(r.first, r.second);
    }
    return done(true);
}

bool rebuildReassembled(Engine& e, Sector sector, const std::function<void()>& onHeaderAccepted) {
    ScanState& s = e.s;
    const auto it = s.reassembly->files.find(sector);
    if (it == s.reassembly->files.end()) return false;
    const ReassembledFile& f = it->second;
    resetPassBuffers(s);
    if (!loadReassembled(e, f)) return false;
    if (onHeaderAccepted) onHeaderAccepted();
    if (s.clusterListMode) {
        // Entry k stands for block k of the window that begins at the file's first block.
        const int n = clusterEntryCount(s);
        for (std::int64_t b : f.blocks) {
            const std::int64_t k = b - f.start.startBlock;
            if (k >= 1 && k <= n) e.host.clusterSelect(static_cast<int>(k - 1));
        }
    }
    return true;
}

}  // namespace quarrix
