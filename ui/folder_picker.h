// "Recover To...": picks the folder recovered files go to. Made for each use; starts at the user's
// home folder and lists the mounted volumes as its drives.
#pragma once

#include <QDialog>
#include <QString>

class QComboBox;
class QFileSystemModel;
class QLabel;
class QPushButton;
class QTreeView;

namespace quarrix::ui {

class FolderPicker : public QDialog {
    Q_OBJECT
public:
    explicit FolderPicker(QWidget* parent = nullptr);

    // The folder open in the tree, as the tree gives it: a volume's root ends with "/", any other
    // folder does not. Empty after Cancel.
    QString result() const { return result_; }
    QString openFolder() const;
    // Opens a folder in the tree (and shows its volume in the drive list); false when it cannot be read.
    bool openPath(const QString& path);

    QComboBox* drvSaveAs = nullptr;
    QTreeView* dirSaveAs = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;

private:
    void driveChosen(int index);
    void fillDrives();
    int driveIndexFor(const QString& path) const;

    QFileSystemModel* model_ = nullptr;
    QString result_;
    int lastDrive_ = -1;
};

// Shows the picker modally and returns its result.
QString pickFolder(QWidget* parent);

}  // namespace quarrix::ui
