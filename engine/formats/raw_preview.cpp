#include "engine/formats/raw_preview.h"

#include <algorithm>

#include "engine/engine.h"

namespace quarrix::formats {

namespace {

constexpr std::int64_t kMaxPreviewBytes = std::int64_t{64} << 20;
constexpr int kMaxAttempts = 4;
constexpr std::size_t kFramePeekBytes = 64 * 1024;

// Whether the stream's first frame header, within its first bytes, is one the decoder takes.
bool decodableFrame(ByteSource& src, const ByteRange& r) {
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
        if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) return isAcceptedFrame(code);
        if (code == 0xDA || code == 0xD9) return false;
        p += 2 + (static_cast<std::size_t>(b[p + 2]) << 8 | b[p + 3]);
    }
    // The header runs on past what was peeked: let the decoder judge.
    return p >= b.size();
}

}  // namespace

std::shared_ptr<const Picture> decodeLargestPreview(ByteSource& src, std::int64_t limit,
                                                    std::vector<ByteRange> candidates,
                                                    const ImageDecoders& decoders) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ByteRange& a, const ByteRange& b) { return a.length > b.length; });
    int attempts = 0;
    for (const ByteRange& r : candidates) {
        if (attempts == kMaxAttempts) break;
        if (r.at < 0 || r.length < 4 || r.length > kMaxPreviewBytes || r.end() > limit) continue;
        if (!decodableFrame(src, r)) continue;
        ++attempts;
        std::vector<std::uint8_t> jpeg(static_cast<std::size_t>(r.length));
        if (src.read(r.at, jpeg.data(), jpeg.size()) != jpeg.size()) continue;
        std::shared_ptr<const Picture> picture = decoders.decodeJpeg(jpeg.data(), jpeg.size());
        if (picture && picture->width > 0 && picture->height > 0 && picture->warnings == 0) return picture;
    }
    return nullptr;
}

}  // namespace quarrix::formats
