#include "Platform/Portal/PortalResponse.hpp"

namespace portal {

QString PortalResponse::describe() const {
    switch (outcome) {
    case Outcome::success: return "granted";
    case Outcome::cancelled: return "refused by the user";
    case Outcome::ended: return "ended by the desktop";
    case Outcome::failed:
    case Outcome::unanswered: return error.isEmpty() ? QString("failed") : error;
    }
    return error;
}

}  // namespace portal
