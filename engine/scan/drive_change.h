// The drive change: open the chosen volume, find its file system, derive the scan geometry from the
// boot record (or hand over to the override dialog), and load the free-space map.
#pragma once

#include <memory>
#include <string>

#include "disk/volume.h"
#include "engine/context.h"

namespace quarrix {

// Runs the whole sequence on the new volume. The window clears the entropy map and the file list
// before calling. A null volume is a failed open: "Error opening disk!", and nothing else changes.
// name is how the drive is shown (device node or image path, and partition).
void loadVolume(Engine& e, std::unique_ptr<disk::Volume> volume, const std::string& name);

// Saves the geometry for the dialog's Cancel, sets its "max: " label and shows it modally.
void showOverrideDialog(Engine& e);

// Builds freeBlockMap from the open volume's allocation data and makes "Only free space" available
// or not. fsName as fileSystemName gives it.
void loadFreeSpaceMap(Engine& e, const std::string& fsName);

// Refreshes the scan-area label with its GB tooltip and the dialog's "Currently" label.
void refreshSizeTexts(Engine& e);

}  // namespace quarrix
