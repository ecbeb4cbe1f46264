#include "ui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <clocale>

#include "engine/drive_change.h"
#include "platform/source.h"
#include "ui/canvas_widgets.h"
#include "ui/cluster_list_model.h"
#include "ui/folder_picker.h"
#include "ui/icons.h"
#include "ui/override_dialog.h"
#include "ui/settings_dialog.h"
#include "ui/splash.h"
#include "ui/version.h"

namespace quarrix::ui {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QString sizeText(std::uint64_t bytes) {
    const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
    if (mb >= 1024.0) return QString::number(mb / 1024.0, 'f', 1) + " GB";
    return QString::number(mb, 'f', mb < 10 ? 1 : 0) + " MB";
}

QToolButton* pictureButton(const QIcon& icon, const QString& tip, const char* name, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setIcon(icon);
    b->setIconSize(QSize(22, 22));
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    return b;
}

QLabel* linkLabel(const QString& text, const char* name, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setCursor(Qt::PointingHandCursor);
    l->setStyleSheet("color: #1a4fa0; text-decoration: underline;");
    return l;
}

}  // namespace

void useDotDecimalSeparator() { std::setlocale(LC_NUMERIC, "C"); }

// ---------------------------------------------------------------------------------------------
// WindowHost

bool WindowHost::autoSave() const { return w_.ChkAutoSave->isChecked(); }
bool WindowHost::showPreviewsChecked() const { return w_.ChkShow->isChecked(); }
bool WindowHost::onlyFreeSpace() const { return w_.ChkFreeSpace->isChecked(); }
bool WindowHost::deepScan() const { return w_.settings_->deepScan(); }
bool WindowHost::repair() const { return w_.settings_->repair(); }
bool WindowHost::skipCorrupt() const { return w_.settings_->skipCorrupt(); }
bool WindowHost::ignoreEoi() const { return w_.settings_->ignoreEoi(); }
std::string WindowHost::entropyLowText() const { return w_.settings_->entropyLowText().toStdString(); }
std::string WindowHost::entropyHighText() const { return w_.settings_->entropyHighText().toStdString(); }
std::string WindowHost::maxFileSizeEntry() const { return w_.settings_->maxFileSizeEntry().toStdString(); }

void WindowHost::setHexLabel(const std::string& t) { hex_.set(t); }
void WindowHost::setFilesLabel(const std::string& t) { files_.set(t); }
void WindowHost::setDimensionsLabel(const std::string& t) { dimensions_.set(t); }
void WindowHost::addFileEntry(const std::string& t) { w_.LstFiles->addItem(qs(t)); }
void WindowHost::setMapTooltip(const std::string& t) { mapTip_.set(t); }
int WindowHost::mapWidth() const { return EntropyMapView::kWidth; }

void WindowHost::drawMapColumn(std::int64_t x, Rgb colour) {
    w_.EntropyMap->drawColumn(x, colour);
    mapDirty_ = true;
}

// The preview is painted at the next flush, not at once: a scan can find files far faster than a
// screen shows them, and only the one on screen is worth decoding at the box's size.
void WindowHost::clearPreview() {
    preview_ = PreviewPending::Clear;
    previewPicture_.reset();
}
int WindowHost::previewBoxWidth() const { return PreviewView::kWidth; }
int WindowHost::previewBoxHeight() const { return PreviewView::kHeight; }
void WindowHost::paintPreview(const Picture& p, const PreviewGeometry& g) {
    preview_ = PreviewPending::Picture;
    previewPicture_ = std::make_shared<Picture>(p);
    previewGeometry_ = g;
}
void WindowHost::paintNoPreview() {
    preview_ = PreviewPending::NoPreview;
    previewPicture_.reset();
}

void WindowHost::flushPreview(bool sharpen) {
    const PreviewPending what = preview_;
    preview_ = PreviewPending::None;
    switch (what) {
    case PreviewPending::None:
        break;
    case PreviewPending::Clear:
        shown_.reset();
        w_.Picture1->clear();
        break;
    case PreviewPending::NoPreview:
        shown_.reset();
        w_.Picture1->paintNoPreview();
        break;
    case PreviewPending::Picture:
        shown_ = std::move(previewPicture_);
        shownGeometry_ = previewGeometry_;
        shownSharp_ = false;
        w_.Picture1->paintPicture(*shown_, shownGeometry_);
        break;
    }
    // While a scan runs the reduced copy stands in (previews come and go faster than the eye follows);
    // once the picture stays on screen it is decoded again at the size it is drawn.
    const PreviewGeometry& g = shownGeometry_;
    if (!sharpen || !shown_ || shownSharp_ || !shown_->jpeg) return;
    shownSharp_ = true;
    if (shown_->pixelWidth >= g.w && shown_->pixelHeight >= g.h) return;
    const int w = static_cast<int>(std::min<std::int64_t>(g.w, shown_->width));
    const int h = static_cast<int>(std::min<std::int64_t>(g.h, shown_->height));
    if (auto sharp = w_.decoder_.decode(shown_->jpeg->data(), shown_->jpeg->size(), w, h))
        w_.Picture1->paintPicture(*sharp, g);
}

