#include "ui/cluster_panel.h"

#include <QGridLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>

#include "ui/cluster_list_model.h"

namespace quarrix::ui {

ClusterPanel::ClusterPanel(QWidget* parent) : QFrame(parent) {
    setObjectName("FrmClusList");
    setFrameShape(QFrame::StyledPanel);
    auto* cg = new QGridLayout(this);
    auto* Label7 = new QLabel(" Virtual cluster list", this);
    Command7 = new QToolButton(this);
    Command7->setText("x");
    Command7->setObjectName("Command7");
    Command7->setToolTip("Close the virtual cluster list");
    Command7->setAccessibleName("Close the virtual cluster list");
    model_ = new ClusterListModel(this);
    ListClusters = new QListView(this);
    ListClusters->setObjectName("ListClusters");
    ListClusters->setModel(model_);
    ListClusters->setUniformItemSizes(true);
    ListClusters->setToolTip("Spacebar selects/deselects");
    ListClusters->setAccessibleName("Virtual clusters");
    ListClusters->setAccessibleDescription(
        "The blocks of the analysis window; a ticked block is used when the file is rebuilt with Test");
    ListClusters->setMinimumWidth(fontMetrics().horizontalAdvance("00000000") +
                                  ListClusters->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 40);
    Label7->setBuddy(ListClusters);
    Command10 = new QPushButton("&List", this);
    Command10->setObjectName("Command10");
    Command10->setToolTip("List the blocks as the automatic reconstruction chooses them");
    Command9 = new QPushButton("&Test", this);
    Command9->setObjectName("Command9");
    Command9->setToolTip("Rebuild the picture from the ticked blocks only");
    Command8 = new QPushButton("Save", this);
    Command8->setObjectName("Command8");
    Command8->setToolTip("Save the file as it is displayed");
    cg->addWidget(Label7, 0, 0, 1, 2);
    cg->addWidget(Command7, 0, 2, Qt::AlignRight);
    cg->addWidget(ListClusters, 1, 0, 1, 3);
    cg->addWidget(Command10, 2, 0);
    cg->addWidget(Command9, 2, 1);
    cg->addWidget(Command8, 2, 2);
    cg->setRowStretch(1, 1);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    hide();
}

}  // namespace quarrix::ui
