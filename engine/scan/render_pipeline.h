// Render checks on a pool of decode workers. The scan thread walks candidates in order and hands each
// completed file over; the workers decode; the scan thread publishes the results in the order the
// files were found, so the list, the names, the messages and the counts are those of a scan that
// checks every file itself before it goes on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "disk/atomic_file.h"
#include "engine/host.h"
#include "engine/picture.h"
#include "engine/scan/provenance.h"
#include "engine/scan_state.h"

namespace quarrix {

struct Engine;
struct ContainerJob;

// Auto-save's write of a file, made by the worker that checked it: the bytes under a temporary name
// beside the name the file would get first, and their digests. The scan thread renames it into place
// when it publishes the file, under the name it then chooses; a file dropped unpublished (Cancel) or
// not saved after all takes its temporary file with it.
struct PreparedSave {
    // Set on the scan thread when the file is handed over; an empty folder asks for no write.
    std::string folder;  // the destination folder, ending in '/'
    std::string base;    // the name the file would be saved under, before ".JPG"
    const disk::WriteGuard* guard = nullptr;
    FileDigester digester = nullptr;
    bool batched = false;                // instead of digester: digests made beside other files'
    const std::uint8_t* data = nullptr;  // the bytes it is for, and how many of them are written
    std::size_t size = 0;
    // Set by the worker.
    disk::TempFile temp;          // not valid when the write failed or was not asked for
    FileDigests digests;          // empty when not made
    bool digestsPending = false;  // written; its digests are still to come
};

// A file whose walk completed, with what its publishing needs of the moment it was found.
struct FoundFile {
    Sector sector = 0;     // currentSector of the candidate
    double entropy = 0.0;  // blockEntropy of its block
    std::int32_t width = 0, height = 0;
    bool autoSaveAtStart = false;            // Auto Save as it stood when the candidate test began
    std::vector<std::uint8_t> bytes;         // the walked bytes and two zeros
    Provenance provenance;                   // where they came from
    std::shared_ptr<const Picture> picture;  // the render check's result; null: it does not render
    ScanPosition before;                     // the scan's position as the file's block began
    // A walk that failed, handed on in turn for fragment reassembly to follow: it has no bytes to
    // check, and waits only for the files found before it.
    bool walkFailed = false;
    PreparedSave prepared;
    // A container file (RAW, HEIF, video): bytes holds it whole for a worker's check, or it was
    // checked on the scan thread already (containerChecked) and only waits for its turn.
    std::shared_ptr<ContainerJob> container;
    bool containerChecked = false;
};

// The worker's half of an auto-save: hashes the bytes and writes them under a temporary name. A file
// hashed in a batch is only written, and digestsPending says its digests are still to be made.
void prepareSave(PreparedSave& p);

// How many workers a scan gets: the host's setting (0 = every core), never more than the machine has.
unsigned scanWorkers(unsigned asked);

class RenderPipeline {
public:
    RenderPipeline(Engine& e, unsigned workers);
    ~RenderPipeline();  // drops what has not been published and waits for the running decodes
    RenderPipeline(const RenderPipeline&) = delete;
    RenderPipeline& operator=(const RenderPipeline&) = delete;

    // Takes a completed file. When the files in flight fill the budget, first waits for and publishes
    // the oldest ones until this one fits.
    void submit(FoundFile file);
    // Publishes the files at the front whose checks are done, without waiting.
    void publishReady();
    // Waits for every file handed over and publishes them all (stops early when a publish cancels).
    void settle();
    // Forgets every file not yet published (Cancel).
    void dropAll();
    std::size_t inFlight() const { return order_.size(); }
    // Where the first file a Cancel left unpublished was found: the blocks before it have all their
    // files published. Empty while none was lost.
    const std::optional<ScanPosition>& firstLost() const { return firstLost_; }

private:
    struct Job {
        FoundFile file;
        bool done = false;
    };
    void work(const PictureDecoder& decoder);
    // A worker's digest batch and the files in its lanes.
    struct Hashing {
        std::unique_ptr<DigestBatch> batch;
        std::vector<std::pair<std::uint64_t, std::shared_ptr<Job>>> inLanes;
        std::vector<std::pair<std::uint64_t, FileDigests>> finished;
        std::uint64_t nextTag = 0;
    };
    // Fills the free lanes with files waiting for their digests, hashes on for a while, and finishes
    // the files whose digests are made. False once the lanes are empty or the pipeline stops.
    bool hashStep(Hashing& h);
    void finish(Job& job);
    // Asks the worker to write the file ahead when it is to be saved at once.
    void arrangeSave(FoundFile& f) const;
    // Waits for the oldest file's check and publishes it; false when there was none to publish.
    bool publishOldest();
    void waitFor(const Job& job);
    // The earliest on the card, not the first in time: a file handed over after the Cancel is lost
    // before the older ones still in flight are dropped, and the resume must go back to those.
    void lose(const FoundFile& file) {
        if (!firstLost_ || file.before.blockIndex < firstLost_->blockIndex) firstLost_ = file.before;
    }

    Engine& e_;
    std::size_t maxFiles_;
    std::size_t maxBytes_;
    std::size_t bytesInFlight_ = 0;
    FileDigester digester_;
    DigestBatchMaker batcher_;
    StreamDigestMaker streamDigester_;
    std::optional<ScanPosition> firstLost_;
    std::deque<std::shared_ptr<Job>> order_;  // scan thread only: every file not yet published

    std::mutex mutex_;
    std::condition_variable workCv_, doneCv_;
    std::deque<std::shared_ptr<Job>> queue_;  // not yet taken by a worker
    // Checked and written, waiting for their digests, which are made in batches.
    std::deque<std::shared_ptr<Job>> hashWaiting_;
    std::size_t batchLanes_ = 1;
    const Job* awaited_ = nullptr;  // the oldest file, while the scan thread waits for it
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace quarrix
