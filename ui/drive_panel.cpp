#include "ui/drive_panel.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/icons.h"

namespace quarrix::ui {

namespace {
// Entries longer than this many characters are elided in the closed list, so that one long image
// name cannot push the window wider than a laptop's screen.
constexpr int kMostCharacters = 46;
}  // namespace

QString DriveList::shownText() const {
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    const QRect r = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    return fontMetrics().elidedText(currentText(), Qt::ElideMiddle, r.width() - 2);
}

void DriveList::paintEvent(QPaintEvent*) {
    QStylePainter p(this);
    p.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    p.drawComplexControl(QStyle::CC_ComboBox, opt);
    opt.currentText = shownText();
    p.drawControl(QStyle::CE_ComboBoxLabel, opt);
}

DrivePanel::DrivePanel(QWidget* parent) : QWidget(parent) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);

    auto* drive = new QGroupBox(" Drive ", this);
    auto* dg = new QGridLayout(drive);
    drvDrive = new DriveList(drive);
    drvDrive->setObjectName("drvDrive");
    drvDrive->setAccessibleName("Drive");
    drvDrive->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    drvDrive->setMinimumContentsLength(28);
    drvDrive->view()->setTextElideMode(Qt::ElideNone);
    Command3 = new QToolButton(drive);
    Command3->setObjectName("Command3");
    Command3->setIcon(refreshIcon());
    Command3->setIconSize(QSize(22, 22));
    Command3->setToolTip("Refresh the list of drives");
    Command3->setAccessibleName("Refresh the list of drives");
    CmdOpenImage = new QPushButton(QString::fromUtf8("Open image\u2026"), drive);
    CmdOpenImage->setObjectName("CmdOpenImage");
    CmdOpenImage->setToolTip("Add a disk image file to the list of drives (Ctrl+O)");
    dg->addWidget(drvDrive, 0, 0);
    dg->addWidget(Command3, 0, 1);
    dg->addWidget(CmdOpenImage, 1, 0, 1, 2, Qt::AlignLeft);
    dg->setColumnStretch(0, 1);
    col->addWidget(drive);

    auto* params = new QGroupBox(" Parameters (in sectors) ", this);
    auto* pg = new QVBoxLayout(params);
    Label1 = new QLabel("Select a drive", params);
    Label2 = new QLabel("blocksize: ", params);
    Label3 = new QLabel("scanarea: ", params);
    Label4 = new QLabel("blocks: ", params);
    Label1->setObjectName("Label1");
    Label2->setObjectName("Label2");
    Label3->setObjectName("Label3");
    Label4->setObjectName("Label4");
    for (QLabel* l : {Label1, Label2, Label3, Label4}) {
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        pg->addWidget(l);
    }
    Command1 = new QPushButton("Override", params);
    Command1->setObjectName("Command1");
    Command1->setToolTip("Set the scan area, start sector and block size by hand or by a vote (Ctrl+E)");
    pg->addWidget(Command1, 0, Qt::AlignLeft);
    col->addWidget(params);
}

void DrivePanel::fitEntries() {
    int longest = 0;
    for (int i = 0; i < drvDrive->count(); ++i) {
        longest = std::max(longest, static_cast<int>(drvDrive->itemText(i).size()));
        if (drvDrive->itemData(i, Qt::ToolTipRole).toString().isEmpty())
            drvDrive->setItemData(i, drvDrive->itemText(i), Qt::ToolTipRole);
    }
    drvDrive->setMinimumContentsLength(std::clamp(longest, 28, kMostCharacters));
    // The open list always shows entries whole, however narrow the closed one is.
    const QFontMetrics fm = drvDrive->view()->fontMetrics();
    int widest = 0;
    for (int i = 0; i < drvDrive->count(); ++i)
        widest = std::max(widest, fm.horizontalAdvance(drvDrive->itemText(i)));
    drvDrive->view()->setMinimumWidth(widest + 2 * fm.averageCharWidth() +
                                      drvDrive->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    drvDrive->updateGeometry();
}

}  // namespace quarrix::ui
