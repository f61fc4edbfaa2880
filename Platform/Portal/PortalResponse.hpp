#pragma once

#include <QString>
#include <QVariantMap>

namespace portal {

// How a portal request ended: the Response signal's code (0 success, 1 the user cancelled, 2 the
// interaction ended otherwise), or a failure of our own (the call was refused, the caller gave up),
// or no answer within the time the caller allowed (unanswered).
struct PortalResponse {
    enum class Outcome { success, cancelled, ended, failed, unanswered };

    Outcome outcome = Outcome::failed;
    QVariantMap results;
    // Why, when the outcome is failed: the D-Bus error or "no answer".
    QString error;

    bool succeeded() const noexcept { return outcome == Outcome::success; }
    // The outcome in words, for messages: "cancelled by the user", "ended by the desktop", ...
    QString describe() const;
};

}  // namespace portal
