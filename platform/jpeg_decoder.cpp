#include "platform/jpeg_decoder.h"

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h uses FILE without including it

namespace quarrix::platform {

namespace {

// The library reports through this; mgr comes first so that the jpeg_error_mgr* it hands back is ours.
struct ErrorTrap {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    int warnings;
};

ErrorTrap& trapOf(j_common_ptr cinfo) {
    return *reinterpret_cast<ErrorTrap*>(cinfo->err);
}

// A fatal error leaves the decompressor unusable; we jump back and throw the whole state away.
[[noreturn]] void onFatal(j_common_ptr cinfo) {
    std::longjmp(trapOf(cinfo).jump, 1);
}

// Level -1 is a warning: corrupt data the library decodes through (a truncated file comes out grey
// below the cut). Higher levels are trace output. Nothing is printed: the caller decides what to say.
void onMessage(j_common_ptr cinfo, int level) {
    if (level < 0) {
        ++trapOf(cinfo).warnings;
        ++cinfo->err->num_warnings;
    }
}

void onOutput(j_common_ptr) {}

// Runs f; false when the library gave up inside it. The frames longjmp skips are the library's own
// and f's, which must hold nothing that needs destroying.
template <class F>
bool trapped(ErrorTrap& trap, F&& f) {
    if (setjmp(trap.jump)) return false;
    f();
    return true;
}

// Every 8x8 block of every component costs at least one bit in any scan that codes it, and some scan
// codes each one. A header claiming more blocks than that would be a frame the bytes cannot hold (a
// 65500 x 65500 frame in a 300-byte file); decoding it anyway costs memory and time in proportion
// to the claim, not to the data.
bool frameFitsData(const jpeg_decompress_struct& cinfo, std::size_t size) {
    unsigned long long blocks = 0;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& comp = cinfo.comp_info[c];
        blocks += static_cast<unsigned long long>(comp.width_in_blocks) * comp.height_in_blocks;
    }
    return blocks > 0 && blocks / 8 <= size;
}

// The coefficient buffers of a progressive or multi-scan file hold the whole picture; a frame that
// passes the test above can still ask for gigabytes from a large crafted file. Past this the library
// fails the decode instead of allocating.
constexpr long kMaxDecoderMemory = 1L << 30;

// The smallest scale M/8 (M from 1 to 8) whose output still covers minWidth x minHeight; full size
// when none of the reduced ones does.
unsigned pickEighths(unsigned width, unsigned height, int minWidth, int minHeight) {
    for (unsigned m = 1; m < 8; ++m) {
        const auto w = (static_cast<unsigned long long>(width) * m + 7) / 8;
        const auto h = (static_cast<unsigned long long>(height) * m + 7) / 8;
        if (w >= static_cast<unsigned long long>(std::max(minWidth, 0)) &&
            h >= static_cast<unsigned long long>(std::max(minHeight, 0)))
            return m;
    }
    return 8;
}

// True unless the file is progressive and some coefficient of some component was never coded down
// to its last bit (the library keeps, per coefficient, the successive-approximation bit it reached;
// -1 for none): every scan of it was there.
bool progressiveComplete(const jpeg_decompress_struct& cinfo) {
    if (!cinfo.progressive_mode || cinfo.coef_bits == nullptr) return true;
    for (int c = 0; c < cinfo.num_components; ++c)
        for (int k = 0; k < DCTSIZE2; ++k)
            if (cinfo.coef_bits[c][k] != 0) return false;
    return true;
}

// Owns one decompressor for the length of one decode.
struct Decompressor {
    jpeg_decompress_struct cinfo{};
    ErrorTrap trap{};
    bool created = false;
    ~Decompressor() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

}  // namespace

std::shared_ptr<const Picture> JpegDecoder::decode(const std::uint8_t* data, std::size_t size, int minWidth,
                                                   int minHeight) const {
    if (!data || size == 0) return nullptr;
    Decompressor d;
    jpeg_decompress_struct& cinfo = d.cinfo;
    cinfo.err = jpeg_std_error(&d.trap.mgr);
    d.trap.mgr.error_exit = onFatal;
    d.trap.mgr.emit_message = onMessage;
    d.trap.mgr.output_message = onOutput;

    if (!trapped(d.trap, [&] {
            jpeg_create_decompress(&cinfo);
            d.created = true;
            cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
            jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
            if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK)
                onFatal(reinterpret_cast<j_common_ptr>(&cinfo));
        }))
        return nullptr;
    if (cinfo.image_width == 0 || cinfo.image_height == 0 || !frameFitsData(cinfo, size)) return nullptr;

    cinfo.out_color_space = JCS_RGB;
    cinfo.scale_num = pickEighths(cinfo.image_width, cinfo.image_height, minWidth, minHeight);
    cinfo.scale_denom = 8;
    // The whole entropy-coded stream is still decoded at a reduced scale, so damage anywhere in it is
    // met just as in a full decode; only the inverse DCT and colour work shrink.
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
    if (!trapped(d.trap, [&] { jpeg_calc_output_dimensions(&cinfo); })) return nullptr;

    auto picture = std::make_shared<Picture>();
    picture->width = static_cast<int>(cinfo.image_width);
    picture->height = static_cast<int>(cinfo.image_height);
    picture->pixelWidth = static_cast<int>(cinfo.output_width);
    picture->pixelHeight = static_cast<int>(cinfo.output_height);
    picture->rgb.resize(static_cast<std::size_t>(cinfo.output_width) * cinfo.output_height * 3);
    std::uint8_t* const out = picture->rgb.data();
    const std::size_t stride = static_cast<std::size_t>(cinfo.output_width) * 3;

    // Finishing reads the markers after the last scan, where a second start-of-image is fatal.
    if (!trapped(d.trap, [&] {
            jpeg_start_decompress(&cinfo);
            if (cinfo.output_components != 3) onFatal(reinterpret_cast<j_common_ptr>(&cinfo));
            // A progressive file has been read to its end by now. One that stops between two scans
            // decodes without a word from the library, short of detail or colour: a warning, as a
            // scan cut short gives one.
            if (!progressiveComplete(cinfo)) ++d.trap.warnings;
            while (cinfo.output_scanline < cinfo.output_height) {
                JSAMPROW row = out + stride * cinfo.output_scanline;
                jpeg_read_scanlines(&cinfo, &row, 1);
            }
            jpeg_finish_decompress(&cinfo);
        }))
        return nullptr;
    picture->warnings = d.trap.warnings;
    return picture;
}

}  // namespace quarrix::platform
