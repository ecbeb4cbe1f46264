// The window's small pictures, painted in code so that no image plug-in is needed.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace quarrix::ui {

QIcon refreshIcon();      // the drive list's refresh glyph: a circular arrow
QIcon selectAllIcon();    // three ticked boxes
QIcon deselectAllIcon();  // three empty boxes
QIcon saveIcon();         // a floppy disk
QIcon browseIcon();       // an open folder
QIcon resetIcon();        // an arrow turning back
QIcon appIcon();          // a memory card with a photo on it
QPixmap splashPicture(int width, int height, qreal pixelRatio = 1.0);  // width x height at that ratio

}  // namespace quarrix::ui
