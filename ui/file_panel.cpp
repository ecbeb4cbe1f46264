#include "ui/file_panel.h"

#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QSlider>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "ui/file_list.h"
#include "ui/icons.h"
#include "ui/thumbnails.h"

namespace quarrix::ui {

namespace {

QToolButton* pictureButton(const QIcon& icon, const QString& tip, const char* name, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setIcon(icon);
    b->setIconSize(QSize(22, 22));
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    return b;
}

QToolButton* viewButton(const QString& text, const QString& tip, const char* name, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setText(text);
    b->setToolTip(tip);
    b->setCheckable(true);
    b->setAutoRaise(true);
    return b;
}

}  // namespace

FilePanel::FilePanel(QWidget* parent) : QGroupBox(" Files ", parent) {
    auto* fg = new QVBoxLayout(this);

    auto* switcher = new QHBoxLayout;
    CmdListView =
        viewButton("List", "Show the files as a list of start sectors (Ctrl+1)", "CmdListView", this);
    CmdPictureView = viewButton("Pictures", "Show the files as pictures (Ctrl+2)", "CmdPictureView", this);
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    group->addButton(CmdListView);
    group->addButton(CmdPictureView);
    CmdListView->setChecked(true);
    switcher->addWidget(CmdListView);
    switcher->addWidget(CmdPictureView);
    switcher->addStretch(1);
    SldThumbSize = new QSlider(Qt::Horizontal, this);
    SldThumbSize->setObjectName("SldThumbSize");
    SldThumbSize->setRange(0, ThumbnailView::kZoomSteps - 1);
    SldThumbSize->setPageStep(1);
    SldThumbSize->setValue(ThumbnailView::kDefaultZoom);
    SldThumbSize->setMaximumWidth(fontMetrics().horizontalAdvance("Pictures") * 2);
    SldThumbSize->setToolTip("Size of the pictures (Ctrl+wheel, Ctrl+plus, Ctrl+minus)");
    SldThumbSize->setAccessibleName("Size of the pictures");
    SldThumbSize->hide();  // with the grid only
    switcher->addWidget(SldThumbSize);
    fg->addLayout(switcher);

    LstFiles = new FileList(this);
    LstFiles->setObjectName("LstFiles");
    LstFiles->setAccessibleName("Files found");
    LstFiles->setAccessibleDescription(
        "Every file found: start sector, dimensions, size, state and whether it is still on the card. "
        "A click shows one, Ctrl+click and Shift+click select more, Enter opens its clusters");
    LstFiles->setMinimumWidth(fontMetrics().horizontalAdvance("00000000000") +
                              LstFiles->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 24);

    // Made for the largest zoom at the screen's pixel ratio, so no step is ever an upscale.
    const qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    const int side =
        static_cast<int>(std::ceil(ThumbnailView::kZoomWidths[ThumbnailView::kZoomSteps - 1] * dpr));
    store_ = new ThumbnailStore(this, ThumbnailStore::kDecodedBudget, side);
    Gallery = new ThumbnailView(store_, this);
    Gallery->setObjectName("Gallery");
    // The grid shows the list's own entries with the list's own selection and current entry.
    Gallery->setModel(LstFiles->model());
    Gallery->setSelectionModel(LstFiles->selectionModel());

    stack_ = new QStackedWidget(this);
    stack_->addWidget(LstFiles);
    stack_->addWidget(Gallery);
    fg->addWidget(stack_, 1);

    LblFilesDetected = new QLabel("Files:", this);
    LblFilesDetected->setObjectName("LblFilesDetected");
    LblSelected = new QLabel(this);
    LblSelected->setObjectName("LblSelected");
    fg->addWidget(LblFilesDetected);
    fg->addWidget(LblSelected);
    auto* fileButtons = new QHBoxLayout;
    CmdSelectAll = pictureButton(selectAllIcon(), "Select all", "CmdSelectAll", this);
    CmdDeselectAll = pictureButton(deselectAllIcon(), "Deselect all", "CmdDeselectAll", this);
    CmdSave = pictureButton(saveIcon(), "Save selected", "CmdSave", this);
    CmdSelectAll->setAccessibleDescription("Ctrl+A");
    CmdDeselectAll->setAccessibleDescription("Ctrl+Shift+A");
    CmdSave->setAccessibleDescription("Ctrl+S");
    fileButtons->addWidget(CmdSelectAll);
    fileButtons->addWidget(CmdDeselectAll);
    fileButtons->addWidget(CmdSave);
    fileButtons->addStretch(1);
    fg->addLayout(fileButtons);

    connect(CmdListView, &QToolButton::clicked, this, [this] { showPictures(false); });
    connect(CmdPictureView, &QToolButton::clicked, this, [this] { showPictures(true); });
    connect(SldThumbSize, &QSlider::valueChanged, Gallery, &ThumbnailView::setZoom);
    connect(Gallery, &ThumbnailView::zoomChanged, SldThumbSize, &QSlider::setValue);
}

void FilePanel::showPictures(bool on) {
    if (on == showsPictures()) {
        (on ? CmdPictureView : CmdListView)->setChecked(true);
        return;
    }
    const bool hadFocus = stack_->currentWidget()->hasFocus();
    stack_->setCurrentWidget(on ? static_cast<QWidget*>(Gallery) : LstFiles);
    (on ? CmdPictureView : CmdListView)->setChecked(true);
    SldThumbSize->setVisible(on);
    // Keep the current entry in view in the other view too.
    const QModelIndex current = LstFiles->currentIndex();
    if (current.isValid()) {
        if (on)
            Gallery->scrollTo(current);
        else
            LstFiles->scrollTo(current);
    }
    if (hadFocus) stack_->currentWidget()->setFocus();
    updateGeometry();
    emit viewSwitched(on);
}

bool FilePanel::showsPictures() const {
    return stack_->currentWidget() == Gallery;
}

QSize FilePanel::sizeHint() const {
    const QSize base = QGroupBox::sizeHint();
    // Room for either view, so that switching between them never moves the splitter.
    return {std::max(preferredWidth(false), preferredWidth(true)), base.height()};
}

int FilePanel::preferredWidth() const {
    return preferredWidth(showsPictures());
}

int FilePanel::preferredWidth(bool pictures) const {
    const QMargins m = contentsMargins() + layout()->contentsMargins();
    if (!pictures) {
        // Every column at the width typical entries take: a sector, a card's name, "4000 × 3000",
        // "12.3 MB", a state, "Deleted" and "Not saved yet", each with its cell padding. Counted
        // whether or not the card gives names, so that the panel does not widen when it does.
        const QFontMetrics fm = LstFiles->fontMetrics();
        int w = 0;
        for (const char* sample : {"Start sector", "IMG_0000.JPG", "0000 \u00d7 0000", "00.0 MB", "Cut short",
                                   "Deleted", "Not saved yet"})
            w += fm.horizontalAdvance(QString::fromUtf8(sample)) + 20;
        return w + m.left() + m.right() + 2 * LstFiles->frameWidth() +
               LstFiles->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, LstFiles) + 8;
    }
    // Three columns of thumbnails beside the scroll bar, with the frames and margins around them.
    QStyleOptionViewItem opt;
    opt.initFrom(Gallery);
    const int cell = Gallery->itemDelegate()->sizeHint(opt, {}).width() + 4;  // as the grid lays them out
    const int viewport = 3 * cell + 2 * Gallery->spacing() + 2;
    const int chrome = m.left() + m.right() + 2 * Gallery->frameWidth() +
                       Gallery->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, Gallery) + 16;
    return viewport + chrome;
}

}  // namespace quarrix::ui
