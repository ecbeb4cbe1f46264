#include "report/digests.h"

#include <openssl/evp.h>

namespace quarrix::report {

namespace {

std::string hexOf(const unsigned char* d, unsigned n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (unsigned i = 0; i < n; ++i) {
        out[2 * i] = kDigits[d[i] >> 4];
        out[2 * i + 1] = kDigits[d[i] & 0xF];
    }
    return out;
}

std::string digest(const EVP_MD* md, const std::uint8_t* data, std::size_t n) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_Digest(data, n, out, &len, md, nullptr) != 1) return "";
    return hexOf(out, len);
}

}  // namespace

Digests digestsOf(const std::uint8_t* data, std::size_t n) {
    return {digest(EVP_sha256(), data, n), digest(EVP_md5(), data, n)};
}

}  // namespace quarrix::report
