// The hashes a report gives for each file, as lower-case hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/host.h"

namespace quarrix::report {

using Digests = FileDigests;

// Both in one pass over the bytes: each piece is hashed twice while it is still in the cache.
Digests digestsOf(const std::uint8_t* data, std::size_t n);
// The same, fed piece by piece (a file written straight from the volume).
std::unique_ptr<StreamDigest> streamDigest();
// The two halves, for the decode workers (SplitDigester): SHA-256 alone, and MD5 of several files
// at once.
std::string sha256Of(const std::uint8_t* data, std::size_t n);
std::unique_ptr<Md5Batch> md5Batch();

}  // namespace quarrix::report
