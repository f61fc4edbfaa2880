#pragma once

#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/SoftwareUpdate/StandardUpdaterController.hpp"

#include <QObject>

#include <memory>

namespace murmly {

// The update checker as the menu-bar window and the settings window use it: whether a check is
// possible now, and the check itself, whose result the user driver shows. The feed address is the
// setting "updateFeedURL" (an https address; none by default, and then no check is possible),
// followed while the application runs. Nothing is ever downloaded or installed: a newer version
// is only reported. Lives on the GUI thread.
class CheckForUpdatesViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)

public:
    CheckForUpdatesViewModel(foundation::UserDefaults& defaults, std::unique_ptr<softwareupdate::UserDriver> userDriver,
                             QObject* parent = nullptr);
    ~CheckForUpdatesViewModel() override;

    // Mirrors the updater: its value when made, then every change.
    bool canCheckForUpdates() const noexcept { return canCheckForUpdates_; }
    softwareupdate::StandardUpdaterController& updaterController() { return *updaterController_; }
    // The check action: starts a check when one is possible.
    void checkForUpdates() { updaterController_->checkForUpdates(); }

signals:
    void canCheckForUpdatesChanged();

private:
    void setCanCheckForUpdates(bool value);
    std::optional<std::string> feedURL() const;

    foundation::UserDefaults& defaults_;
    std::unique_ptr<softwareupdate::UserDriver> userDriver_;
    std::unique_ptr<softwareupdate::StandardUpdaterController> updaterController_;
    bool canCheckForUpdates_ = false;
    foundation::UserDefaults::ObserverToken feedObserver_ = 0;
};

}  // namespace murmly
