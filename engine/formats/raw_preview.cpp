#include "engine/formats/raw_preview.h"

#include <algorithm>

#include "engine/jpeg_frame.h"

namespace quarrix::formats {

namespace {

constexpr std::int64_t kMaxPreviewBytes = std::int64_t{64} << 20;
constexpr std::size_t kFramePeekBytes = 64 * 1024;

// Whether the stream's frame, within its first bytes, is one the decoder does not take (lossless,
// hierarchical): such a stream holds sensor data, not a preview. A header that cannot be followed
// is left to the decoder to judge.
bool undecodableFrame(ByteSource& src, const ByteRange& r) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(std::min<std::int64_t>(r.length, kFramePeekBytes)));
    if (src.read(r.at, b.data(), b.size()) != b.size()) return false;
    std::size_t p = 2;
    while (p + 4 <= b.size()) {
        if (b[p] != 0xFF) return false;
        const std::uint8_t code = b[p + 1];
        if (code == 0xFF) {
            ++p;
            continue;
        }
        if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC)
            return !isAcceptedFrame(code);
        if (code == 0xDA || code == 0xD9) return false;
        p += 2 + (static_cast<std::size_t>(b[p + 2]) << 8 | b[p + 3]);
    }
    return false;
}

}  // namespace

std::shared_ptr<const Picture> decodeLargestPreview(ByteSource& src, std::int64_t limit,
                                                    std::vector<ByteRange> candidates,
                                                    const ImageDecoders& decoders) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ByteRange& a, const ByteRange& b) { return a.length > b.length; });
    // The largest stream of a frame the decoder takes is the preview; the file stands or falls by it
    // (a thumbnail that decodes says nothing of a damaged preview beside it).
    for (const ByteRange& r : candidates) {
        if (r.at < 0 || r.length < 4 || r.end() > limit) continue;
        if (undecodableFrame(src, r)) continue;
        if (r.length > kMaxPreviewBytes) return nullptr;
        std::vector<std::uint8_t> jpeg(static_cast<std::size_t>(r.length));
        if (src.read(r.at, jpeg.data(), jpeg.size()) != jpeg.size()) return nullptr;
        std::shared_ptr<const Picture> picture = decoders.decodeJpeg(jpeg.data(), jpeg.size());
        if (picture && picture->width > 0 && picture->height > 0 && picture->warnings == 0) return picture;
        return nullptr;
    }
    return nullptr;
}

}  // namespace quarrix::formats
