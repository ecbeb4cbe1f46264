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
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <clocale>
#include <cstring>
#include <utility>

#include "engine/jpeg/render_check.h"
#include "engine/reassembly/cluster_list.h"
#include "engine/reassembly/reassembly_scan.h"
#include "engine/scan/containers.h"
#include "engine/scan/drive_change.h"
#include "engine/scan/entropy.h"
#include "engine/scan/saving.h"
#include "engine/scan/scan_driver.h"
#include "platform/original_names.h"
#include "platform/source.h"
#include "platform/source_guard.h"
#include "ui/actions_panel.h"
#include "ui/canvas_widgets.h"
#include "ui/cluster_list_model.h"
#include "ui/cluster_panel.h"
#include "ui/destination_panel.h"
#include "ui/drive_panel.h"
#include "ui/entropy_map_panel.h"
#include "ui/file_list.h"
#include "ui/file_panel.h"
#include "ui/folder_picker.h"
#include "ui/help_window.h"
#include "ui/icons.h"
#include "ui/options_panel.h"
#include "ui/override_dialog.h"
#include "ui/preview_panel.h"
#include "ui/settings_dialog.h"
#include "ui/splash.h"
#include "ui/thumbnails.h"
#include "ui/version.h"
#include "ui/window_fit.h"

namespace quarrix::ui {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

QString sizeText(std::uint64_t bytes) {
    const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
    if (mb >= 1024.0) return QString::number(mb / 1024.0, 'f', 1) + " GB";
    return QString::number(mb, 'f', mb < 10 ? 1 : 0) + " MB";
}

// The left column's scroll area: as wide as its panels want (with room for the scroll bar should the
// screen be short), as they want it now, and no taller than the window gives it.
class ColumnScroll : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    QSize sizeHint() const override { return {columnWidth(), widget() ? widget()->sizeHint().height() : 0}; }
    QSize minimumSizeHint() const override { return {columnWidth(), 0}; }

protected:
    // A panel inside that asks for more room (the drive list, once it holds a long name) is heard
    // by the window's layout too, which does not look inside a scroll area of its own accord.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (o == widget() && e->type() == QEvent::LayoutRequest) updateGeometry();
        return QScrollArea::eventFilter(o, e);
    }

private:
    int columnWidth() const {
        const int content = widget() ? widget()->sizeHint().width() : 0;
        return content + style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this) + 2;
    }
};

QLabel* linkLabel(const QString& text, const char* name, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setCursor(Qt::PointingHandCursor);
    l->setStyleSheet("color: #1a4fa0; text-decoration: underline;");
    return l;
}

}  // namespace

void useDotDecimalSeparator() {
    std::setlocale(LC_NUMERIC, "C");
}

QString unbrokenPaths(const QString& text) {
    // A path is read as one name: it gets a line of its own that is never broken, not even after
    // one of its slashes, and the words around it wrap as they like.
    static const QRegularExpression path(QStringLiteral("(^|\\s)(/\\S*)"));
    QString html;
    qsizetype at = 0;
    const auto words = [](const QString& t) {
        const QString trimmed = t.trimmed();
        return trimmed.isEmpty() ? QString() : "<p>" + trimmed.toHtmlEscaped().replace('\n', "<br>") + "</p>";
    };
    for (auto it = path.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        html += words(text.mid(at, m.capturedStart(2) - at));
        html += "<p style=\"white-space:pre\">" + m.captured(2).toHtmlEscaped() + "</p>";
        at = m.capturedEnd(2);
    }
    if (at == 0) return text;
    return html + words(text.mid(at));
}

// ---------------------------------------------------------------------------------------------
// WindowHost

bool WindowHost::autoSave() const {
    return w_.ChkAutoSave->isChecked();
}
bool WindowHost::showPreviewsChecked() const {
    return w_.ChkShow->isChecked();
}
bool WindowHost::onlyFreeSpace() const {
    return w_.ChkFreeSpace->isChecked();
}
bool WindowHost::deepScan() const {
    return w_.settings_->deepScan();
}
bool WindowHost::repair() const {
    return w_.settings_->repair();
}
bool WindowHost::skipCorrupt() const {
    return w_.settings_->skipCorrupt();
}
bool WindowHost::ignoreEoi() const {
    return w_.settings_->ignoreEoi();
}
bool WindowHost::reassemble() const {
    return w_.settings_->reassemble();
}
bool WindowHost::orphans() const {
    return w_.settings_->orphans();
}
bool WindowHost::asFound() const {
    return w_.settings_->asFound();
}
bool WindowHost::originalNames() const {
    return w_.settings_->originalNames();
}
std::string WindowHost::entropyLowText() const {
    return w_.settings_->entropyLowText().toStdString();
}
std::string WindowHost::entropyHighText() const {
    return w_.settings_->entropyHighText().toStdString();
}
std::string WindowHost::maxFileSizeEntry() const {
    return w_.settings_->maxFileSizeEntry().toStdString();
}

