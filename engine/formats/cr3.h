// Canon's CR3: ISO base media with the major brand "crx ", recovered whole from its top-level boxes.
#pragma once

#include "engine/formats/format.h"

namespace quarrix::formats {

const Format& cr3Format();

}  // namespace quarrix::formats
