// The found files as pictures. A thumbnail is made once, when the render check's smallest-scale
// decode of a file is at hand, and kept as a small JPEG; only thumbnails that are on screen are
// decoded, a few at a time between events, and a bounded number of decoded ones is kept. So a scan
// of thousands of photos costs a few kilobytes each and the grid scrolls smoothly.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QListView>
#include <QObject>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTimer>
#include <list>
#include <memory>

#include "engine/picture.h"

namespace quarrix::ui {

class ThumbnailStore : public QObject {
    Q_OBJECT
public:
    static constexpr int kSide = 128;  // thumbnails are made to fit a square of this side
    static constexpr int kBoxWidth = 128, kBoxHeight = 96;  // and shown in a box of a camera's 4:3
    static constexpr qint64 kStoredBudget = 192ll << 20;    // compressed, for all files
    static constexpr qint64 kDecodedBudget = 48ll << 20;    // decoded, for those on screen

    struct Info {
        int width = 0, height = 0;   // the photo's dimensions
        qint64 bytes = 0;            // the rebuilt file's size
        QString kind;                // "" for a photo; "video" draws a film icon where no frame is at hand
        double durationSeconds = 0;  // of a video
        QByteArray jpeg;             // the thumbnail; empty once the budget is spent
    };

    // side: the square thumbnails are made to fit, in device pixels; the window makes them for its
    // largest zoom at the screen's pixel ratio, so that none is ever shown upscaled.
    explicit ThumbnailStore(QObject* parent = nullptr, qint64 decodedBudget = kDecodedBudget,
                            int side = kSide);
    int side() const { return side_; }

    // Makes the thumbnail of a file listed under entry from its decoded picture, on a worker: the
    // scan thread only hands the picture over.
    void add(const QString& entry, std::shared_ptr<const Picture> picture, int width, int height,
             qint64 bytes, const QString& kind = QString(), double durationSeconds = 0);
    // Thumbnails handed to workers and not yet back.
    int pending() const { return pending_; }
    void clear();
    const Info* info(const QString& entry) const;
    // The decoded thumbnail, or nullptr: then it is decoded soon and ready(entry) follows.
    const QImage* image(const QString& entry);
    qint64 storedBytes() const { return stored_; }
    qint64 decodedBytes() const { return decodedBytes_; }
    int decodedCount() const { return static_cast<int>(decoded_.size()); }

    // "4000 × 3000, 2.1 MB": the line under a thumbnail, also the entry's tool-tip.
    static QString describe(const Info& info);
    // "0:12", "1:02:03".
    static QString durationText(double seconds);

signals:
    void ready(const QString& entry);

private:
    void decodeSome();
    void encoded(const QString& entry, quint64 generation, QByteArray jpeg);

    struct Decoded {
        QImage image;
        std::list<QString>::iterator lru;
    };
    QHash<QString, Info> infos_;
    QHash<QString, Decoded> decoded_;
    std::list<QString> lru_;  // most recently painted first
    QStringList queue_;
    QTimer decodeTimer_;
    qint64 decodedBudget_;
    int side_;
    quint64 generation_ = 0;  // results of workers from before a clear() are dropped
    int pending_ = 0;
    qint64 stored_ = 0;
    qint64 decodedBytes_ = 0;
};

// Paints one cell of the grid: the thumbnail, the start sector under it, then dimensions and size,
// then the file's state as the list's State column gives it.
class ThumbnailDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    ThumbnailDelegate(ThumbnailStore* store, QObject* parent);
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The width of the picture box; its height is three quarters of it.
    void setBoxWidth(int w) { boxWidth_ = w; }
    int boxWidth() const { return boxWidth_; }

private:
    ThumbnailStore* store_;
    int boxWidth_ = ThumbnailStore::kBoxWidth;
};

// The grid of thumbnails, on the file list's own model and selection. Zoomed with its slider,
// Ctrl+wheel and Ctrl+plus / Ctrl+minus, as photo browsers do.
class ThumbnailView : public QListView {
    Q_OBJECT
public:
    // The picture box widths of the zoom steps, in logical pixels.
    static constexpr int kZoomWidths[] = {96, 128, 176, 224, 288};
    static constexpr int kZoomSteps = 5;
    static constexpr int kDefaultZoom = 1;

    ThumbnailView(ThumbnailStore* store, QWidget* parent = nullptr);
    int zoom() const { return zoom_; }
    void setZoom(int step);
    // The box width the cells use now: the zoom's, or less when not even one cell would fit.
    int boxWidth() const;

signals:
    void zoomChanged(int step);
    // Enter on a picture: what a double click does.
    void openRequested();

protected:
    void resizeEvent(QResizeEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void thumbnailReady(const QString& entry);
    void fitGrid();
    ThumbnailStore* store_;
    ThumbnailDelegate* delegate_;
    int zoom_ = kDefaultZoom;
};

}  // namespace quarrix::ui