void WindowHost::setHexLabel(const std::string& t) {
    if (!w_.savingFromList_) hex_.set(t);
}
void WindowHost::setFilesLabel(const std::string& t) {
    files_.set(t);
    if (w_.session_ && t != "Files:") w_.session_->noteFound(w_.s_);
}
void WindowHost::setDimensionsLabel(const std::string& t) {
    if (w_.savingFromList_) return;
    // "Dimensions: 2560:1600" from the engine reads as the list does: "Dimensions: 2560 × 1600".
    static const QRegularExpression pair(QStringLiteral("^(Dimensions: *)(\\d+):(\\d+)$"));
    const QRegularExpressionMatch m = pair.match(qs(t));
    if (m.hasMatch()) {
        dimensions_.set(
            ("Dimensions: " + m.captured(2) + QString::fromUtf8(" \u00d7 ") + m.captured(3)).toStdString());
        return;
    }
    dimensions_.set(t == "Dimensions: " ? std::string("Dimensions:") : t);
}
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
    const bool saved = std::exchange(foundSaved_, false);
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
        f.saved = saved;
        Sector sector = 0;
        std::string extension;
        if (parseContainerEntry(t, sector, extension)) {
            f.onCard = onCardState(s, sector);
            takeOriginal(f, originalOf(sector));
        }
        // A video's picture is its first frame; one whose frame did not decode keeps the film tile.
        w_.filePanel_->thumbnails()->add(entry, s.heldPicture, f.width, f.height, f.bytes, f.kind,
                                         f.durationSeconds);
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
    f.saved = saved;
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

void WindowHost::setMapTooltip(const std::string& t) {
    mapTip_.set(t);
}
int WindowHost::mapWidth() const {
    return w_.EntropyMap->columns();
}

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
    if (w_.savingFromList_) return;
    preview_ = PreviewPending::Clear;
    previewPicture_.reset();
}
int WindowHost::previewBoxWidth() const {
    return w_.Picture1->width();
}
int WindowHost::previewBoxHeight() const {
    return w_.Picture1->height();
}
void WindowHost::paintPreview(const Picture& p, const PreviewGeometry& g) {
    // Save selected walks every selected file again; the preview stays on the one the user chose.
    if (w_.savingFromList_) return;
    preview_ = PreviewPending::Picture;
    previewPicture_ = std::make_shared<Picture>(p);
    previewGeometry_ = g;
}
void WindowHost::paintNoPreview() {
    if (w_.savingFromList_) return;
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

void WindowHost::setRepairLamp(bool lit) {
    w_.ShapeRepair->setLit(lit);
}
void WindowHost::setGapLamp(bool lit) {
    w_.ShapeDefrag->setLit(lit);
}

void WindowHost::pbUpdate(std::int64_t progress, std::int64_t total, const std::string& msg) {
    const QString text = qs(msg);
    if (w_.scanRunning_ && phase_ == ScanPhase::Reading && text.startsWith(QLatin1String("Scanning .."))) {
        w_.pbProgress->show(readingText(progress, total, text.mid(11)), readingFraction(progress, total));
    } else {
        w_.pbProgress->pbUpdate(progress, total, text);
    }
    barDirty_ = true;
}

double WindowHost::readingFraction(std::int64_t progress, std::int64_t total) const {
    if (total <= 0) return 0;
    // The reading is most of a scan, not all of it: the bar is full only once the scan has ended.
    return std::clamp(static_cast<double>(progress) / static_cast<double>(total), 0.0, 1.0) * 0.99;
}

QString WindowHost::readingText(std::int64_t progress, std::int64_t total, const QString& more) {
    const int percent = static_cast<int>(std::floor(readingFraction(progress, total) * 100.0 / 0.99));
    QString text = "Reading the card .." + more + " " + QString::number(std::min(percent, 99)) + "%";
    if (!readClock_.isValid()) {
        readClock_.start();
        readFrom_ = progress;
        return text;
    }
    // The rate over the whole reading so far: steady enough to plan by, as the command line gives it.
    const double seconds = static_cast<double>(readClock_.elapsed()) / 1000.0;
    const double blocks = static_cast<double>(progress - readFrom_) / static_cast<double>(kFixedOne);
    if (seconds < 1.0 || blocks <= 0) return text;
    const double bytesPerSecond = blocks * w_.s_.sectorsPerBlock * static_cast<double>(kSectorSize) / seconds;
    const double left =
        static_cast<double>(total - progress) / static_cast<double>(kFixedOne) / (blocks / seconds);
    return text + QString::fromUtf8(" \u00b7 ") + rateText(bytesPerSecond) + QString::fromUtf8(" \u00b7 ") +
           timeLeftText(left);
}

QString WindowHost::rateText(double bytesPerSecond) {
    const double mb = bytesPerSecond / 1e6;
    return QString::number(mb, 'f', mb < 10 ? 1 : 0) + " MB/s";
}

QString WindowHost::timeLeftText(double seconds) {
    const auto s = static_cast<std::int64_t>(std::ceil(std::max(seconds, 0.0)));
    if (s < 60) return QString::number(s) + " s left";
    const std::int64_t minutes = (s + 59) / 60;
    if (minutes < 60) return QString::number(minutes) + " min left";
    return QString::number(minutes / 60) + " h " + QString::number(minutes % 60).rightJustified(2, '0') +
           " min left";
}

void WindowHost::scanPhase(ScanPhase phase) {
    phase_ = phase;
    switch (phase) {
        case ScanPhase::Reading:
            readClock_.invalidate();
            return;
        case ScanPhase::Checking:
            w_.pbProgress->show("Checking the last files read ..", 0.99);
            break;
        case ScanPhase::PuttingTogether:
            w_.pbProgress->show("Putting photos in pieces together ..", 0.99);
            break;
    }
    // Said at once: what follows may take a while before the next event point.
    w_.pbProgress->repaint();
}

void WindowHost::clearProgress() {
    w_.pbProgress->clear();
}
void WindowHost::clusterListReset(int n) {
    w_.clusterModel_->reset(n);
}
void WindowHost::clusterSelect(int k) {
    w_.clusterModel_->select(k);
}
bool WindowHost::clusterIsSelected(int k) const {
    return w_.clusterModel_->isSelected(k);
}

void WindowHost::setStartLabel(const std::string& t) {
    w_.Label1->setText(qs(t));
}
void WindowHost::setBlockSizeLabel(const std::string& t) {
    w_.Label2->setText(qs(t));
}
void WindowHost::setScanAreaLabel(const std::string& text, const std::string& gbTooltip) {
    w_.Label3->setText(qs(text));
    w_.Label3->setToolTip(qs(gbTooltip));
}
void WindowHost::setBlocksLabel(const std::string& t) {
    w_.Label4->setText(qs(t));
}
void WindowHost::setOverrideCurrentLabel(const std::string& t) {
    w_.override_->setCurrentLabel(t);
}
void WindowHost::setOverrideMaxLabel(const std::string& t) {
    w_.override_->setMaxLabel(t);
}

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
    // A message during a drive change may send the user to a control ("use 'Override'"): the
    // controls already stand as they will for the drive just opened.
    if (w_.loadingDrive_) w_.updateActions();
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
        // The bar agrees with the message: full once the scan is done, never while it is not.
        if (!w_.actionCancelled_) {
            w_.pbProgress->show(QStringLiteral("Scan complete 100%"), 1.0);
            w_.pbProgress->update();
        }
    }
    if (shown.startsWith(QLatin1String("Fragment reassembly could not find every piece")))
        w_.markPartial(shown);
    w_.showMessage(shown, icon, detail);
}

