#include "report/digests.h"

#include <openssl/evp.h>

#include <algorithm>

namespace quarrix::report {

std::string hexOf(const std::uint8_t* d, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[d[i] >> 4];
        out[2 * i + 1] = kDigits[d[i] & 0xF];
    }
    return out;
}

namespace {

// Pieces small enough to stay in the level-2 cache between the two hashes.
constexpr std::size_t kPiece = std::size_t{64} << 10;

struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Digests digestsOf(const std::uint8_t* data, std::size_t n) {
    Context sha, md5;
    if (!sha.ctx || !md5.ctx || EVP_DigestInit_ex(sha.ctx, EVP_sha256(), nullptr) != 1 ||
        EVP_DigestInit_ex(md5.ctx, EVP_md5(), nullptr) != 1)
        return {};
    for (std::size_t at = 0; at < n; at += kPiece) {
        const std::size_t len = std::min(kPiece, n - at);
        if (EVP_DigestUpdate(sha.ctx, data + at, len) != 1 || EVP_DigestUpdate(md5.ctx, data + at, len) != 1)
            return {};
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    Digests d;
    if (EVP_DigestFinal_ex(sha.ctx, out, &len) != 1) return {};
    d.sha256 = hexOf(out, len);
    if (EVP_DigestFinal_ex(md5.ctx, out, &len) != 1) return {};
    d.md5 = hexOf(out, len);
    return d;
}

namespace {

class EvpStreamDigest final : public StreamDigest {
public:
    EvpStreamDigest() {
        ok_ = sha_.ctx && md5_.ctx && EVP_DigestInit_ex(sha_.ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestInit_ex(md5_.ctx, EVP_md5(), nullptr) == 1;
    }
    void update(const std::uint8_t* data, std::size_t n) override {
        for (std::size_t at = 0; ok_ && at < n; at += kPiece) {
            const std::size_t len = std::min(kPiece, n - at);
            ok_ = EVP_DigestUpdate(sha_.ctx, data + at, len) == 1 &&
                  EVP_DigestUpdate(md5_.ctx, data + at, len) == 1;
        }
    }
    FileDigests finish() override {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        FileDigests d;
        if (!ok_ || EVP_DigestFinal_ex(sha_.ctx, out, &len) != 1) return {};
        d.sha256 = hexOf(out, len);
        if (EVP_DigestFinal_ex(md5_.ctx, out, &len) != 1) return {};
        d.md5 = hexOf(out, len);
        ok_ = false;
        return d;
    }

private:
    Context sha_, md5_;
    bool ok_ = false;
};

}  // namespace

std::unique_ptr<StreamDigest> streamDigest() {
    return std::make_unique<EvpStreamDigest>();
}

}  // namespace quarrix::report
