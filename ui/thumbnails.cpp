#include "ui/thumbnails.h"

#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QThreadPool>
#include <QWheelEvent>

#include "ui/file_list.h"

namespace quarrix::ui {

namespace {

QString sizeText(qint64 bytes) {
    if (bytes >= 1024 * 1024)
        return QString::number(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 1) + " MB";
    return QString::number((bytes + 1023) / 1024) + " KB";
}

constexpr int kPad = 6;
constexpr int kStateRole = FileItem::kStateRole;
constexpr int kAttentionRole = FileItem::kAttentionRole;

}  // namespace

ThumbnailStore::ThumbnailStore(QObject* parent, qint64 decodedBudget, int side)
    : QObject(parent), decodedBudget_(decodedBudget), side_(side) {
    decodeTimer_.setSingleShot(true);
    decodeTimer_.setInterval(0);
    connect(&decodeTimer_, &QTimer::timeout, this, &ThumbnailStore::decodeSome);
}

namespace {

QByteArray encodeThumbnail(const Picture& pic, int side) {
    QByteArray out;
    const bool pixels = pic.pixelWidth > 0 && pic.pixelHeight > 0 &&
                        pic.rgb.size() >= static_cast<std::size_t>(pic.pixelWidth) * pic.pixelHeight * 3;
    if (!pixels) return out;
    const QImage src(pic.rgb.data(), pic.pixelWidth, pic.pixelHeight, pic.pixelWidth * 3,
                     QImage::Format_RGB888);
    const QImage small = src.width() > side || src.height() > side
                             ? src.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                             : src.copy();
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    if (!small.save(&buf, "JPG", 80)) out.clear();
    return out;
}

}  // namespace

void ThumbnailStore::add(const QString& entry, std::shared_ptr<const Picture> pic, int width, int height,
                         qint64 bytes, const QString& kind, double durationSeconds) {
    Info info;
    info.width = width;
    info.height = height;
    info.bytes = bytes;
    info.kind = kind;
    info.durationSeconds = durationSeconds;
    if (auto old = infos_.find(entry); old != infos_.end()) stored_ -= old->jpeg.size();
    infos_.insert(entry, info);
    if (auto d = decoded_.find(entry); d != decoded_.end()) {
        decodedBytes_ -= d->image.sizeInBytes();
        lru_.erase(d->lru);
        decoded_.erase(d);
    }
    if (!pic || stored_ >= kStoredBudget) return;
    // The picture is shared and never changed, so a worker may read it while the scan goes on.
    ++pending_;
    QPointer<ThumbnailStore> self(this);
    const quint64 generation = generation_;
    const int side = side_;
    QThreadPool::globalInstance()->start([self, entry, generation, side, pic = std::move(pic)] {
        QByteArray jpeg = encodeThumbnail(*pic, side);
        // Sent through the application, which outlives the store; the store is looked at only on
        // its own thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, entry, generation, jpeg = std::move(jpeg)]() mutable {
                if (self) self->encoded(entry, generation, std::move(jpeg));
            },
            Qt::QueuedConnection);
    });
}

void ThumbnailStore::encoded(const QString& entry, quint64 generation, QByteArray jpeg) {
    --pending_;
    if (generation != generation_) return;
    auto it = infos_.find(entry);
    if (it == infos_.end() || stored_ >= kStoredBudget) return;
    stored_ += jpeg.size() - it->jpeg.size();
    it->jpeg = std::move(jpeg);
    emit ready(entry);
}

void ThumbnailStore::clear() {
    ++generation_;
    infos_.clear();
    decoded_.clear();
    lru_.clear();
    queue_.clear();
    stored_ = decodedBytes_ = 0;
}

const ThumbnailStore::Info* ThumbnailStore::info(const QString& entry) const {
    auto it = infos_.constFind(entry);
    return it == infos_.constEnd() ? nullptr : &*it;
}

const QImage* ThumbnailStore::image(const QString& entry) {
    auto it = decoded_.find(entry);
    if (it != decoded_.end()) {
        lru_.splice(lru_.begin(), lru_, it->lru);
        return &it->image;
    }
    const Info* in = info(entry);
    if (!in || in->jpeg.isEmpty()) return nullptr;
    if (!queue_.contains(entry)) {
        // What is painted last is what the user looks at now: decode it first.
        queue_.prepend(entry);
        if (queue_.size() > 256) queue_.removeLast();
    }
    if (!decodeTimer_.isActive()) decodeTimer_.start();
    return nullptr;
}

void ThumbnailStore::decodeSome() {
    // A few milliseconds at a time, so scrolling through thousands never stalls a frame.
    QElapsedTimer t;
    t.start();
    while (!queue_.isEmpty() && t.elapsed() < 8) {
        const QString entry = queue_.takeFirst();
        const Info* in = info(entry);
        if (!in || decoded_.contains(entry)) continue;
        QImage img;
        if (!img.loadFromData(in->jpeg, "JPG")) continue;
        lru_.push_front(entry);
        decodedBytes_ += img.sizeInBytes();
        decoded_.insert(entry, Decoded{std::move(img), lru_.begin()});
        while (decodedBytes_ > decodedBudget_ && lru_.size() > 1) {
            auto last = decoded_.find(lru_.back());
            decodedBytes_ -= last->image.sizeInBytes();
            decoded_.erase(last);
            lru_.pop_back();
        }
        emit ready(entry);
    }
    if (!queue_.isEmpty()) decodeTimer_.start();
}

