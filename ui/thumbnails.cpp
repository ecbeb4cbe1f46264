#include "ui/thumbnails.h"

#include <QApplication>
#include <QCoreApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QPainter>
#include <QPointer>
#include <QThreadPool>
#include <QPalette>

namespace quarrix::ui {

namespace {

QString sizeText(qint64 bytes) {
    if (bytes >= 1024 * 1024) return QString::number(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 1) + " MB";
    return QString::number((bytes + 1023) / 1024) + " KB";
}

constexpr int kPad = 6;

}  // namespace

ThumbnailStore::ThumbnailStore(QObject* parent, qint64 decodedBudget)
    : QObject(parent), decodedBudget_(decodedBudget) {
    decodeTimer_.setSingleShot(true);
    decodeTimer_.setInterval(0);
    connect(&decodeTimer_, &QTimer::timeout, this, &ThumbnailStore::decodeSome);
}

namespace {

QByteArray encodeThumbnail(const Picture& pic) {
    QByteArray out;
    const bool pixels = pic.pixelWidth > 0 && pic.pixelHeight > 0 &&
                        pic.rgb.size() >= static_cast<std::size_t>(pic.pixelWidth) * pic.pixelHeight * 3;
    if (!pixels) return out;
    const int side = ThumbnailStore::kSide;
    const QImage src(pic.rgb.data(), pic.pixelWidth, pic.pixelHeight, pic.pixelWidth * 3, QImage::Format_RGB888);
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
                         qint64 bytes) {
    Info info;
    info.width = width;
    info.height = height;
    info.bytes = bytes;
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
    QThreadPool::globalInstance()->start([self, entry, generation, pic = std::move(pic)] {
        QByteArray jpeg = encodeThumbnail(*pic);
        // Sent through the application, which outlives the store; the store is looked at only on
        // its own thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self, entry, generation, jpeg = std::move(jpeg)]() mutable {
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
    return QString::number(info.width) + QString::fromUtf8(" \u00d7 ") + QString::number(info.height) + ", " +
           sizeText(info.bytes);
}

ThumbnailDelegate::ThumbnailDelegate(ThumbnailStore* store, QObject* parent)
    : QStyledItemDelegate(parent), store_(store) {}

QSize ThumbnailDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    const QFontMetrics fm(option.font);
    const int w = std::max(ThumbnailStore::kBoxWidth,
                           fm.horizontalAdvance(QString::fromUtf8("0000 \u00d7 0000, 00.0 MB")));
    return {w + 2 * kPad, ThumbnailStore::kBoxHeight + 2 * fm.height() + 3 * kPad};
}

void ThumbnailDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString entry = index.data(Qt::DisplayRole).toString();
    const QRect r = option.rect;
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette& pal = option.palette;

    p->save();
    if (selected) p->fillRect(r.adjusted(1, 1, -1, -1), pal.brush(QPalette::Highlight));
    const QRect box(r.left() + (r.width() - ThumbnailStore::kBoxWidth) / 2, r.top() + kPad, ThumbnailStore::kBoxWidth,
                    ThumbnailStore::kBoxHeight);
    if (const QImage* img = store_->image(entry)) {
        const QSize s = img->size().scaled(box.size(), Qt::KeepAspectRatio);
        const QRect at(box.left() + (box.width() - s.width()) / 2, box.top() + (box.height() - s.height()) / 2,
                       s.width(), s.height());
        p->setRenderHint(QPainter::SmoothPixmapTransform);
        p->drawImage(at, *img);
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
    setSelectionMode(QAbstractItemView::MultiSelection);
    setItemDelegate(new ThumbnailDelegate(store, this));
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Always there, so that its coming and going never changes how many columns fit.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setAccessibleName("Files found, as pictures");
    setAccessibleDescription("A thumbnail for every file found, with its start sector, dimensions and size");
    connect(store, &ThumbnailStore::ready, this, &ThumbnailView::thumbnailReady);
}

void ThumbnailView::resizeEvent(QResizeEvent* e) {
    // The width left over by whole columns is shared among them, not left as a gap on the right.
    QStyleOptionViewItem opt;
    opt.initFrom(this);
    const QSize cell = itemDelegate()->sizeHint(opt, {}) + QSize(4, 4);
    QListView::resizeEvent(e);  // lays out the viewport for the new size
    // The view wraps a row once a cell and the spacing would pass the edge: leave it that.
    const int width = viewport()->width() - 2 * spacing() - 1;
    const int columns = std::max(1, width / cell.width());
    const QSize grid(std::max(cell.width(), width / columns), cell.height());
    if (grid != gridSize()) setGridSize(grid);
}

void ThumbnailView::thumbnailReady(const QString&) {
    // Cheaper than finding the entry's row: the few cells on screen are painted again.
    viewport()->update();
}

}  // namespace quarrix::ui
