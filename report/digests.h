// The hashes a report gives for each file, as lower-case hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/host.h"

namespace quarrix::report {

using Digests = FileDigests;

// A digest's bytes as lower-case hexadecimal, as the report gives them.
std::string hexOf(const std::uint8_t* d, std::size_t n);

// Both in one pass over the bytes: each piece is hashed twice while it is still in the cache.
Digests digestsOf(const std::uint8_t* data, std::size_t n);
// The same, fed piece by piece (a file written straight from the volume).
std::unique_ptr<StreamDigest> streamDigest();
// Both of several files at once, for the decode workers (DigestBatch).
std::unique_ptr<DigestBatch> digestBatch();

}  // namespace quarrix::report
