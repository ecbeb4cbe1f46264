// Feeds arbitrary files to every container format's end search and check under the sanitizers: the
// first byte picks a header (TIFF either way round, ORF, RW2, a CR3's ftyp) so that the walks get
// past the signature; none may read outside the file, loop, or claim past the volume.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/formats/format.h"

namespace {

using namespace quarrix;

class NoDecoders : public formats::ImageDecoders {
public:
    std::shared_ptr<const Picture> decodeJpeg(const std::uint8_t*, std::size_t size) const override {
        // A picture for every other stream, so that the checks' paths past the decode run too.
        if (size % 2) return nullptr;
        auto p = std::make_shared<Picture>();
        p->width = p->height = 8;
        return p;
    }
    std::shared_ptr<const Picture> decodeHeif(const std::uint8_t*, std::size_t) const override {
        return nullptr;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const std::vector<std::vector<std::uint8_t>> headers = {
        {'I', 'I', 0x2A, 0x00, 0x08, 0, 0, 0},
        {'M', 'M', 0x00, 0x2A, 0, 0, 0, 0x08},
        {'I', 'I', 'R', 'O', 0x08, 0, 0, 0},
        {'I', 'I', 'U', 0x00, 0x18, 0, 0, 0},
        {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'c', 'r', 'x', ' '},
        {},
    };
    const std::vector<std::uint8_t>& h = headers[data[0] % headers.size()];
    std::vector<std::uint8_t> file(h);
    file.insert(file.end(), data + 1, data + size);
    if (file.size() < 512) file.resize(512, 0);
    formats::MemorySource src(file);
    const NoDecoders decoders;
    const std::int64_t maxLength = static_cast<std::int64_t>(file.size()) - (data[0] & 0x40 ? 100 : 0);
    for (const formats::Format* f : formats::containerFormats()) {
        if (!f->recognises(file.data(), file.size())) continue;
        const formats::FileEnd end = f->findEnd(src, maxLength);
        if (end.length > maxLength) std::abort();
        (void)f->check(src, end.length > 0 ? end.length : static_cast<std::int64_t>(file.size()), decoders);
    }
    return 0;
}
