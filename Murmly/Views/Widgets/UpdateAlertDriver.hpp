#pragma once

#include "Platform/SoftwareUpdate/UserDriver.hpp"

#include <QString>

namespace murmly {

// Shows the outcome of an update check the user asked for in a small dialog: a newer version
// with its notes and web page (as text; nothing is opened or downloaded), "up to date", or why
// the feed could not be read. Called on the checker's thread; the dialogs open on the GUI thread.
class UpdateAlertDriver : public softwareupdate::UserDriver {
public:
    void showUpdateFound(const softwareupdate::UpdateItem& item, const std::string& currentVersion) override;
    void showUpToDate(const softwareupdate::UpdateItem& item, const std::string& currentVersion) override;
    void showUpdateError(const softwareupdate::UpdateError& error) override;

    struct Message {
        QString title;
        QString text;
        QString informativeText;
    };
    // What each dialog says.
    static Message updateFoundMessage(const softwareupdate::UpdateItem& item, const std::string& currentVersion);
    static Message upToDateMessage(const std::string& currentVersion);
    static Message errorMessage(const softwareupdate::UpdateError& error);

private:
    static void show(Message message);
};

}  // namespace murmly
