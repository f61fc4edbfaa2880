#include "Platform/Persistence/PersistenceError.hpp"

#include <sqlite3.h>

namespace persistence {
namespace {

std::string describe(PersistenceError::Case errorCase, const std::filesystem::path& path, const std::string& detail) {
    switch (errorCase) {
    case PersistenceError::Case::openFailed:
        return "Cannot open the store " + path.string() + ": " + detail;
    case PersistenceError::Case::schemaMismatch:
        return "The store " + path.string() + " has an unsupported schema: " + detail;
    case PersistenceError::Case::statementFailed:
        return "A statement on the store " + path.string() + " failed: " + detail;
    case PersistenceError::Case::unavailable:
        return "The store " + path.string() + " cannot be written now: " + detail;
    }
    return detail;
}

}  // namespace

PersistenceError::PersistenceError(Case errorCase, std::filesystem::path path, std::string detail, int resultCode)
    : CaseError(errorCase, describe(errorCase, path, detail)),
      path_(std::move(path)),
      detail_(std::move(detail)),
      resultCode_(resultCode) {}

bool PersistenceError::isDamage() const noexcept {
    const int primary = resultCode_ & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool PersistenceError::isPassing() const noexcept {
    if (errorCase() == Case::unavailable) return true;
    switch (resultCode_ & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_NOMEM:
    case SQLITE_NOLFS:
    case SQLITE_AUTH:
        return true;
    default:
        return false;
    }
}

}  // namespace persistence
