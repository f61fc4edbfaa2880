#pragma once

#include "Murmly/Views/Settings/SettingsTab.hpp"
#include "Murmly/ViewModels/ViewServices.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>

class QListWidget;
class QVBoxLayout;

namespace murmly {

class CheckForUpdatesViewModel;
class ErrorPresenter;

// The content of the settings window: a fixed 600 by 420 pane with the sidebar of the five tabs
// on the left and the selected tab on the right. A tab's content is made afresh every time it is
// selected; the settings and the shared state it shows live outside it.
class SettingsView : public QWidget {
    Q_OBJECT

public:
    static constexpr int width = 600;
    static constexpr int height = 420;
    static constexpr int sidebarWidth = 170;

    // `errorPresenter` is the window's own; `updaterViewModel` is handed to the About tab.
    SettingsView(ViewServices services, ErrorPresenter& errorPresenter, QObject* updaterViewModel,
                 std::function<void()> checkForUpdates = {}, SettingsTab initialTab = SettingsTab::general,
                 QWidget* parent = nullptr);

    SettingsTab selectedTab() const noexcept { return selectedTab_; }
    void setSelectedTab(SettingsTab tab);
    QWidget* tabContent() const { return content_; }
    QListWidget* sidebar() const { return sidebar_; }

private:
    QWidget* makeContent(SettingsTab tab);
    // Shows the tab's content, made afresh.
    void showContent(SettingsTab tab);

    ViewServices services_;
    ErrorPresenter& errorPresenter_;
    QPointer<QObject> updaterViewModel_;
    std::function<void()> checkForUpdates_;
    SettingsTab selectedTab_;
    QListWidget* sidebar_;
    QVBoxLayout* detail_;
    QWidget* content_ = nullptr;
};

// The settings window the application opens when asked for its settings.
QWidget* makeSettingsWindow(const ViewServices& services, CheckForUpdatesViewModel& updater, ErrorPresenter& presenter);

}  // namespace murmly
