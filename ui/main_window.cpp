#include "ui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QRegularExpression>
#include <QTreeWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSplitter>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <clocale>
#include <utility>

#include "engine/scan/containers.h"
#include "engine/scan/drive_change.h"
#include "platform/original_names.h"
#include "platform/source_guard.h"
#include "platform/source.h"
#include "ui/actions_panel.h"
#include "ui/canvas_widgets.h"
#include "ui/cluster_list_model.h"
#include "ui/cluster_panel.h"
#include "ui/destination_panel.h"
#include "ui/drive_panel.h"
#include "ui/entropy_map_panel.h"
#include "ui/file_list.h"
#include "ui/file_panel.h"
#include "ui/help_window.h"
#include "ui/options_panel.h"
#include "ui/folder_picker.h"
#include "ui/icons.h"
#include "ui/override_dialog.h"
#include "ui/preview_panel.h"
#include "ui/settings_dialog.h"
#include "ui/splash.h"
#include "ui/thumbnails.h"
#include "ui/window_fit.h"
#include "ui/version.h"

namespace quarrix::ui {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QString sizeText(std::uint64_t bytes) {
    const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
    if (mb >= 1024.0) return QString::number(mb / 1024.0, 'f', 1) + " GB";
    return QString::number(mb, 'f', mb < 10 ? 1 : 0) + " MB";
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
bool WindowHost::reassemble() const { return w_.settings_->reassemble(); }
bool WindowHost::orphans() const { return w_.settings_->orphans(); }
bool WindowHost::asFound() const { return w_.settings_->asFound(); }
bool WindowHost::originalNames() const { return w_.settings_->originalNames(); }
std::string WindowHost::entropyLowText() const { return w_.settings_->entropyLowText().toStdString(); }
std::string WindowHost::entropyHighText() const { return w_.settings_->entropyHighText().toStdString(); }
std::string WindowHost::maxFileSizeEntry() const { return w_.settings_->maxFileSizeEntry().toStdString(); }

void WindowHost::setHexLabel(const std::string& t) { hex_.set(t); }
void WindowHost::setFilesLabel(const std::string& t) {
    files_.set(t);
    if (w_.session_ && t != "Files:") w_.session_->noteFound(w_.s_);
}
void WindowHost::setDimensionsLabel(const std::string& t) { dimensions_.set(t); }
namespace {

// Whether any sector the file's bytes came from is one the drive could not read.
bool touchesUnreadable(const ScanState& s) {
    const disk::BadSectorSet bad = s.driveHandle.badSectors();
    if (bad.empty()) return false;
    for (const Piece& p : s.provenance.pieces) {
        if (p.from == Piece::kMade || p.length <= 0) continue;
        const std::int64_t first = s.provenance.chunkSector + p.from / kSectorSize;
        const std::int64_t end = s.provenance.chunkSector + (p.from + p.length - 1) / kSectorSize + 1;
        if (bad.firstIn(first, end).count() > 0) return true;
    }
    return false;
}

// 1 when the file system counts the file's first block as in use, -1 as free, 0 when it cannot tell.
int onCardState(const ScanState& s, Sector sector) {
    if (s.freeBlockMap.empty() || s.sectorsPerBlock <= 0 || sector < s.startSector) return 0;
    const std::int64_t bit = (sector - s.startSector) / s.sectorsPerBlock;  // block 1 is bit 0
    const std::uint64_t byte = static_cast<std::uint64_t>(bit) / 8;
    if (byte >= s.freeBlockMap.size()) return 0;
    return ((s.freeBlockMap[byte] >> (bit % 8)) & 1u) ? 1 : -1;
}

// The first bytes of the chunk a rebuild read, as the scan writes those of a block it tests.
std::string chunkSignature(const ScanState& s) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    constexpr std::size_t n = 22;
    if (s.chunk.size() < n) return {};
    std::string text(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        text[2 * i] = kDigits[s.chunk[i] >> 4];
        text[2 * i + 1] = kDigits[s.chunk[i] & 0xF];
    }
    return text;
}

// The card's directory entry for the file, for its row and its tooltip.
void takeOriginal(FileFacts& f, const OriginalEntry* original) {
    if (!original) return;
    f.originalPath = QString::fromStdString(original->path);
    f.originalDeleted = original->deleted;
    f.originalMtime = original->mtime;
    f.originalCrtime = original->crtime;
    f.originalAtime = original->atime;
}

}  // namespace

void WindowHost::addFileEntry(const std::string& t) {
    const QString entry = qs(t);
    auto* item = new FileItem(entry);
    // A row listed without a found file before it (one a session remembers) is named by its sector.
    const FoundOriginal found = std::exchange(found_, FoundOriginal{});
    const auto originalOf = [&](Sector sector) {
        return found.handed ? (found.entry ? &*found.entry : nullptr) : originalEntry(sector);
    };
    if (container_.set) {
        // A RAW, HEIF or video file: its facts came with it, not from the JPEG walk's state.
        const ScanState& s = w_.s_;
        FileFacts f;
        f.width = container_.width;
        f.height = container_.height;
        f.bytes = static_cast<qint64>(container_.bytes);
        f.partial = container_.partial;
        f.unreadable = container_.damaged;
        f.kind = qs(container_.kind);
        f.durationSeconds = container_.durationSeconds;
        Sector sector = 0;
        std::string extension;
        if (parseContainerEntry(t, sector, extension)) {
            f.onCard = onCardState(s, sector);
            takeOriginal(f, originalOf(sector));
        }
        // A video's picture is its first frame; one whose frame did not decode keeps the film tile.
        w_.filePanel_->thumbnails()->add(entry, s.heldPicture, f.width, f.height, f.bytes, f.kind, f.durationSeconds);
        item->setFacts(f);
        addRow(item);
        container_ = {};
        return;
    }
    // The render check has just decoded this file at its smallest scale: that is its thumbnail.
    const ScanState& s = w_.s_;
    ThumbnailStore* thumbs = w_.filePanel_->thumbnails();
    const qint64 bytes = std::max<std::int64_t>(s.rebuiltLength, 0) + (s.provenance.asFound ? 0 : 2);
    if (s.heldPicture) thumbs->add(entry, s.heldPicture, s.imageWidth, s.imageHeight, bytes);
    FileFacts f;
    f.width = s.imageWidth;
    f.height = s.imageHeight;
    f.bytes = bytes;
    // Never shown as if whole: the bytes after the size limit were not read.
    f.cutShort = s.provenance.cutShort;
    f.repaired = s.provenance.repaired;
    f.putTogether = s.provenance.reassembled || s.provenance.gapCarved;
    f.startLost = s.provenance.orphan;
    // Named damaged by the walk, or made of sectors the drive could not read.
    f.unreadable = s.provenance.damaged || touchesUnreadable(s);
    bool ok = false;
    const Sector sector = entry.toLongLong(&ok);
    if (ok) f.onCard = onCardState(s, sector);
    if (ok) takeOriginal(f, originalOf(sector));
    item->setFacts(f);
    addRow(item);
}

void WindowHost::addRow(FileItem* item) {
    pendingRows_.push_back(item);
    // Rows go in at the next paint, many at once: one at a time, the list was laid out and painted
    // again for every file, and a card of 100,000 photos took an hour to list.
    if (pendingRows_.size() >= 4096 || !w_.s_.busy) flushRows();
}

void WindowHost::flushRows() {
    if (pendingRows_.empty()) return;
    QElapsedTimer cost;
    cost.start();
    w_.LstFiles->addItems(pendingRows_);
    pendingRows_.clear();
    rowPacer_.took(cost.elapsed());
    sinceRows_.start();
}

void WindowHost::setMapTooltip(const std::string& t) { mapTip_.set(t); }
int WindowHost::mapWidth() const { return w_.EntropyMap->columns(); }

void WindowHost::drawMapColumn(std::int64_t x, Rgb colour) {
    w_.EntropyMap->drawColumn(x, colour);
    mapDirty_ = true;
}

void WindowHost::drawMapBlock(std::int64_t x, std::int64_t block, double entropy, Rgb colour) {
    w_.EntropyMap->drawBlock(x, block, entropy, colour);
    mapDirty_ = true;
}

// The preview is painted at the next flush, not at once: a scan can find files far faster than a
// screen shows them, and only the one on screen is worth decoding at the box's size.
void WindowHost::clearPreview() {
    preview_ = PreviewPending::Clear;
    previewPicture_.reset();
}
int WindowHost::previewBoxWidth() const { return w_.Picture1->width(); }
int WindowHost::previewBoxHeight() const { return w_.Picture1->height(); }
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
        w_.Picture1->paintPicture(shown_, shownGeometry_);
        break;
    }
    // While a scan runs the reduced copy stands in (previews come and go faster than the eye follows);
    // once the picture stays on screen it is decoded again at the size it is drawn.
    const PreviewGeometry& g = shownGeometry_;
    if (!sharpen || !shown_ || shownSharp_ || !shown_->jpeg) return;
    shownSharp_ = true;
    const std::shared_ptr<const Picture>& painted = w_.Picture1->picture();
    if (painted && painted->pixelWidth >= g.w && painted->pixelHeight >= g.h) return;
    const int w = static_cast<int>(std::min<std::int64_t>(g.w, shown_->width));
    const int h = static_cast<int>(std::min<std::int64_t>(g.h, shown_->height));
    if (auto sharp = w_.decoder_.decode(shown_->jpeg->data(), shown_->jpeg->size(), w, h))
        w_.Picture1->paintPicture(std::move(sharp), g);
}