QString ThumbnailStore::describe(const Info& info) {
    QString text;
    if (info.kind == "video" && info.durationSeconds > 0) text = durationText(info.durationSeconds) + ", ";
    if (info.width > 0 && info.height > 0)
        text +=
            QString::number(info.width) + QString::fromUtf8(" \u00d7 ") + QString::number(info.height) + ", ";
    return text + sizeText(info.bytes);
}

QString ThumbnailStore::durationText(double seconds) {
    const qint64 s = static_cast<qint64>(seconds + 0.5);
    const QString mmss = QString("%1:%2").arg(s / 60 % 60).arg(s % 60, 2, 10, QChar('0'));
    return s >= 3600 ? QString::number(s / 3600) + ":" + mmss.rightJustified(5, '0') : mmss;
}

// A strip of film with its sprocket holes and, over it, the video's duration: a video's frames
// are not decoded, and a grey box would look like a photo that failed.
static void drawFilmIcon(QPainter* p, const QRect& r, double durationSeconds) {
    p->fillRect(r, QColor(40, 40, 40));
    const int hole = std::max(2, r.height() / 12);
    const int band = hole * 2;
    for (int x = r.left() + hole; x + hole <= r.right(); x += hole * 2) {
        p->fillRect(QRect(x, r.top() + hole / 2, hole, hole), QColor(220, 220, 220));
        p->fillRect(QRect(x, r.bottom() - hole / 2 - hole + 1, hole, hole), QColor(220, 220, 220));
    }
    const QRect frame = r.adjusted(band, band, -band, -band);
    p->fillRect(frame, QColor(90, 110, 140));
    // A play triangle in the frame's middle.
    const int t = std::min(frame.width(), frame.height()) / 3;
    const QPoint c = frame.center();
    const QPoint tri[3] = {QPoint(c.x() - t / 2, c.y() - t / 2), QPoint(c.x() - t / 2, c.y() + t / 2),
                           QPoint(c.x() + t / 2, c.y())};
    p->setPen(Qt::NoPen);
    p->setBrush(QColor(240, 240, 240));
    p->drawPolygon(tri, 3);
    if (durationSeconds > 0) {
        p->setPen(QColor(255, 255, 255));
        p->drawText(frame.adjusted(2, 0, -2, -1), Qt::AlignRight | Qt::AlignBottom,
                    ThumbnailStore::durationText(durationSeconds));
    }
}

ThumbnailDelegate::ThumbnailDelegate(ThumbnailStore* store, QObject* parent)
    : QStyledItemDelegate(parent), store_(store) {}

QSize ThumbnailDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    const QFontMetrics fm(option.font);
    const int w = std::max(boxWidth_, fm.horizontalAdvance(QString::fromUtf8("0000 \u00d7 0000, 00.0 MB")));
    return {w + 2 * kPad, boxWidth_ * 3 / 4 + 3 * fm.height() + 3 * kPad};
}

void ThumbnailDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString entry = index.data(Qt::DisplayRole).toString();
    const QRect r = option.rect;
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette& pal = option.palette;

    p->save();
    if (selected) p->fillRect(r.adjusted(1, 1, -1, -1), pal.brush(QPalette::Highlight));
    // A cell narrower than the zoom asks for (a narrow panel) gets a smaller box, never a clipped one.
    const int bw = std::min(boxWidth_, std::max(16, r.width() - 2 * kPad));
    const QRect box(r.left() + (r.width() - bw) / 2, r.top() + kPad, bw, bw * 3 / 4);
    if (const QImage* img = store_->image(entry)) {
        // The image has the screen's pixels for the largest zoom: drawn down, it stays sharp.
        const QSize s = (QSizeF(img->size()) / p->device()->devicePixelRatioF())
                            .scaled(QSizeF(box.size()), Qt::KeepAspectRatio)
                            .toSize()
                            .boundedTo(box.size());
        const QRect at(box.left() + (box.width() - s.width()) / 2,
                       box.top() + (box.height() - s.height()) / 2, s.width(), s.height());
        p->setRenderHint(QPainter::SmoothPixmapTransform);
        p->drawImage(at, *img);
    } else if (const ThumbnailStore::Info* in = store_->info(entry); in && in->kind == "video") {
        drawFilmIcon(p, box.adjusted(8, 8, -8, -8), in->durationSeconds);
    } else {
        p->fillRect(box.adjusted(8, 8, -8, -8), QColor(128, 128, 128));
    }

    const QFontMetrics fm(option.font);
    QRect line(r.left() + 2, box.bottom() + kPad, r.width() - 4, fm.height());
    p->setPen(pal.color(selected ? QPalette::HighlightedText : QPalette::Text));
    QFont bold = option.font;
    bold.setBold(true);
    p->setFont(bold);
    p->drawText(line, Qt::AlignHCenter | Qt::AlignTop, entry);
    p->setFont(option.font);
    if (const ThumbnailStore::Info* in = store_->info(entry)) {
        line.translate(0, fm.height());
        p->drawText(line, Qt::AlignHCenter | Qt::AlignTop,
                    fm.elidedText(ThumbnailStore::describe(*in), Qt::ElideRight, line.width()));
    }
    // The state, as the list's State column says it; the troubled ones in the list's amber.
    const QString state = index.data(kStateRole).toString();
    if (!state.isEmpty()) {
        line.translate(0, fm.height());
        if (!selected && index.data(kAttentionRole).toBool()) p->setPen(QColor(176, 96, 0));
        p->drawText(line, Qt::AlignHCenter | Qt::AlignTop,
                    fm.elidedText(state, Qt::ElideRight, line.width()));
    }
    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect f;
        f.initFrom(opt.widget);
        f.rect = r.adjusted(1, 1, -1, -1);
        f.backgroundColor = pal.color(selected ? QPalette::Highlight : QPalette::Base);
        QApplication::style()->drawPrimitive(QStyle::PE_FrameFocusRect, &f, p, opt.widget);
    }
    p->restore();
}

