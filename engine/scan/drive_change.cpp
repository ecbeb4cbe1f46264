#include "engine/scan/drive_change.h"

#include <algorithm>

#include "disk/boot_record.h"
#include "disk/filesystem_name.h"
#include "disk/free_space.h"

namespace quarrix {

namespace {

constexpr std::size_t kBootAreaSize = 65536;

std::string num(std::int64_t v) {
    return std::to_string(v);
}

void applyGeometry(ScanState& s, const disk::BootGeometry& g) {
    if (g.hasSectorsPerBlock) s.sectorsPerBlock = g.sectorsPerBlock;
    if (g.hasStartSector) s.startSector = g.startSector;
    if (g.hasScanArea) s.scanArea = g.scanArea;
    if (g.hasBlockCount) s.blockCount = g.blockCount;
}

void setParameterLabels(Engine& e) {
    const ScanState& s = e.s;
    e.host.setBlocksLabel("blocks: " + num(roundHalfEven(fromFixed(s.blockCount))));
    e.host.setStartLabel("start: " + num(s.startSector));
    e.host.setBlockSizeLabel("blocksize: " + num(s.sectorsPerBlock));
    e.host.setScanAreaLabel("scanarea: " + num(s.scanArea), disk::sizeFigure(s.scanArea));
}

void saveGeometryAndSetMax(Engine& e) {
    ScanState& s = e.s;
    s.savedStartSector = s.startSector;
    s.savedSectorsPerBlock = s.sectorsPerBlock;
    s.savedScanArea = s.scanArea;
    e.host.setOverrideMaxLabel("max: " + num(s.scanArea));
}

// A boot record that claims more sectors than the drive holds (a damaged or hostile one, an image
// cut short) would have the scan read zeros for as long as it claims: hours, or years. The scan
// area ends where the drive does, and the user is told.
void clampToDrive(Engine& e, const disk::BootGeometry& g) {
    ScanState& s = e.s;
    const auto held = static_cast<std::int64_t>(s.driveHandle.volume()->size() / kSectorSize);
    if (s.scanArea <= held) return;
    s.sectorsMissing = s.scanArea - held;
    e.host.message("The boot record gives a volume of " + num(s.scanArea) +
                       " sectors, but the drive holds only " + num(held) +
                       ": the scan ends at the drive's end.",
                   Icon::Exclamation);
    s.scanArea = held;
    s.blockCount = disk::blockCountFor(g, held);
}

// FAT32 keeps a copy of its boot sector in sector 6 (the sector the record's BPB_BkBootSec names,
// 6 on every volume the tools make). A card whose sector 0 cannot be read still gives its own
// geometry from it, where a vote could only guess.
void useBackupBootSector(Engine& e) {
    ScanState& s = e.s;
    constexpr std::size_t kBackup = 6 * kSectorSize;
    const std::uint8_t* backup = s.blockBuffer.data() + kBackup;
    if (s.driveHandle.unreadIn(6, 7) || disk::fileSystemName(backup, kSectorSize) != "FAT32") return;
    if (backup[50] != 6 || backup[51] != 0) return;
    std::copy(backup, backup + kSectorSize, s.blockBuffer.begin());
    e.host.message(
        "The boot sector (sector 0) could not be read: the geometry comes from its backup copy in sector 6.",
        Icon::Exclamation);
}

void unrecognisedFileSystem(Engine& e) {
    ScanState& s = e.s;
    e.host.message(
        "I can not determine the file system type. You need to set values manually using 'Override'.",
        Icon::Error);
    s.sectorsPerBlock = 1;
    s.startSector = 0;
    s.scanArea = 0;
    s.blockCount = 0;
    setParameterLabels(e);
    saveGeometryAndSetMax(e);
    refreshSizeTexts(e);
    e.host.runOverrideDialog();
}

}  // namespace

void refreshSizeTexts(Engine& e) {
    const std::string size = disk::sizeFigure(e.s.scanArea);
    e.host.setScanAreaLabel("scanarea: " + num(e.s.scanArea), size);
    e.host.setOverrideCurrentLabel("Currently " + size + ".");
}

void showOverrideDialog(Engine& e) {
    saveGeometryAndSetMax(e);
    e.host.runOverrideDialog();
}

void loadFreeSpaceMap(Engine& e, const std::string& fsName) {
    disk::FreeSpaceMap map = disk::loadFreeSpace(e.s.driveHandle, fsName);
    // Unlike a system query that fails and leaves the last drive's map behind, an unavailable map
    // is emptied here: a stale map of another volume must never steer a scan.
    e.s.freeBlockMap = std::move(map.bytes);
    e.host.setFreeSpaceAvailable(map.available);
}

void loadVolume(Engine& e, std::unique_ptr<disk::Volume> volume, const std::string& /*name*/) {
    ScanState& s = e.s;
    s.driveHandle.close();
    s.fileSystem.clear();
    e.host.clearPreview();

    if (!volume) {
        e.host.message("Error opening disk!", Icon::Error);
        return;
    }
    s.blockBuffer.assign(kBootAreaSize, 0);
    s.driveHandle.attach(std::move(volume));
    s.sectorsMissing = 0;
    // The geometry needs only the boot sector: an unreadable sector elsewhere in the boot area (the
    // FAT of a small card lies there) reads as zeros and costs nothing else. It is told at the end.
    // A failed read of it is narrowed down at once, sector by sector: every byte of it is needed.
    if (!s.driveHandle.readSequential(s.blockBuffer.data(), kBootAreaSize).ok)
        s.driveHandle.fillIn(0, s.blockBuffer.data(), kBootAreaSize);
    if (s.driveHandle.unreadIn(0, 1)) useBackupBootSector(e);

    const std::string fsName = disk::fileSystemName(s.blockBuffer.data(), s.blockBuffer.size());
    s.fileSystem = fsName;
    bool known = false;
    const disk::BootGeometry g = disk::parseBootRecord(fsName, s.blockBuffer.data(), known);
    if (!known) {
        unrecognisedFileSystem(e);
    } else {
        applyGeometry(s, g);
        if (g.ok) {
            clampToDrive(e, g);
            setParameterLabels(e);
            e.host.setOverrideCurrentLabel("Currently " + disk::sizeFigure(s.scanArea) + ".");
        } else {
            e.host.message(disk::parseFailureMessage(fsName), Icon::Exclamation);
            showOverrideDialog(e);
        }
    }

    loadFreeSpaceMap(e, fsName);
    refreshSizeTexts(e);
}

}  // namespace quarrix