void WindowHost::previewRefitted() {
    if (!shown_) return;
    shownGeometry_ = w_.Picture1->geometryNow();
    shownSharp_ = false;
    // While the user drags the window's edge the picture is only stretched; a sharper decode
    // waits until the size has settled.
    if (!sharpenLater_) {
        sharpenLater_ = new QTimer(&w_);
        sharpenLater_->setSingleShot(true);
        sharpenLater_->setInterval(200);
        QObject::connect(sharpenLater_, &QTimer::timeout, &w_, [this] {
            if (!w_.isBusy()) flushPreview(true);
        });
    }
    sharpenLater_->start();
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
    // Opened by a drive change, the dialog is there because no boot record gave the geometry: it
    // opens with the vote's values rather than empty. The Override button opens it as it is.
    if (w_.loadingDrive_)
        w_.override_->runWithVote();
    else
        w_.override_->run();
}

void WindowHost::message(const std::string& text, Icon icon) {
    flush(true);
    QString shown = qs(text);
    QString detail;
    if (icon == Icon::Error && !openError_.empty()) {
        detail = qs(openError_);
        openError_.clear();
    }
    if (w_.scanRunning_ && shown == QLatin1String("Scan complete!")) {
        // A cancelled scan is not complete: say so, where it stopped and what it found until then.
        if (w_.actionCancelled_) shown = QStringLiteral("Scan cancelled.");
        detail = w_.scanSummary();
    }
    if (shown.startsWith(QLatin1String("Fragment reassembly could not find every piece"))) w_.markPartial(shown);
    w_.showMessage(shown, icon, detail);
}

