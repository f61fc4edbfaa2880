#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace persistence {

// A failure of the on-disk store: opening it, a schema it cannot serve, or a statement that
// SQLite refused. The detail carries SQLite's own message.
class PersistenceError : public std::runtime_error {
public:
    enum class Case { openFailed, schemaMismatch, statementFailed };

    PersistenceError(Case errorCase, std::filesystem::path path, std::string detail);

    Case errorCase() const noexcept { return case_; }
    const std::filesystem::path& path() const noexcept { return path_; }
    const std::string& detail() const noexcept { return detail_; }
    std::string description() const { return what(); }

private:
    Case case_;
    std::filesystem::path path_;
    std::string detail_;
};

}  // namespace persistence
