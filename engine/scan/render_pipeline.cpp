#include "engine/scan/render_pipeline.h"

#include <algorithm>
#include <chrono>

#include "engine/context.h"
#include "engine/jpeg/render_check.h"
#include "engine/scan/candidate.h"
#include "engine/scan/containers.h"
#include "engine/scan/original_path.h"
#include "engine/scan/render_pipeline.h"
#include "engine/scan/saving.h"

namespace quarrix {

namespace {

// What may wait for its check at once: files are published in the order found, so one large photo
// still in its check holds back the small ones checked after it. Eight files per worker keep every
// worker busy behind such a photo (two left a third of them idle on a card of mixed sizes), and the
// byte cap keeps a card of huge files from holding gigabytes.
constexpr std::size_t kFilesPerWorker = 8;
constexpr std::size_t kMaxBytesInFlight = std::size_t{512} << 20;

// While it waits for a check the scan thread still yields this often, so the window stays alive and
// Cancel is seen.
constexpr auto kYieldWhileWaiting = std::chrono::milliseconds(100);

}  // namespace

unsigned scanWorkers(unsigned asked) {
    const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
    return asked == 0 ? machine : std::min(asked, machine);
}

void prepareSave(PreparedSave& p) {
    if (p.folder.empty()) return;
    if (p.batched)
        p.digestsPending = true;
    else if (p.digester)
        p.digests = p.digester(p.data, p.size);
    // A write that fails here is made again on the scan thread when the file is published, which
    // then fails the same way and says so as a scan on one thread does.
    disk::writeTemporary(p.folder + p.base + ".JPG", p.data, p.size, false, p.guard, p.temp);
}

RenderPipeline::RenderPipeline(Engine& e, unsigned workers)
    : e_(e),
      maxFiles_(kFilesPerWorker * std::max(1u, workers)),
      maxBytes_(kMaxBytesInFlight),
      digester_(e.host.fileDigester()),
      batcher_(e.host.digestBatcher()),
      streamDigester_(e.host.streamDigester()) {
    workers = std::max(1u, workers);
    if (batcher_) {
        batchLanes_ = std::max<std::size_t>(1, batcher_()->lanes());
        // The batches fill only from the files in flight: on few cores, room for two batches beside
        // the checks.
        maxFiles_ = std::max(maxFiles_, 2 * batchLanes_ + workers);
    }
    threads_.reserve(workers);
    // The decoder keeps no state between calls, so the workers share it.
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(e_.decoder); });
}

RenderPipeline::~RenderPipeline() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
        hashWaiting_.clear();
    }
    workCv_.notify_all();
    for (auto& t : threads_) t.join();
}

void RenderPipeline::finish(Job& job) {
    {
        std::lock_guard lock(mutex_);
        job.done = true;
    }
    doneCv_.notify_all();
}

bool RenderPipeline::hashStep(Hashing& h) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        while (h.batch->active() < h.batch->lanes() && !hashWaiting_.empty()) {
            std::shared_ptr<Job> job = std::move(hashWaiting_.front());
            hashWaiting_.pop_front();
            const PreparedSave& p = job->file.prepared;
            h.batch->start(h.nextTag, p.data, p.size);
            h.inLanes.emplace_back(h.nextTag++, std::move(job));
        }
    }
    if (h.batch->active() == 0) return false;
    h.finished.clear();
    h.batch->advance(h.finished);
    for (auto& finished : h.finished) {
        const std::uint64_t tag = finished.first;
        FileDigests& digests = finished.second;
        const auto at =
            std::find_if(h.inLanes.begin(), h.inLanes.end(), [&](const auto& l) { return l.first == tag; });
        if (at == h.inLanes.end()) continue;
        std::shared_ptr<Job> job = std::move(at->second);
        h.inLanes.erase(at);
        PreparedSave& p = job->file.prepared;
        // Both digests or neither: a file without them is hashed again where it is reported.
        if (!digests.md5.empty() && !digests.sha256.empty()) p.digests = std::move(digests);
        p.digestsPending = false;
        finish(*job);
    }
    return h.batch->active() > 0;
}