std::string WindowHost::promptDestination() {
    flush(true);
    const std::string folder = w_.askFolder().toStdString();
    return folder;
}

// Every action that saves writes a report with the files' digests.
FileDigester WindowHost::fileDigester() const { return &report::digestsOf; }
StreamDigestMaker WindowHost::streamDigester() const { return &report::streamDigest; }
DigestBatchMaker WindowHost::digestBatcher() const { return &report::digestBatch; }
unsigned WindowHost::fileKinds() const { return w_.settings_->fileKinds(); }

void WindowHost::fileFound(const FileRecord& file, const std::string&) {
    // The entry the engine matched to the file's own first byte, for the row that follows.
    found_ = FoundOriginal{true, file.original};
    container_ = {};
    if (file.kind == "jpeg") return;
    container_.set = true;
    container_.kind = file.kind;
    container_.width = file.width;
    container_.height = file.height;
    container_.bytes = file.size();
    container_.partial = file.partial;
    container_.damaged = file.damaged;
    container_.durationSeconds = file.durationSeconds;
}

void WindowHost::fileSaved(const FileRecord& file, const std::string& path) { w_.saveReport_.saved(file, path); }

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
    if (!w_.s_.busy || !sinceRows_.isValid() || rowPacer_.due(sinceRows_.elapsed())) flushRows();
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
    engine_.decoders = &containerDecoders_;
    setObjectName("Form1");
    clock_.start();
    buildUi();
    settings_ = new SettingsDialog(s_, [this] { return guard(); }, this);
    override_ = new OverrideDialog(s_, host_, this);
    s_.driveHandle.setWaitHook([this](double waited) { waitingOnCard(waited); });
    updateActions();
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
    folderPrompt_ = [this] { return pickFolder(this, lastFolder_, folderDialog_); };
    imageChooser_ = [this] {
        return QFileDialog::getOpenFileName(this, "Open image", QDir::homePath(),
                                            "Disk images (*.img *.dd *.raw *.bin *.iso *.001 *.E01 *.e01 *.vmdk "
                                            "*.vhd *.aff);;All files (*)");
    };
    // Nothing to open it with (no browser, no file manager) is said, never passed over in silence.
    urlOpener_ = [this](const QString& url) {
        if (QDesktopServices::openUrl(QUrl(url))) return;
        const bool local = QUrl(url).isLocalFile();
        showMessage(local ? "No file manager could be started to open " + QUrl(url).toLocalFile() + "."
                          : "No web browser could be started to open " + url + ".",
                    Icon::Exclamation);
    };
    updateDestinationLabel();
}

MainWindow::~MainWindow() = default;

