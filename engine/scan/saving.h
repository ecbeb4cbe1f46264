// Saving recovered files: their names, the writes, Save selected and the save messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/context.h"

namespace quarrix {

std::string recoveredFileName(Sector sector);  // " 123456" (the sign position is a blank)
// The name a recovered file goes under in folder: base + ext, or " (2)", " (3)" ... before ext beside
// different files of that name. there: the file at that name holds this file already (holdsThisFile
// says so); err: no name can be had (a folder or a link in the way, a thousand copies).
struct FreeName {
    std::string name;
    bool there = false;
    bool beside = false;  // not the first name
    int err = 0;
    std::string obstacle;  // with err: what stands at the name ("a FIFO is at its name")
};
// A file that could not be written, and why: counted, and the reason kept for the end's message.
void noteSaveFailure(ScanState& s, const std::string& reason);
FreeName freeNameIn(const std::string& folder, const std::string& base, const std::string& ext,
                    const std::function<bool(const std::string& path)>& holdsThisFile);
bool saveRecoveredFile(Engine& e, const std::string& nameText);
void saveSelectedEntry(Engine& e, Sector sector);
// A container file's entry ("2051.CR2"): found again at its sector and written from the volume.
bool saveContainerEntry(Engine& e, Sector sector, const std::string& extension);
// Save selected over the given list: entries' texts, and which are selected; hasCurrent as the
// list's current index >= 0.
void saveSelected(Engine& e, const std::vector<std::string>& entries, const std::vector<bool>& selected,
                  bool hasCurrent);
// The virtual cluster list's Save button; currentEntry is the file list's current entry text.
void saveAsDisplayed(Engine& e, const std::string& currentEntry);
// The file in rebuilt (its rebuiltLength + 2 bytes) as the report records it, from the last walk's
// provenance; sector is where it was found.
FileRecord recordOfRebuilt(const ScanState& s, Sector sector);
// Removes the temporary files a save left in folder when its process died in the middle of it
// (kill -9, a crash, a power cut); those of a live process are left alone.
void removeLeftoverParts(const std::string& folder);
// When files were saved under a new name beside a different file of their own name: one message
// naming the first; when saveFailures > 0: one exclamation message naming the count, the
// destination folder and each reason, with its count when there was more than one.
void reportSaveFailures(Engine& e);

}  // namespace quarrix
