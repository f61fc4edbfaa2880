#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace foundation {

/// The user's settings: one JSON object in a file that only the user can read (0600, in a 0700
/// folder), rewritten atomically on every change. Values keep their JSON type, so a stored
/// boolean reads back as a boolean and a text as a text. Safe to use from several threads.
///
/// Reads look at the stored value first, then at the registered defaults. The typed readers
/// convert like a settings store does: `bool_` is false, `integer` and `double_` are 0 and
/// `string` is nothing when a key is absent or holds something they cannot read. The
/// `optional...` readers give a value only when the key holds that JSON type.
///
/// A file that does not hold a JSON object does not stop the application: it is moved aside to
/// "<file>.corrupt" (or "<file>.corrupt-2", "-3"... so that no earlier copy is lost), the
/// settings start empty and `loadError()` says what happened. A file that cannot be read at all
/// (no permission, an I/O error) stays where it is and is not overwritten by this store's saves;
/// `loadError()` says so too.
class UserDefaults {
public:
    using Observer = std::function<void(const std::string& key)>;
    using ObserverToken = std::uint64_t;

    explicit UserDefaults(std::filesystem::path file);
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    /// The application's settings, in `standardPath()`.
    static UserDefaults& standard();
    /// $XDG_CONFIG_HOME/Murmly/settings.json (~/.config when the variable is unset).
    static std::filesystem::path standardPath();

    const std::filesystem::path& path() const { return path_; }

    std::optional<nlohmann::json> object(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    bool bool_(const std::string& key) const;
    std::int64_t integer(const std::string& key) const;
    double double_(const std::string& key) const;

    std::optional<bool> optionalBool(const std::string& key) const;
    std::optional<std::int64_t> optionalInteger(const std::string& key) const;
    std::optional<double> optionalDouble(const std::string& key) const;

    /// Stores the value and writes the file. A null value removes the key.
    void set(const std::string& key, nlohmann::json value);
    void remove(const std::string& key);

    /// Values read for keys that hold nothing. Kept in memory only; later calls add to and
    /// replace earlier ones. `defaults` must be a JSON object.
    void registerDefaults(const nlohmann::json& defaults);

    /// Calls `observer` with the key after its stored value changed through set or remove,
    /// on the thread that changed it, outside the store's lock.
    ObserverToken observe(const std::string& key, Observer observer);
    void removeObserver(ObserverToken token);

    /// Why the file could not be used when the store was created (moved aside when it did not
    /// parse, left in place when it could not be read), or nothing.
    std::optional<std::string> loadError() const;
    /// Returns the load error once and forgets it, so that it is shown only once.
    std::optional<std::string> takeLoadError();
    /// Why the last write of the file failed, or nothing when it succeeded. A failed write
    /// keeps the value in memory.
    std::optional<std::string> saveError() const;
    /// Writes the file again when the last write failed (the folder may have become writable,
    /// the disk may have room again); true when the file holds every value.
    bool synchronize();
    /// Calls `observer` when writing starts to fail (with the reason) and when a later write goes
    /// through again (with nothing), on the thread that wrote, outside the store's lock.
    using SaveErrorObserver = std::function<void(const std::optional<std::string>& error)>;
    ObserverToken observeSaveError(SaveErrorObserver observer);

private:
    struct ObserverEntry {
        std::string key;
        Observer observer;
    };

    const nlohmann::json* lookUp(const std::string& key) const;  // with mutex_ held
    void load();
    void save();  // with mutex_ held
    void notify(const std::string& key);
    void notifySaveError(const std::optional<std::string>& error);

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    nlohmann::json values_ = nlohmann::json::object();
    nlohmann::json defaults_ = nlohmann::json::object();
    std::optional<std::string> loadError_;
    std::optional<std::string> saveError_;
    bool keepUnreadableFile_ = false;  // the file could not be read: saves would destroy it

    std::mutex observersMutex_;
    std::map<ObserverToken, std::shared_ptr<ObserverEntry>> observers_;
    std::map<ObserverToken, std::shared_ptr<SaveErrorObserver>> saveErrorObservers_;
    ObserverToken nextToken_ = 1;
};

}  // namespace foundation
