// The virtual cluster list (FrmClusList): the blocks of the analysis window with their check boxes
// and the List, Test, Save and close buttons. It opens beside the file list and hands its room
// back when closed; the main window runs the rebuilds behind its buttons.
#pragma once

#include <QFrame>

class QListView;
class QPushButton;
class QToolButton;

namespace quarrix::ui {

class ClusterListModel;

class ClusterPanel : public QFrame {
    Q_OBJECT
public:
    explicit ClusterPanel(QWidget* parent = nullptr);

    ClusterListModel* model() const { return model_; }

    QListView* ListClusters = nullptr;
    QPushButton* Command10 = nullptr;  // "&List"
    QPushButton* Command9 = nullptr;   // "&Test"
    QPushButton* Command8 = nullptr;   // "Save"
    QToolButton* Command7 = nullptr;   // "x"

private:
    ClusterListModel* model_ = nullptr;
};

}  // namespace quarrix::ui
