#include "Platform/Input/SelectionTargets.hpp"

#include <algorithm>
#include <iterator>

namespace input {
namespace {

constexpr std::string_view protocolTargets[] = {
    "TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INCR", "INSERT_SELECTION", "INSERT_PROPERTY", "LENGTH",
    // What the ICCCM lets an owner say of itself rather than of what was copied (xterm offers
    // them all): its program, host, user and window.
    "CLASS", "CLIENT_WINDOW", "HOSTNAME", "HOST_NAME", "IP_ADDRESS", "LIST_LENGTH", "NAME", "OWNER_OS", "PROCESS", "TASK",
    "USER"};

constexpr std::string_view plainTextTypes[] = {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT",
                                               "COMPOUND_TEXT"};

}  // namespace

bool isContentType(std::string_view type) {
    return std::find(std::begin(protocolTargets), std::end(protocolTargets), type) == std::end(protocolTargets);
}

std::span<const std::string_view> textTypes() { return plainTextTypes; }

bool isTextType(std::string_view type) {
    return std::find(std::begin(plainTextTypes), std::end(plainTextTypes), type) != std::end(plainTextTypes);
}

}  // namespace input
