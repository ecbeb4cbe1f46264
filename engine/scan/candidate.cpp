// Candidate recognition: the signature test on a block's first bytes, the recovery pass, and the
// publishing of a file that renders.
#include "engine/scan/candidate.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "engine/context.h"
#include "engine/formats/tiff_extent.h"
#include "engine/jpeg/render_check.h"
#include "engine/orphans/orphan_scan.h"
#include "engine/reassembly/reassembly_scan.h"
#include "engine/scan/chunk_read.h"
#include "engine/scan/containers.h"
#include "engine/scan/original_path.h"
#include "engine/scan/render_pipeline.h"
#include "engine/scan/saving.h"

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

// The completed walk's file, the walked bytes and two zeros, with what its publishing needs of this
// moment. take: trims rebuilt and takes its bytes; otherwise copies them.
FoundFile foundFile(ScanState& s, bool autoSaveAtStart, bool take) {
    FoundFile f;
    f.sector = s.currentSector;
    f.entropy = s.blockEntropy;
    f.width = s.imageWidth;
    f.height = s.imageHeight;
    f.autoSaveAtStart = autoSaveAtStart;
    f.before = s.blockStart;
    if (s.rebuiltLength < 0) s.rebuiltLength = 0;
    const std::size_t n = static_cast<std::size_t>(s.rebuiltLength);
    if (take) {
        s.rebuilt.resize(n + 2);
        s.rebuilt[n] = 0;
        s.rebuilt[n + 1] = 0;
        f.bytes = std::move(s.rebuilt);
        f.provenance = std::move(s.provenance);
    } else {
        // rebuilt stays whole for the next pass.
        s.bytesCopied += n;
        // Sized once: assigning n bytes and then growing by the two zeros would allocate and copy twice.
        f.bytes.reserve(n + 2);
        f.bytes.assign(s.rebuilt.begin(),
                       s.rebuilt.begin() + static_cast<std::ptrdiff_t>(std::min(n, s.rebuilt.size())));
        f.bytes.resize(n + 2, 0);
        f.provenance = s.provenance;
    }
    return f;
}

// Whether the photo the walk took from the container's first block is the container's own picture.
bool embeddedHere(Engine& e, const ContainerFile& f, const Provenance& p) {
    std::int64_t first = -1, end = 0;
    for (const Piece& piece : p.pieces) {
        if (piece.from == Piece::kMade) continue;
        if (first < 0) first = piece.from;
        end = std::max(end, piece.from + piece.length);
    }
    return first >= 0 && isEmbeddedJpeg(e, f, first, end);
}

// A photo published whole from its block's first byte, in one run: the blocks it spans are its own.
void holdPublishedBlocks(ScanState& s) {
    const Provenance& p = s.provenance;
    if (p.pieces.size() != 1 || p.pieces[0].from != 0 || p.gapCarved || p.reassembled) return;
    const std::int64_t sectors = (p.pieces[0].length + static_cast<std::int64_t>(kSectorSize) - 1) /
                                 static_cast<std::int64_t>(kSectorSize);
    holdPublished(s, s.currentSector, s.currentSector + sectors);
}

// A pass that completed: checked here and published at once, or handed to the decode workers.
void passCompleted(Engine& e, bool autoSaveAtStart) {
    ScanState& s = e.s;
    if (e.pipeline) {
        e.pipeline->submit(foundFile(s, autoSaveAtStart, false));
        return;
    }
    FoundFile f = foundFile(s, autoSaveAtStart, true);
    f.picture = checkDecode(e.decoder, f.bytes.data(), f.bytes.size());
    publishFound(e, f);
    s.rebuilt = std::move(f.bytes);
    s.provenance = std::move(f.provenance);
}

