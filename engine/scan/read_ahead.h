// The scan's reads in normal mode, read ahead on a thread of their own in spans of about 16 MiB and
// shared by the block loop and the candidates' chunk reads. A candidate's chunk lies mostly ahead of
// the block under test, in spans the loop needs anyway, so a dense card is read about once however
// many photos start on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "disk/drive_io.h"
#include "engine/scan/entropy_workers.h"
#include "engine/scan_state.h"

namespace quarrix {

class ReadAhead {
public:
    // Blocks 1 .. lastBlock of blockBytes from firstSector on make the area read ahead; reach is how
    // far past the block under test a chunk may need. The thread reads nothing until the first block
    // is asked for. Without a thread of its own (ownThread false) the spans are read on the caller's
    // thread when a block or a copy first needs them: the same spans, read in the same order, so
    // what the card's failures leave marked is the same on one thread as on many.
    ReadAhead(disk::DriveHandle& drive, Sector firstSector, std::size_t blockBytes, std::int64_t lastBlock,
              std::size_t reach, unsigned entropyThreads, bool ownThread = true, StepTimer* timer = nullptr);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The bytes and entropy of block b (1 .. lastBlock), which becomes the block under test: spans
    // before it are let go, and reading ahead goes on from it (or starts again there, when the loop
    // jumped). unreadable gets the messages for the bad sectors found in this block or before it.
    bool block(std::int64_t b, const std::uint8_t*& data, double& entropy,
               std::vector<std::string>& unreadable);
    // Copies n bytes from byte offset `offset` (at or after the block under test) into dst, when they
    // all lie in the area; false otherwise (the caller reads them itself). Bad sectors in it that lie
    // beyond the span of the block under test are the chunk read's to tell, as when the chunk is read
    // from the drive before those spans are: their message goes to unreadable ("" when none).
    bool copy(std::uint64_t offset, std::uint8_t* dst, std::size_t n, std::string& unreadable);
    // The same, handing back those bad sectors and why instead of their message, and leaving them
    // untold: the caller tells what it claims, and the rest is told when the loop reaches it.
    bool copy(std::uint64_t offset, std::uint8_t* dst, std::size_t n,
              std::vector<disk::SectorRange>& unreadable, std::string& reason);
    // The n bytes from byte offset `offset` (at or after the block under test) in one piece, where
    // they lie in a span, or run from one into the first few MiB of the next, and no bad sector was
    // found among them; null otherwise (the caller copies them). copied: the bytes of the next span
    // this copied after the span's own (once for every chunk that runs across its end). They stay
    // until the loop takes its next block.
    std::uint8_t* view(std::uint64_t offset, std::size_t n, std::size_t& copied);
    // Marks the bad sectors in ranges (found by spans past the one under test) as told.
    void claim(const std::vector<disk::SectorRange>& ranges);

    // The pass buffers as the last pass left them: rebuilt is zero from this index on (-1: unknown),
    // and whether that pass completed.
    std::int64_t rebuiltWritten = -1;
    bool lastPassComplete = false;

private:
    struct Found {
        disk::SectorRange range;
        bool told = false;
    };
    struct Span {
        std::int64_t firstBlock = 0;
        std::int64_t count = 0;
        enum class State { Reading, Read } state = State::Reading;
        std::vector<std::uint8_t> bytes;  // unused when zeros
        bool zeros = false;               // wholly in holes of a sparse image: nothing read, all zeros
        std::size_t tailFilled = 0;       // bytes of the next span copied after its own
        std::vector<double> entropy;
        std::vector<Found> found;  // bad sectors its read met first, in order
        std::string reason;        // why they could not be read
    };
    void run();
    // Under the lock: reads the span from nextBlock_ on (unlocking while it reads).
    void readNext(std::unique_lock<std::mutex>& lock);
    std::uint64_t offsetOf(std::int64_t b) const {
        return static_cast<std::uint64_t>(firstSector_) * kSectorSize +
               static_cast<std::uint64_t>(b - 1) * blockBytes_;
    }
    // Under the lock: the span holding block b once it is no longer being read; null when no span
    // holds it.
    std::shared_ptr<Span> waitForSpan(std::unique_lock<std::mutex>& lock, std::int64_t b);
    void recycle(std::shared_ptr<Span> span);
    // Unlocked, on the reading thread: the span's bytes, its holes as zeros without a read.
    void readSpan(Span& span);

    disk::DriveHandle& drive_;
    const Sector firstSector_;
    const std::size_t blockBytes_;
    const std::int64_t lastBlock_;
    const std::int64_t perSpan_;      // blocks a span
    const std::int64_t aheadBlocks_;  // how far past the block under test the thread may read
    EntropyWorkers entropyWorkers_;
    const bool ownThread_;

    std::mutex mutex_;
    std::condition_variable wake_, ready_;
    std::deque<std::shared_ptr<Span>> spans_;  // consecutive, from the one holding the block under test
    std::int64_t nextBlock_ = 0;               // first block of the next span to read; 0: not started
    std::int64_t current_ = 0;                 // the block under test
    std::uint64_t generation_ = 0;             // a jump forgets the spans being read
    bool stopping_ = false;
    std::vector<std::vector<std::uint8_t>> spare_;  // buffers of spans let go, to be read into again
    std::vector<std::uint8_t> zeroBlock_;           // what a block of a span of zeros holds
    double zeroEntropy_ = 0.0;
    std::thread thread_;
};

}  // namespace quarrix
