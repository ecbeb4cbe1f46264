// "Recover To...": asks for the folder recovered files go to, in the desktop's own folder dialog
// (which a desktop portal may stand in for), so that it has the path field, New Folder, bookmarks
// and type-ahead people know from every other program.
#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace quarrix::ui {

// The dialog itself: given the parent, the caption and the folder to start in, the folder chosen,
// or empty after Cancel. A native or portal dialog cannot be driven from a test, so tests put
// their own in its place.
using FolderDialog = std::function<QString(QWidget* parent, const QString& caption, const QString& start)>;

// QFileDialog::getExistingDirectory, folders only.
QString desktopFolderDialog(QWidget* parent, const QString& caption, const QString& start);

// Where the dialog starts: the last folder chosen while it still exists, else the user's home.
QString folderPickerStart(const QString& last);

// Asks with `dialog` (the desktop's by default), starting where folderPickerStart() says. The
// answer has no trailing "/" except for the root itself; empty after Cancel.
QString pickFolder(QWidget* parent, const QString& last, const FolderDialog& dialog = desktopFolderDialog);

}  // namespace quarrix::ui
