#include "platform/heif_decoder.h"

#include <libheif/heif.h>
#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string_view>

namespace quarrix::platform {

namespace {

// libheif counts its users and loads its codec plugins on the first; this program keeps it loaded.
void initLibheifOnce() {
    static std::once_flag once;
    std::call_once(once, [] { heif_init(nullptr); });
}

struct ContextDeleter {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDeleter {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDeleter {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsDeleter {
    void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

// The pixels being decoded at once, over every worker: a decode holds the whole image in RGB and
// more in the codec, so fifteen large phone photos at once would take a gigabyte. A decode waits
// until its pixels fit, except when nothing else is decoding.
class PixelBudget {
public:
    static constexpr std::int64_t kPixels = 60'000'000;  // five 12-megapixel phone photos
    void take(std::int64_t n) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return used_ == 0 || used_ + n <= kPixels; });
        used_ += n;
    }
    void give(std::int64_t n) {
        {
            std::lock_guard lock(m_);
            used_ -= n;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::int64_t used_ = 0;
};

PixelBudget& pixelBudget() {
    static PixelBudget budget;
    return budget;
}

struct PixelsTaken {
    std::int64_t n;
    explicit PixelsTaken(std::int64_t pixels) : n(pixels) { pixelBudget().take(n); }
    ~PixelsTaken() { pixelBudget().give(n); }
    PixelsTaken(const PixelsTaken&) = delete;
    PixelsTaken& operator=(const PixelsTaken&) = delete;
};

bool failed(const heif_error& e) {
    return e.code != heif_error_Ok;
}

// An area average of whole source pixels into each preview pixel.
void reduceInto(const std::uint8_t* src, int stride, int w, int h, Picture& out, int maxSide) {
    const int longSide = std::max(w, h);
    const int step = std::max(1, (longSide + maxSide - 1) / std::max(1, maxSide));
    out.pixelWidth = std::max(1, w / step);
    out.pixelHeight = std::max(1, h / step);
    out.rgb.assign(static_cast<std::size_t>(out.pixelWidth) * out.pixelHeight * 3, 0);
    for (int y = 0; y < out.pixelHeight; ++y) {
        for (int x = 0; x < out.pixelWidth; ++x) {
            unsigned sum[3] = {0, 0, 0};
            int n = 0;
            for (int dy = 0; dy < step && y * step + dy < h; ++dy) {
                const std::uint8_t* row = src + static_cast<std::size_t>(y * step + dy) * stride;
                for (int dx = 0; dx < step && x * step + dx < w; ++dx, ++n)
                    for (int c = 0; c < 3; ++c) sum[c] += row[(x * step + dx) * 3 + c];
            }
            std::uint8_t* px = &out.rgb[(static_cast<std::size_t>(y) * out.pixelWidth + x) * 3];
            for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>(n ? sum[c] / n : 0);
        }
    }
}

std::shared_ptr<const Picture> decode(const std::uint8_t* data, std::size_t size, int maxSide) {
    initLibheifOnce();
    std::unique_ptr<heif_context, ContextDeleter> ctx(heif_context_alloc());
    if (!ctx) return nullptr;
    heif_context_set_maximum_image_size_limit(ctx.get(), 32768);
    // The checks already run on a pool of workers: tiles decode on the calling thread.
    heif_context_set_max_decoding_threads(ctx.get(), 0);
    if (failed(heif_context_read_from_memory_without_copy(ctx.get(), data, size, nullptr))) return nullptr;
    heif_image_handle* rawHandle = nullptr;
    if (failed(heif_context_get_primary_image_handle(ctx.get(), &rawHandle))) return nullptr;
    std::unique_ptr<heif_image_handle, HandleDeleter> handle(rawHandle);
    const std::int64_t ispeW = heif_image_handle_get_ispe_width(handle.get());
    const std::int64_t ispeH = heif_image_handle_get_ispe_height(handle.get());
    if (ispeW <= 0 || ispeH <= 0 || ispeW * ispeH > kMaxHeifPixels) return nullptr;

    std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif_decoding_options_alloc());
    if (!options) return nullptr;
    options->convert_hdr_to_8bit = 1;
    const PixelsTaken taken(ispeW * ispeH);
    heif_image* rawImage = nullptr;
    if (failed(heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                                 options.get())))
        return nullptr;
    std::unique_ptr<heif_image, ImageDeleter> image(rawImage);
    const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!plane || w <= 0 || h <= 0 || stride < w * 3 ||
        heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) != 8)
        return nullptr;

    auto picture = std::make_shared<Picture>();
    picture->width = w;
    picture->height = h;
    reduceInto(plane, stride, w, h, *picture, maxSide);
    return picture;
}

}  // namespace

std::shared_ptr<const Picture> decodeHeifPicture(const std::uint8_t* data, std::size_t size, int maxSide) {
    if (!data || size == 0) return nullptr;
    std::shared_ptr<const Picture> picture;
    try {
        picture = decode(data, size, maxSide);
    } catch (const std::bad_alloc&) {
        picture = nullptr;  // a file that asks for more memory than there is does not decode
    }
    // The codec's frame buffers, freed, stay with this worker's heap otherwise: over fifteen workers
    // that is a gigabyte held for decodes long done. A decode takes far longer than the trim.
    ::malloc_trim(0);
    return picture;
}

bool dataChecksWanted() {
    const char* v = std::getenv("QUARRIX_DATA_CHECKS");
    return !(v && std::string_view(v) == "0");
}

}  // namespace quarrix::platform
