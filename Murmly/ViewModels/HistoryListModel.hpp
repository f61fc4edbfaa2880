#pragma once

#include "Murmly/Pipeline/TranscriptionRecord.hpp"

#include <QAbstractListModel>

#include <memory>
#include <vector>

namespace murmly {

// The rows of the history list: one record per row, in the order given (newest first).
class HistoryListModel : public QAbstractListModel {
    Q_OBJECT

public:
    explicit HistoryListModel(QObject* parent = nullptr);

    void setRecords(std::vector<std::shared_ptr<TranscriptionRecord>> records);
    const std::vector<std::shared_ptr<TranscriptionRecord>>& records() const noexcept { return records_; }
    std::shared_ptr<TranscriptionRecord> record(const QModelIndex& index) const;
    // The row of the record with this id, or an invalid index.
    QModelIndex indexOf(const foundation::Uuid& id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<std::shared_ptr<TranscriptionRecord>> records_;
};

}  // namespace murmly