std::string WindowHost::promptDestination() {
    flush(true);
    const std::string folder = w_.askFolder().toStdString();
    return folder;
}

// Every action that saves writes a report with the files' digests.
FileDigester WindowHost::fileDigester() const {
    return &report::digestsOf;
}
StreamDigestMaker WindowHost::streamDigester() const {
    return &report::streamDigest;
}
DigestBatchMaker WindowHost::digestBatcher() const {
    return &report::digestBatch;
}
unsigned WindowHost::fileKinds() const {
    return w_.settings_->fileKinds();
}

void WindowHost::fileFound(const FileRecord& file, const std::string& savedPath) {
    // The entry the engine matched to the file's own first byte, for the row that follows.
    found_ = FoundOriginal{true, file.original};
    foundSaved_ = !savedPath.empty();
    container_ = {};
    // With Auto Save the engine lists nothing: the files go straight to the folder. The list
    // shows them all the same, each with whether it was saved, so that nothing found is hidden.
    const bool listHere = autoSave();
    const std::string entry =
        file.kind == "jpeg" ? std::to_string(file.sector) : containerEntryText(file.sector, file.extension);
    if (file.kind == "jpeg") {
        if (listHere) addFileEntry(entry);
        return;
    }
    container_.set = true;
    container_.kind = file.kind;
    container_.width = file.width;
    container_.height = file.height;
    container_.bytes = file.size();
    container_.partial = file.partial;
    container_.damaged = file.damaged;
    container_.durationSeconds = file.durationSeconds;
    if (listHere) addFileEntry(entry);
}

void WindowHost::fileSaved(const FileRecord& file, const std::string& path) {
    w_.saveReport_.saved(file, path);
    // A file saved from the list (Save selected, the cluster list's Save) is marked so in its row.
    const QString entry = file.kind == "jpeg" ? QString::number(file.sector)
                                              : qs(containerEntryText(file.sector, file.extension));
    if (FileItem* item = w_.LstFiles->find(entry); item && !item->facts().saved) {
        FileFacts f = item->facts();
        f.saved = true;
        item->setFacts(f);
    }
}

