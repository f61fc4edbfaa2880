#pragma once

#include "Platform/Persistence/Database.hpp"
#include "Platform/Persistence/ModelContext.hpp"
#include "Platform/Persistence/Schema.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace persistence {

// The on-disk store of one schema with its main context. A new file gets the schema's tables and
// its version; an existing file must carry the same version. Throws PersistenceError: openFailed
// when the file cannot be opened or is not a database, schemaMismatch for another version.
class ModelContainer {
public:
    ModelContainer(std::filesystem::path path, Schema schema);

    // Moves the store at `from`, open nowhere, to `to`, together with its write-ahead log and
    // shared-memory index (`from` + "-wal"/"-shm" to `to` + "-wal"/"-shm"): changes not yet
    // checkpointed live only in the log, and a log left behind would be read into whatever
    // store is made at `from` next. Companions that do not exist are no failure. Sets `error`
    // to the first failure; when the main file cannot be moved, nothing is.
    static void moveStore(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error);

    const std::filesystem::path& path() const noexcept { return database_->path(); }
    const Schema& schema() const noexcept { return schema_; }
    // The version recorded in the file.
    std::string storedSchemaVersion();
    ModelContext& mainContext() noexcept { return *mainContext_; }

private:
    Schema schema_;
    std::unique_ptr<Database> database_;
    std::unique_ptr<ModelContext> mainContext_;
};

}  // namespace persistence
