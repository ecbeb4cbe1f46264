// The render check (a rebuilt file counts only when it decodes) and the scaled, centred preview.
#include "engine/jpeg/render_check.h"

#include <algorithm>

#include "engine/context.h"

namespace quarrix {

namespace {
constexpr const char* kUnableToLoad = "Unable to load picture from byte array";
}

std::shared_ptr<const Picture> checkDecode(const PictureDecoder& decoder, const std::uint8_t* data,
                                           std::size_t size) {
    if (size == 0) return nullptr;
    // The check itself decodes as small as the decoder can, which leaves the least work beside the
    // entropy-coded data.
    return decoder.decode(data, size, 0, 0);
}

std::shared_ptr<const Picture> keptForPreview(Engine& e, std::shared_ptr<const Picture> pic,
                                              const std::uint8_t* data, std::size_t size) {
    // Most pictures of a scan are never on screen (a window paints a few times a second), so one to
    // be shown keeps its bytes, and the window decodes again at the box's size only the picture it
    // really paints.
    if (!pic) return pic;
    const bool reduced = pic->pixelWidth < std::min(pic->width, e.host.previewBoxWidth()) ||
                         pic->pixelHeight < std::min(pic->height, e.host.previewBoxHeight());
    if (!reduced) return pic;
    auto kept = std::make_shared<Picture>(*pic);
    kept->jpeg = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
    return kept;
}

std::shared_ptr<const Picture> pictureFromBytes(Engine& e, const std::vector<std::uint8_t>& bytes,
                                                std::size_t firstIndex, std::size_t byteCount,
                                                bool forPreview) {
    if (byteCount == 0) return nullptr;
    if (firstIndex >= bytes.size() || byteCount > bytes.size() - firstIndex) {
        e.host.message(kUnableToLoad, Icon::Exclamation);
        return nullptr;
    }
    auto pic = checkDecode(e.decoder, bytes.data() + firstIndex, byteCount);
    if (!forPreview) return pic;
    return keptForPreview(e, std::move(pic), bytes.data() + firstIndex, byteCount);
}

PreviewGeometry previewGeometry(double boxW, double boxH, double picW, double picH) {
    PreviewGeometry g;
    const double a = static_cast<double>(roundHalfEven(boxW));
    const double b = static_cast<double>(roundHalfEven(boxH));
    const double c = static_cast<double>(roundHalfEven(picW));
    const double d = static_cast<double>(roundHalfEven(picH));
    if (c <= 0 || d <= 0 || a <= 0 || b <= 0) return g;
    // The scale is held in single precision; the products that size the picture are not.
    const float scale = (a / c) * d < b ? static_cast<float>(a / c) : static_cast<float>(b / d);
    g.w = roundHalfEven(static_cast<double>(scale) * c);
    g.h = roundHalfEven(static_cast<double>(scale) * d);
    g.x = (a - static_cast<double>(g.w)) / 2;
    g.y = (b - static_cast<double>(g.h)) / 2;
    g.ok = true;
    return g;
}

void drawPreview(Engine& e) {
    ScanState& s = e.s;
    Host& host = e.host;
    host.clearPreview();
    PreviewGeometry g;
    if (s.heldPicture)
        g = previewGeometry(host.previewBoxWidth(), host.previewBoxHeight(), s.heldPicture->width,
                            s.heldPicture->height);
    if (!g.ok) {
        s.heldPicture.reset();
        host.paintNoPreview();
        return;
    }
    host.paintPreview(*s.heldPicture, g);
}

bool renderRebuilt(Engine& e, bool forPreview) {
    ScanState& s = e.s;
    if (s.rebuiltLength < 0) s.rebuiltLength = 0;
    const std::size_t n = static_cast<std::size_t>(s.rebuiltLength);
    s.rebuilt.resize(n + 2);
    s.rebuilt[n] = 0;
    s.rebuilt[n + 1] = 0;
    s.heldPicture = pictureFromBytes(e, s.rebuilt, 0, s.rebuilt.size(), forPreview);
    return s.heldPicture != nullptr;
}

}  // namespace quarrix
