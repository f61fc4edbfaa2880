#include "Platform/Foundation/UserDefaults.hpp"

#include "Platform/Foundation/FileLocations.hpp"
#include "Platform/Foundation/JsonReading.hpp"
#include "Platform/Foundation/LogSink.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace foundation {

namespace {

constexpr const char* logCategory = "UserDefaults";

void logError(const std::string& message) {
    LogSink::write(LogSink::Type::error, "Murmly", logCategory, message);
}

std::string lowercased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

/// A whole text read as a number, else nothing.
std::optional<double> parseNumber(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::int64_t toInteger(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 9.2233720368547758e18) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value <= -9.2233720368547758e18) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);  // toward zero
}

void writeAll(int fd, const std::string& data) {
    std::size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::strerror(errno));
        }
        written += static_cast<std::size_t>(n);
    }
}

/// Writes `contents` to `path` through a private temporary file in the same folder and a rename,
/// so that a reader sees either the old or the new file, never a part of one.
void writeFileAtomically(const std::filesystem::path& path, const std::string& contents) {
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    if (!std::filesystem::exists(folder)) {
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    }
    std::random_device random;
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = path;
        std::string suffix = ".";
        suffix.append(std::to_string(random())).append(".tmp");
        temporary += suffix;
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        throw std::runtime_error("cannot create a file in " + folder.string() + ": " + std::strerror(errno));
    }
    try {
        writeAll(fd, contents);
        if (::fsync(fd) != 0) {
            throw std::runtime_error(std::strerror(errno));
        }
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(temporary.c_str());
        throw std::runtime_error(std::strerror(code));
    }
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);  // makes the rename itself durable
        ::close(folderFd);
    }
}

/// Reads the whole file into `contents`. Nothing when it was read, an empty text when there is
/// no such file, otherwise why it could not be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::string& contents) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? std::string() : std::string(std::strerror(errno));
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int code = errno;
            ::close(fd);
            return std::string(std::strerror(code));
        }
        if (n == 0) {
            break;
        }
        contents.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::nullopt;
}

/// Renames `path` to "<path>.corrupt", or "<path>.corrupt-2", "-3"... when that exists, so that
/// no earlier copy is replaced. Returns the new name.
std::filesystem::path moveAside(const std::filesystem::path& path, std::error_code& error) {
    for (int number = 1; number <= 1000; ++number) {
        std::filesystem::path aside = path;
        aside += number == 1 ? std::string(".corrupt") : ".corrupt-" + std::to_string(number);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            error.clear();
            return aside;
        }
        if (errno == EEXIST) {
            continue;
        }
        if (errno != EINVAL) {  // EINVAL: a file system without RENAME_NOREPLACE
            error.assign(errno, std::generic_category());
            return {};
        }
        if (!std::filesystem::exists(std::filesystem::symlink_status(aside))) {
            std::filesystem::rename(path, aside, error);
            return error ? std::filesystem::path() : aside;
        }
    }
    error = std::make_error_code(std::errc::file_exists);
    return {};
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : path_(std::move(file)) { load(); }

UserDefaults& UserDefaults::standard() {
    static UserDefaults defaults(standardPath());
    return defaults;
}

std::filesystem::path UserDefaults::standardPath() { return FileLocations::config() / "Murmly" / "settings.json"; }

void UserDefaults::load() {
    std::string contents;
    if (auto problem = readWholeFile(path_, contents)) {
        if (problem->empty()) {
            return;  // no file yet
        }
        // Perhaps passing (a permission, a disk): the file may hold good settings, so it stays
        // where it is and is not replaced by this session's saves.
        keepUnreadableFile_ = true;
        loadError_ = "cannot read " + path_.string() + ": " + *problem +
                     "; the file is left in place and the settings start empty for now";
        logError(*loadError_);
        return;
    }
    std::string problem;
    if (contents.find_first_not_of(" \t\r\n") == std::string::npos) {
        return;  // an empty file holds no settings, and nothing is lost by starting afresh
    }
    try {
        nlohmann::json parsed = JsonReading::parse(contents, path_.string());
        if (parsed.is_object()) {
            values_ = std::move(parsed);
            return;
        }
        problem = "the settings file " + path_.string() + " does not hold a JSON object";
    } catch (const JsonReadingError& error) {
        problem = "the settings file " + path_.string() + " is not valid JSON (" + error.reason() + ")";
    }
    std::error_code error;
    const std::filesystem::path aside = moveAside(path_, error);
    problem += error ? "; it could not be moved aside (" + error.message() + ")"
                     : "; it was moved to " + aside.string() + " and the settings start afresh";
    loadError_ = problem;
    logError(problem);
}

void UserDefaults::save() {
    if (keepUnreadableFile_) {
        saveError_ = "the settings are not saved to " + path_.string() +
                     " because that file could not be read and would be replaced";
        return;
    }
    try {
        // A text that is not UTF-8 is written with replacement characters rather than
        // making this and every later save fail.
        writeFileAtomically(path_, values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
        saveError_.reset();
    } catch (const std::exception& error) {
        saveError_ = "cannot save the settings to " + path_.string() + ": " + error.what();
    }
}

const nlohmann::json* UserDefaults::lookUp(const std::string& key) const {
    if (auto it = values_.find(key); it != values_.end()) {
        return &*it;
    }
    if (auto it = defaults_.find(key); it != defaults_.end()) {
        return &*it;
    }
    return nullptr;
}

std::optional<nlohmann::json> UserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (const auto* value = lookUp(key)) {
        return *value;
    }
    return std::nullopt;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    auto value = object(key);
    if (!value) {
        return std::nullopt;
    }
    if (value->is_string()) {
        return value->get<std::string>();
    }
    if (value->is_number()) {
        return value->dump();
    }
    return std::nullopt;
}

