// Where the bytes of a rebuilt file came from. The walks copy, drop, repair and cut; a report that
// names the file's byte runs on the source must follow exactly what they did. They note a piece only
// where the source position jumps (dropped segments and fill, cut filler, a skipped foreign file, a
// block left out) or where they put in bytes of their own, so a sound file is a single piece and the
// byte loop pays nothing for it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "disk/bad_sectors.h"

namespace quarrix {

struct Piece {
    static constexpr std::int64_t kMade = -1;
    std::int64_t from = 0;  // chunk index of the first byte, or kMade for bytes the walk made
    std::int64_t length = 0;
};

struct Provenance {
    std::int64_t chunkSector = 0;    // the sector chunk[0] was read from
    std::vector<Piece> pieces;       // in file order
    std::vector<std::uint8_t> made;  // the bytes of the kMade pieces, in file order
    // Chunk bytes a repair rewrote before they were copied: index and the value written there.
    std::vector<std::pair<std::int64_t, std::uint8_t>> rewrites;
    bool repaired = false;     // a marker was rewritten, or filler or a directory block was cut
    bool gapCarved = false;    // a foreign file was skipped
    bool reassembled = false;  // the file's pieces were put together from separate places
    bool cutShort = false;     // the walk reached the size limit before the file's own end marker
    bool damaged = false;      // some of its bytes lie on sectors that could not be read: zeros there
    // The photo's data breaks off (overwritten, or its rest lies elsewhere): saved up to the break,
    // with an end marker of ours.
    bool partial = false;
    // The file is its bytes as they lie on the volume, start to end marker, with nothing dropped or
    // added: the two zeros after the walked bytes are not part of it.
    bool asFound = false;
    // Made of the surviving data of a photo whose start was overwritten, with the header of the photo
    // found at donorSector: its lost upper part is grey.
    bool orphan = false;
    std::int64_t donorSector = -1;

    void clear() {
        pieces.clear();
        made.clear();
        rewrites.clear();
        repaired = gapCarved = reassembled = cutShort = asFound = damaged = partial = orphan = false;
        donorSector = -1;
    }
    // n bytes copied from chunk[from]; joins the last piece when it goes on where that one ended.
    void copied(std::int64_t from, std::int64_t n) {
        if (n <= 0) return;
        if (!pieces.empty() && pieces.back().from != Piece::kMade &&
            pieces.back().from + pieces.back().length == from) {
            pieces.back().length += n;
            return;
        }
        pieces.push_back({from, n});
    }
    void madeByte(std::uint8_t b) {
        made.push_back(b);
        if (!pieces.empty() && pieces.back().from == Piece::kMade)
            ++pieces.back().length;
        else
            pieces.push_back({Piece::kMade, 1});
    }
    std::int64_t length() const {
        std::int64_t n = 0;
        for (const Piece& p : pieces) n += p.length;
        return n;
    }
};

// One run of a saved file: bytes of the volume, or bytes the program wrote itself, all of one value
// (repaired markers are zeros, the added end marker is FF then D9, the two bytes after it zeros).
struct FileRun {
    std::uint64_t fileOffset = 0;
    std::uint64_t length = 0;
    bool fromVolume = true;
    std::uint64_t volumeOffset = 0;  // fromVolume: byte offset in the volume
    std::uint8_t fill = 0;           // otherwise: the value of every byte of the run
    bool operator==(const FileRun&) const = default;
};

// The runs of a saved file of fileSize bytes: the walked bytes as the record gives them, the bytes
// after them (zeros) as a fill. Rewritten bytes become fills, and so do bytes read from past the end
// of a volume of volumeSize bytes and from its unreadable sectors (the chunk holds zeros there). Empty
// when the record cannot describe the file (it holds more bytes than the file).
std::vector<FileRun> resolveRuns(const Provenance& p, std::uint64_t volumeSize, std::uint64_t fileSize,
                                 const disk::BadSectorSet* unreadable = nullptr);

}  // namespace quarrix
