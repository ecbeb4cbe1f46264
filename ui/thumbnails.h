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
    static constexpr int kSide = 128;                          // thumbnails are made to fit a square of this side
    static constexpr int kBoxWidth = 128, kBoxHeight = 96;     // and shown in a box of a camera's 4:3
    static constexpr qint64 kStoredBudget = 192ll << 20;        // compressed, for all files
    static constexpr qint64 kDecodedBudget = 48ll << 20;        // decoded, for those on screen

    struct Info {
        int width = 0, height = 0;  // the photo's dimensions
        qint64 bytes = 0;           // the rebuilt file's size
        QByteArray jpeg;            // the thumbnail; empty once the budget is spent
    };

    explicit ThumbnailStore(QObject* parent = nullptr, qint64 decodedBudget = kDecodedBudget);

    // Makes the thumbnail of a file listed under entry from its decoded picture, on a worker: the
    // scan thread only hands the picture over.
    void add(const QString& entry, std::shared_ptr<const Picture> picture, int width, int height, qint64 bytes);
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
    quint64 generation_ = 0;  // results of workers from before a clear() are dropped
    int pending_ = 0;
    qint64 stored_ = 0;
    qint64 decodedBytes_ = 0;
};

// Paints one cell of the grid: the thumbnail, the start sector under it, then dimensions and size.
class ThumbnailDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    ThumbnailDelegate(ThumbnailStore* store, QObject* parent);
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    ThumbnailStore* store_;
};

// The grid of thumbnails, on the file list's own model and selection.
class ThumbnailView : public QListView {
    Q_OBJECT
public:
    ThumbnailView(ThumbnailStore* store, QWidget* parent = nullptr);

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    void thumbnailReady(const QString& entry);
    ThumbnailStore* store_;
};

}  // namespace quarrix::ui
