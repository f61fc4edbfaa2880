#include "Murmly/Views/History/HistoryView.hpp"

#include "Murmly/Pipeline/HistoryService.hpp"
#include "Murmly/Views/History/HistoryDetailView.hpp"
#include "Murmly/ViewModels/HistoryListModel.hpp"
#include "Murmly/Views/History/HistoryRowDelegate.hpp"
#include "Murmly/Views/Widgets/SymbolIcon.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"
#include "Platform/Persistence/ModelContext.hpp"
#include "Platform/Persistence/PersistenceError.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace murmly {
namespace {

using TextStyle = SystemStyle::TextStyle;

constexpr int sidebarMinimumWidth = 170;
constexpr int detailMinimumWidth = 240;

const sonaric::AppLogger& logger() {
    static const sonaric::AppLogger instance{"History"};
    return instance;
}

bool askBeforeClearingAll(QWidget* parent) {
    QMessageBox box(QMessageBox::Warning, "Clear All", "Delete every dictation in the history?", QMessageBox::NoButton,
                    parent);
    box.setInformativeText("This cannot be undone.");
    QPushButton* remove = box.addButton("Delete All", QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(cancel);
    box.exec();
    return box.clickedButton() == remove;
}

QWidget* makePlaceholder() {
    auto* placeholder = new QWidget;
    placeholder->setObjectName("detailPlaceholder");
    auto* column = new QVBoxLayout(placeholder);
    column->setSpacing(8);
    column->addStretch(1);
    const QPalette palette = placeholder->palette();
    column->addWidget(SymbolIcon::label("text.quote", 40, SystemStyle::secondary(palette), placeholder), 0,
                      Qt::AlignHCenter);
    auto* title = new QLabel("Select a Transcription");
    title->setObjectName("placeholderTitle");
    title->setFont(SystemStyle::font(TextStyle::title2, QFont::Bold));
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);  // a narrow tile wraps it rather than cutting both ends
    column->addWidget(title);
    auto* description = new QLabel("Choose a transcription from the list to view details.");
    description->setObjectName("placeholderDescription");
    description->setFont(SystemStyle::font(TextStyle::body));
    description->setAlignment(Qt::AlignCenter);
    description->setWordWrap(true);
    QPalette secondary = description->palette();
    secondary.setColor(QPalette::WindowText, SystemStyle::secondary(palette));
    description->setPalette(secondary);
    column->addWidget(description);
    column->addStretch(1);
    column->setContentsMargins(24, 24, 24, 24);
    return placeholder;
}

}  // namespace

