#include "engine/scan/read_ahead.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/scan/entropy.h"
#include "engine/scan/read_ahead.h"

namespace quarrix {

namespace {

constexpr std::size_t kSpanBytes = std::size_t{16} << 20;
// Spans read past the farthest byte a chunk may need, so the walks seldom wait for the drive, and
// the drive never waits for a burst of saving: on a card read at 90 MB/s two spans (0.4 s) were too
// few to keep the reader busy, six (about 1 s) keep the scan within a tenth of one read.
constexpr std::int64_t kSpansAhead = 6;
// Room after a span's bytes for the first bytes of the next one: a chunk of up to 4 MiB that starts
// near the end of a span is then walked in one piece without copying it whole.
constexpr std::size_t kTailBytes = (std::size_t{4} << 20) + (std::size_t{64} << 10);

}  // namespace

ReadAhead::ReadAhead(disk::DriveHandle& drive, Sector firstSector, std::size_t blockBytes,
                     std::int64_t lastBlock, std::size_t reach, unsigned entropyThreads, bool ownThread,
                     StepTimer* timer)
    : drive_(drive),
      firstSector_(firstSector),
      blockBytes_(std::max<std::size_t>(blockBytes, 1)),
      lastBlock_(lastBlock),
      perSpan_(std::max<std::int64_t>(1, static_cast<std::int64_t>(kSpanBytes / blockBytes_))),
      aheadBlocks_(static_cast<std::int64_t>((reach + blockBytes_ - 1) / blockBytes_) +
                   kSpansAhead * perSpan_),
      entropyWorkers_(std::max(1u, entropyThreads), timer),
      ownThread_(ownThread),
      zeroBlock_(blockBytes_, 0) {
    entropyOfBlocks(zeroBlock_.data(), blockBytes_, 1, &zeroEntropy_, entropyWorkers_);
    if (ownThread_) thread_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ReadAhead::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] {
            return stopping_ ||
                   (nextBlock_ > 0 && nextBlock_ <= lastBlock_ && nextBlock_ <= current_ + aheadBlocks_);
        });
        if (stopping_) return;
        readNext(lock);
    }
}

void ReadAhead::readNext(std::unique_lock<std::mutex>& lock) {
    auto span = std::make_shared<Span>();
    span->firstBlock = nextBlock_;
    span->count = std::min(perSpan_, lastBlock_ - nextBlock_ + 1);
    if (!spare_.empty()) {
        span->bytes = std::move(spare_.back());
        spare_.pop_back();
    }
    nextBlock_ += span->count;
    spans_.push_back(span);
    const std::uint64_t generation = generation_;
    lock.unlock();

    readSpan(*span);

    lock.lock();
    if (generation != generation_) {
        // The loop jumped away while this span was read; nobody holds it any more.
        spare_.push_back(std::move(span->bytes));
        return;
    }
    span->state = Span::State::Read;
    ready_.notify_all();
}

void ReadAhead::readSpan(Span& span) {
    const std::size_t count = static_cast<std::size_t>(span.count);
    const std::uint64_t from = offsetOf(span.firstBlock), to = from + count * blockBytes_;
    const std::vector<disk::DriveHandle::Stretch> stretches =
        drive_.stretchesToRead(from, count * blockBytes_);
    span.entropy.resize(count);
    if (stretches.empty()) {
        // A terabyte image of a few photos is nearly all holes: those spans cost two seeks, not a read
        // and the entropy of every block.
        span.zeros = true;
        std::fill(span.entropy.begin(), span.entropy.end(), zeroEntropy_);
        return;
    }
    span.bytes.resize(count * blockBytes_ + kTailBytes);
    std::uint64_t at = from;
    for (const disk::DriveHandle::Stretch& piece : stretches) {
        std::memset(span.bytes.data() + (at - from), 0, static_cast<std::size_t>(piece.from - at));
        std::vector<disk::SectorRange> unreadable;
        std::string reason;
        drive_.readAhead(piece.from, span.bytes.data() + (piece.from - from),
                         static_cast<std::size_t>(piece.to - piece.from), unreadable, reason);
        for (const disk::SectorRange& r : unreadable) span.found.push_back({r, false});
        if (!unreadable.empty()) span.reason = reason;
        at = piece.to;
    }
    std::memset(span.bytes.data() + (at - from), 0, static_cast<std::size_t>(to - at));
    entropyOfBlocks(span.bytes.data(), blockBytes_, count, span.entropy.data(), entropyWorkers_);
}

void ReadAhead::recycle(std::shared_ptr<Span> span) {
    if (span->state == Span::State::Read) spare_.push_back(std::move(span->bytes));
}

