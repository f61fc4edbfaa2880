#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace persistence {

// openFailed: the file is not a store this container can use (not a database, damaged, or the
// tables of another program); schemaMismatch: a store of another version; statementFailed: a
// statement that SQLite refused; unavailable: the file may well be fine but cannot be opened or
// written now (another program holds its lock, the disk is full, no permission, an I/O error).
enum class PersistenceErrorCase { openFailed, schemaMismatch, statementFailed, unavailable };

// A failure of the on-disk store. The detail carries SQLite's own message (or the system's), and
// `resultCode` SQLite's extended result code (0 when the failure did not come from SQLite).
class PersistenceError : public foundation::CaseError<PersistenceErrorCase> {
public:
    using Case = PersistenceErrorCase;

    PersistenceError(Case errorCase, std::filesystem::path path, std::string detail, int resultCode = 0);

    const std::filesystem::path& path() const noexcept { return path_; }
    const std::string& detail() const noexcept { return detail_; }
    int resultCode() const noexcept { return resultCode_; }
    // SQLite found the file damaged or not a database at all.
    bool isDamage() const noexcept;
    // A failure that passes: a lock held elsewhere, a full disk, a permission, an I/O error.
    bool isPassing() const noexcept;

private:
    std::filesystem::path path_;
    std::string detail_;
    int resultCode_ = 0;
};

}  // namespace persistence
