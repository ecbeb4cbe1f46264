// The render check (a file counts only when it decodes) and the preview it draws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/context.h"

namespace quarrix {

// forPreview false: the picture will not be shown, so the decoder may reduce it as far as it likes.
std::shared_ptr<const Picture> pictureFromBytes(Engine& e, const std::vector<std::uint8_t>& bytes,
                                                std::size_t firstIndex, std::size_t byteCount,
                                                bool forPreview = true);
// The decode of the render check alone: touches neither the state nor the host, so a worker thread
// may run it with a decoder of its own.
std::shared_ptr<const Picture> checkDecode(const PictureDecoder& decoder, const std::uint8_t* data,
                                           std::size_t size);
// A picture to be shown that was decoded smaller than its preview box keeps its bytes, so the window
// can decode it again at the size it paints.
std::shared_ptr<const Picture> keptForPreview(Engine& e, std::shared_ptr<const Picture> picture,
                                              const std::uint8_t* data, std::size_t size);
PreviewGeometry previewGeometry(double boxW, double boxH, double picW, double picH);
void drawPreview(Engine& e);  // draws heldPicture into the preview box
// Resize rebuilt to rebuiltLength + 2 bytes (the walked bytes and two zeros), check it renders,
// hold the picture; true when it renders.
bool renderRebuilt(Engine& e, bool forPreview = true);

}  // namespace quarrix
