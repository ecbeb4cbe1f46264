// A decoded picture and the decoder seam: the render check needs only "a picture came back or not",
// the preview needs its natural size and some pixels to paint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quarrix {

struct Picture {
    int width = 0;  // natural size in pixels
    int height = 0;
    // A possibly reduced copy for painting: RGB, 3 bytes a pixel, rows of pixelWidth pixels.
    int pixelWidth = 0;
    int pixelHeight = 0;
    std::vector<std::uint8_t> rgb;
    // Warnings the decoder gave on the way (corrupt but decodable data, a truncated file).
    int warnings = 0;
    // The JPEG bytes, kept when the copy above was reduced below what its preview box shows, so that
    // a window can decode the one picture it actually paints at the size it paints it.
    std::shared_ptr<const std::vector<std::uint8_t>> jpeg;
};

class PictureDecoder {
public:
    virtual ~PictureDecoder() = default;
    // Decodes JPEG bytes. Returns no picture when the decoder ends in a fatal error; a decode that
    // only warns (corrupt but decodable data) still gives one. The decoder may reduce the pixel copy
    // to no less than minWidth x minHeight (0 x 0: as small as it likes) to save work.
    // decode() is called from several threads at once (render checks run on a pool of workers), so
    // an implementation keeps no mutable state between calls.
    virtual std::shared_ptr<const Picture> decode(const std::uint8_t* data, std::size_t size, int minWidth,
                                                  int minHeight) const = 0;
};

}  // namespace quarrix