ThumbnailView::ThumbnailView(ThumbnailStore* store, QWidget* parent) : QListView(parent), store_(store) {
    setViewMode(QListView::IconMode);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setWrapping(true);
    setUniformItemSizes(true);
    setSpacing(2);
    // Thousands of entries are laid out in batches between events.
    setLayoutMode(QListView::Batched);
    setBatchSize(500);
    // A click selects one, Ctrl+click toggles, Shift+click extends, as in the list.
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    delegate_ = new ThumbnailDelegate(store, this);
    setItemDelegate(delegate_);
    // The grid reflows to the width it has; it never scrolls sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Always there, so that its coming and going never changes how many columns fit.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setAccessibleName("Files found, as pictures");
    setAccessibleDescription("A thumbnail for every file found, with its start sector, dimensions and size");
    connect(store, &ThumbnailStore::ready, this, &ThumbnailView::thumbnailReady);
}

void ThumbnailView::resizeEvent(QResizeEvent* e) {
    QListView::resizeEvent(e);  // lays out the viewport for the new size
    fitGrid();
}

int ThumbnailView::boxWidth() const {
    return delegate_->boxWidth();
}

void ThumbnailView::fitGrid() {
    // The view wraps a row once a cell and the spacing would pass the edge: leave it that.
    const int width = viewport()->width() - 2 * spacing() - 1;
    QStyleOptionViewItem opt;
    opt.initFrom(this);
    delegate_->setBoxWidth(kZoomWidths[zoom_]);
    QSize cell = delegate_->sizeHint(opt, {}) + QSize(4, 4);
    // Narrower than one cell (the cluster list open beside it): the pictures shrink to fit.
    if (cell.width() > width && width > 0) {
        delegate_->setBoxWidth(std::max(48, kZoomWidths[zoom_] - (cell.width() - width)));
        cell = delegate_->sizeHint(opt, {}) + QSize(4, 4);
    }
    // The width left over by whole columns is shared among them, not left as a gap on the right.
    const int columns = std::max(1, width / cell.width());
    const QSize grid(std::max(std::min(cell.width(), std::max(width, 1)), width / columns), cell.height());
    if (grid != gridSize()) setGridSize(grid);
}

void ThumbnailView::setZoom(int step) {
    step = std::clamp(step, 0, kZoomSteps - 1);
    if (step == zoom_) return;
    const QModelIndex keep = currentIndex();
    zoom_ = step;
    fitGrid();
    doItemsLayout();
    if (keep.isValid()) scrollTo(keep);
    viewport()->update();
    emit zoomChanged(zoom_);
}

void ThumbnailView::wheelEvent(QWheelEvent* e) {
    if (e->modifiers() & Qt::ControlModifier) {
        const int dy = e->angleDelta().y();
        if (dy != 0) setZoom(zoom_ + (dy > 0 ? 1 : -1));
        e->accept();
        return;
    }
    QListView::wheelEvent(e);
}

void ThumbnailView::keyPressEvent(QKeyEvent* e) {
    if (e->modifiers() & Qt::ControlModifier) {
        switch (e->key()) {
            case Qt::Key_Plus:
            case Qt::Key_Equal:
                setZoom(zoom_ + 1);
                return;
            case Qt::Key_Minus:
                setZoom(zoom_ - 1);
                return;
            default:
                break;
        }
    }
    if (handleFileKey(this, e, [this] { emit openRequested(); })) return;
    QListView::keyPressEvent(e);
}

void ThumbnailView::thumbnailReady(const QString&) {
    // Cheaper than finding the entry's row: the few cells on screen are painted again.
    viewport()->update();
}

}  // namespace quarrix::ui