void WindowHost::setRepairLamp(bool lit) { w_.ShapeRepair->setLit(lit); }
void WindowHost::setGapLamp(bool lit) { w_.ShapeDefrag->setLit(lit); }

void WindowHost::pbUpdate(std::int64_t progress, std::int64_t total, const std::string& msg) {
    w_.pbProgress->pbUpdate(progress, total, qs(msg));
    barDirty_ = true;
}

void WindowHost::clearProgress() { w_.pbProgress->clear(); }
void WindowHost::clusterListReset(int n) { w_.clusterModel_->reset(n); }
void WindowHost::clusterSelect(int k) { w_.clusterModel_->select(k); }
bool WindowHost::clusterIsSelected(int k) const { return w_.clusterModel_->isSelected(k); }

void WindowHost::setStartLabel(const std::string& t) { w_.Label1->setText(qs(t)); }
void WindowHost::setBlockSizeLabel(const std::string& t) { w_.Label2->setText(qs(t)); }
void WindowHost::setScanAreaLabel(const std::string& text, const std::string& gbTooltip) {
    w_.Label3->setText(qs(text));
    w_.Label3->setToolTip(qs(gbTooltip));
}
void WindowHost::setBlocksLabel(const std::string& t) { w_.Label4->setText(qs(t)); }
void WindowHost::setOverrideCurrentLabel(const std::string& t) { w_.override_->setCurrentLabel(t); }
void WindowHost::setOverrideMaxLabel(const std::string& t) { w_.override_->setMaxLabel(t); }

void WindowHost::setFreeSpaceAvailable(bool available) {
    if (!available) w_.ChkFreeSpace->setChecked(false);
    w_.ChkFreeSpace->setEnabled(available);
}

// A modal window holds the running action, so the preview stays put: worth its full-size decode.
void WindowHost::runOverrideDialog() {
    flush(true);
    w_.override_->run();
}

void WindowHost::message(const std::string& text, Icon icon) {
    flush(true);
    QString detail;
    if (icon == Icon::Error && !openError_.empty()) {
        detail = qs(openError_);
        openError_.clear();
    }
    w_.showMessage(qs(text), icon, detail);
}

std::string WindowHost::promptDestination() {
    flush(true);
    const std::string folder = w_.askFolder().toStdString();
    return folder;
}

void WindowHost::processEvents() {
    if (!lastPaint_.isValid() || lastPaint_.elapsed() >= kPaintIntervalMs) {
        flush();
        lastPaint_.restart();
    }
    QCoreApplication::processEvents();
}

void WindowHost::flush() { flush(!w_.s_.busy); }

void WindowHost::flush(bool sharpenPreview) {
    auto apply = [](PendingText& p, QLabel* label) {
        if (!p.dirty) return;
        p.dirty = false;
        const QString t = qs(p.text);
        if (label->text() != t) label->setText(t);
    };
    flushPreview(sharpenPreview);
    apply(hex_, w_.LblHex);
    apply(files_, w_.LblFilesDetected);
    apply(dimensions_, w_.LblDimensions);
    if (mapTip_.dirty) {
        mapTip_.dirty = false;
        w_.EntropyMap->setToolTip(qs(mapTip_.text));
    }
    if (mapDirty_) {
        mapDirty_ = false;
        w_.EntropyMap->update();
    }
    if (barDirty_) {
        barDirty_ = false;
        w_.pbProgress->update();
    }
    w_.clusterModel_->flush();
    w_.updateDestinationLabel();
}

// ---------------------------------------------------------------------------------------------
// MainWindow