// A walk that failed goes to reassembly in the order found: after the files before it are published,
// so the blocks they hold are known to it as they are in a scan on one thread, and a Cancel that
// loses those files loses it too.
void walkFailed(Engine& e) {
    ScanState& s = e.s;
    if (!e.pipeline) {
        reassemblyTakes(e, nullptr, false);
        return;
    }
    FoundFile f;
    f.sector = s.currentSector;
    f.entropy = s.blockEntropy;
    f.width = s.imageWidth;
    f.height = s.imageHeight;
    f.before = s.blockStart;
    f.walkFailed = true;
    e.pipeline->submit(std::move(f));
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

int walkCandidate(Engine& e) {
    return rereadAndWalk(e, e.s.currentSector);
}

void acceptCandidate(Engine& e) {
    FoundFile f = foundFile(e.s, e.host.autoSave(), true);
    f.picture = checkDecode(e.decoder, f.bytes.data(), f.bytes.size());
    publishFound(e, f);
    e.s.rebuilt = std::move(f.bytes);
    e.s.provenance = std::move(f.provenance);
}

namespace {

// While a file is published the state shows it as it stood when the file was found: its sector, its
// block's entropy, its dimensions, its bytes in rebuilt and where they came from. Whatever reads the state at
// publish time (saving, a host noting the file) sees the same as when each file is published as soon as it is
// walked; the scan's own values come back afterwards.
class PublishView {
public:
    PublishView(ScanState& s, FoundFile& f)
        : s_(s),
          f_(f),
          sector_(s.currentSector),
          entropy_(s.blockEntropy),
          width_(s.imageWidth),
          height_(s.imageHeight),
          length_(s.rebuiltLength) {
        s.currentSector = f.sector;
        s.blockEntropy = f.entropy;
        s.imageWidth = f.width;
        s.imageHeight = f.height;
        s.rebuiltLength = static_cast<std::int32_t>(f.bytes.size() >= 2 ? f.bytes.size() - 2 : 0);
        std::swap(s.rebuilt, f.bytes);
        std::swap(s.provenance, f.provenance);
    }
    ~PublishView() {
        std::swap(s_.rebuilt, f_.bytes);
        std::swap(s_.provenance, f_.provenance);
        s_.currentSector = sector_;
        s_.blockEntropy = entropy_;
        s_.imageWidth = width_;
        s_.imageHeight = height_;
        s_.rebuiltLength = length_;
    }
    PublishView(const PublishView&) = delete;
    PublishView& operator=(const PublishView&) = delete;

private:
    ScanState& s_;
    FoundFile& f_;
    Sector sector_;
    double entropy_;
    std::int32_t width_, height_, length_;
};

}  // namespace

void publishFound(Engine& e, FoundFile& f) {
    ScanState& s = e.s;
    Host& host = e.host;
    PublishView view(s, f);
    // The write a worker made ahead is offered to this file's save alone.
    struct Offer {
        Engine& e;
        ~Offer() { e.prepared = nullptr; }
    } offer{e};
    e.prepared = &f.prepared;
    if (f.walkFailed) {
        reassemblyTakes(e, nullptr, false);
        return;
    }
    if (f.container) {
        publishContainerJob(e, *f.container);
        return;
    }
    // Inside a file published before it: that file's own bytes (a thumbnail, a second picture at a
    // block's start), not another photo.
    if (s.publishedFrom < s.currentSector && s.currentSector < s.publishedUntil) return;
    host.setMapTooltip("Entropy last successfully detected file: " + shortestDoubleText(s.blockEntropy));
    if (s.reassemble && reassemblyTakes(e, f.picture, true)) return;
    s.heldPicture =
        s.showPreviews ? keptForPreview(e, f.picture, s.rebuilt.data(), s.rebuilt.size()) : f.picture;
    if (!s.heldPicture) return;

    host.setDimensionsLabel("Dimensions: " + std::to_string(s.imageWidth) + ":" +
                            std::to_string(s.imageHeight));
    std::string savedPath;
    if (f.autoSaveAtStart && saveRecoveredFile(e, recoveredFileName(s.currentSector)))
        savedPath = s.lastSavedPath;
    noteFoundPhoto(s);
    FileRecord found = recordOfRebuilt(s, s.currentSector);
    if (const OriginalEntry* original = originalEntryFor(host, s.provenance)) found.original = *original;
    host.fileFound(found, savedPath);
    // The list entry follows the box as it stands now, so a click since the candidate test began can
    // give both a save and an entry, or neither.
    if (!host.autoSave()) host.addFileEntry(std::to_string(s.currentSector));
    ++s.filesDetected;
    holdPublishedBlocks(s);
    if (s.provenance.cutShort) s.cutShortSectors.push_back(s.currentSector);
    if (s.provenance.damaged) s.damagedSectors.push_back(s.currentSector);
    // Reassembly names the photos it could not complete itself.
    if (s.provenance.partial && !reassemblyPublishing(s))
        s.partialFiles.push_back(recoveredFileName(s.currentSector) + ".JPG");
    host.setFilesLabel("Files: " + std::to_string(s.filesDetected));
    if (s.heldPicture && s.showPreviews) drawPreview(e);
    host.processEvents();
}

void testCandidate(Engine& e) {
    ScanState& s = e.s;
    Host& host = e.host;
    const bool autoSaveAtStart = host.autoSave();
    if (host.showPreviewsChecked()) s.showPreviews = true;

    const std::string text = signatureText(s);
    host.setHexLabel(text);

    // A container that begins here (a RAW with its previews), its end found before the JPEG passes:
    // a preview lies inside its RAW, and a JPEG the walk finds past the RAW's end is another photo,
    // found at its own block.
    std::optional<ContainerFile> container = s.busy ? locateContainer(e) : std::nullopt;

    bool completed = false, small = false;
    auto pass = [&] {
        const int result = walkCandidate(e);
        small = small || s.smallPictureAtStart;
        completed = completed || result == kWalkComplete;
        if (result == kWalkComplete && container && !embeddedHere(e, *container, s.provenance)) return;
        if (result == kWalkComplete)
            passCompleted(e, autoSaveAtStart);
        else if (s.reassemble)
            walkFailed(e);
    };
    if (s.fileKinds & kKindJpeg) {
        // The deep pass walks from the same sector as the signature pass: where that one ran, the
        // deep pass would only find the same photo again.
        const bool signature = qualifiesForSignaturePass(text, host.deepScan());
        if (signature) pass();
        if (host.deepScan() && !signature) pass();
        // A photo the minimum resolution left out is told at the end, so none is lost unsaid.
        if (small && !completed) ++s.smallPicturesSkipped;
    }
    // After the JPEG passes, so a RAW's preview is published before the RAW itself.
    if (s.busy) testContainers(e, std::move(container));
}

bool beginsWithKnownFile(const Engine& e, const std::uint8_t* head) {
    if ((e.s.fileKinds & kKindJpeg) && photoSignatureAt(head) != PhotoSignature::None) return true;
    return beginsContainer(e, head);
}

bool beginsLikePhoto(const std::uint8_t* sector) {
    ScanState probe;
    std::memcpy(probe.blockHead.data(), sector, kSignatureBytes);
    return qualifiesForSignaturePass(signatureText(probe), false);
}

}  // namespace quarrix
