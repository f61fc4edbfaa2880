#include "Murmly/ViewModels/HistoryListModel.hpp"

namespace murmly {

HistoryListModel::HistoryListModel(QObject* parent) : QAbstractListModel(parent) {}

void HistoryListModel::setRecords(std::vector<std::shared_ptr<TranscriptionRecord>> records) {
    beginResetModel();
    records_ = std::move(records);
    endResetModel();
}

std::shared_ptr<TranscriptionRecord> HistoryListModel::record(const QModelIndex& index) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(records_.size())) return nullptr;
    return records_[static_cast<std::size_t>(index.row())];
}

QModelIndex HistoryListModel::indexOf(const foundation::Uuid& id) const {
    for (std::size_t row = 0; row < records_.size(); ++row) {
        if (records_[row]->id() == id) return index(static_cast<int>(row));
    }
    return {};
}

int HistoryListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(records_.size());
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
    auto record = this->record(index);
    if (!record) return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return QString::fromStdString(record->displayText());
    case Qt::ToolTipRole:
        return {};
    default:
        return {};
    }
}

}  // namespace murmly
