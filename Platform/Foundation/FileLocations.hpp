#pragma once

#include <filesystem>

namespace foundation {

/// The user's standard folders, after the XDG base-directory rules: a variable that is unset,
/// empty or not an absolute path is ignored and the default under the home folder is used.
/// The folders are named, not created.
class FileLocations {
public:
    /// $XDG_DATA_HOME or ~/.local/share: data the application keeps (models, history).
    static std::filesystem::path applicationSupport();
    /// $XDG_CACHE_HOME or ~/.cache: data that can be fetched or computed again.
    static std::filesystem::path caches();
    /// $XDG_CONFIG_HOME or ~/.config: settings.
    static std::filesystem::path config();
    /// The process's temporary folder ($TMPDIR or /tmp).
    static std::filesystem::path temporary();
    /// $HOME, or the home folder of the user's account entry when HOME is unset or relative.
    /// Throws std::runtime_error when neither gives an absolute path.
    static std::filesystem::path home();
};

}  // namespace foundation
