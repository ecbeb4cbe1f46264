// Block entropy and the entropy map: what each block measures and the colour it is drawn in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/scan/entropy_workers.h"

namespace quarrix {

double log2OrZero(double x);
double entropyOfBytes(const std::uint8_t* data, std::size_t n);
void entropyOf(ScanState& s, const std::uint8_t* data, std::size_t n);  // sets blockEntropy
// The entropy of each of count consecutive blocks of blockBytes, measured on the workers' threads;
// out[i] is exactly what entropyOfBytes gives for block i.
void entropyOfBlocks(const std::uint8_t* data, std::size_t blockBytes, std::size_t count, double* out,
                     EntropyWorkers& workers);
Rgb mapColour(double e);
// Column for block i; blocksPerMapColumn 0 maps one column per block.
std::int64_t mapColumnFor(std::int64_t blockIndexWhole, std::int32_t blocksPerMapColumn);
void drawMapColumn(Engine& e, std::int64_t blockIndexWhole, Rgb colour);

}  // namespace quarrix
