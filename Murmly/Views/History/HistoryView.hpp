#pragma once

#include "Murmly/Pipeline/TranscriptionRecord.hpp"

#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QSplitter;
class QStackedWidget;

namespace persistence {
class ModelContext;
}

namespace murmly {

class HistoryListModel;
class HistoryService;

// The history window's content: a searchable list of past dictations, newest first, beside the
// detail of the selected one. Rows can be copied and deleted from their context menu, and
// "Clear All" deletes every stored dictation once the user confirms it. The list follows the
// store: it is read again after every save of the context, wherever the save came from.
//
// Deletes are done by the history service on its worker, so that a store held up by another
// program's lock never holds up the window: a deleted row leaves the list once it is gone from
// the file, and a delete that fails leaves it listed (the service says why). The service, with
// its context, must outlive the view.
class HistoryView : public QWidget {
    Q_OBJECT

public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // Asked before "Clear All" deletes anything; true to go ahead.
    using Confirmation = std::function<bool(QWidget* parent)>;

    explicit HistoryView(HistoryService& history, QWidget* parent = nullptr);
    static constexpr const char* unsavedNoticeText =
        "The newest dictations are not saved yet (the history cannot be written now). They appear here once saved.";
    ~HistoryView() override;

    // Every stored record, newest first.
    const std::vector<std::shared_ptr<TranscriptionRecord>>& records() const noexcept { return records_; }
    // The records the list shows for the current search text.
    std::vector<std::shared_ptr<TranscriptionRecord>> filteredRecords() const;
    // Records whose raw text, or else enhanced text, contains `searchText` without regard to
    // case; an empty search keeps them all. The search text is not trimmed.
    static std::vector<std::shared_ptr<TranscriptionRecord>> filter(
        const std::vector<std::shared_ptr<TranscriptionRecord>>& records, const QString& searchText);

    QString searchText() const;
    void setSearchText(const QString& text);
    const std::shared_ptr<TranscriptionRecord>& selectedRecord() const noexcept { return selectedRecord_; }
    void selectRecord(const std::shared_ptr<TranscriptionRecord>& record);

    // The actions of a row's context menu and of the toolbar.
    static void copyToClipboard(const TranscriptionRecord& record);
    void deleteRecord(const std::shared_ptr<TranscriptionRecord>& record);
    // Asks for confirmation, then deletes every record the list holds (whatever the search).
    // Returns whether the user confirmed.
    bool clearAll();

    void setClearAllConfirmation(Confirmation confirmation) { confirmClearAll_ = std::move(confirmation); }
    void setClock(Clock clock);

    QListView* listView() const { return list_; }
    QLineEdit* searchField() const { return search_; }
    QPushButton* clearAllButton() const { return clearAll_; }
    // Either the placeholder or the detail pane of the selected record.
    QWidget* detailColumn() const;

    // Reads the records again (after a save of the context).
    void reload();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refreshList();
    void showDetail();
    void showContextMenu(const QPoint& position);

    HistoryService& history_;
    persistence::ModelContext& modelContext_;
    int observerToken_ = 0;
    std::vector<std::shared_ptr<TranscriptionRecord>> records_;
    std::shared_ptr<TranscriptionRecord> selectedRecord_;
    Confirmation confirmClearAll_;
    Clock now_;

    HistoryListModel* model_;
    QListView* list_;
    // While saving fails, the dictations the menu window already shows are not in this list yet.
    QLabel* unsavedNotice_ = nullptr;
    QLineEdit* search_;
    QPushButton* clearAll_;
    QStackedWidget* detail_;
    QWidget* placeholder_;
    // The list beside the detail, or above it in a tile too narrow for both side by side.
    QSplitter* split_;
    // Keeps the "how long ago" of the rows current while the window is shown.
    QTimer ticker_;
};

}  // namespace murmly
