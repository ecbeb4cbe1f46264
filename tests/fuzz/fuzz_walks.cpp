// Feeds arbitrary chunks to the header walk, the data walk and the foreign-file skip under the
// sanitizers: none of them may read or write outside the chunk or rebuilt, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/context.h"
#include "engine/formats/tiff_extent.h"
#include "engine/jpeg/data_walk.h"
#include "engine/jpeg/header_walk.h"

namespace {

using namespace quarrix;

class QuietHost : public Host {
public:
    bool repairOn = false, skipOn = false, ignoreOn = false;
    std::uint32_t selectedBits = 0;
    bool autoSave() const override { return false; }
    bool showPreviewsChecked() const override { return false; }
    bool onlyFreeSpace() const override { return false; }
    bool deepScan() const override { return false; }
    bool repair() const override { return repairOn; }
    bool skipCorrupt() const override { return skipOn; }
    bool ignoreEoi() const override { return ignoreOn; }
    std::string entropyLowText() const override { return "1.0"; }
    std::string entropyHighText() const override { return "8"; }
    std::string maxFileSizeEntry() const override { return "6 MB"; }
    bool clusterIsSelected(int k) const override { return k >= 0 && ((selectedBits >> (k % 32)) & 1) != 0; }
    void message(const std::string&, Icon) override {}
    std::string promptDestination() override { return {}; }
};

class NoDecoder : public PictureDecoder {
public:
    std::shared_ptr<const Picture> decode(const std::uint8_t*, std::size_t, int, int) const override {
        return {};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kSettings = 8;
    if (size < kSettings + 1) return 0;
    const std::uint8_t* settings = data;
    const std::uint8_t* body = data + kSettings;
    const std::size_t n = size - kSettings;

    ScanState s;
    QuietHost host;
    NoDecoder decoder;
    Engine e{s, host, decoder};
    s.sectorsPerBlock = 1 << (settings[0] % 5);
    s.gapCarving = (settings[1] & 1) != 0;
    host.repairOn = (settings[1] & 2) != 0;
    host.skipOn = (settings[1] & 4) != 0;
    host.ignoreOn = (settings[1] & 8) != 0;
    s.clusterListMode = (settings[1] & 16) != 0;
    s.clusterTestMode = (settings[1] & 32) != 0;
    s.minResolution = settings[2] * 4;
    s.maxFileSize = static_cast<std::int32_t>(n);
    const std::int32_t below = 1 + static_cast<std::int32_t>((settings[3] | (settings[4] << 8)) % n);
    s.walkLimit = s.maxFileSize - below;
    s.currentSector = settings[5];
    std::memcpy(&host.selectedBits, settings + 4, 4);

    // chunk and rebuilt exactly as large as the walks are promised, so the sanitizers see any overrun.
    s.chunk.assign(n + 11, 0);
    std::memcpy(s.chunk.data(), body, n);
    s.rebuilt.assign(n + 11, 0);

    if (headerWalk(s) == 0) {
        for (int steps = 0; steps < 1 << 20; ++steps) {
            const int r = dataWalkStep(e);
            if (r == kWalkFailed) break;
            if (r == kWalkComplete) {
                // The record of where each byte came from must give back the walked file from the
                // chunk as it was read, whatever the walk cut, rewrote or added.
                const std::size_t walked = static_cast<std::size_t>(s.rebuiltLength);
                const std::vector<FileRun> runs = resolveRuns(s.provenance, n + 11, walked + 2);
                if (runs.empty()) __builtin_trap();
                std::vector<std::uint8_t> again;
                for (const FileRun& run : runs) {
                    if (!run.fromVolume)
                        again.insert(again.end(), run.length, run.fill);
                    else
                        for (std::uint64_t i = 0; i < run.length; ++i)
                            again.push_back(run.volumeOffset + i < n ? body[run.volumeOffset + i] : 0);
                }
                if (again.size() != walked + 2 || std::memcmp(again.data(), s.rebuilt.data(), walked) != 0 ||
                    again[walked] != 0 || again[walked + 1] != 0)
                    __builtin_trap();
                break;
            }
        }
    }

    // The extent of a RAW container read from the input, also from a TIFF or CR3 signature put in
    // front of it: never a read outside the bytes given.
    (void)containerExtent(body, n);
    if (n >= 12) {
        std::vector<std::uint8_t> raw(body, body + n);
        static const std::uint8_t kHeads[4][11] = {
            {'I', 'I', 0x2A, 0x00},
            {'M', 'M', 0x00, 0x2A},
            {'I', 'I', 0x55, 0x00},
            {0x00, 0x00, 0x00, 0x18, 'f', 't', 'y', 'p', 'c', 'r', 'x'}};
        const std::uint8_t* head = kHeads[settings[0] % 4];
        std::memcpy(raw.data(), head, settings[0] % 4 == 3 ? 11 : 4);
        const std::int64_t extent = containerExtent(raw.data(), raw.size());
        if (extent < -1) __builtin_trap();
    }

    // The foreign-file skip from a few positions the input chooses, the original bytes restored.
    std::memcpy(s.chunk.data(), body, n);
    for (int k = 0; k < 4; ++k) {
        const std::size_t at =
            (static_cast<std::size_t>(settings[6]) * 131 + static_cast<std::size_t>(k) * 977 + settings[7]) %
            (n + 11);
        const ForeignSkip skip = skipForeignFile(s, static_cast<std::int64_t>(at));
        if (skip.result == 0 &&
            (skip.resumePos < 0 || skip.resumePos + 1 >= static_cast<std::int64_t>(s.chunk.size())))
            __builtin_trap();
    }
    return 0;
}
