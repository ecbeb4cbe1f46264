#include "ui/file_list.h"

#include <QApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QStringList>
#include <QStyledItemDelegate>

namespace quarrix::ui {

namespace {

QString sizeText(qint64 bytes) {
    if (bytes >= 1024 * 1024)
        return QString::number(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 1) + " MB";
    return QString::number((bytes + 1023) / 1024) + " KB";
}

// How much a state asks for the user's attention: sorting by state puts the troubled files together.
int stateRank(const FileFacts& f) {
    return (f.startLost ? 32 : 0) + (f.partial ? 16 : 0) + (f.unreadable ? 8 : 0) + (f.cutShort ? 4 : 0) +
           (f.putTogether ? 2 : 0) + (f.repaired ? 1 : 0);
}

// Room between the columns, so a right-aligned size never touches the state beside it.
class PaddedDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return QStyledItemDelegate::sizeHint(option, index) +
               QSize(option.fontMetrics.averageCharWidth() * 2, 4);
    }
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem o = option;
        initStyleOption(&o, index);
        const QWidget* w = o.widget;
        QStyle* style = w ? w->style() : QApplication::style();
        // The highlight fills the whole cell; only the text moves in from its edges.
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &o, p, w);
        const int pad = option.fontMetrics.averageCharWidth();
        o.rect.adjust(pad, 0, -pad, 0);
        style->drawControl(QStyle::CE_ItemViewItem, &o, p, w);
    }
};

}  // namespace

FileItem::FileItem(const QString& entry) : QTreeWidgetItem(UserType) {
    setText(Sector, entry);
    // "2051" or, for a file beside the photo of the same sector, "2051.CR2": sorted by the sector.
    setData(Sector, kSortRole, entry.section('.', 0, 0).toLongLong());
    setTextAlignment(Sector, Qt::AlignRight | Qt::AlignVCenter);
    setTextAlignment(Size, Qt::AlignRight | Qt::AlignVCenter);
    setFacts({});
}

QString FileItem::stateText(const FileFacts& f) {
    QStringList parts;
    if (f.startLost) parts << "Start lost";
    if (f.partial) parts << "Partial";
    if (f.cutShort) parts << "Cut short";
    if (f.unreadable) parts << "Unreadable sectors";
    if (f.putTogether) parts << "Put together";
    if (f.repaired) parts << "Repaired";
    return parts.isEmpty() ? QStringLiteral("Whole") : parts.join(", ");
}

QString FileItem::savedText(const FileFacts& f) {
    return f.saved ? QStringLiteral("Saved") : QStringLiteral("Not saved yet");
}

void FileItem::setFacts(const FileFacts& f) {
    facts_ = f;
    const bool known = f.width > 0 && f.height > 0;
    setText(Dimensions,
            known ? QString::number(f.width) + QString::fromUtf8(" \u00d7 ") + QString::number(f.height)
                  : QString());
    setData(Dimensions, kSortRole, static_cast<qint64>(f.width) * f.height);
    setText(Size, f.bytes > 0 ? sizeText(f.bytes) : QString());
    setData(Size, kSortRole, f.bytes);
    const QString state = stateText(f);
    setText(State, state);
    setData(State, kSortRole, stateRank(f));
    setData(Sector, kStateRole, state);
    setData(Sector, kAttentionRole, stateRank(f) > 0);
    setText(OnCard, f.onCard > 0   ? QStringLiteral("Live")
                    : f.onCard < 0 ? QStringLiteral("Deleted")
                                   : QString());
    setData(OnCard, kSortRole, f.onCard);
    setText(Saved, savedText(f));
    setData(Saved, kSortRole, f.saved ? 1 : 0);
    QString tip;
    if (f.cutShort) tip += "Cut short at the maximum file size: a larger one brings it back whole.\n";
    if (f.unreadable) tip += "Some of its sectors could not be read; they count as zeros.\n";
    if (f.kind == "raw") tip += "A camera RAW file, saved whole.\n";
    if (f.kind == "heif") tip += "A HEIF photo (as phones take them).\n";
    if (f.kind == "video") tip += "A video.\n";
    if (f.partial && (f.kind.isEmpty() || f.kind == "jpeg"))
        tip += "Fragment reassembly did not find every piece; saved as found.\n";
    if (f.partial && !f.kind.isEmpty() && f.kind != "jpeg")
        tip +=
            "Its structure points past the bytes found (a fragmented or overwritten file); saved as found.\n";
    if (f.putTogether) tip += "Put together from pieces that lay apart on the card.\n";
    if (f.startLost)
        tip +=
            "Its start was overwritten: what survives, under a header borrowed from another photo; the lost "
            "upper part is grey.\n";
    if (f.repaired) tip += "Invalid markers were repaired.\n";
    if (f.onCard < 0) tip += "Its first block is free space: the file was deleted.\n";
    if (f.onCard > 0) tip += "Its first block is in use: the file is still on the card.\n";
    if (!f.originalPath.isEmpty()) {
        tip += (f.originalDeleted ? "Deleted entry on the card: " : "Entry on the card: ") + f.originalPath +
               "\n";
        const auto when = [](qint64 t) {
            return QDateTime::fromSecsSinceEpoch(t, Qt::UTC).toString(Qt::ISODate);
        };
        if (f.originalMtime > 0) tip += "Modified " + when(f.originalMtime) + "\n";
        if (f.originalCrtime > 0) tip += "Created " + when(f.originalCrtime) + "\n";
        if (f.originalAtime > 0) tip += "Accessed " + when(f.originalAtime) + "\n";
    }
    tip.chop(1);
    for (int c = 0; c < ColumnCount; ++c) setToolTip(c, tip);
    // The name alone: the folders and the times are in the tooltip.
    const QString name = f.originalPath.mid(f.originalPath.lastIndexOf('/') + 1);
    setText(OriginalName, name);
    // Amber, as the troubled files have always been marked: never shown as if whole.
    const QBrush amber(QColor(176, 96, 0));
    for (int c = 0; c < ColumnCount; ++c) setForeground(c, stateRank(f) >= 4 ? amber : QBrush());
}

