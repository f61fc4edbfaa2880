#include "Murmly/Views/Settings/SettingsTab.hpp"

#include <QCoreApplication>

namespace murmly {

std::string_view rawValue(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::general: return "general";
    case SettingsTab::hotkeys: return "hotkeys";
    case SettingsTab::transcription: return "transcription";
    case SettingsTab::ai: return "ai";
    case SettingsTab::about: return "about";
    }
    return "general";
}

std::optional<SettingsTab> settingsTabFromRawValue(std::string_view text) {
    for (const SettingsTab tab : allSettingsTabs()) {
        if (rawValue(tab) == text) return tab;
    }
    return std::nullopt;
}

const std::array<SettingsTab, 5>& allSettingsTabs() {
    static const std::array<SettingsTab, 5> tabs{SettingsTab::general, SettingsTab::hotkeys, SettingsTab::transcription,
                                                 SettingsTab::ai, SettingsTab::about};
    return tabs;
}

QString title(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::general: return QCoreApplication::translate("SettingsTab", "General");
    case SettingsTab::hotkeys: return QCoreApplication::translate("SettingsTab", "Hotkeys");
    case SettingsTab::transcription: return QCoreApplication::translate("SettingsTab", "Transcription");
    case SettingsTab::ai: return QCoreApplication::translate("SettingsTab", "AI Processing");
    case SettingsTab::about: return QCoreApplication::translate("SettingsTab", "About");
    }
    return {};
}

QString icon(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::general: return "gear";
    case SettingsTab::hotkeys: return "keyboard";
    case SettingsTab::transcription: return "waveform";
    case SettingsTab::ai: return "brain";
    case SettingsTab::about: return "info.circle";
    }
    return {};
}

}  // namespace murmly