MainWindow::MainWindow(QWidget* parent)
    : QWidget(parent), host_(*this), engine_{s_, host_, decoder_} {
    setObjectName("Form1");
    clock_.start();
    buildUi();
    settings_ = new SettingsDialog(s_, [this] { return guard(); }, this);
    override_ = new OverrideDialog(s_, host_, this);
    messageSink_ = [this](const QString& text, Icon icon, const QString& detail) {
        QMessageBox::Icon look = QMessageBox::NoIcon;
        switch (icon) {
            case Icon::None: look = QMessageBox::NoIcon; break;
            case Icon::Error: look = QMessageBox::Critical; break;
            case Icon::Exclamation: look = QMessageBox::Warning; break;
            case Icon::Information: look = QMessageBox::Information; break;
        }
        QMessageBox box(look, QStringLiteral("Quarrix"), text, QMessageBox::Ok, this);
        if (!detail.isEmpty()) box.setInformativeText(detail);
        box.exec();
    };
    folderPrompt_ = [this] { return pickFolder(this); };
    imageChooser_ = [this] {
        return QFileDialog::getOpenFileName(this, "Open image", QDir::homePath(),
                                            "Disk images (*.img *.dd *.raw *.bin *.iso *.001 *.E01 *.e01 *.vmdk "
                                            "*.vhd *.aff);;All files (*)");
    };
    urlOpener_ = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
    updateDestinationLabel();
}

MainWindow::~MainWindow() = default;

