#include "engine/formats/h264_sps.h"

#include <vector>

namespace quarrix::formats {

namespace {

constexpr std::size_t kMaxSpsBytes = 256;

// Bits of an RBSP, MSB first; reading past its end sets failed and gives zeros.
class BitReader {
public:
    explicit BitReader(const std::vector<std::uint8_t>& rbsp) : d_(rbsp) {}
    std::uint32_t bits(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 1 | bit();
        return v;
    }
    std::uint32_t bit() {
        if (pos_ >= d_.size() * 8) {
            failed_ = true;
            return 0;
        }
        const std::uint32_t b = d_[pos_ / 8] >> (7 - pos_ % 8) & 1;
        ++pos_;
        return b;
    }
    // Exp-Golomb, unsigned: at most 31 leading zeros, or the value is no field of an SPS.
    std::uint32_t ue() {
        int zeros = 0;
        while (!failed_ && bit() == 0)
            if (++zeros > 31) failed_ = true;
        if (failed_) return 0;
        return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + bits(zeros));
    }
    std::int32_t se() {
        const std::uint32_t k = ue();
        return k & 1 ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
    }
    bool failed() const { return failed_; }

private:
    const std::vector<std::uint8_t>& d_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

void skipScalingList(BitReader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && !r.failed(); ++j) {
        if (next != 0) next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

bool hasChromaFields(std::uint32_t profile) {
    switch (profile) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

FrameSize parseSps(const std::vector<std::uint8_t>& rbsp) {
    BitReader r(rbsp);
    const std::uint32_t profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    r.ue();      // seq_parameter_set_id
    std::uint32_t chroma = 1;
    bool separatePlanes = false;
    if (hasChromaFields(profile)) {
        chroma = r.ue();
        if (chroma > 3) return {};
        if (chroma == 3) separatePlanes = r.bit();
        r.ue();
        r.ue();   // bit depths
        r.bit();  // qpprime_y_zero_transform_bypass
        if (r.bit())
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && !r.failed(); ++i)
                if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
    }
    r.ue();  // log2_max_frame_num - 4
    const std::uint32_t pocType = r.ue();
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.bit();
        r.se();
        r.se();
        const std::uint32_t cycle = r.ue();
        if (cycle > 255) return {};
        for (std::uint32_t i = 0; i < cycle; ++i) r.se();
    } else if (pocType != 2) {
        return {};
    }
    r.ue();   // max_num_ref_frames
    r.bit();  // gaps_in_frame_num_value_allowed
    const std::uint32_t widthMbs = r.ue() + 1, heightUnits = r.ue() + 1;
    const std::uint32_t frameMbsOnly = r.bit();
    if (!frameMbsOnly) r.bit();  // mb_adaptive_frame_field
    r.bit();                     // direct_8x8_inference
    std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.bit()) {
        left = r.ue();
        right = r.ue();
        top = r.ue();
        bottom = r.ue();
    }
    if (r.failed() || widthMbs > 1024 || heightUnits > 1024) return {};
    const std::uint32_t arrayType = separatePlanes ? 0 : chroma;
    const std::uint32_t cropX = arrayType == 0 ? 1 : (chroma == 3 ? 1 : 2);
    const std::uint32_t cropY = (2 - frameMbsOnly) * (arrayType == 0 ? 1 : (chroma == 1 ? 2 : 1));
    const std::int64_t w = std::int64_t{widthMbs} * 16 - std::int64_t{cropX} * (left + right);
    const std::int64_t h =
        std::int64_t{2 - frameMbsOnly} * heightUnits * 16 - std::int64_t{cropY} * (top + bottom);
    if (w <= 0 || h <= 0) return {};
    return {static_cast<int>(w), static_cast<int>(h)};
}

}  // namespace

FrameSize h264FrameSize(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i + 4 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1 || (data[i + 3] & 0x1f) != 7) continue;
        // The SPS's payload with its emulation prevention bytes (00 00 03) taken out.
        std::vector<std::uint8_t> rbsp;
        int zeros = 0;
        for (std::size_t k = i + 4; k < size && rbsp.size() < kMaxSpsBytes; ++k) {
            if (zeros >= 2 && data[k] == 3) {
                zeros = 0;
                continue;
            }
            if (zeros >= 2 && data[k] <= 1) break;  // the next start code
            zeros = data[k] == 0 ? zeros + 1 : 0;
            rbsp.push_back(data[k]);
        }
        if (const FrameSize f = parseSps(rbsp); f.width > 0) return f;
    }
    return {};
}

}  // namespace quarrix::formats
