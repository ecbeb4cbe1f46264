// The files found as a table: start sector (the entry's name), the name the card's directories give
// the file (shown once some file has one), dimensions, size, state and whether the file system still
// counts the start block as used. Sortable by any column; the grid of
// pictures shows the same rows in the same order. Rows are addressed as a list (count, item(row),
// currentRow), the way the rest of the window has always spoken of the file list.
#pragma once

#include <QHash>
#include <QTreeWidget>
#include <functional>

namespace quarrix::ui {

// What the scan tells of one file, for its row and for the caption under its picture.
struct FileFacts {
    int width = 0, height = 0;
    qint64 bytes = 0;
    bool cutShort = false;     // reached the maximum file size before its end marker
    bool unreadable = false;   // some of its sectors could not be read and count as zeros
    bool putTogether = false;  // reassembled, or a foreign file was cut out of it
    bool repaired = false;
    bool partial = false;    // reassembly did not find every piece
    bool startLost = false;  // made of what survived of a photo whose start was overwritten
    int onCard = 0;          // 0 unknown, 1 live (block in use), -1 deleted (block free)
    QString kind;            // "" or "jpeg" for a photo; "raw", "heif", "video"
    double durationSeconds = 0;
    bool saved = false;  // written to the destination during this session
    // The card's directory entry that begins where the file does: its path ("" for none), whether
    // the entry is deleted, and its times (seconds since 1970, UTC; 0 when not kept).
    QString originalPath;
    bool originalDeleted = false;
    qint64 originalMtime = 0, originalCrtime = 0, originalAtime = 0;
};

class FileItem : public QTreeWidgetItem {
public:
    enum Column { Sector, OriginalName, Dimensions, Size, State, OnCard, Saved, ColumnCount };
    // Item data roles beyond Qt's own.
    static constexpr int kSortRole = Qt::UserRole + 1;
    static constexpr int kStateRole = Qt::UserRole + 2;      // the state text, for the grid's captions
    static constexpr int kAttentionRole = Qt::UserRole + 3;  // true when the state is not "Whole"

    explicit FileItem(const QString& entry);
    void setFacts(const FileFacts& f);
    const FileFacts& facts() const { return facts_; }
    // The start sector, as the list has always held it.
    QString text() const { return QTreeWidgetItem::text(Sector); }
    using QTreeWidgetItem::text;
    bool operator<(const QTreeWidgetItem& other) const override;

    // "Whole", or what is wrong with it: "Cut short", "Unreadable sectors", "Partial", ...
    static QString stateText(const FileFacts& f);
    // "Saved" or "Not saved yet".
    static QString savedText(const FileFacts& f);

private:
    FileFacts facts_;
};

class FileList : public QTreeWidget {
    Q_OBJECT
public:
    explicit FileList(QWidget* parent = nullptr);

    int count() const { return topLevelItemCount(); }
    FileItem* item(int row) const { return static_cast<FileItem*>(topLevelItem(row)); }
    FileItem* currentFile() const { return static_cast<FileItem*>(currentItem()); }
    int currentRow() const;
    void setCurrentRow(int row);
    void setCurrentRow(int row, QItemSelectionModel::SelectionFlags flags);
    // A row goes in at its place in the order the list is sorted by.
    FileItem* addItem(const QString& entry);
    void addItem(FileItem* item);
    // Rows in the order found: those that go after the last row, in order, are put in at once.
    void addItems(const std::vector<FileItem*>& items);
    // Empties the list; the original names' column hides until a file has one again.
    void clearFiles();
    // The row whose start sector is entry, or nullptr.
    FileItem* find(const QString& entry) const;
    int selectedCount() const;

signals:
    // Enter on a row: what a double click on the preview does.
    void openRequested();

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    // Whether a belongs before b in the list's order.
    bool inOrder(const QTreeWidgetItem& a, const QTreeWidgetItem& b) const;
    // A row whose facts changed moves to its place.
    void keepInPlace(QTreeWidgetItem* item);
    // Every row by its entry: marking a save of many files finds each row at once.
    QHash<QString, FileItem*> byEntry_;
};

// When the rows a scan finds go into the list. Each batch costs the list a layout of all its rows
// (about 25 ms at 100,000), so a batch waits until ten times what the last one took has passed:
// however long the list grows, it takes at most about a tenth of the scan's time.
class RowPacer {
public:
    bool due(qint64 sinceLastBatchMs) const { return sinceLastBatchMs >= 10 * lastCostMs_; }
    void took(qint64 ms) { lastCostMs_ = ms; }

private:
    qint64 lastCostMs_ = 0;
};

// Space toggles the current row and Enter asks for the cluster list, in the list and in the grid alike.
// Returns true when the key was one of them.
bool handleFileKey(QAbstractItemView* view, QKeyEvent* e, const std::function<void()>& open);

}  // namespace quarrix::ui