void MainWindow::buildUi() {
    setWindowIcon(appIcon());
    auto* root = new QVBoxLayout(this);
    auto* columns = new QHBoxLayout;
    root->addLayout(columns, 1);

    // Left column: drive, parameters, options, destination, actions.
    auto* left = new QVBoxLayout;
    columns->addLayout(left, 0);

    auto* drive = new QGroupBox(" Drive ", this);
    auto* dg = new QGridLayout(drive);
    drvDrive = new QComboBox(drive);
    drvDrive->setObjectName("drvDrive");
    drvDrive->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    drvDrive->setMinimumContentsLength(22);
    Command3 = pictureButton(refreshIcon(), "Refresh the list of drives", "Command3", drive);
    CmdOpenImage = new QPushButton(QString::fromUtf8("Open image\u2026"), drive);
    CmdOpenImage->setObjectName("CmdOpenImage");
    CmdOpenImage->setToolTip("Add a disk image file to the list of drives");
    dg->addWidget(drvDrive, 0, 0);
    dg->addWidget(Command3, 0, 1);
    dg->addWidget(CmdOpenImage, 1, 0, 1, 2, Qt::AlignLeft);
    dg->setColumnStretch(0, 1);
    left->addWidget(drive);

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
    for (QLabel* l : {Label1, Label2, Label3, Label4}) pg->addWidget(l);
    Command1 = new QPushButton("Override", params);
    Command1->setObjectName("Command1");
    pg->addWidget(Command1, 0, Qt::AlignLeft);
    left->addWidget(params);

    auto* options = new QGroupBox(" Options ", this);
    auto* og = new QGridLayout(options);
    auto* Label16 = new QLabel(" Settings", options);
    Command4 = new QPushButton("Advanced settings", options);
    Command4->setObjectName("Command4");
    ChkAutoSave = new QCheckBox("Auto Save", options);
    ChkAutoSave->setObjectName("ChkAutoSave");
    ChkAutoSave->setToolTip("Automatically save files on the fly");
    ChkFreeSpace = new QCheckBox("Only free space", options);
    ChkFreeSpace->setObjectName("ChkFreeSpace");
    ChkFreeSpace->setToolTip("Search only free space (deleted files)");
    ChkFreeSpace->setEnabled(false);  // until a drive change finds a free-space map
    og->addWidget(Label16, 0, 0);
    og->addWidget(Command4, 0, 1);
    og->addWidget(ChkAutoSave, 1, 0, 1, 2);
    og->addWidget(ChkFreeSpace, 2, 0, 1, 2);
    og->setColumnStretch(2, 1);
    left->addWidget(options);

    auto* dest = new QGroupBox(" Destination ", this);
    auto* destL = new QHBoxLayout(dest);
    CmdBrowse = pictureButton(browseIcon(), "Select where you want to save recovered files", "CmdBrowse", dest);
    LblDestination = new QLabel(dest);
    LblDestination->setObjectName("LblDestination");
    LblDestination->setMinimumWidth(120);
    LblDestination->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    destL->addWidget(CmdBrowse);
    destL->addWidget(LblDestination, 1);
    left->addWidget(dest);

    auto* actions = new QGroupBox(" Actions ", this);
    auto* ag = new QGridLayout(actions);
    Step_3 = new QPushButton("Scan", actions);
    Step_3->setObjectName("Step_3");
    Command2 = new QPushButton("Cancel", actions);
    Command2->setObjectName("Command2");
    pbProgress = new ProgressBarView(actions);
    pbProgress->setObjectName("pbProgress");
    ag->addWidget(Step_3, 0, 0);
    ag->addWidget(Command2, 0, 1);
    ag->addWidget(pbProgress, 1, 0, 1, 2);
    left->addWidget(actions);
    left->addStretch(1);

    auto* links = new QHBoxLayout;
    Label8 = linkLabel(QStringLiteral(QUARRIX_HOME_URL), "Label8", this);
    Label9 = linkLabel("Help", "Label9", this);
    Label8->installEventFilter(this);
    Label9->installEventFilter(this);
    links->addWidget(Label8);
    links->addSpacing(12);
    links->addWidget(Label9);
    links->addStretch(1);
    left->addLayout(links);

    // Middle column: the file list, and the virtual cluster list beside it.
    auto* files = new QGroupBox(" Files ", this);
    auto* fg = new QVBoxLayout(files);
    LstFiles = new QListWidget(files);
    LstFiles->setObjectName("LstFiles");
    LstFiles->setSelectionMode(QAbstractItemView::MultiSelection);
    LstFiles->setFixedWidth(fontMetrics().horizontalAdvance("00000000000") +
                            LstFiles->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 24);
    LstFiles->setUniformItemSizes(true);
    fg->addWidget(LstFiles, 1);
    LblFilesDetected = new QLabel("Files:", files);
    LblFilesDetected->setObjectName("LblFilesDetected");
    LblSelected = new QLabel(files);
    LblSelected->setObjectName("LblSelected");
    fg->addWidget(LblFilesDetected);
    fg->addWidget(LblSelected);
    auto* fileButtons = new QHBoxLayout;
    CmdSelectAll = pictureButton(selectAllIcon(), "Select all", "CmdSelectAll", files);
    CmdDeselectAll = pictureButton(deselectAllIcon(), "Deselect all", "CmdDeselectAll", files);
    CmdSave = pictureButton(saveIcon(), "Save selected", "CmdSave", files);
    fileButtons->addWidget(CmdSelectAll);
    fileButtons->addWidget(CmdDeselectAll);
    fileButtons->addWidget(CmdSave);
    fileButtons->addStretch(1);
    fg->addLayout(fileButtons);
    columns->addWidget(files, 0);

    FrmClusList = new QFrame(this);
    FrmClusList->setObjectName("FrmClusList");
    FrmClusList->setFrameShape(QFrame::StyledPanel);
    auto* cg = new QGridLayout(FrmClusList);
    auto* Label7 = new QLabel(" Virtual cluster list", FrmClusList);
    Command7 = new QToolButton(FrmClusList);
    Command7->setText("x");
    Command7->setObjectName("Command7");
    clusterModel_ = new ClusterListModel(this);
    ListClusters = new QListView(FrmClusList);
    ListClusters->setObjectName("ListClusters");
    ListClusters->setModel(clusterModel_);
    ListClusters->setUniformItemSizes(true);
    ListClusters->setToolTip("Spacebar selects/deselects");
    ListClusters->setMinimumWidth(fontMetrics().horizontalAdvance("0000000") +
                                  ListClusters->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 40);
    ListClusters->setMaximumWidth(ListClusters->minimumWidth() + 40);
    Command10 = new QPushButton("&List", FrmClusList);
    Command10->setObjectName("Command10");
    Command9 = new QPushButton("&Test", FrmClusList);
    Command9->setObjectName("Command9");
    Command8 = new QPushButton("Save", FrmClusList);
    Command8->setObjectName("Command8");
    cg->addWidget(Label7, 0, 0, 1, 2);
    cg->addWidget(Command7, 0, 2, Qt::AlignRight);
    cg->addWidget(ListClusters, 1, 0, 1, 3);
    cg->addWidget(Command10, 2, 0);
    cg->addWidget(Command9, 2, 1);
    cg->addWidget(Command8, 2, 2);
    FrmClusList->hide();
    columns->addWidget(FrmClusList, 0);

    // Right column: preview, its labels and lamps, and the entropy map.
    auto* right = new QVBoxLayout;
    columns->addLayout(right, 1);
    auto* preview = new QGroupBox(" Preview ", this);
    auto* prv = new QGridLayout(preview);
    Picture1 = new PreviewView(preview);
    Picture1->setObjectName("Picture1");
    Picture1->setToolTip("Double click to view list of virtual clusters");
    prv->addWidget(Picture1, 0, 0, 1, 4, Qt::AlignHCenter);
    ChkShow = new QCheckBox("Show previews", preview);
    ChkShow->setObjectName("ChkShow");
    ChkShow->setChecked(true);
    s_.showPreviews = true;
    LblDimensions = new QLabel("Dimensions:", preview);
    LblDimensions->setObjectName("LblDimensions");
    prv->addWidget(ChkShow, 1, 0);
    prv->addWidget(LblDimensions, 1, 1, 1, 3);
    LblHex = new QLabel(preview);
    LblHex->setObjectName("LblHex");
    LblHex->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    LblHex->setTextInteractionFlags(Qt::TextSelectableByMouse);
    LblHex->setMinimumWidth(LblHex->fontMetrics().horizontalAdvance(QString(44, QLatin1Char('0'))) + 4);
    prv->addWidget(LblHex, 2, 0, 1, 4);
    auto* lamps = new QHBoxLayout;
    ShapeRepair = new LampView(QColor(0, 64, 0), QColor(0, 255, 0), preview);
    ShapeRepair->setObjectName("ShapeRepair");
    auto* Label11 = new QLabel("- Repairing", preview);
    ShapeDefrag = new LampView(QColor(0, 0, 128), QColor(0, 255, 255), preview);
    ShapeDefrag->setObjectName("ShapeDefrag");
    auto* Label12 = new QLabel("- Gap carving", preview);
    lamps->addWidget(ShapeRepair);
    lamps->addWidget(Label11);
    lamps->addSpacing(16);
    lamps->addWidget(ShapeDefrag);
    lamps->addWidget(Label12);
    lamps->addStretch(1);
    prv->addLayout(lamps, 3, 0, 1, 4);
    prv->setColumnStretch(3, 1);
    right->addWidget(preview);

    auto* map = new QGroupBox(" Entropy map ", this);
    auto* mg = new QVBoxLayout(map);
    EntropyMap = new EntropyMapView(map);
    EntropyMap->setObjectName("EntropyMap");
    mg->addWidget(EntropyMap, 0, Qt::AlignHCenter);
    auto* legend = new QHBoxLayout;
    auto* Label6 = new QLabel("Entropy map", map);
    auto* Label13 = new QLabel("Lo", map);
    auto* Image1 = new ScaleView(map);
    auto* Label14 = new QLabel("Hi", map);
    auto* Shape1 = new QFrame(map);
    Shape1->setFixedSize(12, 12);
    Shape1->setStyleSheet("background-color: rgb(0, 192, 192); border: 1px solid rgb(90, 90, 90);");
    auto* Label15 = new QLabel("Encrypted", map);
    legend->addWidget(Label6);
    legend->addStretch(1);
    legend->addWidget(Label13);
    legend->addWidget(Image1);
    legend->addWidget(Label14);
    legend->addSpacing(16);
    legend->addWidget(Shape1);
    legend->addWidget(Label15);
    mg->addLayout(legend);
    right->addWidget(map);
    right->addStretch(1);

    connect(Command3, &QToolButton::clicked, this, [this] {
        if (guard()) refreshDrives();
    });
    connect(CmdOpenImage, &QPushButton::clicked, this, &MainWindow::openImageClicked);
    connect(drvDrive, &QComboBox::currentIndexChanged, this, &MainWindow::driveChosen);
    connect(Command1, &QPushButton::clicked, this, &MainWindow::overrideClicked);
    connect(Command4, &QPushButton::clicked, this, &MainWindow::advancedClicked);
    connect(ChkAutoSave, &QCheckBox::clicked, this, [this] { CmdSave->setEnabled(!ChkAutoSave->isChecked()); });
    connect(ChkShow, &QCheckBox::clicked, this, [this] { s_.showPreviews = ChkShow->isChecked(); });
    connect(CmdBrowse, &QToolButton::clicked, this, &MainWindow::browseClicked);
    connect(Step_3, &QPushButton::clicked, this, &MainWindow::scanClicked);
    connect(Command2, &QPushButton::clicked, this, &MainWindow::cancelClicked);
    connect(CmdSelectAll, &QToolButton::clicked, this, &MainWindow::selectAllClicked);
    connect(CmdDeselectAll, &QToolButton::clicked, this, &MainWindow::deselectAllClicked);
    connect(CmdSave, &QToolButton::clicked, this, &MainWindow::saveSelectedClicked);
    connect(LstFiles, &QListWidget::itemClicked, this, &MainWindow::fileClicked);
    connect(Picture1, &PreviewView::doubleClicked, this, &MainWindow::previewDoubleClicked);
    connect(Command10, &QPushButton::clicked, this, &MainWindow::listClicked);
    connect(Command9, &QPushButton::clicked, this, &MainWindow::testClicked);
    connect(Command8, &QPushButton::clicked, this, &MainWindow::clusterSaveClicked);
    connect(Command7, &QToolButton::clicked, this, &MainWindow::closeClustersClicked);
}

