#include "ui/cluster_list_model.h"

namespace quarrix::ui {

void ClusterListModel::reset(int n) {
    beginResetModel();
    checked_.assign(static_cast<std::size_t>(std::max(n, 0)), 0);
    dirtyLo_ = dirtyHi_ = -1;
    endResetModel();
}

void ClusterListModel::select(int k) {
    if (k < 0 || k >= count()) return;
    checked_[static_cast<std::size_t>(k)] = 1;
    if (dirtyLo_ < 0 || k < dirtyLo_) dirtyLo_ = k;
    if (k > dirtyHi_) dirtyHi_ = k;
}

void ClusterListModel::setSelected(int k, bool on) {
    if (k < 0 || k >= count()) return;
    checked_[static_cast<std::size_t>(k)] = on ? 1 : 0;
    emit dataChanged(index(k), index(k), {Qt::CheckStateRole});
}

void ClusterListModel::deselectAll() {
    std::fill(checked_.begin(), checked_.end(), 0);
    if (count() > 0) emit dataChanged(index(0), index(count() - 1), {Qt::CheckStateRole});
    dirtyLo_ = dirtyHi_ = -1;
}

void ClusterListModel::flush() {
    if (dirtyLo_ < 0) return;
    emit dataChanged(index(dirtyLo_), index(dirtyHi_), {Qt::CheckStateRole});
    dirtyLo_ = dirtyHi_ = -1;
}

std::vector<int> ClusterListModel::selectedEntries() const {
    std::vector<int> out;
    for (int k = 0; k < count(); ++k)
        if (checked_[static_cast<std::size_t>(k)]) out.push_back(k + 1);
    return out;
}

int ClusterListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant ClusterListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count()) return {};
    if (role == Qt::DisplayRole) return QString::number(index.row() + 1);
    if (role == Qt::CheckStateRole) return isSelected(index.row()) ? Qt::Checked : Qt::Unchecked;
    return {};
}

bool ClusterListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::CheckStateRole) return false;
    setSelected(index.row(), value.toInt() == Qt::Checked);
    return true;
}

Qt::ItemFlags ClusterListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemNeverHasChildren;
}

}  // namespace quarrix::ui
