#include "ui/folder_picker.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace quarrix::ui {

QString desktopFolderDialog(QWidget* parent, const QString& caption, const QString& start) {
    return QFileDialog::getExistingDirectory(parent, caption, start, QFileDialog::ShowDirsOnly);
}

QString folderPickerStart(const QString& last) {
    if (!last.isEmpty()) {
        const QFileInfo info(last);
        if (info.isDir()) return QDir::cleanPath(info.absoluteFilePath());
    }
    return QDir::homePath();
}

QString pickFolder(QWidget* parent, const QString& last, const FolderDialog& dialog) {
    if (!dialog) return {};
    const QString chosen = dialog(parent, QStringLiteral("Recover To..."), folderPickerStart(last));
    if (chosen.isEmpty()) return {};
    // A portal may answer with a URL's local path and a trailing slash; the caller adds its own.
    return QDir::cleanPath(chosen);
}

}  // namespace quarrix::ui
