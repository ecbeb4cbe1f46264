// What every engine operation works on: the one ScanState, the Host, the decoder, and the scan's
// workers while a scan runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/host.h"
#include "engine/picture.h"
#include "engine/scan_state.h"
#include "engine/step_timer.h"

namespace quarrix {

class EntropyWorkers;
class ReadAhead;
class RenderPipeline;
struct PreparedSave;

namespace formats {
class Format;
class ImageDecoders;
}  // namespace formats

struct Engine {
    ScanState& s;
    Host& host;
    const PictureDecoder& decoder;
    // While a scan runs with decode workers: where completed files go for their render checks.
    RenderPipeline* pipeline = nullptr;
    // While a scan runs with read-ahead: the spans that serve its blocks and its chunk reads.
    ReadAhead* ahead = nullptr;
    // While a file that a worker wrote ahead is published: its write, for saveRecoveredFile to take.
    PreparedSave* prepared = nullptr;
    // The container formats the scan tries (the program's own list when null), and the decoders their
    // checks use beyond JPEG (a JPEG-only set made from decoder when null).
    const std::vector<const formats::Format*>* formats = nullptr;
    const formats::ImageDecoders* decoders = nullptr;
    // Told of every entropy measure, walk and save when set (--profile); none costs nothing.
    StepTimer* timer = nullptr;
};

// Walk result codes.
constexpr int kWalkContinue = 0;
constexpr int kWalkFailed = -1;
constexpr int kWalkComplete = -2;

}  // namespace quarrix