HistoryView::HistoryView(HistoryService& history, QWidget* parent)
    : QWidget(parent), history_(history), modelContext_(*history.modelContext()), confirmClearAll_(askBeforeClearingAll),
      now_([] { return std::chrono::system_clock::now(); }) {
    setObjectName("historyView");
    setMinimumSize(600, 400);

    auto* sidebar = new QWidget;
    sidebar->setObjectName("historySidebar");
    auto* sidebarColumn = new QVBoxLayout(sidebar);
    sidebarColumn->setContentsMargins(8, 8, 0, 8);
    sidebarColumn->setSpacing(8);

    auto* toolbar = new QHBoxLayout;
    auto* title = new QLabel("History");
    title->setObjectName("historyTitle");
    title->setFont(SystemStyle::font(TextStyle::title3, QFont::Bold));
    toolbar->addWidget(title);
    toolbar->addStretch(1);
    clearAll_ = new QPushButton("Clear All");
    clearAll_->setObjectName("clearAllButton");
    clearAll_->setFlat(true);
    clearAll_->setCursor(Qt::PointingHandCursor);
    {
        // Drawn in red: it destroys data.
        QPalette palette = clearAll_->palette();
        palette.setColor(QPalette::ButtonText, QColor(215, 58, 50));
        palette.setColor(QPalette::Disabled, QPalette::ButtonText, SystemStyle::tertiary(palette));
        clearAll_->setPalette(palette);
    }
    connect(clearAll_, &QPushButton::clicked, this, [this] { clearAll(); });
    toolbar->addWidget(clearAll_);
    sidebarColumn->addLayout(toolbar);

    unsavedNotice_ = new QLabel(tr(unsavedNoticeText));
    unsavedNotice_->setObjectName("unsavedNotice");
    unsavedNotice_->setWordWrap(true);
    unsavedNotice_->setFont(SystemStyle::font(TextStyle::caption));
    unsavedNotice_->setVisible(history_.isFailingToSave());
    connect(&history_, &HistoryService::saveFailed, unsavedNotice_, [this] { unsavedNotice_->show(); });
    connect(&history_, &HistoryService::saved, unsavedNotice_, [this] { unsavedNotice_->hide(); });
    sidebarColumn->addWidget(unsavedNotice_);

    search_ = new QLineEdit;
    search_->setObjectName("searchField");
    search_->setPlaceholderText("Search transcriptions");
    search_->setClearButtonEnabled(true);
    connect(search_, &QLineEdit::textChanged, this, [this] { refreshList(); });
    sidebarColumn->addWidget(search_);

    model_ = new HistoryListModel(this);
    list_ = new QListView;
    list_->setObjectName("historyList");
    list_->setModel(model_);
    list_->setItemDelegate(new HistoryRowDelegate(*model_, [this] { return now_(); }, list_));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setUniformItemSizes(false);
    list_->setResizeMode(QListView::Adjust);
    list_->setWordWrap(true);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list_, &QListView::customContextMenuRequested, this, &HistoryView::showContextMenu);
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& index) {
        if (auto record = model_->record(index)) selectRecord(record);
    });
    sidebarColumn->addWidget(list_, 1);

    detail_ = new QStackedWidget;
    detail_->setObjectName("detailColumn");
    placeholder_ = makePlaceholder();
    detail_->addWidget(placeholder_);

    split_ = new QSplitter(Qt::Horizontal);
    split_->setObjectName("historySplit");
    split_->setChildrenCollapsible(false);
    split_->addWidget(sidebar);
    split_->addWidget(detail_);
    // Small enough that both columns fit a tile narrower than the window's minimum size, which a
    // tiling window manager gives whatever the window asks; narrower still, the list goes above
    // the detail (resizeEvent).
    sidebar->setMinimumWidth(sidebarMinimumWidth);
    detail_->setMinimumWidth(detailMinimumWidth);
    split_->setStretchFactor(0, 0);
    split_->setStretchFactor(1, 1);
    split_->setSizes({270, 430});
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(split_);

    ticker_.setInterval(1000);
    connect(&ticker_, &QTimer::timeout, list_->viewport(), qOverload<>(&QWidget::update));

    observerToken_ = modelContext_.addChangeObserver([this] {
        // Observers run inside save(); read the store once the save has returned.
        QMetaObject::invokeMethod(this, &HistoryView::reload, Qt::QueuedConnection);
    });
    reload();
}

HistoryView::~HistoryView() { modelContext_.removeChangeObserver(observerToken_); }

void HistoryView::reload() {
    try {
        records_ = TranscriptionRecord::fetch(modelContext_);
    } catch (const persistence::PersistenceError& error) {
        logger().warning(std::string("cannot read the history: ") + error.what());
        records_.clear();
    }
    // A selected record that is no longer stored is not shown any more.
    if (selectedRecord_ && std::find(records_.begin(), records_.end(), selectedRecord_) == records_.end()) {
        selectedRecord_.reset();
    }
    clearAll_->setEnabled(!records_.empty());
    refreshList();
    showDetail();
}

std::vector<std::shared_ptr<TranscriptionRecord>> HistoryView::filter(
    const std::vector<std::shared_ptr<TranscriptionRecord>>& records, const QString& searchText) {
    if (searchText.isEmpty()) return records;
    std::vector<std::shared_ptr<TranscriptionRecord>> found;
    for (const auto& record : records) {
        if (QString::fromStdString(record->text()).contains(searchText, Qt::CaseInsensitive) ||
            (record->enhancedText() &&
             QString::fromStdString(*record->enhancedText()).contains(searchText, Qt::CaseInsensitive))) {
            found.push_back(record);
        }
    }
    return found;
}

std::vector<std::shared_ptr<TranscriptionRecord>> HistoryView::filteredRecords() const {
    return filter(records_, search_->text());
}

QString HistoryView::searchText() const { return search_->text(); }