void MainWindow::buildUi() {
    setWindowIcon(appIcon());
    auto* root = new QHBoxLayout(this);

    // Left column: drive and geometry, options, destination, actions.
    auto* left = new QVBoxLayout;
    root->addLayout(left, 0);

    drivePanel_ = new DrivePanel(this);
    drvDrive = drivePanel_->drvDrive;
    Command3 = drivePanel_->Command3;
    CmdOpenImage = drivePanel_->CmdOpenImage;
    Label1 = drivePanel_->Label1;
    Label2 = drivePanel_->Label2;
    Label3 = drivePanel_->Label3;
    Label4 = drivePanel_->Label4;
    Command1 = drivePanel_->Command1;
    left->addWidget(drivePanel_);

    optionsPanel_ = new OptionsPanel(this);
    Command4 = optionsPanel_->Command4;
    ChkAutoSave = optionsPanel_->ChkAutoSave;
    ChkFreeSpace = optionsPanel_->ChkFreeSpace;
    left->addWidget(optionsPanel_);

    destinationPanel_ = new DestinationPanel(this);
    CmdBrowse = destinationPanel_->CmdBrowse;
    LblDestination = destinationPanel_->LblDestination;
    CmdOpenFolder = destinationPanel_->CmdOpenFolder;
    left->addWidget(destinationPanel_);

    actionsPanel_ = new ActionsPanel(this);
    Step_3 = actionsPanel_->Step_3;
    Command2 = actionsPanel_->Command2;
    pbProgress = actionsPanel_->pbProgress;
    left->addWidget(actionsPanel_);
    left->addStretch(1);

    auto* links = new QHBoxLayout;
    Label8 = linkLabel(QStringLiteral(QUARRIX_HOME_URL), "Label8", this);
    Label9 = linkLabel("Help", "Label9", this);
    Label9->setToolTip("The user manual (F1)");
    Label8->installEventFilter(this);
    Label9->installEventFilter(this);
    links->addWidget(Label8);
    links->addSpacing(12);
    links->addWidget(Label9);
    links->addStretch(1);
    left->addLayout(links);

    // The rest is one splitter: the files, the cluster list when open, and the preview with the
    // map, which take whatever room the other two leave.
    split_ = new QSplitter(Qt::Horizontal, this);
    split_->setObjectName("MainSplitter");
    split_->setChildrenCollapsible(false);
    root->addWidget(split_, 1);

    filePanel_ = new FilePanel(split_);
    LstFiles = filePanel_->LstFiles;
    Gallery = filePanel_->Gallery;
    LblFilesDetected = filePanel_->LblFilesDetected;
    LblSelected = filePanel_->LblSelected;
    CmdSelectAll = filePanel_->CmdSelectAll;
    CmdDeselectAll = filePanel_->CmdDeselectAll;
    CmdSave = filePanel_->CmdSave;
    split_->addWidget(filePanel_);

    clusterPanel_ = new ClusterPanel(split_);
    FrmClusList = clusterPanel_;
    ListClusters = clusterPanel_->ListClusters;
    Command10 = clusterPanel_->Command10;
    Command9 = clusterPanel_->Command9;
    Command8 = clusterPanel_->Command8;
    Command7 = clusterPanel_->Command7;
    clusterModel_ = clusterPanel_->model();
    split_->addWidget(clusterPanel_);

    auto* rightPane = new QWidget(split_);
    auto* right = new QVBoxLayout(rightPane);
    right->setContentsMargins(0, 0, 0, 0);
    split_->addWidget(rightPane);
    split_->setStretchFactor(0, 0);
    split_->setStretchFactor(1, 0);
    split_->setStretchFactor(2, 1);

    previewPanel_ = new PreviewPanel(rightPane);
    Picture1 = previewPanel_->Picture1;
    ChkShow = previewPanel_->ChkShow;
    s_.showPreviews = ChkShow->isChecked();
    LblDimensions = previewPanel_->LblDimensions;
    LblHex = previewPanel_->LblHex;
    ShapeRepair = previewPanel_->ShapeRepair;
    ShapeDefrag = previewPanel_->ShapeDefrag;
    right->addWidget(previewPanel_, 1);

    entropyMapPanel_ = new EntropyMapPanel(rightPane);
    EntropyMap = entropyMapPanel_->EntropyMap;
    right->addWidget(entropyMapPanel_, 0);

    connect(Command3, &QToolButton::clicked, this, [this] {
        if (guard()) refreshDrives();
    });
    connect(CmdOpenImage, &QPushButton::clicked, this, &MainWindow::openImageClicked);
    connect(drvDrive, &QComboBox::currentIndexChanged, this, &MainWindow::driveChosen);
    connect(Command1, &QPushButton::clicked, this, &MainWindow::overrideClicked);
    connect(Command4, &QPushButton::clicked, this, &MainWindow::advancedClicked);
    connect(ChkAutoSave, &QCheckBox::clicked, this, [this] { updateActions(); });
    connect(ChkShow, &QCheckBox::clicked, this, [this] { s_.showPreviews = ChkShow->isChecked(); });
    connect(CmdBrowse, &QToolButton::clicked, this, &MainWindow::browseClicked);
    connect(CmdOpenFolder, &QPushButton::clicked, this, &MainWindow::openFolderClicked);
    connect(Step_3, &QPushButton::clicked, this, &MainWindow::scanClicked);
    connect(Command2, &QPushButton::clicked, this, &MainWindow::cancelClicked);
    connect(CmdSelectAll, &QToolButton::clicked, this, &MainWindow::selectAllClicked);
    connect(CmdDeselectAll, &QToolButton::clicked, this, &MainWindow::deselectAllClicked);
    connect(CmdSave, &QToolButton::clicked, this, &MainWindow::saveSelectedClicked);
    // The current entry is what the preview shows, however it became current: a click, the arrow
    // keys, Home and End, in the list or in the grid (they share it). A click on the entry already
    // current shows it again when the preview shows something else.
    connect(LstFiles, &QTreeWidget::currentItemChanged, this, [this] { showCurrentFile(); });
    connect(LstFiles, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) {
        if (item && item == LstFiles->currentItem() && item->text(0) != shownEntry_) showCurrentFile();
    });
    connect(Gallery, &QListView::clicked, this, [this](const QModelIndex& i) {
        if (i.isValid() && i.row() == LstFiles->currentRow() && LstFiles->currentFile() &&
            LstFiles->currentFile()->text() != shownEntry_)
            showCurrentFile();
    });
    connect(LstFiles->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        count_selected();
        updateActions();
    });
    // A double click or Enter on an entry does what one on the preview does.
    connect(Gallery, &QListView::doubleClicked, this, [this](const QModelIndex&) { previewDoubleClicked(); });
    connect(LstFiles, &QTreeWidget::itemDoubleClicked, this, [this] { previewDoubleClicked(); });
    connect(LstFiles, &FileList::openRequested, this, &MainWindow::previewDoubleClicked);
    connect(Gallery, &ThumbnailView::openRequested, this, &MainWindow::previewDoubleClicked);
    connect(filePanel_, &FilePanel::viewSwitched, this, &MainWindow::fileViewSwitched);
    connect(Picture1, &PreviewView::doubleClicked, this, &MainWindow::previewDoubleClicked);
    connect(Picture1, &PreviewView::refitted, this, [this] { host_.previewRefitted(); });
    connect(Command10, &QPushButton::clicked, this, &MainWindow::listClicked);
    connect(Command9, &QPushButton::clicked, this, &MainWindow::testClicked);
    connect(Command8, &QPushButton::clicked, this, &MainWindow::clusterSaveClicked);
    connect(Command7, &QToolButton::clicked, this, &MainWindow::closeClustersClicked);

    addShortcuts();
    // The keyboard walks the window as the eye reads it: left column top to bottom, then the
    // files, the cluster list and the preview.
    const QList<QWidget*> order = {drvDrive,  Command3,      CmdOpenImage,   Command1,       Command4,
                                   ChkAutoSave, ChkFreeSpace, CmdBrowse,     CmdOpenFolder,  Step_3,
                                   Command2,  filePanel_->CmdListView, filePanel_->CmdPictureView, LstFiles,
                                   Gallery,   CmdSelectAll,  CmdDeselectAll, CmdSave,        ListClusters,
                                   Command10, Command9,      Command8,       Command7,       Picture1,
                                   ChkShow};
    for (int i = 0; i + 1 < order.size(); ++i) setTabOrder(order[i], order[i + 1]);
}

