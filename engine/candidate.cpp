// Candidate recognition: the signature test on a block's first bytes, the recovery pass, and the
// publishing of a file that renders.
#include <charconv>
#include <string_view>

#include "engine/engine.h"

namespace quarrix {

namespace {

constexpr std::size_t kSignatureBytes = 22;

// The double as the desktop's default conversion shows it: up to 15 significant digits, no trailing
// zeros, and always a full stop as the decimal separator.
std::string shortestDoubleText(double v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

bool qualifiesForSignaturePass(std::string_view text, bool deep) {
    if (!deep && text.starts_with("FFD8FF")) return true;
    if (text.starts_with("0000001866747970637278")) return true;  // 24-byte ftyp box, brand crx
    const std::string_view head = text.substr(0, 8);
    return head == "49495500" || head == "4D4D002A" || head == "49492A00";
}

// autoSaveAtStart is the Auto Save box as it stood when the candidate test began; the list entry
// follows the box as it stands now, so a click in between can give both or neither.
void publish(Engine& e, bool autoSaveAtStart) {
    ScanState& s = e.s;
    Host& host = e.host;
    host.setMapTooltip("Entropy last successfully detected file: " + shortestDoubleText(s.blockEntropy));
    if (!renderRebuilt(e, s.showPreviews)) return;

    host.setDimensionsLabel("Dimensions: " + std::to_string(s.imageWidth) + ":" +
                            std::to_string(s.imageHeight));
    std::string savedPath;
    if (autoSaveAtStart && saveRecoveredFile(e, recoveredFileName(s.currentSector)))
        savedPath = s.destinationFolder + recoveredFileName(s.currentSector) + ".JPG";
    host.fileFound(recordOfRebuilt(s, s.currentSector), savedPath);
    if (!host.autoSave()) host.addFileEntry(std::to_string(s.currentSector));
    ++s.filesDetected;
    host.setFilesLabel("Files: " + std::to_string(s.filesDetected));
    if (s.heldPicture && s.showPreviews) drawPreview(e);
    host.processEvents();
}

}  // namespace

std::string hexPadded(int width, unsigned value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char buf[16];
    int n = 0;
    do {
        buf[n++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    std::string out;
    if (width > n) out.assign(static_cast<std::size_t>(width - n), '0');
    while (n > 0) out.push_back(buf[--n]);
    return out;
}

std::string signatureText(const ScanState& s) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(kSignatureBytes * 2, '0');
    for (std::size_t i = 0; i < kSignatureBytes; ++i) {
        text[2 * i] = kDigits[s.blockHead[i] >> 4];
        text[2 * i + 1] = kDigits[s.blockHead[i] & 0xF];
    }
    return text;
}

int walkCandidate(Engine& e) { return rereadAndWalk(e, e.s.currentSector); }

void acceptCandidate(Engine& e) {
    publish(e, e.host.autoSave());
}

void testCandidate(Engine& e) {
    ScanState& s = e.s;
    Host& host = e.host;
    const bool autoSaveAtStart = host.autoSave();
    if (host.showPreviewsChecked()) s.showPreviews = true;

    const std::string text = signatureText(s);
    host.setHexLabel(text);

    if (qualifiesForSignaturePass(text, host.deepScan())) {
        if (walkCandidate(e) == kWalkComplete) publish(e, autoSaveAtStart);
    }
    if (host.deepScan()) {
        if (walkCandidate(e) == kWalkComplete) publish(e, autoSaveAtStart);
    }
}

}  // namespace quarrix
