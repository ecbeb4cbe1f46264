// The entropy map: one pixel column per run of blocks, coloured by the entropy of the last block drawn.
#include <cstdint>

#include "engine/context.h"
#include "engine/scan/entropy.h"

namespace quarrix {

Rgb mapColour(double e) {
    if (e > 7.99) return Rgb{0, 192, 192};
    std::int64_t g = roundHalfEven(e * 32.0);
    if (g > 255) g = 255;
    if (g < 0) g = 0;
    return Rgb{0, static_cast<std::uint8_t>(g), 0};
}

std::int64_t mapColumnFor(std::int64_t blockIndexWhole, std::int32_t blocksPerMapColumn) {
    // Fewer blocks than half the map width round the ratio to 0: give each block its own column.
    if (blocksPerMapColumn <= 0) return blockIndexWhole;
    return roundHalfEven(static_cast<double>(blockIndexWhole) / static_cast<double>(blocksPerMapColumn));
}

void drawMapColumn(Engine& e, std::int64_t blockIndexWhole, Rgb colour) {
    e.host.drawMapBlock(mapColumnFor(blockIndexWhole, e.s.blocksPerMapColumn), blockIndexWhole,
                        e.s.blockEntropy, colour);
}

}  // namespace quarrix
