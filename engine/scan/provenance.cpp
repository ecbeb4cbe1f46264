#include "engine/scan/provenance.h"

#include <algorithm>

#include "engine/scan_state.h"

namespace quarrix {

namespace {

class RunList {
public:
    explicit RunList(std::vector<FileRun>& out) : out_(out) {}
    std::uint64_t end() const { return at_; }

    void volume(std::uint64_t offset, std::uint64_t n) {
        if (n == 0) return;
        if (!out_.empty() && out_.back().fromVolume &&
            out_.back().volumeOffset + out_.back().length == offset) {
            out_.back().length += n;
        } else {
            FileRun r;
            r.fileOffset = at_;
            r.length = n;
            r.volumeOffset = offset;
            out_.push_back(r);
        }
        at_ += n;
    }
    void fill(std::uint8_t value, std::uint64_t n) {
        if (n == 0) return;
        if (!out_.empty() && !out_.back().fromVolume && out_.back().fill == value) {
            out_.back().length += n;
        } else {
            FileRun r;
            r.fileOffset = at_;
            r.length = n;
            r.fromVolume = false;
            r.fill = value;
            out_.push_back(r);
        }
        at_ += n;
    }

private:
    std::vector<FileRun>& out_;
    std::uint64_t at_ = 0;
};

}  // namespace

std::vector<FileRun> resolveRuns(const Provenance& p, std::uint64_t volumeSize, std::uint64_t fileSize,
                                 const disk::BadSectorSet* unreadable) {
    std::vector<FileRun> out;
    if (p.chunkSector < 0 || static_cast<std::uint64_t>(p.length()) > fileSize) return out;
    std::vector<std::pair<std::int64_t, std::uint8_t>> rewrites = p.rewrites;
    std::sort(rewrites.begin(), rewrites.end());
    const std::uint64_t base = static_cast<std::uint64_t>(p.chunkSector) * kSectorSize;

    RunList runs(out);
    // Bytes of the volume, but zeros where a sector could not be read.
    auto fromVolume = [&](std::uint64_t at, std::uint64_t n) {
        const std::uint64_t end = at + n;
        while (at < end) {
            const disk::SectorRange bad =
                unreadable
                    ? unreadable->firstIn(static_cast<std::int64_t>(at / kSectorSize),
                                          static_cast<std::int64_t>((end + kSectorSize - 1) / kSectorSize))
                    : disk::SectorRange{};
            if (bad.count() <= 0) {
                runs.volume(at, end - at);
                return;
            }
            const std::uint64_t badFrom = std::max(at, static_cast<std::uint64_t>(bad.first) * kSectorSize);
            const std::uint64_t badTo = std::min(end, static_cast<std::uint64_t>(bad.end) * kSectorSize);
            runs.volume(at, badFrom - at);
            runs.fill(0, badTo - badFrom);
            at = badTo;
        }
    };
    std::size_t madeAt = 0;
    for (const Piece& piece : p.pieces) {
        if (piece.from == Piece::kMade) {
            for (std::int64_t i = 0; i < piece.length && madeAt < p.made.size(); ++i)
                runs.fill(p.made[madeAt++], 1);
            continue;
        }
        std::int64_t i = piece.from;
        const std::int64_t end = piece.from + piece.length;
        auto w =
            std::lower_bound(rewrites.begin(), rewrites.end(), std::pair<std::int64_t, std::uint8_t>{i, 0});
        while (i < end) {
            if (w != rewrites.end() && w->first == i) {
                runs.fill(w->second, 1);
                ++w;
                ++i;
                continue;
            }
            std::int64_t stop = end;
            if (w != rewrites.end() && w->first < stop) stop = w->first;
            const std::uint64_t offset = base + static_cast<std::uint64_t>(i);
            const std::uint64_t n = static_cast<std::uint64_t>(stop - i);
            const std::uint64_t inside = offset >= volumeSize ? 0 : std::min(n, volumeSize - offset);
            fromVolume(offset, inside);
            runs.fill(0, n - inside);
            i = stop;
        }
    }
    if (runs.end() != static_cast<std::uint64_t>(p.length())) return {};
    runs.fill(0, fileSize - runs.end());
    return out;
}

}  // namespace quarrix
