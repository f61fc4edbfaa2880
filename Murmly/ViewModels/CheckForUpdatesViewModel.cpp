#include "Murmly/ViewModels/CheckForUpdatesViewModel.hpp"

#include "Murmly/Core/ApplicationVersion.hpp"
#include "Murmly/Core/Settings.hpp"

#include <QPointer>

namespace murmly {

CheckForUpdatesViewModel::CheckForUpdatesViewModel(foundation::UserDefaults& defaults,
                                                   std::unique_ptr<softwareupdate::UserDriver> userDriver,
                                                   QObject* parent)
    : QObject(parent), defaults_(defaults), userDriver_(std::move(userDriver)) {
    updaterController_ = std::make_unique<softwareupdate::StandardUpdaterController>(
        /*startingUpdater=*/true, applicationVersion, feedURL(), *userDriver_);
    canCheckForUpdates_ = updaterController_->updater().canCheckForUpdates();
    // The updater reports from its checking thread; the value is taken over on the GUI thread.
    QPointer<CheckForUpdatesViewModel> self(this);
    updaterController_->updater().observeCanCheckForUpdates([self](bool) {
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (self) self->setCanCheckForUpdates(self->updaterController_->updater().canCheckForUpdates());
            },
            Qt::QueuedConnection);
    });
    feedObserver_ = defaults_.observe(Settings::updateFeedURL.key(), [self](const std::string&) {
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (self) self->updaterController_->updater().setFeedURL(self->feedURL());
            },
            Qt::QueuedConnection);
    });
}

CheckForUpdatesViewModel::~CheckForUpdatesViewModel() {
    defaults_.removeObserver(feedObserver_);
    // Stops a running check before the user driver goes away.
    updaterController_.reset();
}

std::optional<std::string> CheckForUpdatesViewModel::feedURL() const {
    auto url = Settings::read(defaults_, Settings::updateFeedURL);
    if (url && url->empty()) return std::nullopt;
    return url;
}

void CheckForUpdatesViewModel::setCanCheckForUpdates(bool value) {
    if (value == canCheckForUpdates_) return;
    canCheckForUpdates_ = value;
    emit canCheckForUpdatesChanged();
}

}  // namespace murmly
