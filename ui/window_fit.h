// How much of a screen a window may ask for: the screen's free area less the window manager's
// frame and title bar, which the free area does not count.
#pragma once

#include <QSize>

namespace quarrix::ui {

inline constexpr QSize kWindowFrame(24, 96);

}  // namespace quarrix::ui
