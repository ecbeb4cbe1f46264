// The report's MD5 of many files at once, for the decode workers.
#include <openssl/evp.h>

#include "report/digests.h"
#include "report/md5_lanes.h"

namespace quarrix::report {

namespace {

std::string hexOf(const std::uint8_t* d, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[d[i] >> 4];
        out[2 * i + 1] = kDigits[d[i] & 0xF];
    }
    return out;
}

class LaneBatch final : public Md5Batch {
public:
    std::size_t lanes() const override { return lanes_.lanes(); }
    std::size_t active() const override { return lanes_.active(); }
    void start(std::uint64_t tag, const std::uint8_t* data, std::size_t n) override { lanes_.start(tag, data, n); }
    void advance(std::vector<std::pair<std::uint64_t, std::string>>& done) override {
        finished_.clear();
        lanes_.advance(finished_);
        for (const Md5Lanes::Done& d : finished_) done.emplace_back(d.tag, hexOf(d.digest.data(), d.digest.size()));
    }

private:
    Md5Lanes lanes_;
    std::vector<Md5Lanes::Done> finished_;
};

}  // namespace

std::string sha256Of(const std::uint8_t* data, std::size_t n) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_Digest(data, n, out, &len, EVP_sha256(), nullptr) != 1) return {};
    return hexOf(out, len);
}

std::unique_ptr<Md5Batch> md5Batch() { return std::make_unique<LaneBatch>(); }

}  // namespace quarrix::report
