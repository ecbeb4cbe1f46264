// The program's version, from the build's version numbers.
#pragma once

#include <QString>

namespace quarrix::ui {

inline QString versionText() {
    return QString::number(QUARRIX_VERSION_MAJOR) + '.' + QString::number(QUARRIX_VERSION_MINOR) + '.' +
           QString::number(QUARRIX_VERSION_PATCH);
}

}  // namespace quarrix::ui
