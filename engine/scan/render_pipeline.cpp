#include "engine/scan/render_pipeline.h"

#include <algorithm>
#include <chrono>

#include "engine/engine.h"
#include "engine/scan/containers.h"
#include "engine/scan/original_path.h"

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
    if (p.sha256) {
        p.digests.sha256 = p.sha256(p.data, p.size);
        p.md5Pending = !p.digests.sha256.empty();
    } else if (p.digester) {
        p.digests = p.digester(p.data, p.size);
    }
    // A write that fails here is made again on the scan thread when the file is published, which
    // then fails the same way and says so as a scan on one thread does.
    disk::writeTemporary(p.folder + p.base + ".JPG", p.data, p.size, false, p.guard, p.temp);
}

RenderPipeline::RenderPipeline(Engine& e, unsigned workers)
    : e_(e), maxFiles_(kFilesPerWorker * std::max(1u, workers)), maxBytes_(kMaxBytesInFlight),
      digester_(e.host.fileDigester()), split_(e.host.splitDigester()), streamDigester_(e.host.streamDigester()) {
    workers = std::max(1u, workers);
    if (split_) {
        md5Lanes_ = std::max<std::size_t>(1, split_.md5Batch()->lanes());
        // The batches fill only from the files in flight: a batch for every two workers, at the least.
        maxFiles_ = std::max(maxFiles_, md5Lanes_ * ((workers + 1) / 2) + workers);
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
        md5Waiting_.clear();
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

void RenderPipeline::hashWaiting(Md5Batch& batch) {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Job>>> inLanes;
    std::vector<std::pair<std::uint64_t, std::string>> finished;
    std::uint64_t nextTag = 0;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            while (batch.active() < batch.lanes() && !md5Waiting_.empty()) {
                std::shared_ptr<Job> job = std::move(md5Waiting_.front());
                md5Waiting_.pop_front();
                const PreparedSave& p = job->file.prepared;
                batch.start(nextTag, p.data, p.size);
                inLanes.emplace_back(nextTag++, std::move(job));
            }
        }
        if (batch.active() == 0) return;
        finished.clear();
        batch.advance(finished);
        for (auto& [tag, md5] : finished) {
            const auto at = std::find_if(inLanes.begin(), inLanes.end(), [&](const auto& l) { return l.first == tag; });
            if (at == inLanes.end()) continue;
            std::shared_ptr<Job> job = std::move(at->second);
            inLanes.erase(at);
            PreparedSave& p = job->file.prepared;
            // Both digests or neither: a file without them is hashed again where it is reported.
            if (md5.empty())
                p.digests = {};
            else
                p.digests.md5 = std::move(md5);
            p.md5Pending = false;
            finish(*job);
        }
    }
}

void RenderPipeline::work(const PictureDecoder& decoder) {
    JpegOnlyDecoders jpegOnly(decoder);
    const formats::ImageDecoders& decoders = e_.decoders ? *e_.decoders : jpegOnly;
    std::unique_ptr<Md5Batch> batch = split_ ? split_.md5Batch() : nullptr;
    for (;;) {
        std::shared_ptr<Job> job;
        bool hash = false;
        {
            std::unique_lock lock(mutex_);
            workCv_.wait(lock, [&] { return stopping_ || !queue_.empty() || !md5Waiting_.empty(); });
            if (stopping_) return;
            // A check waiting goes first, until a batch's worth of files wait for their MD5: the
            // scan thread may be waiting for any of them.
            hash = !md5Waiting_.empty() && (queue_.empty() || md5Waiting_.size() >= md5Lanes_);
            if (!hash) {
                job = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        if (hash) {
            if (batch) hashWaiting(*batch);
            continue;
        }
        const auto& bytes = job->file.bytes;
        if (job->file.container) {
            checkContainerJob(*job->file.container, bytes, decoders);
            {
                std::lock_guard lock(mutex_);
                job->done = true;
            }
            doneCv_.notify_all();
            continue;
        }
        std::shared_ptr<const Picture> picture = checkDecode(decoder, bytes.data(), bytes.size());
        // Only a file that renders is saved; its hashes and its write cost as much as its check, so
        // they are made here, on as many cores as the checks.
        if (picture) prepareSave(job->file.prepared);
        if (job->file.prepared.md5Pending) {
            {
                std::lock_guard lock(mutex_);
                job->file.picture = std::move(picture);
                md5Waiting_.push_back(std::move(job));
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
    while (!job.done) {
        if (doneCv_.wait_for(lock, kYieldWhileWaiting, [&] { return job.done; })) break;
        lock.unlock();
        e_.host.processEvents();
        lock.lock();
    }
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
    if (split_)
        p.sha256 = split_.sha256;
    else
        p.digester = digester_;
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
        md5Waiting_.clear();
    }
    for (const auto& job : order_)
        if (job->file.container) job->file.container->abandoned = true;
    if (!order_.empty()) lose(order_.front()->file);
    order_.clear();
    bytesInFlight_ = 0;
}

}  // namespace quarrix
