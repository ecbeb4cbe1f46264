// Candidate recognition: whether a block starts a photo, and the walk and publishing of one that does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/scan/render_pipeline.h"

namespace quarrix {

std::string hexPadded(int width, unsigned value);
std::string signatureText(const ScanState& s);  // 44 hex digits of blockHead[0..21]
void testCandidate(Engine& e);
// True when the sector's first bytes start a JPEG or a camera RAW container, as the scan tests them.
bool beginsLikePhoto(const std::uint8_t* sector);
// The file published over sectors [from, until): files found inside it after its start are its own.
inline void holdPublished(ScanState& s, Sector from, Sector until) {
    if (until <= s.publishedUntil) return;
    s.publishedFrom = from;
    s.publishedUntil = until;
}
// Whether a block's first bytes begin a file of a kind the scan looks for (JPEG, RAW, HEIF, video).
bool beginsWithKnownFile(const Engine& e, const std::uint8_t* head);
int walkCandidate(Engine& e);
void acceptCandidate(Engine& e);
// The one place a completed file is published, on the scan thread and in the order found: tool-tip,
// the picture held, dimensions, auto-save, list entry, files count, preview, a yield.
void publishFound(Engine& e, FoundFile& file);

}  // namespace quarrix