void MainWindow::startUp(bool splash, const QString& source) {
    prepare(splash);
    openAtStart(source);
}

void MainWindow::prepare(bool splash) {
    setWindowTitle(QStringLiteral("Quarrix version ") + versionText());
    if (splash) {
        SplashWindow sp;
        connect(&sp, &SplashWindow::imageClicked, this, &MainWindow::endWait);
        sp.show();
        WaitFor(3);
    }
    settings_->fillLists();
    refreshDrives();
}

void MainWindow::openAtStart(const QString& source) {
    if (!source.isEmpty()) {
        openImage(source);
    } else if (drvDrive->currentIndex() >= 0) {
        driveChange(drvDrive->currentIndex());
    }
}

bool MainWindow::isBusy() const { return s_.busy || s_.rebuildRunning || s_.voteRunning; }

bool MainWindow::guard() {
    if (!isBusy()) return true;
    showMessage(kBusyMessage, Icon::Exclamation);
    return false;
}

void MainWindow::showMessage(const QString& text, Icon icon, const QString& detail) {
    if (messageSink_) messageSink_(text, icon, detail);
}

QString MainWindow::askFolder() { return folderPrompt_ ? folderPrompt_() : QString(); }

void MainWindow::pbUpdate(std::int64_t progress, std::int64_t total, const QString& msg) {
    pbProgress->pbUpdate(progress, total, msg);
    pbProgress->update();
}