bool FileItem::operator<(const QTreeWidgetItem& other) const {
    const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
    if (column == OriginalName) {
        const int byName =
            QString::compare(text(OriginalName), other.text(OriginalName), Qt::CaseInsensitive);
        if (byName != 0) return byName < 0;
        return data(Sector, kSortRole).toLongLong() < other.data(Sector, kSortRole).toLongLong();
    }
    const qint64 a = data(column, kSortRole).toLongLong(), b = other.data(column, kSortRole).toLongLong();
    if (a != b) return a < b;
    // Equal keys keep the order of the card.
    return data(Sector, kSortRole).toLongLong() < other.data(Sector, kSortRole).toLongLong();
}

FileList::FileList(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(FileItem::ColumnCount);
    setHeaderLabels({"Start sector", "Original name", "Dimensions", "Size", "State", "On card", "Saved"});
    headerItem()->setToolTip(FileItem::OriginalName,
                             "The name the card's file system still gives the file (a deleted "
                             "FAT name begins with _); empty when it gives none");
    headerItem()->setToolTip(FileItem::Sector, "The sector where the file starts; also its name");
    headerItem()->setToolTip(FileItem::State,
                             "Whole, cut short at the maximum file size, damaged by unreadable "
                             "sectors, put together from pieces, repaired or partial");
    headerItem()->setToolTip(FileItem::Saved,
                             "Saved when the file was written to the destination folder in this "
                             "session; not saved yet otherwise");
    headerItem()->setToolTip(FileItem::OnCard,
                             "Live when the file system still counts the file's first block as "
                             "used, deleted when it counts it as free; empty when it cannot tell");
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setItemDelegate(new PaddedDelegate(this));
    // The list sorts itself: with the view's sorting on, Qt sorts every row again after each one
    // added, and a card of 100,000 photos took hours to list. A click on a header sorts once.
    header()->setSectionsClickable(true);
    header()->setSortIndicatorShown(true);
    header()->setSortIndicator(FileItem::Sector, Qt::AscendingOrder);
    connect(header(), &QHeaderView::sortIndicatorChanged, this,
            [this](int column, Qt::SortOrder order) { sortItems(column, order); });
    connect(this, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int) { keepInPlace(item); });
    header()->setSectionsMovable(false);
    header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Sized by the rows in view: measuring a thousand rows' texts after every row added made a long
    // list crawl.
    header()->setResizeContentsPrecision(0);
    // Every column as wide as its entries in view, so that no state is cut mid-word; the last one
    // takes what room is left.
    header()->setStretchLastSection(true);
    header()->setMinimumSectionSize(fontMetrics().horizontalAdvance("Live") + 16);
    // A card without a file system names nothing: no empty column then takes the narrow list's room.
    setColumnHidden(FileItem::OriginalName, true);
}

