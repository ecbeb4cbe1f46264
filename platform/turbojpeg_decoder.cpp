#include "platform/turbojpeg_decoder.h"

#include <turbojpeg.h>

namespace quarrix::platform {

namespace {

// The smallest scale no larger than 1/1 whose output still covers minWidth x minHeight; full size when
// none of the reduced ones does.
tjscalingfactor pickScale(int width, int height, int minWidth, int minHeight) {
    tjscalingfactor best{1, 1};
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    if (!factors) return best;
    for (int i = 0; i < count; ++i) {
        const tjscalingfactor f = factors[i];
        if (f.num > f.denom) continue;
        if (TJSCALED(width, f) < minWidth || TJSCALED(height, f) < minHeight) continue;
        if (static_cast<long long>(f.num) * best.denom < static_cast<long long>(best.num) * f.denom) best = f;
    }
    return best;
}

}  // namespace

TurboJpegDecoder::TurboJpegDecoder() : handle_(tjInitDecompress()) {}

TurboJpegDecoder::~TurboJpegDecoder() {
    if (handle_) tjDestroy(handle_);
}

std::shared_ptr<const Picture> TurboJpegDecoder::decode(const std::uint8_t* data, std::size_t size,
                                                        int minWidth, int minHeight) const {
    if (!handle_ || !data || size == 0) return nullptr;
    const auto jpegSize = static_cast<unsigned long>(size);
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(handle_, data, jpegSize, &width, &height, &subsampling, &colourspace) != 0)
        return nullptr;
    if (width <= 0 || height <= 0) return nullptr;

    const tjscalingfactor scale =
        pickScale(width, height, minWidth < 0 ? 0 : minWidth, minHeight < 0 ? 0 : minHeight);
    auto picture = std::make_shared<Picture>();
    picture->width = width;
    picture->height = height;
    picture->pixelWidth = TJSCALED(width, scale);
    picture->pixelHeight = TJSCALED(height, scale);
    picture->rgb.resize(static_cast<std::size_t>(picture->pixelWidth) *
                        static_cast<std::size_t>(picture->pixelHeight) * 3);

    // The whole entropy-coded stream is still decoded at a reduced scale, so damage anywhere in it is
    // met just as in a full decode; only the inverse DCT and colour work shrink.
    if (tjDecompress2(handle_, data, jpegSize, picture->rgb.data(), picture->pixelWidth, 0,
                      picture->pixelHeight, TJPF_RGB, TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE) != 0 &&
        tjGetErrorCode(handle_) != TJERR_WARNING)
        return nullptr;
    return picture;
}

}  // namespace quarrix::platform