void MainWindow::addShortcuts() {
    auto add = [this](const QKeySequence& keys, auto&& f) {
        auto* sc = new QShortcut(keys, this);
        sc->setContext(Qt::WindowShortcut);
        connect(sc, &QShortcut::activated, this, std::forward<decltype(f)>(f));
    };
    // A key acts as its button does: not at all while the button is disabled.
    auto whenEnabled = [](QWidget* button, void (MainWindow::*handler)(), MainWindow* w) {
        return [=] {
            if (button->isEnabled()) (w->*handler)();
        };
    };
    add(QKeySequence(Qt::Key_F5), whenEnabled(Step_3, &MainWindow::scanClicked, this));
    add(QKeySequence(Qt::Key_Escape), [this] { cancelClicked(); });
    add(QKeySequence(Qt::CTRL | Qt::Key_S), whenEnabled(CmdSave, &MainWindow::saveSelectedClicked, this));
    add(QKeySequence(Qt::CTRL | Qt::Key_A), whenEnabled(CmdSelectAll, &MainWindow::selectAllClicked, this));
    add(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A),
        whenEnabled(CmdDeselectAll, &MainWindow::deselectAllClicked, this));
    add(QKeySequence(Qt::CTRL | Qt::Key_O), whenEnabled(CmdOpenImage, &MainWindow::openImageClicked, this));
    add(QKeySequence(Qt::CTRL | Qt::Key_D), whenEnabled(CmdBrowse, &MainWindow::browseClicked, this));
    add(QKeySequence(Qt::CTRL | Qt::Key_E), whenEnabled(Command1, &MainWindow::overrideClicked, this));
    add(QKeySequence(Qt::CTRL | Qt::Key_Comma), [this] { advancedClicked(); });
    add(QKeySequence(Qt::CTRL | Qt::Key_R), [this] {
        if (Command3->isEnabled() && guard()) refreshDrives();
    });
    add(QKeySequence(Qt::CTRL | Qt::Key_1), [this] { filePanel_->showPictures(false); });
    add(QKeySequence(Qt::CTRL | Qt::Key_2), [this] { filePanel_->showPictures(true); });
    // The pictures' zoom, wherever the focus is, while the grid is shown.
    for (const QKeySequence& in : {QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)})
        add(in, [this] {
            if (filePanel_->showsPictures()) Gallery->setZoom(Gallery->zoom() + 1);
        });
    add(QKeySequence(Qt::CTRL | Qt::Key_Minus), [this] {
        if (filePanel_->showsPictures()) Gallery->setZoom(Gallery->zoom() - 1);
    });
    add(QKeySequence(Qt::Key_F1), [this] { helpClicked(); });
}

void MainWindow::fileViewSwitched(bool /*pictures*/) {
    // Either view asks the panel for its width: the grid wants room for a few columns; the list gives it back to the preview.
    QList<int> sizes = split_->sizes();
    if (sizes.size() < 3) return;
    const int want = filePanel_->preferredWidth();
    const int total = sizes[0] + sizes[2];
    const int rightMin = split_->widget(2)->minimumSizeHint().width();
    sizes[0] = std::clamp(want, filePanel_->minimumSizeHint().width(), std::max(total - rightMin, 0));
    sizes[2] = total - sizes[0];
    split_->setSizes(sizes);
}

QSize MainWindow::sizeHint() const {
    QSize hint = QWidget::sizeHint();
    if (const QScreen* sc = screen()) {
        const QSize room = sc->availableGeometry().size() - kWindowFrame;
        // Roomy for the preview on a large screen, within any screen the window fits at all.
        hint = hint.expandedTo(QSize(1440, 900).boundedTo(room * 9 / 10)).boundedTo(room);
    }
    return hint.expandedTo(minimumSizeHint());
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
    if (!isBusy()) {
        // A Cancel stopped the reads of the last action; this one reads again.
        s_.driveHandle.resumeReads();
        return true;
    }
    showMessage(kBusyMessage, Icon::Exclamation);
    return false;
}

