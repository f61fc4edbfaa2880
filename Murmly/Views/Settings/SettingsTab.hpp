#pragma once

#include <QString>

#include <array>
#include <optional>
#include <string_view>

namespace murmly {

// The tabs of the settings window, in the order of its sidebar.
enum class SettingsTab { general, hotkeys, transcription, ai, about };

std::string_view rawValue(SettingsTab tab);
std::optional<SettingsTab> settingsTabFromRawValue(std::string_view text);
const std::array<SettingsTab, 5>& allSettingsTabs();
// The sidebar row: "General", "Hotkeys", "Transcription", "AI Processing", "About".
QString title(SettingsTab tab);
// The row's symbol: "gear", "keyboard", "waveform", "brain", "info.circle".
QString icon(SettingsTab tab);

}  // namespace murmly
