#include "Murmly/Views/Settings/SettingsView.hpp"

#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/ViewModels/CheckForUpdatesViewModel.hpp"
#include "Murmly/Views/Settings/AboutView.hpp"
#include "Murmly/Views/Settings/GeneralSettingsView.hpp"
#include "Murmly/Views/Settings/HotkeySettingsView.hpp"
#include "Murmly/Views/Settings/LLMSettingsView.hpp"
#include "Murmly/Views/Settings/STTSettingsView.hpp"
#include "Murmly/Views/Widgets/SymbolIcon.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"

#include <QHBoxLayout>
#include <QListWidget>
#include <QScrollArea>
#include <QVBoxLayout>

namespace murmly {

SettingsView::SettingsView(ViewServices services, ErrorPresenter& errorPresenter, QObject* updaterViewModel,
                           std::function<void()> checkForUpdates, SettingsTab initialTab, QWidget* parent)
    : QWidget(parent),
      services_(std::move(services)),
      errorPresenter_(errorPresenter),
      updaterViewModel_(updaterViewModel),
      checkForUpdates_(std::move(checkForUpdates)),
      selectedTab_(initialTab) {
    setObjectName("settingsView");
    setFixedSize(width, height);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    sidebar_ = new QListWidget(this);
    sidebar_->setObjectName("sidebar");
    sidebar_->setFixedWidth(sidebarWidth);
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setIconSize(QSize(16, 16));
    sidebar_->setSpacing(2);
    // The current row's highlight shows where the keyboard is: no focus frame is drawn inside it.
    sidebar_->setStyleSheet("QListWidget#sidebar { background: palette(window); padding: 8px 6px; outline: 0; }"
                            "QListWidget#sidebar::item { padding: 5px 6px; border-radius: 6px; }"
                            "QListWidget#sidebar::item:selected { background: palette(highlight); color: palette(highlighted-text); }");
    for (const SettingsTab tab : allSettingsTabs()) {
        auto* item = new QListWidgetItem(SymbolIcon::icon(icon(tab), SystemStyle::accentMark(palette())), title(tab), sidebar_);
        item->setData(Qt::UserRole, QString::fromUtf8(rawValue(tab).data(), int(rawValue(tab).size())));
    }
    layout->addWidget(sidebar_);

    auto* detailArea = new QWidget(this);
    detail_ = new QVBoxLayout(detailArea);
    detail_->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(detailArea, 1);

    sidebar_->setCurrentRow(int(selectedTab_));
    setSelectedTab(selectedTab_);
    connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
        // A click outside the rows must not leave the sidebar without a selection.
        if (row < 0) {
            sidebar_->setCurrentRow(int(selectedTab_));
            return;
        }
        setSelectedTab(allSettingsTabs()[std::size_t(row)]);
    });
}

void SettingsView::setSelectedTab(SettingsTab tab) {
    if (content_ && tab == selectedTab_) return;
    selectedTab_ = tab;
    if (sidebar_->currentRow() != int(tab)) sidebar_->setCurrentRow(int(tab));
    // The current row sits on the accent highlight, where an accent symbol would vanish: its
    // symbol takes the highlight's text colour.
    for (const SettingsTab each : allSettingsTabs()) {
        sidebar_->item(int(each))->setIcon(SymbolIcon::icon(
            icon(each), each == tab ? palette().color(QPalette::HighlightedText) : SystemStyle::accentMark(palette())));
    }
    showContent(tab);
}

void SettingsView::showContent(SettingsTab tab) {
    if (content_) {
        detail_->removeWidget(content_);
        content_->deleteLater();
        content_->hide();
    }
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("tabScrollArea");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(makeContent(tab));
    content_ = scroll;
    detail_->addWidget(content_);
}

QWidget* SettingsView::makeContent(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::general: return new GeneralSettingsView(*services_.defaults, services_.loginItem);
    case SettingsTab::hotkeys: {
        auto* view = new HotkeySettingsView(*services_.defaults, *services_.hotkeys,
                                            services_.shortcutsSetByDesktop && services_.shortcutsSetByDesktop(),
                                            services_.shortcutsOnlyInX11Windows,
                                            {services_.desktopBoundNoShortcuts, services_.askDesktopForShortcuts});
        // The desktop's new answer may change every part of the tab: it is made afresh.
        connect(view, &HotkeySettingsView::desktopAnswered, this, [this] {
            if (selectedTab_ == SettingsTab::hotkeys) showContent(SettingsTab::hotkeys);
        });
        return view;
    }
    case SettingsTab::transcription:
        return new STTSettingsView(*services_.defaults, *services_.modelManager, *services_.registry, errorPresenter_);
    case SettingsTab::ai:
        return new LLMSettingsView(*services_.defaults, *services_.localModelManager, *services_.clock,
                                   services_.keyChecker, services_.apiKeys);
    case SettingsTab::about: return new AboutView(updaterViewModel_, checkForUpdates_);
    }
    return new QWidget;
}

QWidget* makeSettingsWindow(const ViewServices& services, CheckForUpdatesViewModel& updater, ErrorPresenter& presenter) {
    CheckForUpdatesViewModel* model = &updater;
    return new SettingsView(services, presenter, model, [model] { model->checkForUpdates(); });
}

}  // namespace murmly
