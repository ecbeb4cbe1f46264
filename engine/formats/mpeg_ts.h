// AVCHD videos (.MTS, .M2TS): an MPEG-2 transport stream in 192-byte source packets, a 4-byte
// arrival timestamp before each 188-byte TS packet. No box or header gives the length: the file
// ends where the packets stop, or where the next clip's own tables begin.
#pragma once

#include "engine/formats/format.h"

namespace quarrix::formats {

const Format& mpegTsFormat();

}  // namespace quarrix::formats
