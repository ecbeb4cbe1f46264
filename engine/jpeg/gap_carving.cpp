// Simple gap carving: walks a foreign JPEG met inside a file's scan data to its end-of-image marker
// and names the block boundary at which the interrupted file is taken to go on.
#include <cstdint>
#include <cstring>

#include "engine/jpeg/data_walk.h"
#include "engine/jpeg/header_walk.h"

namespace quarrix {

ForeignSkip skipForeignFile(const ScanState& s, std::int64_t foreignPos, ForeignHeaderMemo* memo) {
    ForeignSkip out;
    const std::int64_t size = static_cast<std::int64_t>(s.walkedChunkSize());
    const std::uint8_t* c = s.walkedChunk();
    const std::int64_t blockBytes = static_cast<std::int64_t>(s.sectorsPerBlock) * kSectorSize;
    const std::int64_t headerEnd = static_cast<std::int64_t>(s.maxFileSize) - 10;
    auto outside = [&out] {
        out.result = -1;
        out.outOfRange = true;
        return out;
    };
    auto inRange = [size](std::int64_t i) { return i >= 0 && i < size; };
    if (blockBytes <= 0) return outside();

    std::int64_t g = foreignPos;
    for (;;) {
        // Past the FF D8 of the start marker.
        if (!inRange(g + 1)) return outside();
        if (c[g] == 0xFF && c[g + 1] != 0xFF) g += 2;

        // Header: segment by segment up to the start of scan. One step of it, from g.
        auto headerStep = [&](std::int64_t& at) {
            if (c[at] == 0xFF && c[at + 1] != 0xFF) {
                ++at;
                if (c[at] == 0xDA) return false;
                if (!inRange(at + 2)) return false;
                at += readBE16(c[at + 1], c[at + 2]);
            } else {
                ++at;
            }
            return true;
        };
        const std::int64_t headerFrom = g;
        bool endless = false;
        for (;;) {
            if (!inRange(g + 1)) return outside();
            if (memo && memo->failed(g)) {
                endless = true;
                break;
            }
            if (c[g] == 0xFF && c[g + 1] != 0xFF) {
                ++g;
                if (c[g] == 0xDA) break;
                if (!inRange(g + 2)) return outside();
                g += readBE16(c[g + 1], c[g + 2]);
            } else {
                ++g;
            }
            if (g >= headerEnd) {
                endless = true;
                break;
            }
        }
        if (endless) {
            // Walk the same path again to mark it, up to where it met an earlier one or the end.
            if (memo)
                for (std::int64_t at = headerFrom; at < headerEnd && !memo->failed(at) && inRange(at + 1);) {
                    memo->markFailed(at, static_cast<std::size_t>(size));
                    if (!headerStep(at)) break;
                }
            return out;
        }

        // Scan data up to FF D9; an FF D8 inside starts a further JPEG that is walked the same way.
        bool nested = false;
        for (;;) {
            if (!inRange(g)) return outside();
            const void* hit = std::memchr(c + g, 0xFF, static_cast<std::size_t>(size - g));
            if (hit == nullptr) return outside();
            g = static_cast<const std::uint8_t*>(hit) - c;
            if (!inRange(g + 1)) return outside();
            if (c[g + 1] == 0xD9) break;
            if (c[g + 1] == 0xD8) {
                nested = true;
                break;
            }
            ++g;
        }
        if (nested) continue;

        // The first block boundary after the FF of the end marker; a block that begins like a JPEG
        // there is taken to be another foreign file.
        const std::int64_t resume = g + blockBytes - (g % blockBytes);
        if (!inRange(resume + 1)) return outside();
        if (c[resume] != 0xFF && c[resume + 1] != 0xD8) {
            out.result = 0;
            out.resumePos = resume;
            return out;
        }
        g = resume;
    }
}

}  // namespace quarrix
