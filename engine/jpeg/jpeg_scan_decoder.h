// A baseline Huffman decoder of JPEG scan data that can stop at the end of any piece of data and go
// on later with another piece after it. Reassembly tries many candidate blocks after the same point,
// so the decoder state is a small value that is copied, not an object bound to one buffer. It decodes
// only what is needed to judge the picture: the DC coefficient of every 8x8 block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarrix {

struct HuffmanTable {
    static constexpr int kFastBits = 9;
    bool defined = false;
    // Codes of up to kFastBits bits resolve in one look-up: (length << 8) | symbol; 0 for longer codes.
    std::array<std::uint16_t, 1 << kFastBits> fast{};
    std::array<std::int32_t, 18> maxCode{};  // largest code of each length, -1 when there is none
    std::array<std::int32_t, 17> valOffset{};
    std::array<std::uint8_t, 256> values{};
};

struct ScanComponent {
    int h = 1, v = 1;  // sampling factors
    int dcTable = 0, acTable = 0;
    int dcQuant = 1;  // the quantiser of the DC coefficient
    // Weights of the coefficients of the first column (vertical frequencies) on the mean of the
    // block's top and bottom pixel rows, by zigzag index, quantiser included; 0 elsewhere.
    std::array<float, 64> topWeight{}, bottomWeight{};
    int blocksWide = 0, blocksHigh = 0;  // the component's block grid over whole MCUs
};

// What the header says about the one scan of a baseline JPEG.
struct ScanLayout {
    int width = 0, height = 0;
    int components = 0;
    std::array<ScanComponent, 4> comp{};
    int mcusWide = 0, mcusHigh = 0;
    std::int64_t mcuCount = 0;
    int restartInterval = 0;
    std::array<HuffmanTable, 4> dc{}, ac{};
    std::size_t headerEnd = 0;  // offset of the first entropy-coded byte, from the SOI
};

enum class LayoutResult { Ok, NotBaseline, Damaged };

// Reads the header from its FF D8. NotBaseline for progressive, lossless, arithmetic-coded, 12-bit or
// multi-scan files, which this decoder does not follow; Damaged when the header itself is not sound.
LayoutResult parseScanLayout(const std::uint8_t* data, std::size_t size, ScanLayout& out);

// Decoder state between MCUs. `bitBuffer` holds bits already taken from the bytes before the point
// where the next piece of data starts.
struct ScanDecoderState {
    std::int64_t mcu = 0;  // MCUs decoded
    std::array<int, 4> dcPred{};
    int restartsLeft = 0;         // MCUs before the next restart marker is due
    int nextRestart = 0;          // 0..7: the number of that marker
    std::uint64_t bitBuffer = 0;  // left-aligned
    int bitCount = 0;
};

ScanDecoderState initialDecoderState(const ScanLayout& layout);

// The DC level of every block, per component (coefficient times its quantiser), and the means of its
// edge rows, on the component's block grid. Rows are written only as MCUs are decoded, so trying another
// continuation after the same point simply overwrites the rows of the one tried before.
struct DcPicture {
    std::array<std::vector<std::int32_t>, 4> levels;
    // The mean of each block's top and bottom pixel row (less 128): what meets across a block boundary
    // between rows, the measure a continuation is judged by.
    std::array<std::vector<float>, 4> top, bottom;
    std::size_t index(const ScanLayout& layout, int c, int bx, int by) const {
        return static_cast<std::size_t>(by) *
                   static_cast<std::size_t>(layout.comp[static_cast<std::size_t>(c)].blocksWide) +
               static_cast<std::size_t>(bx);
    }
    void reset(const ScanLayout& layout);
    std::int32_t at(const ScanLayout& layout, int c, int bx, int by) const {
        return levels[static_cast<std::size_t>(c)]
                     [static_cast<std::size_t>(by) *
                          static_cast<std::size_t>(layout.comp[static_cast<std::size_t>(c)].blocksWide) +
                      static_cast<std::size_t>(bx)];
    }
};

enum class DecodeStop {
    NeedMore,  // the data ran out inside an MCU (or before the end marker); state is at the last whole MCU
    Limit,     // mcuLimit MCUs reached
    Complete,  // every MCU of the frame decoded and the end-of-image marker found after them
    Invalid,   // the data stopped being valid scan data
};

enum class InvalidReason {
    None,
    BadCode,
    CoefficientPast63,
    UnexpectedMarker,
    RestartOutOfSequence,
    TooManyMcus
};

struct DecodeResult {
    DecodeStop stop = DecodeStop::NeedMore;
    InvalidReason reason = InvalidReason::None;
    // NeedMore / Limit: bytes of the input taken into the state; the next piece of data must begin with
    // input[consumed..]. Complete: the offset just past the FF D9. Invalid: where it went wrong (the
    // byte of the bad code, the FF of the marker).
    std::size_t position = 0;
};

// Decodes MCUs from data[0..size) after the state. picture may be null. mcuLimit caps the MCU index
// reached (for scoring only the first part of a candidate); negative for no cap.
DecodeResult decodeScan(const ScanLayout& layout, ScanDecoderState& state, const std::uint8_t* data,
                        std::size_t size, DcPicture* picture, std::int64_t mcuLimit = -1);

const char* invalidReasonText(InvalidReason r);

}  // namespace quarrix
