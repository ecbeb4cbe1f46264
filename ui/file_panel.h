// The files found (" Files "): the table of start sectors and what is known of each and, switchable with it,
// a grid of their thumbnails on the same entries and the same selection, so Select all, Save selected and the
// counter work on either; the counters and the three picture buttons under them.
#pragma once

#include <QGroupBox>

class QLabel;
class QSlider;
class QStackedWidget;
class QToolButton;

namespace quarrix::ui {

class FileList;
class ThumbnailStore;
class ThumbnailView;

class FilePanel : public QGroupBox {
    Q_OBJECT
public:
    explicit FilePanel(QWidget* parent = nullptr);

    // Shows the grid of pictures (true) or the list (false).
    void showPictures(bool on);
    bool showsPictures() const;
    ThumbnailStore* thumbnails() const { return store_; }
    // The width the panel asks for in the view it shows.
    int preferredWidth() const;
    // The width the list (false) or the grid (true) wants.
    int preferredWidth(bool pictures) const;
    // Start sectors need little width: the room goes to the preview.
    QSize sizeHint() const override;

    FileList* LstFiles = nullptr;
    ThumbnailView* Gallery = nullptr;
    QToolButton* CmdListView = nullptr;
    QToolButton* CmdPictureView = nullptr;
    QSlider* SldThumbSize = nullptr;  // the pictures' size, shown with the grid
    QLabel* LblFilesDetected = nullptr;
    QLabel* LblSelected = nullptr;
    QToolButton* CmdSelectAll = nullptr;
    QToolButton* CmdDeselectAll = nullptr;
    QToolButton* CmdSave = nullptr;

signals:
    void viewSwitched(bool pictures);

private:
    ThumbnailStore* store_ = nullptr;
    QStackedWidget* stack_ = nullptr;
};

}  // namespace quarrix::ui