bool UserDefaults::bool_(const std::string& key) const {
    auto value = object(key);
    if (!value) {
        return false;
    }
    if (value->is_boolean()) {
        return value->get<bool>();
    }
    if (value->is_number()) {
        return value->get<double>() != 0.0;
    }
    if (value->is_string()) {
        const std::string text = lowercased(value->get<std::string>());
        if (text == "true" || text == "yes") {
            return true;
        }
        auto number = parseNumber(text);
        return number && *number != 0.0;
    }
    return false;
}

std::int64_t UserDefaults::integer(const std::string& key) const {
    auto value = object(key);
    if (!value) {
        return 0;
    }
    if (value->is_boolean()) {
        return value->get<bool>() ? 1 : 0;
    }
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        return number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    if (value->is_number_float()) {
        return toInteger(value->get<double>());
    }
    if (value->is_string()) {
        return toInteger(parseNumber(value->get<std::string>()).value_or(0.0));
    }
    return 0;
}

double UserDefaults::double_(const std::string& key) const {
    auto value = object(key);
    if (!value) {
        return 0.0;
    }
    if (value->is_boolean()) {
        return value->get<bool>() ? 1.0 : 0.0;
    }
    if (value->is_number()) {
        return value->get<double>();
    }
    if (value->is_string()) {
        return parseNumber(value->get<std::string>()).value_or(0.0);
    }
    return 0.0;
}

std::optional<bool> UserDefaults::optionalBool(const std::string& key) const {
    auto value = object(key);
    if (value && value->is_boolean()) {
        return value->get<bool>();
    }
    return std::nullopt;
}

std::optional<std::int64_t> UserDefaults::optionalInteger(const std::string& key) const {
    auto value = object(key);
    if (value && value->is_number()) {
        return integer(key);
    }
    return std::nullopt;
}

std::optional<double> UserDefaults::optionalDouble(const std::string& key) const {
    auto value = object(key);
    if (value && value->is_number()) {
        return value->get<double>();
    }
    return std::nullopt;
}

void UserDefaults::set(const std::string& key, nlohmann::json value) {
    if (value.is_null()) {
        remove(key);
        return;
    }
    bool failingBefore = false;
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        if (auto it = values_.find(key); it != values_.end() && *it == value) {
            return;
        }
        values_[key] = std::move(value);
        failingBefore = saveError_.has_value();
        save();
        failure = saveError_;
    }
    // Logged and told without the lock: the log's writer and the observers may read the settings.
    if (failure) logError(*failure);
    notify(key);
    if (failingBefore != failure.has_value()) {
        notifySaveError(failure);
    }
}

void UserDefaults::remove(const std::string& key) {
    bool failingBefore = false;
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        if (values_.erase(key) == 0) {
            return;
        }
        failingBefore = saveError_.has_value();
        save();
        failure = saveError_;
    }
    // Logged and told without the lock: the log's writer and the observers may read the settings.
    if (failure) logError(*failure);
    notify(key);
    if (failingBefore != failure.has_value()) {
        notifySaveError(failure);
    }
}

bool UserDefaults::synchronize() {
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        if (!saveError_) {
            return true;
        }
        save();
        failure = saveError_;
    }
    if (failure) logError(*failure);
    if (!failure) {
        notifySaveError(failure);
    }
    return !failure;
}

UserDefaults::ObserverToken UserDefaults::observeSaveError(SaveErrorObserver observer) {
    std::lock_guard lock(observersMutex_);
    ObserverToken token = nextToken_++;
    saveErrorObservers_.emplace(token, std::make_shared<SaveErrorObserver>(std::move(observer)));
    return token;
}

void UserDefaults::notifySaveError(const std::optional<std::string>& error) {
    std::vector<std::shared_ptr<SaveErrorObserver>> observers;
    {
        std::lock_guard lock(observersMutex_);
        for (const auto& [token, observer] : saveErrorObservers_) {
            observers.push_back(observer);
        }
    }
    for (const auto& observer : observers) {
        (*observer)(error);
    }
}

void UserDefaults::registerDefaults(const nlohmann::json& defaults) {
    if (!defaults.is_object()) {
        throw std::invalid_argument("registerDefaults needs a JSON object");
    }
    std::lock_guard lock(mutex_);
    defaults_.update(defaults);
}

UserDefaults::ObserverToken UserDefaults::observe(const std::string& key, Observer observer) {
    std::lock_guard lock(observersMutex_);
    ObserverToken token = nextToken_++;
    observers_.emplace(token, std::make_shared<ObserverEntry>(ObserverEntry{key, std::move(observer)}));
    return token;
}

void UserDefaults::removeObserver(ObserverToken token) {
    std::lock_guard lock(observersMutex_);
    observers_.erase(token);
    saveErrorObservers_.erase(token);
}

void UserDefaults::notify(const std::string& key) {
    std::vector<std::shared_ptr<ObserverEntry>> matching;
    {
        std::lock_guard lock(observersMutex_);
        for (const auto& [token, entry] : observers_) {
            if (entry->key == key) {
                matching.push_back(entry);
            }
        }
    }
    for (const auto& entry : matching) {
        entry->observer(key);
    }
}

std::optional<std::string> UserDefaults::loadError() const {
    std::lock_guard lock(mutex_);
    return loadError_;
}

std::optional<std::string> UserDefaults::takeLoadError() {
    std::lock_guard lock(mutex_);
    return std::exchange(loadError_, std::nullopt);
}

std::optional<std::string> UserDefaults::saveError() const {
    std::lock_guard lock(mutex_);
    return saveError_;
}

}  // namespace foundation