void WindowHost::processEvents() {
    if (!lastPaint_.isValid() || lastPaint_.elapsed() >= kPaintIntervalMs) {
        flush();
        lastPaint_.restart();
    }
    QCoreApplication::processEvents();
}

void WindowHost::flush() {
    flush(!w_.s_.busy);
}

void WindowHost::flush(bool sharpenPreview) {
    auto apply = [](PendingText& p, QLabel* label) {
        if (!p.dirty) return;
        p.dirty = false;
        const QString t = qs(p.text);
        if (label->text() != t) label->setText(t);
    };
    if (!w_.s_.busy || !sinceRows_.isValid() || rowPacer_.due(sinceRows_.elapsed())) flushRows();
    flushPreview(sharpenPreview);
    if (hex_.dirty) {
        // Named, so that a row of hex digits under the picture says what it is.
        hex_.dirty = false;
        // Sixteen bytes say what a file is and keep the line within the preview's width; all of
        // them are in the tooltip.
        const QString all = qs(hex_.text);
        QString bytes;
        for (qsizetype i = 0; i + 1 < std::min<qsizetype>(all.size(), 32); i += 2)
            bytes += (i ? " " : "") + all.mid(i, 2);
        const QString t = all.isEmpty() ? QString() : "First bytes: " + bytes;
        if (w_.LblHex->text() != t) w_.LblHex->setText(t);
        w_.LblHex->setToolTip(all);
    }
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

MainWindow::MainWindow(QWidget* parent) : QWidget(parent), host_(*this), engine_{s_, host_, decoder_} {
    engine_.decoders = &containerDecoders_;
    setObjectName("Form1");
    clock_.start();
    buildUi();
    settings_ = new SettingsDialog(
        s_, [this] { return guard(); }, this);
    override_ = new OverrideDialog(s_, host_, this);
    s_.driveHandle.setWaitHook([this](double waited) { waitingOnCard(waited); });
    updateActions();
    messageSink_ = [this](const QString& text, Icon icon, const QString& detail) {
        QMessageBox::Icon look = QMessageBox::NoIcon;
        switch (icon) {
            case Icon::None:
                look = QMessageBox::NoIcon;
                break;
            case Icon::Error:
                look = QMessageBox::Critical;
                break;
            case Icon::Exclamation:
                look = QMessageBox::Warning;
                break;
            case Icon::Information:
                look = QMessageBox::Information;
                break;
        }
        QMessageBox box(look, QStringLiteral("Quarrix"), text, QMessageBox::Ok, this);
        if (!detail.isEmpty()) box.setInformativeText(unbrokenPaths(detail));
        box.exec();
    };
    folderPrompt_ = [this] { return pickFolder(this, lastFolder_, folderDialog_); };
    imageChooser_ = [this] {
        return QFileDialog::getOpenFileName(
            this, "Open image", QDir::homePath(),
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
    // It scrolls rather than push the window past a short screen (1366 x 768 at 150 %): the files
    // and the preview keep the height, and every control stays reachable.
    auto* leftContent = new QWidget;
    leftContent->setObjectName("LeftColumn");
    auto* left = new QVBoxLayout(leftContent);
    left->setContentsMargins(0, 0, 0, 0);
    auto* leftScroll = new ColumnScroll(this);
    leftScroll->setObjectName("LeftColumnScroll");
    leftScroll->setFrameShape(QFrame::NoFrame);
    leftScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    leftScroll->setWidgetResizable(true);
    // Scan, Cancel and the progress bar sit below the scrolling part: they are what a user reaches
    // for during a scan, and must never be scrolled out of sight.
    auto* leftOuter = new QVBoxLayout;
    leftOuter->setContentsMargins(0, 0, 0, 0);
    leftOuter->addWidget(leftScroll, 1);
    root->addLayout(leftOuter, 0);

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
    leftOuter->addWidget(actionsPanel_, 0);
    left->addStretch(1);

    auto* links = new QHBoxLayout;
    Label8 = linkLabel(QStringLiteral(QUARRIX_HOME_URL), "Label8", this);
    Label9 = linkLabel("Help", "Label9", this);
    Label9->setToolTip("The user manual (F1)");
    Label8->installEventFilter(this);
    Label9->installEventFilter(this);
    links->addWidget(Label8);
    // Only a home page that exists is offered: a build without one shows Help alone.
    Label8->setVisible(!QStringLiteral(QUARRIX_HOME_URL).contains(QLatin1String(".example.")));
    links->addSpacing(12);
    links->addWidget(Label9);
    links->addStretch(1);
    left->addLayout(links);
    leftScroll->setWidget(leftContent);

    // The rest is one splitter: the files, the cluster list when open, and the preview with the
    // map, which take whatever room the other two leave.
    split_ = new QSplitter(Qt::Horizontal, this);
    split_->setObjectName("MainSplitter");
    split_->setChildrenCollapsible(false);
    root->addWidget(split_, 1);

    // A drag of the splitter is the user's: from then on the window keeps their widths.
    connect(split_, &QSplitter::splitterMoved, this, [this] { panesSetByUser_ = true; });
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
    // A larger window gives the files and the preview more room alike: the photos are what the
    // user came for, in either.
    split_->setStretchFactor(0, 1);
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
    const QList<QWidget*> order = {drvDrive,
                                   Command3,
                                   CmdOpenImage,
                                   Command1,
                                   Command4,
                                   ChkAutoSave,
                                   ChkFreeSpace,
                                   CmdBrowse,
                                   CmdOpenFolder,
                                   Step_3,
                                   Command2,
                                   filePanel_->CmdListView,
                                   filePanel_->CmdPictureView,
                                   LstFiles,
                                   Gallery,
                                   CmdSelectAll,
                                   CmdDeselectAll,
                                   CmdSave,
                                   ListClusters,
                                   Command10,
                                   Command9,
                                   Command8,
                                   Command7,
                                   Picture1,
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
    // Esc stops what runs; with nothing running, it closes the cluster list when that is open.
    add(QKeySequence(Qt::Key_Escape), [this] {
        if (!(actionRunning_ || isBusy()) && FrmClusList->isVisible()) {
            closeClustersClicked();
            (filePanel_->showsPictures() ? static_cast<QWidget*>(Gallery) : LstFiles)->setFocus();
            return;
        }
        cancelClicked();
    });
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
    // The keys that switch the view also take the keyboard there, so arrows and Enter act on the files.
    add(QKeySequence(Qt::CTRL | Qt::Key_1), [this] {
        filePanel_->showPictures(false);
        LstFiles->setFocus();
    });
    add(QKeySequence(Qt::CTRL | Qt::Key_2), [this] {
        filePanel_->showPictures(true);
        Gallery->setFocus();
    });
    // The pictures' zoom, wherever the focus is, while the grid is shown.
    for (const QKeySequence& in :
         {QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)})
        add(in, [this] {
            if (filePanel_->showsPictures()) Gallery->setZoom(Gallery->zoom() + 1);
        });
    add(QKeySequence(Qt::CTRL | Qt::Key_Minus), [this] {
        if (filePanel_->showsPictures()) Gallery->setZoom(Gallery->zoom() - 1);
    });
    add(QKeySequence(Qt::Key_F1), [this] { helpClicked(); });
    add(QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { close(); });
}

void MainWindow::fileViewSwitched(bool) {
    // The splitter stays where it is: the panel was sized for either view, and the user's own
    // widths are theirs to keep.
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

bool MainWindow::isBusy() const {
    return s_.busy || s_.rebuildRunning || s_.voteRunning;
}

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
    // The user asked to quit: what the cancelled action would tell is no longer wanted.
    if (quitWhenIdle_) return;
    if (messageSink_) messageSink_(text, icon, detail);
}

QString MainWindow::askFolder() {
    const QString folder = folderPrompt_ ? folderPrompt_() : QString();
    if (!folder.isEmpty()) {
        lastFolder_ = folder;
        rememberFolder();
    }
    return folder;
}

void MainWindow::setSettingsStore(std::shared_ptr<QSettings> store) {
    store_ = std::move(store);
    if (store_) lastFolder_ = store_->value(QStringLiteral("lastFolder")).toString();
}

void MainWindow::rememberFolder() {
    if (store_) store_->setValue(QStringLiteral("lastFolder"), lastFolder_);
}

bool MainWindow::restoreLayout() {
    if (!store_) return false;
    const QList<QVariant> panes = store_->value(QStringLiteral("panes")).toList();
    if (panes.size() == 2) {
        paneWidths_ = {panes[0].toInt(), panes[1].toInt()};
        applyPaneWidths();
    }
    const QByteArray geometry = store_->value(QStringLiteral("geometry")).toByteArray();
    if (geometry.isEmpty() || !restoreGeometry(geometry)) return false;
    // A window remembered from a larger screen (or a higher scale) comes back within this one.
    if (const QScreen* sc = screen()) {
        const QRect room = sc->availableGeometry();
        if (width() > room.width() || height() > room.height())
            resize(size().boundedTo(room.size() - kWindowFrame));
    }
    return true;
}

void MainWindow::rememberLayout() {
    if (!store_) return;
    store_->setValue(QStringLiteral("geometry"), saveGeometry());
    const QList<int> sizes = split_->sizes();
    // Widths the window chose itself are chosen again for the next screen; the user's are kept.
    if (panesSetByUser_ && sizes.size() == 3 && sizes[0] > 0 && sizes[2] > 0)
        store_->setValue(QStringLiteral("panes"), QList<QVariant>{sizes[0], sizes[2]});
    store_->sync();
}

void MainWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    balancePanes();
}

void MainWindow::balancePanes() {
    if (panesSetByUser_) return;
    QList<int> sizes = split_->sizes();
    if (sizes.size() != 3) return;
    const int total = sizes[0] + sizes[2];
    if (total <= 0) return;
    // Until the user drags the splitter, the files get the room their columns (or three columns of
    // pictures) want, up to a little over half, and the preview the rest: neither is left at its least.
    const int filesLeast = filePanel_->minimumSizeHint().width();
    const int previewLeast = split_->widget(2)->minimumSizeHint().width();
    int files = std::min(filePanel_->sizeHint().width(), total * 11 / 20);
    files = std::clamp(files, filesLeast, std::max(filesLeast, total - previewLeast));
    if (files == sizes[0]) return;
    sizes[2] = total - files;
    sizes[0] = files;
    split_->setSizes(sizes);
}

void MainWindow::applyPaneWidths() {
    if (paneWidths_.first <= 0 || paneWidths_.second <= 0) return;
    panesSetByUser_ = true;
    QList<int> sizes = split_->sizes();
    if (sizes.size() != 3) return;
    sizes[0] = paneWidths_.first;
    sizes[1] = 0;
    sizes[2] = paneWidths_.second;
    split_->setSizes(sizes);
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
        QString label = qs(dev.path) + "  (" +
                        (dev.fsName.empty() ? QString("no file system") : qs(dev.fsName)) + ", " +
                        sizeText(dev.size) + ")";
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
        const QString whole = shortName + "  (" +
                              (info.fsName.empty() ? QString("no file system") : qs(info.fsName)) + ", " +
                              sizeText(info.size) + ")";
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
    const auto part = std::find_if(
        info.partitions.begin(), info.partitions.end(),
        [](const platform::SourcePartition& p) { return !p.fsName.empty() && p.problem.empty(); });
    if (part == info.partitions.end()) return index;
    int to = -1;
    for (int i = 0; i < static_cast<int>(drives_.size()); ++i)
        if (drives_[i].path == d.path && drives_[i].partition == part->number) to = i;
    QSignalBlocker block(drvDrive);
    if (to < 0) {
        // A block device lists its partitions as device nodes of their own: this one as the disk numbers it.
        drives_.push_back({d.path, part->number, d.path + " partition " + QString::number(part->number)});
        drvDrive->addItem(QFileInfo(d.path).fileName() + ": partition " + QString::number(part->number) +
                              "  (" + qs(part->fsName) + ", " + sizeText(part->size) + ")",
                          d.path);
        to = drvDrive->count() - 1;
        drivePanel_->fitEntries();
    }
    drvDrive->setCurrentIndex(to);
    showMessage(QFileInfo(d.path).fileName() + " holds " +
                    (info.partitionScheme == "GPT" ? "a GPT" : "an MBR") + " partition table: partition " +
                    QString::number(part->number) + " (" + qs(part->fsName) + ", " + sizeText(part->size) +
                    "), the first with a file system, is opened. Choose another entry "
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
    // Until the first block is read (the geometry checked, the session and the folder made ready)
    // the bar says the scan has begun rather than nothing.
    pbProgress->show(QStringLiteral("Starting the scan .."), 0.0);
    pbProgress->repaint();
    scanDrive(engine_, resume ? &*resume : nullptr, resume ? &session_->session().held : nullptr);
    finishSession();
    const bool cancelled = actionCancelled_;
    endReport();
    scanRunning_ = actionRunning_ = false;
    host_.flush();
    // The scan's last find leaves the preview: it shows what is selected, or nothing.
    if (LstFiles->currentFile())
        showCurrentFile();
    else {
        host_.clearPreview();
        host_.setDimensionsLabel("Dimensions:");
        host_.setHexLabel("");
        host_.flush();
    }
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
    if (actionCancelled_ && (actionRunning_ || isBusy()) && waited >= kLetGoSeconds)
        s_.driveHandle.stopFlag() = true;
}

void MainWindow::cancelClicked() {
    if (scanRunning_ && s_.busy && !actionCancelled_) {
        cancelledReading_ = host_.phase() == Host::ScanPhase::Reading;
        cancelledAt_ = s_.currentSector;
        cancelledPercent_ =
            s_.blockCount > 0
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
    int videos = 0;
    for (int i = 0; i < LstFiles->count(); ++i)
        videos += LstFiles->item(i)->facts().kind == QLatin1String("video");
    const int found = s_.filesDetected;
    const int photos = std::max(found - videos, 0);
    // A video is not a photo: each kind is counted as what it is.
    QString text = photos == 1 ? QStringLiteral("1 photo") : QString::number(photos) + " photos";
    if (videos > 0)
        text += videos == 1 ? QStringLiteral(", 1 video") : ", " + QString::number(videos) + " videos";
    text += " found";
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
    if (actionCancelled_ && cancelledAt_ >= 0) {
        const QString where = cancelledReading_
                                  ? "The scan stopped at sector " + QString::number(cancelledAt_) + ", " +
                                        QString::number(cancelledPercent_) +
                                        " % of the way through the scan area. "
                                  : QStringLiteral("The scan had read the whole scan area. ");
        // The photos in pieces it held were never finished: they are not in the list, and are found
        // again by a scan that resumes or starts over.
        const std::size_t pieces = reassemblyHold(s_).held.size();
        QString unfinished;
        if (pieces == 1) unfinished = QStringLiteral(" 1 photo in pieces was not put together.");
        if (pieces > 1)
            unfinished = " " + QString::number(pieces) + " photos in pieces were not put together.";
        // As the session in the destination folder says: kept when the scan had a folder to keep it in.
        const bool resumable = session_ && s_.stoppedAt;
        text = where + text + unfinished +
               (resumable ? QStringLiteral(" Scan offers to resume it from where it stopped.")
                          : QStringLiteral(" Scan starts it again from the beginning."));
    }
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
    CmdSave->setEnabled(!busy && selected > 0);
    for (QWidget* wgt :
         {static_cast<QWidget*>(Command10), static_cast<QWidget*>(Command9), static_cast<QWidget*>(Command8)})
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
    // Cancel leaves the destination as it was.
    if (folder.isEmpty()) return;
    if (!folder.isEmpty() && !folder.endsWith('/')) folder += '/';
    // A folder on the drive being recovered from would overwrite the very photos sought.
    if (!folder.isEmpty() && s_.writeGuard) {
        const std::string why = s_.writeGuard->refusal((folder + "quarrix-check.JPG").toStdString());
        if (!why.empty()) {
            showMessage(
                "Do NOT save files to the drive you are recovering JPEGs from! Choose a folder on another "
                "drive.",
                Icon::Exclamation, qs(why));
            lastFolder_ = lastBefore;  // the next opening does not start on the source again
            rememberFolder();
            return;  // the destination chosen before stays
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
    // Help from the window opens at the part about the window, not at the top of the manual.
    h->showSection(QString::fromLatin1(HelpWindow::kWindowSection));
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
    int again = 0, chosen = 0;
    for (int i = 0; i < n; ++i) {
        const FileItem* item = LstFiles->item(i);
        entries.push_back(item->text().toStdString());
        selected.push_back(item->isSelected());
        chosen += item->isSelected();
        again += item->isSelected() && item->facts().saved;
    }
    // A file already in the folder is written a second time only when the user says so.
    if (again > 0) {
        const QString question =
            again == 1
                ? QStringLiteral("1 of the selected files was saved already. Save it again?")
                : QString::number(again) + " of the selected files were saved already. Save them again?";
        if (!ask(question)) {
            for (int i = 0; i < n; ++i)
                if (selected[static_cast<std::size_t>(i)] && LstFiles->item(i)->facts().saved)
                    selected[static_cast<std::size_t>(i)] = false;
            if (chosen == again) return;
        }
    }
    beginReport();
    actionRunning_ = true;
    updateActions();
    savingFromList_ = true;
    saveSelected(engine_, entries, selected, LstFiles->currentRow() >= 0);
    savingFromList_ = false;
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
    const FileItem* item = LstFiles->currentFile();
    if (!item) return;
    Sector sector = 0;
    if (!currentSector(sector)) {
        showContainerFile(*item);
        return;
    }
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
    // The row's dimensions, in the list's notation; none when its walk did not get as far.
    host_.setDimensionsLabel(dimensionsText(item->facts()).toStdString());
    host_.flush();
    if (LstFiles->currentRow() >= 0) count_selected();
}

QString MainWindow::dimensionsText(const FileFacts& f) {
    if (f.width <= 0 || f.height <= 0) return QStringLiteral("Dimensions:");
    return "Dimensions: " + QString::number(f.width) + QString::fromUtf8(" \u00d7 ") +
           QString::number(f.height);
}

void MainWindow::showContainerFile(const FileItem& item) {
    // A RAW, HEIF or video row: its picture is the one its check gives (a RAW's preview, a HEIF's
    // image); where that gives none, the grid's thumbnail; else "No Preview Available".
    Sector sector = 0;
    std::string extension;
    const std::string entry = item.text().toStdString();
    shownEntry_ = item.text();
    host_.setDimensionsLabel(dimensionsText(item.facts()).toStdString());
    host_.setHexLabel("");
    std::shared_ptr<const Picture> picture;
    if (parseContainerEntry(entry, sector, extension) && s_.driveHandle.valid()) {
        std::vector<std::uint8_t> head(kSectorSize);
        if (s_.driveHandle.readAtSector(sector, head.data(), head.size())) {
            static constexpr char kDigits[] = "0123456789ABCDEF";
            std::string text;
            for (std::size_t i = 0; i < 22; ++i) {
                text += kDigits[head[i] >> 4];
                text += kDigits[head[i] & 0xF];
            }
            host_.setHexLabel(text);
            if (item.facts().kind != QLatin1String("video")) {
                s_.rebuildRunning = true;
                const std::optional<ContainerFile> f =
                    findContainerAt(engine_, sector, head.data(), kAllKinds, extension);
                s_.rebuildRunning = false;
                if (f && f->check.picture) picture = f->check.picture;
            }
        }
    }
    if (!picture) picture = thumbnailPicture(item);
    s_.heldPicture = picture;
    drawPreview(engine_);
    host_.flush(true);
    count_selected();
}

std::shared_ptr<const Picture> MainWindow::thumbnailPicture(const FileItem& item) {
    ThumbnailStore* store = filePanel_->thumbnails();
    const QImage* image = store->image(item.text());
    const ThumbnailStore::Info* info = store->info(item.text());
    if (!image || image->isNull() || !info) return nullptr;
    const QImage rgb = image->convertToFormat(QImage::Format_RGB888);
    auto p = std::make_shared<Picture>();
    p->width = info->width > 0 ? info->width : rgb.width();
    p->height = info->height > 0 ? info->height : rgb.height();
    p->pixelWidth = rgb.width();
    p->pixelHeight = rgb.height();
    p->rgb.resize(static_cast<std::size_t>(rgb.width()) * rgb.height() * 3);
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(p->rgb.data() + static_cast<std::size_t>(y) * rgb.width() * 3, rgb.constScanLine(y),
                    static_cast<std::size_t>(rgb.width()) * 3);
    return p;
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
           "The list shows virtual clusters in the current 'analysis window'. Quarrix moves this window "
           "over " +
           "the drive from start to end and examines what is in it. You can see which clusters from this "
           "window "
           "it has selected to reconstuct " +
           "the image in the preview window. You can select and deselect clusters and test effect on the "
           "image." +
           br + br + "Functions:" + br + "List - Regerarates the list " + br +
           "Test - Regenerates image with selected clusters " + br + "Save - Saves file as it is displayed ";
}

void MainWindow::previewDoubleClicked() {
    if (!guard()) return;
    const FileItem* item = LstFiles->currentFile();
    if (!item) return;  // nothing shown, nothing to take apart
    Sector sector = 0;
    if (!currentSector(sector)) {
        showMessage("The virtual cluster list takes JPEG photos apart; " + item->text() + " is not one.",
                    Icon::Information);
        return;
    }
    if (!s_.clusterWarningShown) {
        showMessage(clusterWarningText(), Icon::Exclamation);
        s_.clusterWarningShown = true;
    }
    showClusters();
    clusterModel_->deselectAll();
    s_.clusterListMode = true;
    rebuildFromEntry(engine_, sector);
    s_.clusterListMode = false;
    host_.flush();
    ListClusters->setFocus();
}

void MainWindow::showClusters() {
    if (FrmClusList->isVisible()) return;
    // Its room comes from the preview, then from the files; where neither has any to give, the
    // window grows by what is missing, and no more.
    QList<int> sizes = split_->sizes();
    const int filesLeast = filePanel_->minimumSizeHint().width();
    const int previewLeast = split_->widget(2)->minimumSizeHint().width();
    FrmClusList->show();
    if (sizes.size() != 3) return;
    const int handle = split_->handleWidth();
    const int least = FrmClusList->minimumSizeHint().width();
    const int total = sizes[0] + sizes[2] - handle;  // the new handle takes its share
    const int missing = filesLeast + least + previewLeast - total;
    if (missing > 0) resize(width() + missing, height());
    const int room = std::max(total, filesLeast + least + previewLeast);
    const int fromPreview = std::max(sizes[2] - handle - previewLeast, 0);
    const int list = std::clamp(FrmClusList->sizeHint().width(), least, std::max(least, fromPreview));
    int preview = std::max(sizes[2] - handle - list, previewLeast);
    int files = room - list - preview;
    if (files < filesLeast) {
        files = filesLeast;
        preview = room - list - files;
    }
    split_->setSizes({files, list, preview});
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
    if (isBusy() || actionRunning_) {
        e->ignore();
        if (quitWhenIdle_) return;  // asked already; the action is winding down
        // Closing is a Cancel first: what was found stays found, nothing is left half-written, and
        // the window goes once the action has let go of the drive.
        const QString question = scanRunning_ ? QStringLiteral("Stop the scan and quit?")
                                              : QStringLiteral("Stop the running action and quit?");
        if (!ask(question)) return;
        quitWhenIdle_ = true;
        cancelClicked();
        closeWhenIdle();
        return;
    }
    rememberLayout();
    s_.driveHandle.close();
    settings_->hide();
    override_->hide();
    e->accept();
    QCoreApplication::quit();
}

void MainWindow::closeWhenIdle() {
    // The action returns through the event loop it runs in; the window closes from the loop's next
    // turn after that, never from inside the action.
    QTimer::singleShot(20, this, [this] {
        if (isBusy() || actionRunning_)
            closeWhenIdle();
        else
            close();
    });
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
