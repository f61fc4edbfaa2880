#pragma once
// For one scope, the environment of a KDE Plasma 5 session as Plasma sets it (XDG_CURRENT_DESKTOP,
// KDE_SESSION_VERSION): what Murmly reads to word its advice for that desktop.
#include <cstdlib>
#include <optional>
#include <string>

namespace murmly::test {

class PlasmaSession {
public:
    PlasmaSession() {
        for (Saved& saved : saved_) {
            if (const char* value = std::getenv(saved.name)) saved.value = value;
        }
        ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
        ::setenv("KDE_SESSION_VERSION", "5", 1);
    }
    ~PlasmaSession() {
        for (const Saved& saved : saved_) {
            if (saved.value) {
                ::setenv(saved.name, saved.value->c_str(), 1);
            } else {
                ::unsetenv(saved.name);
            }
        }
    }
    PlasmaSession(const PlasmaSession&) = delete;
    PlasmaSession& operator=(const PlasmaSession&) = delete;

private:
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    Saved saved_[2] = {{"XDG_CURRENT_DESKTOP", std::nullopt}, {"KDE_SESSION_VERSION", std::nullopt}};
};

}  // namespace murmly::test