void MainWindow::count_selected() {
    if (LstFiles->currentRow() < 0) {
        LblSelected->clear();
        return;
    }
    const int n = static_cast<int>(LstFiles->selectedItems().size());
    LblSelected->setText(n > 0 ? QStringLiteral("Selected: ") + QString::number(n) : QString());
}

void MainWindow::WaitFor(int seconds) {
    end_time_ = clock_.elapsed() + static_cast<qint64>(seconds) * 1000;
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(20);
    connect(&tick, &QTimer::timeout, &loop, [&] {
        if (clock_.elapsed() >= end_time_) loop.quit();
    });
    tick.start();
    waitLoop_ = &loop;
    if (clock_.elapsed() < end_time_) loop.exec();
    waitLoop_ = nullptr;
}

void MainWindow::endWait() {
    end_time_ = clock_.elapsed();
    if (waitLoop_) waitLoop_->quit();
}

// --- drives

void MainWindow::refreshDrives() {
    DriveEntry keep;
    if (shownDrive_ >= 0 && shownDrive_ < static_cast<int>(drives_.size())) keep = drives_[shownDrive_];
    QSignalBlocker block(drvDrive);
    drvDrive->clear();
    drives_.clear();
    for (const platform::SourceInfo& dev : platform::listBlockDevices()) {
        QString label = qs(dev.path) + "  (" + (dev.fsName.empty() ? QString("no file system") : qs(dev.fsName)) +
                        ", " + sizeText(dev.size) + ")";
        drives_.push_back({qs(dev.path), 0, qs(dev.path)});
        drvDrive->addItem(label);
    }
    const QStringList images = openedImages_;
    for (const QString& img : images) addSourceEntries(img, false);
    shownDrive_ = -1;
    for (int i = 0; i < static_cast<int>(drives_.size()); ++i)
        if (drives_[i].path == keep.path && drives_[i].partition == keep.partition) shownDrive_ = i;
    drvDrive->setCurrentIndex(shownDrive_ >= 0 ? shownDrive_ : (drives_.empty() ? -1 : 0));
    if (shownDrive_ < 0 && !keep.path.isEmpty()) shownDrive_ = -2;  // the open volume left the list
}

