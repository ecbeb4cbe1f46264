// The extent of a camera RAW container that begins a candidate block, from its own structure: the
// header walk looks for an embedded JPEG inside it and never on into the next file's blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarrix {

// What begins at p, by the signatures the scan tests a block's first bytes for. p must have
// kSignatureProbeBytes readable bytes.
enum class PhotoSignature { None, Jpeg, Tiff, Rw2, Cr3 };
constexpr std::size_t kSignatureProbeBytes = 11;
PhotoSignature photoSignatureAt(const std::uint8_t* p);
// Whether p (kSignatureProbeBytes readable) begins an ISO base-media file: a phone photo or a video,
// whose own module finds it; a JPEG's search for its start marker ends before it.
inline bool beginsIsoFile(const std::uint8_t* p) {
    const std::uint32_t size =
        std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    return p[4] == 'f' && p[5] == 't' && p[6] == 'y' && p[7] == 'p' && size >= 16 && size <= 1024;
}
inline bool isRawSignature(PhotoSignature k) {
    return k == PhotoSignature::Tiff || k == PhotoSignature::Rw2 || k == PhotoSignature::Cr3;
}

// The bytes, counted from data[0], that the TIFF (or RW2) structure there claims: the largest end of
// its IFDs (IFD0 and its chain, SubIFDs, Exif, GPS and Interoperability IFDs), of every value stored
// outside an IFD entry, of the strips or tiles and of the JPEGInterchangeFormat stream. Structures
// that lie past the size bytes at hand count with the length they claim, unread. -1 when the header
// gives nothing usable (no byte order mark, an IFD0 offset outside the data, an empty or oversized
// IFD0, more values to read than the walk allows).
std::int64_t tiffExtent(const std::uint8_t* data, std::size_t size);

// The bytes the top-level ISO base-media boxes (CR3: ftyp, moov, uuid, mdat ...) claim from data[0]:
// the end of the last box whose header is sound; boxes past size bytes end the walk where they
// start. -1 when the first box is no box, or a box runs to the end of the file (size 0).
std::int64_t isoBoxesExtent(const std::uint8_t* data, std::size_t size);

// The extent of the container whose signature begins data, or -1 (none computable, or no container).
std::int64_t containerExtent(const std::uint8_t* data, std::size_t size);

}  // namespace quarrix