void RenderPipeline::work(const PictureDecoder& decoder) {
    JpegOnlyDecoders jpegOnly(decoder);
    const formats::ImageDecoders& decoders = e_.decoders ? *e_.decoders : jpegOnly;
    Hashing h;
    if (batcher_) h.batch = batcher_();
    for (;;) {
        std::shared_ptr<Job> job;
        bool hash = false;
        {
            std::unique_lock lock(mutex_);
            // A batch of a few files costs almost as much as a full one, so the digests wait for a
            // full batch, or for the scan thread to wait with no check left to make (the file it
            // waits for is one of those waiting for their digests, or in a batch already).
            const auto batchDue = [&] {
                return h.batch && !hashWaiting_.empty() &&
                       (hashWaiting_.size() >= batchLanes_ || (awaited_ && queue_.empty()));
            };
            workCv_.wait(lock, [&] { return stopping_ || !queue_.empty() || batchDue(); });
            if (stopping_) return;
            hash = batchDue();
            if (!hash) {
                job = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        if (hash) {
            // On until the lanes are empty, filling them with the files that wait meanwhile.
            while (hashStep(h)) {
            }
            continue;
        }
        const auto& bytes = job->file.bytes;
        if (job->file.container) {
            checkContainerJob(*job->file.container, bytes, decoders);
            finish(*job);
            continue;
        }
        std::shared_ptr<const Picture> picture = checkDecode(decoder, bytes.data(), bytes.size());
        // Only a file that renders is saved; its write and its hashes cost as much as its check, so
        // they are made on the workers, on as many cores as the checks (the hashes in batches when
        // the host makes them so).
        if (picture) prepareSave(job->file.prepared);
        if (job->file.prepared.digestsPending) {
            {
                std::lock_guard lock(mutex_);
                job->file.picture = std::move(picture);
                hashWaiting_.push_back(std::move(job));
            }
            workCv_.notify_one();
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            job->file.picture = std::move(picture);
            job->done = true;
        }
        doneCv_.notify_all();
    }
}

void RenderPipeline::waitFor(const Job& job) {
    std::unique_lock lock(mutex_);
    if (job.done) return;
    awaited_ = &job;
    workCv_.notify_all();
    while (!job.done) {
        if (doneCv_.wait_for(lock, kYieldWhileWaiting, [&] { return job.done; })) break;
        lock.unlock();
        e_.host.processEvents();
        lock.lock();
    }
    awaited_ = nullptr;
}

bool RenderPipeline::publishOldest() {
    if (order_.empty()) return false;
    std::shared_ptr<Job> job = order_.front();
    waitFor(*job);
    order_.pop_front();
    bytesInFlight_ -= job->file.bytes.size();
    // A Cancel seen while waiting, or inside an earlier publish, drops the rest unpublished.
    if (!e_.s.busy) {
        lose(job->file);
        dropAll();
        return false;
    }
    publishFound(e_, job->file);
    return true;
}

void RenderPipeline::arrangeSave(FoundFile& f) const {
    const ScanState& s = e_.s;
    // A folder still to be asked for is asked for on the scan thread, at the first save.
    if (f.walkFailed || !f.autoSaveAtStart || s.destinationFolder.empty()) return;
    if (f.container) {
        if (f.containerChecked) return;
        // Saved under its original path, into folders made on the scan thread when it is saved.
        if (e_.host.originalNames() && e_.host.originalEntry(f.sector)) return;
        ContainerJob& c = *f.container;
        c.folder = s.destinationFolder;
        if (c.folder.back() != '/') c.folder.push_back('/');
        c.base = recoveredFileName(f.sector);
        c.guard = s.writeGuard;
        c.digester = streamDigester_;
        return;
    }
    PreparedSave& p = f.prepared;
    p.folder = s.destinationFolder;
    if (p.folder.back() != '/') p.folder.push_back('/');
    p.base = recoveredFileName(f.sector);
    // A file saved under its original path goes into folders made on the scan thread, when it is saved.
    if (e_.host.originalNames() && originalEntryFor(e_.host, f.provenance)) {
        p.folder.clear();
        return;
    }
    p.guard = s.writeGuard;
    p.batched = batcher_ != nullptr;
    if (!p.batched) p.digester = digester_;
    p.data = f.bytes.data();
    // A file as found ends at its end marker: the two zeros after the walked bytes are not written.
    p.size = f.provenance.asFound && f.bytes.size() >= 2 ? f.bytes.size() - 2 : f.bytes.size();
}

void RenderPipeline::submit(FoundFile file) {
    const std::size_t size = file.bytes.size();
    while (!order_.empty() && (order_.size() >= maxFiles_ || bytesInFlight_ + size > maxBytes_))
        if (!publishOldest()) break;
    if (!e_.s.busy) {
        lose(file);
        return;
    }
    auto job = std::make_shared<Job>();
    job->file = std::move(file);
    arrangeSave(job->file);
    bytesInFlight_ += size;
    order_.push_back(job);
    if (job->file.walkFailed || job->file.containerChecked) {
        // Nothing to check: it is published (handed to reassembly) once the files before it are.
        job->done = true;
        publishReady();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    workCv_.notify_one();
    publishReady();
}

void RenderPipeline::publishReady() {
    while (!order_.empty()) {
        {
            std::lock_guard lock(mutex_);
            if (!order_.front()->done) return;
        }
        if (!publishOldest()) return;
    }
}

void RenderPipeline::settle() {
    while (publishOldest()) {
    }
}

void RenderPipeline::dropAll() {
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
        hashWaiting_.clear();
    }
    for (const auto& job : order_)
        if (job->file.container) job->file.container->abandoned = true;
    if (!order_.empty()) lose(order_.front()->file);
    order_.clear();
    bytesInFlight_ = 0;
}

}  // namespace quarrix
