// A camera RAW's sensor data unpacked through LibRaw, from bytes in memory: the container's walk
// tells where the data lies; only its decoder tells whether it decodes to its end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/formats/format.h"

namespace quarrix::platform {

// Sensors above this are refused before unpacking: the largest medium-format backs stay below it,
// and unpacking costs two bytes a photosite or more.
constexpr std::int64_t kMaxRawPixels = 400'000'000;
// The bytes all unpacks under way may hold at once, whatever the number of workers: a worker that
// would go over waits for the others (one alone always runs).
constexpr std::int64_t kRawUnpackBudget = std::int64_t{1} << 30;

// Unpacks the sensor data of the RAW file in data. Unchecked when LibRaw does not know the file or
// the camera, or the sensor is larger than kMaxRawPixels; checked and not whole when the decoder
// reads past the file's end or stops in an error. Each thread keeps its own decoder, so calls may
// run on several threads at once.
formats::DataCheck checkRawSensorData(const std::uint8_t* data, std::size_t size);

// The same through a ByteSource: bytes already in memory are used in place; others are read whole
// first, up to maxBytes (larger files stay unchecked).
formats::DataCheck checkRawSensorData(formats::ByteSource& src, std::int64_t length,
                                      std::int64_t maxBytes = std::int64_t{256} << 20);

}  // namespace quarrix::platform