void FileList::clearFiles() {
    byEntry_.clear();
    clear();
    setColumnHidden(FileItem::OriginalName, true);
}

int FileList::currentRow() const {
    const QModelIndex i = currentIndex();
    return i.isValid() ? i.row() : -1;
}

void FileList::setCurrentRow(int row) {
    setCurrentRow(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void FileList::setCurrentRow(int row, QItemSelectionModel::SelectionFlags flags) {
    if (QTreeWidgetItem* it = topLevelItem(row)) setCurrentItem(it, 0, flags | QItemSelectionModel::Rows);
}

FileItem* FileList::addItem(const QString& entry) {
    auto* it = new FileItem(entry);
    addItem(it);
    return it;
}

bool FileList::inOrder(const QTreeWidgetItem& a, const QTreeWidgetItem& b) const {
    // Rows never tie (the start sector decides), so one comparison serves either order.
    return header()->sortIndicatorOrder() == Qt::AscendingOrder ? a < b : b < a;
}

void FileList::addItem(FileItem* item) {
    // A new item is not in the list yet and compares by its start sector only: rows compare to it.
    int lo = 0, hi = count();
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (header()->sortIndicatorOrder() == Qt::AscendingOrder ? *topLevelItem(mid) < *item
                                                                 : !(*topLevelItem(mid) < *item))
            lo = mid + 1;
        else
            hi = mid;
    }
    insertTopLevelItem(lo, item);
    byEntry_.insert(item->text(), item);
    if (!item->facts().originalPath.isEmpty()) setColumnHidden(FileItem::OriginalName, false);
}

void FileList::addItems(const std::vector<FileItem*>& items) {
    std::size_t i = 0;
    // Rows not in the list yet compare by their start sector alone: only a list sorted by it can
    // take them in one go.
    if (sortColumn() != FileItem::Sector) i = items.size();
    // The common case, a scan's rows sorted by start sector: each goes after the one before.
    QList<QTreeWidgetItem*> tail;
    const QTreeWidgetItem* last = count() > 0 ? topLevelItem(count() - 1) : nullptr;
    for (; i < items.size(); ++i) {
        if (last && !inOrder(*last, *items[i])) break;
        tail.push_back(items[i]);
        last = items[i];
    }
    if (!tail.isEmpty()) {
        insertTopLevelItems(count(), tail);
        for (QTreeWidgetItem* t : tail) byEntry_.insert(t->text(FileItem::Sector), static_cast<FileItem*>(t));
        for (QTreeWidgetItem* t : tail)
            if (!static_cast<FileItem*>(t)->facts().originalPath.isEmpty())
                setColumnHidden(FileItem::OriginalName, false);
    }
    for (std::size_t k = tail.size(); k < items.size(); ++k) addItem(items[k]);
}

void FileList::keepInPlace(QTreeWidgetItem* item) {
    const int row = indexOfTopLevelItem(item);
    if (row < 0) return;
    const bool placed = (row == 0 || inOrder(*topLevelItem(row - 1), *item)) &&
                        (row + 1 == count() || inOrder(*item, *topLevelItem(row + 1)));
    if (placed) return;
    const bool current = currentItem() == item, selected = item->isSelected();
    takeTopLevelItem(row);
    addItem(static_cast<FileItem*>(item));
    item->setSelected(selected);
    if (current) setCurrentItem(item);
}

FileItem* FileList::find(const QString& entry) const {
    return byEntry_.value(entry, nullptr);
}

int FileList::selectedCount() const {
    return static_cast<int>(selectionModel()->selectedRows().size());
}

void FileList::keyPressEvent(QKeyEvent* e) {
    if (handleFileKey(this, e, [this] { emit openRequested(); })) return;
    QTreeWidget::keyPressEvent(e);
}

bool handleFileKey(QAbstractItemView* view, QKeyEvent* e, const std::function<void()>& open) {
    const bool plain = (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (!plain) return false;
    const QModelIndex current = view->currentIndex();
    if (e->key() == Qt::Key_Space) {
        if (current.isValid())
            view->selectionModel()->select(current, QItemSelectionModel::Toggle | QItemSelectionModel::Rows);
        e->accept();
        return true;
    }
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        if (current.isValid() && open) open();
        e->accept();
        return true;
    }
    return false;
}

}  // namespace quarrix::ui
