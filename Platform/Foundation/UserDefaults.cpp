#include "Platform/Foundation/UserDefaults.hpp"

#include "Platform/Foundation/FileLocations.hpp"
#include "Platform/Foundation/LogSink.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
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

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : path_(std::move(file)) { load(); }

UserDefaults& UserDefaults::standard() {
    static UserDefaults defaults(standardPath());
    return defaults;
}

std::filesystem::path UserDefaults::standardPath() { return FileLocations::config() / "Murmly" / "settings.json"; }

void UserDefaults::load() {
    std::error_code error;
    if (!std::filesystem::exists(path_, error)) {
        return;
    }
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string problem;
    if (!in) {
        problem = "cannot read " + path_.string() + ": " + std::strerror(errno);
    } else if (text.str().find_first_not_of(" \t\r\n") == std::string::npos) {
        return;  // an empty file holds no settings, and nothing is lost by starting afresh
    } else {
        nlohmann::json parsed = nlohmann::json::parse(text.str(), nullptr, false);
        if (parsed.is_discarded()) {
            problem = "the settings file " + path_.string() + " is not valid JSON";
        } else if (!parsed.is_object()) {
            problem = "the settings file " + path_.string() + " does not hold a JSON object";
        } else {
            values_ = std::move(parsed);
            return;
        }
    }
    std::filesystem::path aside = path_;
    aside += ".corrupt";
    std::filesystem::rename(path_, aside, error);
    problem += error ? "; it could not be moved aside (" + error.message() + ")"
                     : "; it was moved to " + aside.string() + " and the settings start afresh";
    loadError_ = problem;
    logError(problem);
}

void UserDefaults::save() {
    try {
        writeFileAtomically(path_, values_.dump(2) + "\n");
        saveError_.reset();
    } catch (const std::exception& error) {
        saveError_ = "cannot save the settings to " + path_.string() + ": " + error.what();
        logError(*saveError_);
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
    {
        std::lock_guard lock(mutex_);
        if (auto it = values_.find(key); it != values_.end() && *it == value) {
            return;
        }
        values_[key] = std::move(value);
        save();
    }
    notify(key);
}

void UserDefaults::remove(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        if (values_.erase(key) == 0) {
            return;
        }
        save();
    }
    notify(key);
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
