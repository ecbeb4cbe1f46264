// The virtual cluster list's entries "1" ... "n", each with a check box. The walk marks and reads
// the boxes at every block start, so they live in a plain array; the view hears of changes at the
// next event point.
#pragma once

#include <QAbstractListModel>
#include <cstdint>
#include <vector>

namespace quarrix::ui {

class ClusterListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    void reset(int n);
    void select(int k);
    bool isSelected(int k) const {
        return k >= 0 && k < static_cast<int>(checked_.size()) && checked_[static_cast<std::size_t>(k)];
    }
    void setSelected(int k, bool on);
    void deselectAll();
    // Tells the view about marks made since the last call.
    void flush();
    int count() const { return static_cast<int>(checked_.size()); }
    std::vector<int> selectedEntries() const;  // entry texts (k + 1) of the ticked boxes

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<std::uint8_t> checked_;
    int dirtyLo_ = -1, dirtyHi_ = -1;
};

}  // namespace quarrix::ui