void MainWindow::showMessage(const QString& text, Icon icon, const QString& detail) {
    if (messageSink_) messageSink_(text, icon, detail);
}

QString MainWindow::askFolder() {
    const QString folder = folderPrompt_ ? folderPrompt_() : QString();
    if (!folder.isEmpty()) lastFolder_ = folder;
    return folder;
}

void MainWindow::pbUpdate(std::int64_t progress, std::int64_t total, const QString& msg) {
    pbProgress->pbUpdate(progress, total, msg);
    pbProgress->update();
}

// The counter follows every change of the selection, also one made without a current entry
// (Select all right after a scan): a count of none would say nothing is selected.
void MainWindow::count_selected() {
    const int n = LstFiles->selectedCount();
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
    for (const platform::SourceInfo& dev : deviceLister_ ? deviceLister_() : platform::listBlockDevices()) {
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
    drivePanel_->fitEntries();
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
        drivePanel_->fitEntries();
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
    index = partitionEntryFor(index);
    shownDrive_ = index;
    const DriveEntry d = drives_[index];
    EntropyMap->clear();
    clearFiles();
    LblFilesDetected->setText("Files:");
    LblSelected->clear();
    // Nothing of the last source stays on screen as if it were this one's.
    host_.setDimensionsLabel("Dimensions:");
    host_.setHexLabel("");
    host_.clearPreview();
    host_.setMapTooltip("");
    ShapeRepair->setLit(false);
    ShapeDefrag->setLit(false);
    pbProgress->clear();
    pbProgress->update();
    closeClustersClicked();
    std::string error;
    std::unique_ptr<disk::Volume> vol = platform::openSource(d.path.toStdString(), d.partition, error);
    if (!vol) host_.setOpenError(error);
    // Saving, the report and the session never write onto the drive just opened.
    writeGuard_ = std::make_unique<platform::SourceGuard>(d.path.toStdString());
    s_.writeGuard = writeGuard_.get();
    loadingDrive_ = true;
    loadVolume(engine_, std::move(vol), d.name.toStdString());
    loadingDrive_ = false;
    // Read once per drive: the list, the saves and the report all name files by them. A volume of no
    // file system this program knows is not probed for one: the probes read far into it.
    OriginalEntryMap originals;
    if (s_.driveHandle.valid() && !s_.fileSystem.empty()) {
        platform::OriginalNames names = platform::readOriginalNames(s_.driveHandle, s_.fileSystem);
        if (!names.unreadableMessage.empty()) host_.message(names.unreadableMessage, Icon::None);
        originals = std::move(names.entries);
    }
    host_.setOriginalEntries(std::move(originals));
    host_.setOpenError({});
    host_.flush();
    updateActions();
}

// A whole disk whose table holds a partition with a file system opens that partition: its boot
// record gives the geometry, where the disk's first sector is only the table. The partition's entry
// is selected, so the list shows what is scanned; the other partitions are entries of their own.
int MainWindow::partitionEntryFor(int index) {
    const DriveEntry d = drives_[static_cast<std::size_t>(index)];
    if (d.partition != 0) return index;
    platform::SourceInfo info;
    std::string error;
    if (!platform::inspectSource(d.path.toStdString(), info, error) || info.partitionScheme.empty() ||
        !info.fsName.empty())
        return index;
    const auto part = std::find_if(info.partitions.begin(), info.partitions.end(), [](const platform::SourcePartition& p) {
        return !p.fsName.empty() && p.problem.empty();
    });
    if (part == info.partitions.end()) return index;
    int to = -1;
    for (int i = 0; i < static_cast<int>(drives_.size()); ++i)
        if (drives_[i].path == d.path && drives_[i].partition == part->number) to = i;
    QSignalBlocker block(drvDrive);
    if (to < 0) {
        // A block device lists its partitions as device nodes of their own: this one as the disk numbers it.
        drives_.push_back({d.path, part->number, d.path + " partition " + QString::number(part->number)});
        drvDrive->addItem(QFileInfo(d.path).fileName() + ": partition " + QString::number(part->number) + "  (" +
                              qs(part->fsName) + ", " + sizeText(part->size) + ")",
                          d.path);
        to = drvDrive->count() - 1;
        drivePanel_->fitEntries();
    }
    drvDrive->setCurrentIndex(to);
    showMessage(QFileInfo(d.path).fileName() + " holds " + (info.partitionScheme == "GPT" ? "a GPT" : "an MBR") +
                    " partition table: partition " + QString::number(part->number) + " (" + qs(part->fsName) + ", " +
                    sizeText(part->size) + "), the first with a file system, is opened. Choose another entry "
                    "of the list for another partition.",
                Icon::Information);
    return to;
}

// --- handlers

void MainWindow::scanClicked() {
    if (!guard()) return;
    if (!cacheCardFirst()) return;
    clearFiles();
    LblFilesDetected->setText("Files:");
    LblSelected->clear();
    hideClusters();
    Picture1->clear();
    EntropyMap->clear();
    s_.userAreaSectors = 3;
    shownEntry_.clear();
    bool go = true;
    const std::optional<ScanPosition> resume = prepareSession(go);
    if (!go) return;
    beginReport();
    scanRunning_ = actionRunning_ = true;
    updateActions();
    scanDrive(engine_, resume ? &*resume : nullptr, resume ? &session_->session().held : nullptr);
    finishSession();
    const bool cancelled = actionCancelled_;
    endReport();
    scanRunning_ = actionRunning_ = false;
    host_.flush();
    // The bar keeps where a cancelled scan stopped, until the next action.
    if (cancelled && cancelledAt_ >= 0) {
        pbProgress->pbUpdate(cancelledPercent_, 100, "Cancelled at");
        pbProgress->update();
    }
    updateActions();
}

void MainWindow::waitingOnCard(double waited) {
    // The window stays alive while a failing card takes seconds over one request. Actions that read
    // the card are refused while one runs, so nothing here reads it again from inside the read.
    if (!inCardWait_) {
        inCardWait_ = true;
        host_.processEvents();
        inCardWait_ = false;
    }
    // Cancelled, and the card still keeps the action waiting (a healthy card answers well within
    // this): its reads are let go, and the file in progress ends with what was read, named damaged.
    constexpr double kLetGoSeconds = 0.5;
    if (actionCancelled_ && (actionRunning_ || isBusy()) && waited >= kLetGoSeconds) s_.driveHandle.stopFlag() = true;
}

void MainWindow::cancelClicked() {
    if (scanRunning_ && s_.busy && !actionCancelled_) {
        cancelledAt_ = s_.currentSector;
        cancelledPercent_ = s_.blockCount > 0
                                ? static_cast<int>(std::clamp<std::int64_t>(s_.blockIndex * 100 / s_.blockCount, 0, 100))
                                : 0;
    }
    actionCancelled_ = true;
    cancelAction(engine_);
    updateActions();
}

QString MainWindow::scanSummary() const {
    int cut = 0, damaged = 0, together = 0, partial = 0, deleted = 0;
    for (int i = 0; i < LstFiles->count(); ++i) {
        const FileFacts& f = LstFiles->item(i)->facts();
        cut += f.cutShort;
        damaged += f.unreadable;
        together += f.putTogether;
        partial += f.partial;
        deleted += f.onCard < 0;
    }
    const int found = s_.filesDetected;
    QString text = found == 1 ? QStringLiteral("1 photo found") : QString::number(found) + " photos found";
    QStringList notes;
    if (cut) notes << QString::number(cut) + " cut short at the maximum file size";
    if (damaged) notes << QString::number(damaged) + " damaged by unreadable sectors";
    if (together) notes << QString::number(together) + " put together from pieces";
    if (partial) notes << QString::number(partial) + " partial";
    if (deleted) notes << QString::number(deleted) + " in free space (deleted)";
    if (!notes.isEmpty()) text += ": " + notes.join(", ");
    text += ".";
    if (ChkAutoSave->isChecked() && s_.filesSaved > 0)
        text += " " + QString::number(s_.filesSaved) + " saved to " + qs(s_.destinationFolder) + ".";
    if (actionCancelled_ && cancelledAt_ >= 0)
        text = "The scan stopped at sector " + QString::number(cancelledAt_) + ", " + QString::number(cancelledPercent_) +
               " % of the way through the scan area. " + text + " Scan starts it again from the beginning.";
    return text;
}

void MainWindow::markPartial(const QString& message) {
    const int at = message.lastIndexOf(':');
    if (at < 0) return;
    static const QRegularExpression number(QStringLiteral("\\d+"));
    for (auto it = number.globalMatch(message.mid(at + 1)); it.hasNext();) {
        if (FileItem* item = LstFiles->find(it.next().captured(0))) {
            FileFacts f = item->facts();
            f.partial = true;
            item->setFacts(f);
        }
    }
}

void MainWindow::updateActions() {
    const bool busy = actionRunning_ || isBusy();
    const bool source = s_.driveHandle.valid();
    const bool scannable = source && s_.sectorsPerBlock > 0 && s_.scanArea != 0 && s_.blockCount != 0;
    const int files = LstFiles->count();
    const int selected = LstFiles->selectedCount();
    Step_3->setEnabled(!busy && scannable);
    Step_3->setToolTip(scannable || busy ? QStringLiteral("Scan the drive for photos (F5)")
                                         : source ? QStringLiteral("No scan geometry for this drive: set it with Override")
                                                  : QStringLiteral("Choose a drive or open an image first"));
    Command2->setEnabled(busy);
    for (QWidget* wgt : {static_cast<QWidget*>(drvDrive), static_cast<QWidget*>(Command3),
                         static_cast<QWidget*>(CmdOpenImage), static_cast<QWidget*>(CmdBrowse)})
        wgt->setEnabled(!busy);
    Command1->setEnabled(!busy && source);
    CmdSelectAll->setEnabled(!busy && files > 0 && selected < files);
    CmdDeselectAll->setEnabled(!busy && selected > 0);
    CmdSave->setEnabled(!busy && !ChkAutoSave->isChecked() && selected > 0);
    for (QWidget* wgt : {static_cast<QWidget*>(Command10), static_cast<QWidget*>(Command9),
                         static_cast<QWidget*>(Command8)})
        wgt->setEnabled(!busy);
}

void MainWindow::beginReport() {
    actionCancelled_ = false;
    if (shownDrive_ < 0 || shownDrive_ >= static_cast<int>(drives_.size())) return;
    const DriveEntry& d = drives_[static_cast<std::size_t>(shownDrive_)];
    saveReport_.begin(s_, host_, d.path.toStdString(), d.partition);
}

void MainWindow::endReport() {
    const std::string told = saveReport_.end(actionCancelled_);
    if (!told.empty()) showMessage(qs(told), Icon::Exclamation);
}

void MainWindow::overrideClicked() {
    if (!guard()) return;
    s_.userAreaSectors = 3;
    showOverrideDialog(engine_);
    host_.flush();
}

void MainWindow::advancedClicked() {
    // Sized to its contents the first time; after that it keeps the size the user gave it.
    if (!settingsSized_) {
        settings_->resize(settings_->sizeHint());
        settingsSized_ = true;
    }
    settings_->exec();
}

void MainWindow::browseClicked() {
    if (!guard()) return;
    const QString lastBefore = lastFolder_;
    QString folder = askFolder();
    if (!folder.isEmpty() && !folder.endsWith('/')) folder += '/';
    // A folder on the drive being recovered from would overwrite the very photos sought.
    if (!folder.isEmpty() && s_.writeGuard) {
        const std::string why = s_.writeGuard->refusal((folder + "quarrix-check.JPG").toStdString());
        if (!why.empty()) {
            showMessage("Do NOT save files to the drive you are recovering JPEGs from! Choose a folder on another "
                        "drive.",
                        Icon::Exclamation, qs(why));
            folder.clear();
            lastFolder_ = lastBefore;  // the next opening does not start on the source again
        }
    }
    s_.destinationFolder = folder.toStdString();
    updateDestinationLabel();
}

void MainWindow::clearFiles() {
    host_.flushRows();
    LstFiles->clearFiles();
    filePanel_->thumbnails()->clear();
}

void MainWindow::openFolderClicked() {
    if (s_.destinationFolder.empty()) return;
    openUrl(QUrl::fromLocalFile(qs(s_.destinationFolder)).toString());
}

void MainWindow::openUrl(const QString& url) {
    if (urlOpener_) urlOpener_(url);
}

HelpWindow* MainWindow::helpWindow() {
    if (!help_) help_ = new HelpWindow(this);
    return help_;
}

void MainWindow::helpClicked() {
    HelpWindow* h = helpWindow();
    h->show();
    h->raise();
    h->activateWindow();
}

void MainWindow::updateDestinationLabel() {
    const QString folder = qs(s_.destinationFolder);
    // The link to the folder appears once something has been saved into it.
    if (s_.filesSaved > 0 && !folder.isEmpty()) savedFolder_ = folder;
    destinationPanel_->showFolder(folder, !folder.isEmpty() && savedFolder_ == folder);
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
    beginReport();
    actionRunning_ = true;
    updateActions();
    saveSelected(engine_, entries, selected, LstFiles->currentRow() >= 0);
    endReport();
    actionRunning_ = false;
    host_.flush();
    updateActions();
}

bool MainWindow::currentSector(Sector& out) const {
    const FileItem* item = LstFiles->currentFile();
    if (!item) return false;
    bool ok = false;
    out = item->text().toLongLong(&ok);
    return ok;
}

void MainWindow::fileClicked(QTreeWidgetItem*) {
    if (!guard()) return;
    Sector sector = 0;
    if (!currentSector(sector)) return;
    // The cluster list open beside the files follows the file shown, marked as the reconstruction
    // uses it; closed, it is only refilled.
    const bool marking = FrmClusList->isVisible();
    if (marking) clusterModel_->deselectAll();
    s_.clusterListMode = marking;
    rebuildFromEntry(engine_, sector);
    s_.clusterListMode = false;
    shownEntry_ = LstFiles->currentFile() ? LstFiles->currentFile()->text() : QString();
    // The hex line shows the first bytes of the file shown, as it did of the block the scan tested.
    host_.setHexLabel(chunkSignature(s_));
    host_.flush();
    if (LstFiles->currentRow() >= 0) count_selected();
}

void MainWindow::showCurrentFile() {
    if (isBusy() || actionRunning_ || !LstFiles->currentFile()) return;
    fileClicked(LstFiles->currentFile());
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
    const FileItem* item = LstFiles->currentFile();
    if (!item) return;
    beginReport();
    saveAsDisplayed(engine_, item->text().toStdString());
    endReport();
    host_.flush();
}

void MainWindow::closeClustersClicked() {
    hideClusters();
    clusterModel_->reset(0);
}

void MainWindow::hideClusters() {
    if (FrmClusList->isHidden()) return;
    // The cluster list's room goes back to the preview, which is what it was taken from.
    QList<int> sizes = split_->sizes();
    FrmClusList->hide();
    if (sizes.size() == 3) {
        sizes[2] += sizes[1];
        sizes[1] = 0;
        split_->setSizes(sizes);
    }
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
        if (o == Label8) {
            openUrl(QStringLiteral(QUARRIX_HOME_URL));
            return true;
        }
        if (o == Label9) {
            helpClicked();
            return true;
        }
    }
    return QWidget::eventFilter(o, e);
}

}  // namespace quarrix::ui
