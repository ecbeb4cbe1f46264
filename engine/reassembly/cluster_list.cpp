// The virtual cluster list: rebuild a listed file again, marking the blocks its walk uses (List) or
// leaving out the blocks the user deselected (Test).
#include "engine/reassembly/cluster_list.h"

#include "engine/context.h"
#include "engine/jpeg/render_check.h"
#include "engine/scan/chunk_read.h"

namespace quarrix {

namespace {

// Holds rebuildRunning for the length of one rebuild, also on an early way out.
class RebuildGuard {
public:
    explicit RebuildGuard(ScanState& s) : s_(s) { s_.rebuildRunning = true; }
    ~RebuildGuard() { s_.rebuildRunning = false; }
    RebuildGuard(const RebuildGuard&) = delete;
    RebuildGuard& operator=(const RebuildGuard&) = delete;

private:
    ScanState& s_;
};

}  // namespace

int clusterEntryCount(const ScanState& s) {
    const std::int64_t blockBytes = static_cast<std::int64_t>(s.sectorsPerBlock) * kSectorSize;
    if (blockBytes <= 0 || s.maxFileSize < 0) return 0;
    return static_cast<int>(
        roundHalfEven(static_cast<double>(s.maxFileSize + 10) / static_cast<double>(blockBytes)));
}

void rebuildFromEntry(Engine& e, Sector sector) {
    ScanState& s = e.s;
    Host& host = e.host;
    // A click on the list or the preview while a rebuild yields would start a second walk over the
    // same buffers.
    if (s.rebuildRunning) {
        host.message(kBusyMessage, Icon::Exclamation);
        return;
    }
    RebuildGuard guard(s);

    host.setDimensionsLabel("Dimensions: ");
    // In Test the list keeps the user's ticks; otherwise it is laid out afresh, all unticked.
    const int result = rereadAndWalk(e, sector, [&] {
        if (!s.clusterTestMode) host.clusterListReset(clusterEntryCount(s));
    });
    if (result == kWalkComplete)
        host.setDimensionsLabel("Dimensions: " + std::to_string(s.imageWidth) + ":" +
                                std::to_string(s.imageHeight));
    // Also a partial file is offered: whatever the decoder makes of it is worth showing.
    if (renderRebuilt(e)) drawPreview(e);
    host.processEvents();
}

}  // namespace quarrix
