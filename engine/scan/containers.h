// Files of the container formats (camera RAW, HEIF, video) at a block start, found, checked and
// written straight from the volume.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/formats/format.h"
#include "engine/host.h"

namespace quarrix {

struct Engine;

struct ContainerFile {
    const formats::Format* format = nullptr;
    Sector sector = 0;
    std::int64_t length = 0;
    bool partial = false;  // its structure runs past what was found: saved as found
    bool damaged = false;  // holds sectors that could not be read, as zeros
    formats::FileCheck check;
};

// The first format of the scan's list, among the kinds given (FileKindBit), whose file begins at the
// sector (head: its first 512 bytes), ends, and passes its check; onlyExtension, when given, must be
// the extension found.
std::optional<ContainerFile> findContainerAt(Engine& e, Sector sector, const std::uint8_t* head, unsigned kinds,
                                             const std::string& onlyExtension);
// The block at the scan's position, for every container kind the scan looks for: a file found is
// published (saved first under Auto Save) after every file found before it.
void testContainers(Engine& e);
// Writes the file under " SECTOR.EXT" in the destination; record and savedPath, when given, get what
// the report and the messages need. False when it could not be written (the state says why).
bool saveContainer(Engine& e, const ContainerFile& f, FileRecord* record = nullptr, std::string* savedPath = nullptr);
// A container file's entry in the file list: "SECTOR.EXT", so it stays apart from a JPEG (a RAW's
// preview) found at the same sector.
std::string containerEntryText(Sector sector, const std::string& extension);
bool parseContainerEntry(const std::string& text, Sector& sector, std::string& extension);

}  // namespace quarrix