void MainWindow::addSourceEntries(const QString& path, bool select) {
    platform::SourceInfo info;
    std::string error;
    const bool ok = platform::inspectSource(path.toStdString(), info, error);
    if (!ok) {
        showMessage("Error opening disk!", Icon::Error, qs(error));
        return;
    }
    const QString shortName = QFileInfo(path).fileName().isEmpty() ? path : QFileInfo(path).fileName();
    int first = -1;
    {
        QSignalBlocker block(drvDrive);
        const QString whole = shortName + "  (" + (info.fsName.empty() ? QString("no file system") : qs(info.fsName)) +
                              ", " + sizeText(info.size) + ")";
        drives_.push_back({path, 0, path});
        drvDrive->addItem(whole, path);
        drvDrive->setItemData(drvDrive->count() - 1, path, Qt::ToolTipRole);
        first = drvDrive->count() - 1;
        int preferred = !info.fsName.empty() ? first : -1;
        {
            for (const platform::SourcePartition& part : info.partitions) {
                const QString label = shortName + ": partition " + QString::number(part.number) + "  (" +
                                      (part.fsName.empty() ? qs(part.type) : qs(part.fsName)) + ", " +
                                      sizeText(part.size) + ")";
                drives_.push_back({path, part.number, path + " partition " + QString::number(part.number)});
                drvDrive->addItem(label, path);
                drvDrive->setItemData(drvDrive->count() - 1, path, Qt::ToolTipRole);
                if (preferred < 0 && !part.fsName.empty()) preferred = drvDrive->count() - 1;
            }
        }
        if (preferred >= 0) first = preferred;
    }
    if (!select) return;
    if (drvDrive->currentIndex() == first)
        driveChosen(first);  // the first entry of an empty list is current already
    else
        drvDrive->setCurrentIndex(first);  // runs the drive change
}

bool MainWindow::openImage(const QString& path) {
    if (path.isEmpty()) return false;
    const QString abs = QFileInfo(path).absoluteFilePath();
    for (int i = 0; i < static_cast<int>(drives_.size()); ++i) {
        if (drives_[i].path == abs && drives_[i].partition == 0) {
            if (drvDrive->currentIndex() == i && shownDrive_ != i)
                driveChosen(i);
            else
                drvDrive->setCurrentIndex(i);
            return shownDrive_ == i;
        }
    }
    const int before = drvDrive->count();
    addSourceEntries(abs, true);
    if (drvDrive->count() == before) return false;
    if (!openedImages_.contains(abs)) openedImages_.push_back(abs);
    return shownDrive_ >= before && s_.driveHandle.valid();
}

void MainWindow::openImageClicked() {
    if (!guard()) return;
    const QString path = imageChooser_ ? imageChooser_() : QString();
    if (!path.isEmpty()) openImage(path);
}

void MainWindow::driveChosen(int index) {
    if (index < 0 || index == shownDrive_) return;
    if (isBusy()) {
        // Closing the volume under a running scan would pull the drive from under it.
        QSignalBlocker block(drvDrive);
        drvDrive->setCurrentIndex(shownDrive_ >= 0 ? shownDrive_ : -1);
        showMessage(kBusyMessage, Icon::Exclamation);
        return;
    }
    driveChange(index);
}

void MainWindow::driveChange(int index) {
    if (index < 0 || index >= static_cast<int>(drives_.size())) return;
    shownDrive_ = index;
    const DriveEntry d = drives_[index];
    EntropyMap->clear();
    LstFiles->clear();
    LblFilesDetected->setText("Files:");
    LblSelected->clear();
    closeClustersClicked();
    std::string error;
    std::unique_ptr<disk::Volume> vol = platform::openSource(d.path.toStdString(), d.partition, error);
    if (!vol) host_.setOpenError(error);
    loadVolume(engine_, std::move(vol), d.name.toStdString());
    host_.setOpenError({});
    host_.flush();
}

// --- handlers

void MainWindow::scanClicked() {
    if (!guard()) return;
    LstFiles->clear();
    LblFilesDetected->setText("Files:");
    LblSelected->clear();
    FrmClusList->hide();
    Picture1->clear();
    EntropyMap->clear();
    s_.userAreaSectors = 3;
    scanDrive(engine_);
    host_.flush();
}

void MainWindow::cancelClicked() { cancelAction(engine_); }

void MainWindow::overrideClicked() {
    if (!guard()) return;
    s_.userAreaSectors = 3;
    showOverrideDialog(engine_);
    host_.flush();
}

void MainWindow::advancedClicked() {
    settings_->adjustSize();
    settings_->exec();
}

void MainWindow::browseClicked() {
    if (!guard()) return;
    QString folder = askFolder();
    if (!folder.isEmpty() && !folder.endsWith('/')) folder += '/';
    s_.destinationFolder = folder.toStdString();
    updateDestinationLabel();
}

void MainWindow::updateDestinationLabel() {
    const QString folder = qs(s_.destinationFolder);
    const QString shown = folder.isEmpty() ? QString("(asked at the first save)") : folder;
    if (LblDestination->text() != shown) {
        LblDestination->setText(shown);
        LblDestination->setToolTip(folder);
    }
}

