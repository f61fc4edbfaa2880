#include "Platform/Input/SelectionTargets.hpp"

#include <algorithm>
#include <iterator>

namespace input {
namespace {

constexpr std::string_view protocolTargets[] = {"TARGETS", "MULTIPLE",         "TIMESTAMP",       "SAVE_TARGETS", "DELETE",
                                                "INCR",    "INSERT_SELECTION", "INSERT_PROPERTY", "LENGTH"};

}  // namespace

bool isContentType(std::string_view type) {
    return std::find(std::begin(protocolTargets), std::end(protocolTargets), type) == std::end(protocolTargets);
}

}  // namespace input
