// The hashes a report gives for each file, as lower-case hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarrix::report {

struct Digests {
    std::string sha256, md5;
};

Digests digestsOf(const std::uint8_t* data, std::size_t n);

}  // namespace quarrix::report