std::shared_ptr<ReadAhead::Span> ReadAhead::waitForSpan(std::unique_lock<std::mutex>& lock, std::int64_t b) {
    const auto since = std::chrono::steady_clock::now();
    for (;;) {
        if (nextBlock_ == 0 || b > lastBlock_ || b > current_ + aheadBlocks_) return nullptr;
        if (spans_.empty() ? b < nextBlock_ : b < spans_.front()->firstBlock) return nullptr;  // let go
        if (b < nextBlock_) {
            for (const auto& span : spans_)
                if (span->firstBlock <= b && b < span->firstBlock + span->count) {
                    if (span->state != Span::State::Reading) return span;
                    break;
                }
        }
        if (!ownThread_) {
            // Read on this thread, one span after the other up to the one holding b.
            if (b < nextBlock_ || nextBlock_ > lastBlock_) return nullptr;
            readNext(lock);
            continue;
        }
        // A failing card may keep the span's read waiting for seconds: the owner's thread is kept
        // alive meanwhile (a window hears its Cancel).
        if (ready_.wait_for(lock, std::chrono::milliseconds(20)) == std::cv_status::timeout) {
            lock.unlock();
            drive_.waiting(std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
            lock.lock();
        }
    }
}

bool ReadAhead::block(std::int64_t b, const std::uint8_t*& data, double& entropy,
                      std::vector<std::string>& unreadable) {
    std::unique_lock lock(mutex_);
    current_ = b;
    const bool held = spans_.empty() ? b == nextBlock_ : spans_.front()->firstBlock <= b && b < nextBlock_;
    if (!held) {
        // A jump (the first block, or back from free-space mode): start reading again from here.
        // Whatever the spans let go had found is told here.
        for (const auto& span : spans_)
            if (span->state == Span::State::Read)
                for (Found& f : span->found)
                    if (!f.told) {
                        f.told = true;
                        unreadable.push_back(disk::DriveHandle::unreadableText({f.range}, span->reason));
                    }
        for (const auto& span : spans_) recycle(span);
        spans_.clear();
        ++generation_;
        nextBlock_ = b;
    }
    wake_.notify_one();
    std::shared_ptr<Span> span = waitForSpan(lock, b);
    if (!span) return false;
    // The bad sectors found in this block or before it, as each span's read found them.
    const auto blockEnd = static_cast<Sector>(offsetOf(b + 1) / kSectorSize);
    for (const auto& s : spans_) {
        if (s->firstBlock > b) break;
        for (Found& f : s->found)
            if (!f.told && f.range.first < blockEnd) {
                f.told = true;
                unreadable.push_back(disk::DriveHandle::unreadableText({f.range}, s->reason));
            }
    }
    while (!spans_.empty() && spans_.front()->firstBlock + spans_.front()->count <= b) {
        recycle(spans_.front());
        spans_.pop_front();
    }
    const std::size_t i = static_cast<std::size_t>(b - span->firstBlock);
    data = span->zeros ? zeroBlock_.data() : span->bytes.data() + i * blockBytes_;
    entropy = span->entropy[i];
    return true;
}

bool ReadAhead::copy(std::uint64_t offset, std::uint8_t* dst, std::size_t n, std::string& unreadable) {
    std::vector<disk::SectorRange> claimed;
    std::string reason;
    unreadable.clear();
    if (!copy(offset, dst, n, claimed, reason)) return false;
    claim(claimed);
    if (!claimed.empty()) unreadable = disk::DriveHandle::unreadableText(claimed, reason);
    return true;
}

void ReadAhead::claim(const std::vector<disk::SectorRange>& ranges) {
    if (ranges.empty()) return;
    std::lock_guard lock(mutex_);
    for (const auto& span : spans_) {
        if (span->state != Span::State::Read) continue;
        for (std::size_t k = 0; k < span->found.size(); ++k) {
            for (const disk::SectorRange& r : ranges) {
                Found& f = span->found[k];
                if (f.told || f.range.end <= r.first || f.range.first >= r.end) continue;
                // The parts outside r stay to be told.
                if (f.range.first < r.first) {
                    const disk::SectorRange before{f.range.first, r.first};
                    f.range.first = r.first;
                    span->found.insert(span->found.begin() + static_cast<std::ptrdiff_t>(k),
                                       Found{before, false});
                    ++k;
                }
                Found& g = span->found[k];
                if (g.range.end > r.end) {
                    const disk::SectorRange after{r.end, g.range.end};
                    g.range.end = r.end;
                    span->found.insert(span->found.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                                       Found{after, false});
                }
                span->found[k].told = true;
                break;
            }
        }
    }
}

std::uint8_t* ReadAhead::view(std::uint64_t offset, std::size_t n, std::size_t& copied) {
    copied = 0;
    const std::uint64_t areaStart = offsetOf(1);
    if (n == 0 || offset < areaStart) return nullptr;
    const std::int64_t first = static_cast<std::int64_t>((offset - areaStart) / blockBytes_) + 1;
    const std::int64_t last = static_cast<std::int64_t>((offset + n - 1 - areaStart) / blockBytes_) + 1;
    if (first < current_ || last > lastBlock_) return nullptr;
    const auto from = static_cast<Sector>(offset / kSectorSize);
    const auto to = static_cast<Sector>((offset + n + kSectorSize - 1) / kSectorSize);
    auto readWhole = [&](const Span& span) {
        if (span.zeros) return false;
        for (const Found& f : span.found)
            if (f.range.end > from && f.range.first < to) return false;
        return true;
    };
    std::unique_lock lock(mutex_);
    const std::shared_ptr<Span> span = waitForSpan(lock, first);
    if (!span || !readWhole(*span)) return nullptr;
    const std::uint64_t start = offsetOf(span->firstBlock), end = offsetOf(span->firstBlock + span->count);
    if (offset + n > end) {
        const auto need = static_cast<std::size_t>(offset + n - end);
        if (need > kTailBytes || span->bytes.size() < end - start + need) return nullptr;
        const std::shared_ptr<Span> next = waitForSpan(lock, span->firstBlock + span->count);
        if (!next || !readWhole(*next) || next->bytes.size() < need) return nullptr;
        // Only this thread writes a tail, and only past the bytes the reading thread wrote.
        if (span->tailFilled < need) {
            std::memcpy(span->bytes.data() + (end - start) + span->tailFilled,
                        next->bytes.data() + span->tailFilled, need - span->tailFilled);
            copied = need - span->tailFilled;
            span->tailFilled = need;
        }
    }
    return span->bytes.data() + (offset - start);
}

bool ReadAhead::copy(std::uint64_t offset, std::uint8_t* dst, std::size_t n,
                     std::vector<disk::SectorRange>& claimed, std::string& reason) {
    claimed.clear();
    reason.clear();
    if (n == 0) return true;
    const std::uint64_t areaStart = offsetOf(1);
    if (offset < areaStart) return false;
    const std::int64_t first = static_cast<std::int64_t>((offset - areaStart) / blockBytes_) + 1;
    const std::int64_t last = static_cast<std::int64_t>((offset + n - 1 - areaStart) / blockBytes_) + 1;
    if (first < current_ || last > lastBlock_) return false;
    std::vector<std::shared_ptr<Span>> pieces;
    {
        std::unique_lock lock(mutex_);
        std::int64_t currentSpanEnd = 0;
        for (std::int64_t b = first; b <= last;) {
            std::shared_ptr<Span> span = waitForSpan(lock, b);
            if (!span) return false;
            b = span->firstBlock + span->count;
            pieces.push_back(std::move(span));
        }
        if (std::shared_ptr<Span> cur = waitForSpan(lock, current_))
            currentSpanEnd = cur->firstBlock + cur->count;
        // Read from the drive, this chunk would have been the first read of the sectors past the
        // span under test: the bad ones among them are its to tell, and only the part inside it.
        const auto from = static_cast<Sector>(offset / kSectorSize);
        const auto to = static_cast<Sector>((offset + n + kSectorSize - 1) / kSectorSize);
        for (const auto& span : pieces) {
            if (span->firstBlock < currentSpanEnd) continue;
            for (const Found& f : span->found) {
                if (f.told || f.range.end <= from || f.range.first >= to) continue;
                const disk::SectorRange mine{std::max(f.range.first, from), std::min(f.range.end, to)};
                if (!claimed.empty() && claimed.back().end >= mine.first)
                    claimed.back().end = std::max(claimed.back().end, mine.end);
                else
                    claimed.push_back(mine);
                reason = span->reason;
            }
        }
    }
    // Read spans are no longer written, and only this thread lets them go.
    for (const auto& span : pieces) {
        const std::uint64_t from = std::max(offset, offsetOf(span->firstBlock));
        const std::uint64_t to =
            std::min<std::uint64_t>(offset + n, offsetOf(span->firstBlock + span->count));
        if (span->zeros)
            std::memset(dst + (from - offset), 0, static_cast<std::size_t>(to - from));
        else
            std::memcpy(dst + (from - offset), span->bytes.data() + (from - offsetOf(span->firstBlock)),
                        static_cast<std::size_t>(to - from));
    }
    return true;
}

}  // namespace quarrix
