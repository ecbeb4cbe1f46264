// Feeds arbitrary files to every container format under the sanitizers: recognise, find the end
// and check may read nothing outside the bytes, and every walk ends within its bounds whatever the
// boxes, item locations, sample tables, packets or parameter sets claim.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/formats/format.h"
#include "engine/formats/h264_sps.h"

namespace {

using namespace quarrix;
using namespace quarrix::formats;

class NoDecoders : public ImageDecoders {
public:
    std::shared_ptr<const Picture> decodeJpeg(const std::uint8_t*, std::size_t) const override { return {}; }
    std::shared_ptr<const Picture> decodeHeif(const std::uint8_t*, std::size_t) const override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte picks the limit the end may not pass, as the maximum file size does.
    const std::int64_t limit = static_cast<std::int64_t>(size - 1) * (data[0] + 1) / 256;
    const std::vector<std::uint8_t> body(data + 1, data + size);
    std::vector<std::uint8_t> head(body);
    head.resize(std::max<std::size_t>(head.size(), 512), 0);
    h264FrameSize(body.data(), body.size());
    const NoDecoders decoders;
    for (const Format* f : containerFormats()) {
        f->recognises(head.data(), head.size());
        MemorySource src(body);
        const FileEnd end = f->findEnd(src, limit);
        if (end.length > limit) __builtin_trap();
        f->check(src, end.length > 0 ? end.length : src.size(), decoders);
    }
    return 0;
}