void HistoryView::setSearchText(const QString& text) { search_->setText(text); }

void HistoryView::refreshList() {
    const auto shown = filteredRecords();
    model_->setRecords(shown);
    // A search that matches nothing says so, and the detail of a record no longer listed goes.
    const bool noResults = shown.empty() && !search_->text().isEmpty();
    placeholder_->findChild<QLabel*>("placeholderTitle")->setText(noResults ? "No Results" : "Select a Transcription");
    placeholder_->findChild<QLabel*>("placeholderDescription")
        ->setText(noResults ? QString::fromUtf8("No transcriptions match \u201c%1\u201d.").arg(search_->text())
                            : "Choose a transcription from the list to view details.");
    if (noResults && selectedRecord_) selectRecord(nullptr);
    if (selectedRecord_) {
        const QModelIndex index = model_->indexOf(selectedRecord_->id());
        if (index.isValid()) {
            QSignalBlocker blocker(list_->selectionModel());
            list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        }
    }
}

void HistoryView::selectRecord(const std::shared_ptr<TranscriptionRecord>& record) {
    if (record == selectedRecord_) return;
    selectedRecord_ = record;
    if (record) {
        const QModelIndex index = model_->indexOf(record->id());
        QSignalBlocker blocker(list_->selectionModel());
        if (index.isValid()) {
            list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        } else {
            list_->selectionModel()->clearSelection();
        }
    }
    showDetail();
}

void HistoryView::showDetail() {
    auto* current = qobject_cast<HistoryDetailView*>(detail_->currentWidget());
    if (current && current->record() == selectedRecord_) return;
    if (current) {
        detail_->removeWidget(current);
        current->deleteLater();
    }
    if (selectedRecord_) {
        auto* pane = new HistoryDetailView(selectedRecord_);
        detail_->addWidget(pane);
        detail_->setCurrentWidget(pane);
    } else {
        detail_->setCurrentWidget(placeholder_);
        QSignalBlocker blocker(list_->selectionModel());
        list_->selectionModel()->clear();
    }
}

QWidget* HistoryView::detailColumn() const { return detail_->currentWidget(); }

void HistoryView::copyToClipboard(const TranscriptionRecord& record) {
    HistoryDetailView::copyToClipboard(QString::fromStdString(record.displayText()));
}

void HistoryView::deleteRecord(const std::shared_ptr<TranscriptionRecord>& record) {
    if (record) history_.remove({record});
}

bool HistoryView::clearAll() {
    if (records_.empty() || !confirmClearAll_(this)) return false;
    history_.remove(records_);
    return true;
}

void HistoryView::setClock(Clock clock) {
    now_ = std::move(clock);
    list_->viewport()->update();
}

void HistoryView::showContextMenu(const QPoint& position) {
    auto record = model_->record(list_->indexAt(position));
    if (!record) return;
    QMenu menu(this);
    menu.addAction("Copy", this, [record] { copyToClipboard(*record); });
    QAction* remove = menu.addAction("Delete", this, [this, record] { deleteRecord(record); });
    remove->setObjectName("deleteAction");
    menu.exec(list_->viewport()->mapToGlobal(position));
}

void HistoryView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    ticker_.start();
}

void HistoryView::hideEvent(QHideEvent* event) {
    ticker_.stop();
    QWidget::hideEvent(event);
}

void HistoryView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A tile too narrow for the list beside the detail (four columns on a 1280 px screen) gets
    // the list above the detail, each as wide as the window, so that no text is cut at its edge.
    const Qt::Orientation wanted =
        width() < sidebarMinimumWidth + split_->handleWidth() + detailMinimumWidth ? Qt::Vertical : Qt::Horizontal;
    if (split_->orientation() == wanted) return;
    split_->setOrientation(wanted);
    // Beside the detail the splitter's handle is the sidebar's right margin; above it, a margin.
    split_->widget(0)->layout()->setContentsMargins(8, 8, wanted == Qt::Vertical ? 8 : 0, 8);
    if (wanted == Qt::Vertical) {
        split_->setSizes({height() * 2 / 5, height() - height() * 2 / 5});
    } else {
        split_->setSizes({270, std::max(detailMinimumWidth, width() - 270)});
    }
}

}  // namespace murmly
