#pragma once

#include "Platform/Foundation/UserDefaults.hpp"

#include <nlohmann/json.hpp>

#include <vector>
#include <optional>
#include <string>
#include <string_view>

namespace murmly {

// A setting in the user defaults: its key and the value it reads as while absent.
template <typename T>
struct SettingKey {
    std::string_view name;
    T defaultValue;

    std::string key() const { return std::string(name); }
};

// A text setting that has no value until the user gives one.
struct OptionalTextSettingKey {
    std::string_view name;

    std::string key() const { return std::string(name); }
};

// Every setting of the application in the user defaults, each key once with its default once.
// Every reader and writer goes through this table, so that a key cannot be misspelt in one place
// and a default cannot differ between the pipeline and the view that edits it. The names and
// types are those of the stored settings file and must not change.
struct Settings {
    using BoolKey = SettingKey<bool>;
    using TextKey = SettingKey<std::string_view>;

    // Dictation pipeline.
    static constexpr BoolKey isOnboardingComplete{"isOnboardingComplete", false};
    static constexpr BoolKey autoDetectLanguage{"autoDetectLanguage", true};
    static constexpr TextKey selectedLanguage{"selectedLanguage", "auto"};
    static constexpr BoolKey restoreClipboard{"restoreClipboard", true};
    static constexpr BoolKey toggleModeEnabled{"toggleModeEnabled", true};
    static constexpr BoolKey pushToTalkEnabled{"pushToTalkEnabled", true};
    static constexpr TextKey selectedSTTEngine{"selectedSTTEngine", "parakeet"};

    // Text enhancement.
    static constexpr BoolKey llmEnabled{"llmEnabled", false};
    static constexpr TextKey llmProvider{"llmProvider", "none"};
    static constexpr TextKey enhancementPromptId{"enhancementPromptId", "clean"};
    static constexpr TextKey customPrompt{
        "customPrompt",
        "Remove filler words, add punctuation, and condense long dictations into a concise summary. "
        "Return only the cleaned text, nothing else."};
    static constexpr TextKey claudeModel{"claudeModel", "claude-sonnet-4-20250514"};
    static constexpr TextKey openAIModel{"openAIModel", "gpt-4o-mini"};
    static constexpr TextKey localLLMModel{"localLLMModel", "mlx-community/Qwen2.5-3B-Instruct-4bit"};
    // Set once the API key metadata below has been rebuilt from the keychain.
    static constexpr BoolKey keychainMetadataMigrated{"keychain_metadata_migrated", false};

    // Updates: the https address of the update feed; without one no check is possible.
    static constexpr OptionalTextSettingKey updateFeedURL{"updateFeedURL"};

    // Shortcuts: set while the desktop's shortcut portal, last asked, bound none of the
    // shortcuts; what it holds for (the desktop, the portal's version, the shortcuts), as text.
    static constexpr OptionalTextSettingKey shortcutsUnboundByDesktop{"shortcutsUnboundByDesktop"};

    // Keys made from a name: whether a key is stored for an API key account ("claude_api_key"),
    // its masked preview and its fingerprint (a hash that tells keys apart without revealing
    // them); the recorded combination of a named global shortcut.
    static std::string apiKeyExists(std::string_view account) { return std::string(account) + "_exists"; }
    static std::string apiKeyPreview(std::string_view account) { return std::string(account) + "_preview"; }
    static std::string apiKeyFingerprint(std::string_view account) { return std::string(account) + "_fingerprint"; }
    static std::string shortcut(std::string_view name) { return "shortcut." + std::string(name); }

    // A boolean setting. A default-true setting counts only a stored boolean (anything else reads
    // true); a default-false setting reads a stored number or a "yes"/"true" text leniently, the
    // way the user defaults read booleans.
    static bool read(const foundation::UserDefaults& defaults, const BoolKey& setting) {
        if (setting.defaultValue) return defaults.optionalBool(setting.key()).value_or(true);
        return defaults.bool_(setting.key());
    }
    // A text setting: the stored text (a stored number as its text), else the default.
    static std::string read(const foundation::UserDefaults& defaults, const TextKey& setting) {
        return defaults.string(setting.key()).value_or(std::string(setting.defaultValue));
    }
    static std::optional<std::string> read(const foundation::UserDefaults& defaults,
                                           const OptionalTextSettingKey& setting) {
        return defaults.string(setting.key());
    }

    static void write(foundation::UserDefaults& defaults, const BoolKey& setting, bool value) {
        defaults.set(setting.key(), value);
    }
    static void write(foundation::UserDefaults& defaults, const TextKey& setting, std::string_view value) {
        defaults.set(setting.key(), std::string(value));
    }

    // The fixed keys with their defaults as stored values (null: no default), in the order above.
    struct Entry {
        std::string_view name;
        nlohmann::json defaultValue;
    };
    static std::vector<Entry> table();
};

}  // namespace murmly
