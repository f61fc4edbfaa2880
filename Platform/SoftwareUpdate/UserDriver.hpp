#pragma once

#include "Platform/SoftwareUpdate/UpdateError.hpp"
#include "Platform/SoftwareUpdate/UpdateItem.hpp"

#include <string>

namespace softwareupdate {

/// What the user is shown about a check they asked for. The application supplies it (its dialogs);
/// the updater calls it on its checking thread, once per check, so an implementation that shows
/// windows hops to its interface thread itself.
class UserDriver {
public:
    virtual ~UserDriver() = default;

    /// The feed names a version newer than the running one.
    virtual void showUpdateFound(const UpdateItem& item, const std::string& currentVersion) = 0;
    /// The feed names the running version or an older one.
    virtual void showUpToDate(const UpdateItem& item, const std::string& currentVersion) = 0;
    /// The check gave no answer. Not called for a check stopped because the updater went away.
    virtual void showUpdateError(const UpdateError& error) = 0;
};

}  // namespace softwareupdate
