#pragma once
// For one scope, the environment of a desktop session as the desktop sets it (XDG_CURRENT_DESKTOP,
// KDE_SESSION_VERSION): what Murmly reads to word its advice for that desktop.
#include <cstdlib>
#include <optional>
#include <string>

namespace murmly::test {

class DesktopSession {
public:
    // `kdeSessionVersion` null: the variable is unset, as outside KDE Plasma.
    explicit DesktopSession(const char* currentDesktop, const char* kdeSessionVersion = nullptr) {
        for (Saved& saved : saved_) {
            if (const char* value = std::getenv(saved.name)) saved.value = value;
        }
        ::setenv("XDG_CURRENT_DESKTOP", currentDesktop, 1);
        if (kdeSessionVersion) {
            ::setenv("KDE_SESSION_VERSION", kdeSessionVersion, 1);
        } else {
            ::unsetenv("KDE_SESSION_VERSION");
        }
    }
    ~DesktopSession() {
        for (const Saved& saved : saved_) {
            if (saved.value) {
                ::setenv(saved.name, saved.value->c_str(), 1);
            } else {
                ::unsetenv(saved.name);
            }
        }
    }
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

private:
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    Saved saved_[2] = {{"XDG_CURRENT_DESKTOP", std::nullopt}, {"KDE_SESSION_VERSION", std::nullopt}};
};

// KDE Plasma 5.
class PlasmaSession : public DesktopSession {
public:
    PlasmaSession() : DesktopSession("KDE", "5") {}
};

}  // namespace murmly::test
