// The report's digests of many files at once, for the decode workers: MD5 and SHA-256 each with
// one file per SIMD lane.
#include <algorithm>
#include <map>

#include "report/digests.h"
#include "report/md5_lanes.h"
#include "report/sha256_lanes.h"

namespace quarrix::report {

namespace {

class LaneBatch final : public DigestBatch {
public:
    std::size_t lanes() const override { return std::min(md5_.lanes(), sha_.lanes()); }
    std::size_t active() const override { return std::max(md5_.active(), sha_.active()); }
    void start(std::uint64_t tag, const std::uint8_t* data, std::size_t n) override {
        md5_.start(tag, data, n);
        sha_.start(tag, data, n);
    }
    void advance(std::vector<std::pair<std::uint64_t, FileDigests>>& done) override {
        // The two step alike (the same blocks in the same lanes), but each hands a file back when
        // it is done with it; the file is done when both are.
        md5Done_.clear();
        shaDone_.clear();
        if (md5_.active() > 0) md5_.advance(md5Done_);
        if (sha_.active() > 0) sha_.advance(shaDone_);
        for (const Md5Lanes::Done& d : md5Done_) half_[d.tag].md5 = hexOf(d.digest.data(), d.digest.size());
        for (const Sha256Lanes::Done& d : shaDone_)
            half_[d.tag].sha256 = hexOf(d.digest.data(), d.digest.size());
        for (auto it = half_.begin(); it != half_.end();) {
            if (it->second.md5.empty() || it->second.sha256.empty()) {
                ++it;
                continue;
            }
            done.emplace_back(it->first, std::move(it->second));
            it = half_.erase(it);
        }
    }

private:
    Md5Lanes md5_;
    Sha256Lanes sha_;
    std::vector<Md5Lanes::Done> md5Done_;
    std::vector<Sha256Lanes::Done> shaDone_;
    std::map<std::uint64_t, FileDigests> half_;  // files one of the two has finished
};

}  // namespace

std::unique_ptr<DigestBatch> digestBatch() {
    return std::make_unique<LaneBatch>();
}

}  // namespace quarrix::report
