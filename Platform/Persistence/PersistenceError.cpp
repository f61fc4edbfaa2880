#include "Platform/Persistence/PersistenceError.hpp"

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
    }
    return detail;
}

}  // namespace

PersistenceError::PersistenceError(Case errorCase, std::filesystem::path path, std::string detail)
    : CaseError(errorCase, describe(errorCase, path, detail)),
      path_(std::move(path)),
      detail_(std::move(detail)) {}

}  // namespace persistence
