// Reading the Wayland clipboard where it cannot be read: the failure says what was tried.
#include "Platform/Input/InputError.hpp"
#include "Platform/Input/WaylandSelection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace input {
namespace {

TEST(WaylandSelection, AReadWithoutAWaylandDisplaySaysTheClipboardCannotBeRead) {
    const char* before = std::getenv("WAYLAND_DISPLAY");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::unsetenv("WAYLAND_DISPLAY");
    try {
        WaylandSelection::read(std::chrono::milliseconds(100));
        ADD_FAILURE() << "read without a display";
    } catch (const InputError& error) {
        EXPECT_EQ(error.errorCase(), InputError::Case::clipboardUnreadable);
        EXPECT_EQ(error.description(), "The Wayland clipboard cannot be read: no Wayland display");
    }
    if (saved) ::setenv("WAYLAND_DISPLAY", saved->c_str(), 1);
}

}  // namespace
}  // namespace input
