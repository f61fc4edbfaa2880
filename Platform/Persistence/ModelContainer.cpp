#include "Platform/Persistence/ModelContainer.hpp"

#include "Platform/Persistence/PersistenceError.hpp"

#include <optional>

namespace persistence {
namespace {

constexpr const char* versionKey = "schema_version";

std::optional<std::string> readVersion(Database& database) {
    auto query = database.prepare("SELECT value FROM schema_metadata WHERE key = ?1");
    query.bind(1, versionKey);
    if (query.step()) return query.text(0);
    return std::nullopt;
}

}  // namespace

ModelContainer::ModelContainer(std::filesystem::path path, Schema schema)
    : schema_(std::move(schema)), database_(std::make_unique<Database>(std::move(path))) {
    try {
        database_->execute("PRAGMA journal_mode = WAL");
        database_->execute("BEGIN IMMEDIATE");
        try {
            database_->execute("CREATE TABLE IF NOT EXISTS schema_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
            const auto stored = readVersion(*database_);
            if (!stored) {
                for (const auto& statement : schema_.createStatements) database_->execute(statement);
                auto insert = database_->prepare("INSERT INTO schema_metadata (key, value) VALUES (?1, ?2)");
                insert.bind(1, versionKey).bind(2, schema_.version).run();
            } else if (*stored != schema_.version) {
                throw PersistenceError(PersistenceError::Case::schemaMismatch, database_->path(),
                                       "version " + *stored + " found, " + schema_.version + " expected");
            }
            database_->execute("COMMIT");
        } catch (...) {
            database_->execute("ROLLBACK");
            throw;
        }
    } catch (const PersistenceError& error) {
        if (error.errorCase() == PersistenceError::Case::schemaMismatch) throw;
        // Anything else at this point means the file is not a store we can use.
        throw PersistenceError(PersistenceError::Case::openFailed, database_->path(), error.detail());
    }
    mainContext_ = std::make_unique<ModelContext>(*database_);
}

void ModelContainer::moveStore(const std::filesystem::path& from, const std::filesystem::path& to,
                               std::error_code& error) {
    error.clear();
    std::filesystem::rename(from, to, error);
    if (error) return;
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::filesystem::path companion = from.string() + suffix;
        std::error_code missing;
        if (!std::filesystem::exists(std::filesystem::symlink_status(companion, missing))) continue;
        std::error_code failed;
        std::filesystem::rename(companion, to.string() + suffix, failed);
        if (failed && !error) error = failed;
    }
}

std::string ModelContainer::storedSchemaVersion() {
    return readVersion(*database_).value_or(std::string());
}

}  // namespace persistence
