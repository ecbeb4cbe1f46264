// Files of the container formats (camera RAW, HEIF, video) at a block start, found, checked and
// written straight from the volume.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "disk/atomic_file.h"
#include "engine/formats/format.h"
#include "engine/host.h"

namespace quarrix {

struct Engine;

// The JPEG decoder the render check uses, for the formats that check a JPEG preview; no HEIF
// decoder unless the front end gives one.
class JpegOnlyDecoders final : public formats::ImageDecoders {
public:
    explicit JpegOnlyDecoders(const PictureDecoder& d) : d_(d) {}
    std::shared_ptr<const Picture> decodeJpeg(const std::uint8_t* data, std::size_t size) const override {
        return d_.decode(data, size, 0, 0);
    }
    std::shared_ptr<const Picture> decodeHeif(const std::uint8_t*, std::size_t) const override {
        return nullptr;
    }

private:
    const PictureDecoder& d_;
};

struct ContainerFile {
    const formats::Format* format = nullptr;
    Sector sector = 0;
    std::int64_t length = 0;
    bool partial = false;  // its structure runs past what was found: saved as found
    bool damaged = false;  // holds sectors that could not be read, as zeros
    formats::FileCheck check;
};

// Whether a JPEG walked from the container's first block, its first byte at offset jpegAt and its
// last before jpegEnd, is one of the container's own pictures (a RAW's preview): it lies inside the
// container, where the container's structure says a picture begins when it says so.
bool isEmbeddedJpeg(Engine& e, const ContainerFile& f, std::int64_t jpegAt, std::int64_t jpegEnd);

// A container file on its way to being published: checked on a decode worker (read whole beforehand)
// or on the scan thread, then published in the order found.
struct ContainerJob {
    ContainerFile file;
    bool autoSave = false;  // Auto Save as it stood when the file was found
    ScanPosition before;    // the scan's position as the file's block began
    // Set on the scan thread when it is handed over: where the worker writes it ahead ("" for no write).
    std::string folder, base;
    const disk::WriteGuard* guard = nullptr;
    StreamDigestMaker digester = nullptr;
    // Set by the worker.
    disk::TempFile temp;
    FileDigests digests;
    // A Cancel dropped it: a write under way stops.
    std::atomic<bool> abandoned{false};
};

// The worker's half: the check on the file's bytes (read whole beforehand), and its write ahead.
void checkContainerJob(ContainerJob& job, const std::vector<std::uint8_t>& bytes,
                       const formats::ImageDecoders& decoders);
// The scan thread's half, in the order found: saved (renamed into place) under Auto Save, listed, counted.
void publishContainerJob(Engine& e, ContainerJob& job);

// The first format of the scan's list, among the kinds given (FileKindBit), whose file begins at the
// sector (head: its first 512 bytes), ends, and passes its check; onlyExtension, when given, must be
// the extension found.
std::optional<ContainerFile> findContainerAt(Engine& e, Sector sector, const std::uint8_t* head,
                                             unsigned kinds, const std::string& onlyExtension);
// The container file that begins at the scan's position, among the kinds the scan looks for, with
// its end found (not yet checked).
std::optional<ContainerFile> locateContainer(Engine& e);
// Whether head, a block's first bytes, begins a file of a container kind the scan looks for.
bool beginsContainer(const Engine& e, const std::uint8_t* head);
// The file located at the scan's position: checked, and published (saved first under Auto Save)
// after every file found before it. Its blocks are its own from here on.
void testContainers(Engine& e, std::optional<ContainerFile> found);
// Writes the file under " SECTOR.EXT" in the destination; record and savedPath, when given, get what
// the report and the messages need. False when it could not be written (the state says why).
bool saveContainer(Engine& e, const ContainerFile& f, FileRecord* record = nullptr,
                   std::string* savedPath = nullptr);
// A container file's entry in the file list: "SECTOR.EXT", so it stays apart from a JPEG (a RAW's
// preview) found at the same sector.
std::string containerEntryText(Sector sector, const std::string& extension);
bool parseContainerEntry(const std::string& text, Sector& sector, std::string& extension);

}  // namespace quarrix
