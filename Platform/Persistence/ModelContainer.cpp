#include "Platform/Persistence/ModelContainer.hpp"

#include "Platform/Persistence/PersistenceError.hpp"

#include <optional>

namespace persistence {
namespace {

constexpr const char* versionKey = "schema_version";

bool hasMetadata(Database& database) {
    auto query = database.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_metadata'");
    return query.step() && query.integer(0) > 0;
}

std::optional<std::string> readVersion(Database& database) {
    if (!hasMetadata(database)) return std::nullopt;
    auto query = database.prepare("SELECT value FROM schema_metadata WHERE key = ?1");
    query.bind(1, versionKey);
    if (query.step()) return query.text(0);
    return std::nullopt;
}

void requireVersion(Database& database, const std::string& stored, const Schema& schema) {
    if (stored != schema.version) {
        throw PersistenceError(PersistenceError::Case::schemaMismatch, database.path(),
                               "version " + stored + " found, " + schema.version + " expected");
    }
}

// The failure of opening a store, sorted by what the caller may do about it: a passing trouble
// is `unavailable` (the file stays), the rest says the file is not this store.
PersistenceError classified(const PersistenceError& error, const std::filesystem::path& path) {
    if (error.errorCase() == PersistenceError::Case::schemaMismatch ||
        error.errorCase() == PersistenceError::Case::unavailable) {
        return error;
    }
    return PersistenceError(error.isPassing() ? PersistenceError::Case::unavailable : PersistenceError::Case::openFailed,
                            path, error.detail(), error.resultCode());
}

// Reads the version, and writes the tables into a file that has none. An existing store of the
// right version is only read here, so that another program's write lock does not stop the open.
void prepareForWriting(Database& database, const Schema& schema) {
    try {
        // Already the mode of an existing store, in which case this writes nothing. A lock
        // held elsewhere can stop the change; the next open makes it.
        database.execute("PRAGMA journal_mode = WAL");
    } catch (const PersistenceError& error) {
        if (!error.isPassing()) throw;
    }
    if (const auto stored = readVersion(database)) {
        requireVersion(database, *stored, schema);
        return;
    }
    database.execute("BEGIN IMMEDIATE");
    try {
        database.execute("CREATE TABLE IF NOT EXISTS schema_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
        if (const auto stored = readVersion(database)) {
            requireVersion(database, *stored, schema);  // written by another program meanwhile
        } else {
            for (const auto& statement : schema.createStatements) database.execute(statement);
            auto insert = database.prepare("INSERT INTO schema_metadata (key, value) VALUES (?1, ?2)");
            insert.bind(1, versionKey).bind(2, schema.version).run();
        }
        database.execute("COMMIT");
    } catch (...) {
        try {
            database.execute("ROLLBACK");
        } catch (...) {
            // The transaction is gone already.
        }
        throw;
    }
}

// True when SQLite reads the file and finds it damaged; false when it is sound or cannot be
// read now, which proves nothing.
bool failsIntegrityCheck(const std::filesystem::path& path) {
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) return false;
    try {
        Database reading(path, Database::Access::readOnly);
        auto check = reading.prepare("PRAGMA integrity_check");
        return !check.step() || check.text(0) != "ok" || check.step();
    } catch (const PersistenceError& error) {
        return error.errorCase() == PersistenceError::Case::openFailed || error.isDamage();
    }
}

std::unique_ptr<Database> openForWriting(const std::filesystem::path& path, const Schema& schema) {
    try {
        auto database = std::make_unique<Database>(path);
        prepareForWriting(*database, schema);
        return database;
    } catch (const PersistenceError& error) {
        PersistenceError sorted = classified(error, path);
        // A file that cannot be written now is set aside only when it is damaged as well.
        if (sorted.errorCase() == PersistenceError::Case::unavailable && failsIntegrityCheck(path)) {
            throw PersistenceError(PersistenceError::Case::openFailed, path,
                                   "it fails SQLite's integrity check (" + error.detail() + ")", error.resultCode());
        }
        throw sorted;
    }
}

// A connection that only reads the store, or, when nothing can be read yet (or the file has no
// tables), an empty store of this schema in memory that refuses writes, so that saves keep their
// changes for the real file.
std::unique_ptr<Database> openForReadingOnly(const std::filesystem::path& path, const Schema& schema) {
    try {
        auto reading = std::make_unique<Database>(path, Database::Access::readOnly);
        if (const auto stored = readVersion(*reading)) {
            requireVersion(*reading, *stored, schema);
            return reading;
        }
    } catch (const PersistenceError& error) {
        const PersistenceError sorted = classified(error, path);
        if (sorted.errorCase() != PersistenceError::Case::unavailable) throw sorted;
    }
    auto standIn = std::make_unique<Database>(path, Database::Access::standIn);
    for (const auto& statement : schema.createStatements) standIn->execute(statement);
    standIn->execute("PRAGMA query_only = ON");
    return standIn;
}

}  // namespace

ModelContainer::ModelContainer(std::filesystem::path path, Schema schema)
    : schema_(std::move(schema)), database_(openForWriting(path, schema_)) {
    makeContext();
}

ModelContainer::ModelContainer(ReadOnly, std::filesystem::path path, Schema schema)
    : schema_(std::move(schema)), database_(openForReadingOnly(path, schema_)) {
    makeContext();
}

std::unique_ptr<ModelContainer> ModelContainer::openForReading(std::filesystem::path path, Schema schema) {
    return std::unique_ptr<ModelContainer>(new ModelContainer(ReadOnly{}, std::move(path), std::move(schema)));
}

void ModelContainer::makeContext() {
    mainContext_ = std::make_unique<ModelContext>(*database_);
    mainContext_->setPrepareForWriting([this] { reopenForWriting(); });
}

void ModelContainer::reopenForWriting() {
    if (!isReadOnly()) return;
    // SQLite shares one shared-memory index per file within a process, opened as the first
    // connection could: a writing connection opened beside the reading one would inherit its
    // read-only index. So the reading connection goes first, and comes back when writing fails.
    const std::filesystem::path path = database_->path();
    Database closed(std::filesystem::path(), Database::Access::standIn);
    database_->adopt(closed);
    try {
        auto writable = openForWriting(path, schema_);
        database_->adopt(*writable);
    } catch (...) {
        try {
            auto reading = openForReadingOnly(path, schema_);
            database_->adopt(*reading);
        } catch (...) {
            // Readable a moment ago, now not this store: an empty one stands in.
            auto standIn = openForReadingOnly({}, schema_);
            database_->adopt(*standIn);
        }
        throw;
    }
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
