// The entropy-coded data walk and the skipping of foreign JPEGs that sit inside a photo (gap carving).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/context.h"

namespace quarrix {

int dataWalkStep(Engine& e);
// foreignPos in, resumePos out; 0 found, -1 header ran to the end of the chunk.
struct ForeignSkip {
    int result = -1;
    std::int64_t resumePos = 0;
    // The walk over the foreign file read outside the chunk (or had no block size); the data walk
    // then fails.
    bool outOfRange = false;
};
// Chunk positions from which a foreign header was already walked to the end of the chunk without
// meeting a start of scan. A header walk is a function of its position alone, so one that reaches a
// marked position ends the same way; data full of start markers whose headers never end would
// otherwise be walked to the end once for every marker. The data walk only rewrites bytes at and
// just after its own position, behind every later foreign start, so the marks stay true for one walk.
class ForeignHeaderMemo {
public:
    bool failed(std::int64_t g) const {
        const auto i = static_cast<std::size_t>(g);
        return i / 64 < bits_.size() && (bits_[i / 64] >> (i % 64) & 1) != 0;
    }
    void markFailed(std::int64_t g, std::size_t chunkSize) {
        if (bits_.empty()) bits_.assign(chunkSize / 64 + 1, 0);  // only once a foreign header fails
        const auto i = static_cast<std::size_t>(g);
        if (i / 64 < bits_.size()) bits_[i / 64] |= std::uint64_t{1} << (i % 64);
    }

private:
    std::vector<std::uint64_t> bits_;
};
ForeignSkip skipForeignFile(const ScanState& s, std::int64_t foreignPos, ForeignHeaderMemo* memo = nullptr);

}  // namespace quarrix