void MainWindow::selectAllClicked() {
    if (!guard()) return;
    LstFiles->selectAll();
    count_selected();
}

void MainWindow::deselectAllClicked() {
    if (!guard()) return;
    LstFiles->clearSelection();
    count_selected();
}

void MainWindow::saveSelectedClicked() {
    if (!guard()) return;
    std::vector<std::string> entries;
    std::vector<bool> selected;
    const int n = LstFiles->count();
    entries.reserve(static_cast<std::size_t>(n));
    selected.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        entries.push_back(LstFiles->item(i)->text().toStdString());
        selected.push_back(LstFiles->item(i)->isSelected());
    }
    saveSelected(engine_, entries, selected, LstFiles->currentRow() >= 0);
    host_.flush();
}

bool MainWindow::currentSector(Sector& out) const {
    const QListWidgetItem* item = LstFiles->currentItem();
    if (!item) return false;
    bool ok = false;
    out = item->text().toLongLong(&ok);
    return ok;
}

void MainWindow::fileClicked(QListWidgetItem*) {
    if (!guard()) return;
    Sector sector = 0;
    if (!currentSector(sector)) return;
    rebuildFromEntry(engine_, sector);
    host_.flush();
    if (LstFiles->currentRow() >= 0) count_selected();
}

QString MainWindow::clusterWarningText() {
    const QString br = QStringLiteral("\r\n");
    return QStringLiteral("** Warning **") + br + br +
           "This is a beta feature. Although harmless to the patient drive not all features may have been "
           "implemented, it hasn't been fully tested " +
           "and may behave unpredictably." + br + br +
           "The list shows virtual clusters in the current 'analysis window'. Quarrix moves this window over " +
           "the drive from start to end and examines what is in it. You can see which clusters from this window "
           "it has selected to reconstuct " +
           "the image in the preview window. You can select and deselect clusters and test effect on the image." +
           br + br + "Functions:" + br + "List - Regerarates the list " + br +
           "Test - Regenerates image with selected clusters " + br + "Save - Saves file as it is displayed ";
}

void MainWindow::previewDoubleClicked() {
    if (!guard()) return;
    if (!s_.clusterWarningShown) {
        showMessage(clusterWarningText(), Icon::Exclamation);
        s_.clusterWarningShown = true;
    }
    Sector sector = 0;
    if (!currentSector(sector)) return;
    FrmClusList->show();
    clusterModel_->deselectAll();
    s_.clusterListMode = true;
    rebuildFromEntry(engine_, sector);
    s_.clusterListMode = false;
    host_.flush();
}

void MainWindow::listClicked() {
    if (!guard()) return;
    Sector sector = 0;
    if (!currentSector(sector)) return;
    clusterModel_->deselectAll();
    s_.clusterListMode = true;
    rebuildFromEntry(engine_, sector);
    s_.clusterListMode = false;
    host_.flush();
}

void MainWindow::testClicked() {
    if (!guard()) return;
    Sector sector = 0;
    if (!currentSector(sector)) return;
    s_.clusterTestMode = true;
    rebuildFromEntry(engine_, sector);
    s_.clusterTestMode = false;
    host_.flush();
    ListClusters->setFocus();
    if (LstFiles->currentRow() >= 0) count_selected();
}

void MainWindow::clusterSaveClicked() {
    if (!guard()) return;
    const QListWidgetItem* item = LstFiles->currentItem();
    if (!item) return;
    saveAsDisplayed(engine_, item->text().toStdString());
    host_.flush();
}

void MainWindow::closeClustersClicked() {
    FrmClusList->hide();
    clusterModel_->reset(0);
}

void MainWindow::closeEvent(QCloseEvent* e) {
    if (isBusy()) {
        showMessage(kBusyMessage, Icon::Exclamation);
        e->ignore();
        return;
    }
    s_.driveHandle.close();
    settings_->hide();
    override_->hide();
    e->accept();
    QCoreApplication::quit();
}

bool MainWindow::eventFilter(QObject* o, QEvent* e) {
    if (e->type() == QEvent::MouseButtonRelease) {
        if (o == Label8 && urlOpener_) {
            urlOpener_(QStringLiteral(QUARRIX_HOME_URL));
            return true;
        }
        if (o == Label9 && urlOpener_) {
            urlOpener_(QStringLiteral(QUARRIX_HELP_URL));
            return true;
        }
    }
    return QWidget::eventFilter(o, e);
}

}  // namespace quarrix::ui
