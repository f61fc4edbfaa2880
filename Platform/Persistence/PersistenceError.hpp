#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace persistence {

enum class PersistenceErrorCase { openFailed, schemaMismatch, statementFailed };

// A failure of the on-disk store: opening it, a schema it cannot serve, or a statement that
// SQLite refused. The detail carries SQLite's own message.
class PersistenceError : public foundation::CaseError<PersistenceErrorCase> {
public:
    using Case = PersistenceErrorCase;

    PersistenceError(Case errorCase, std::filesystem::path path, std::string detail);

    const std::filesystem::path& path() const noexcept { return path_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    std::filesystem::path path_;
    std::string detail_;
};

}  // namespace persistence
