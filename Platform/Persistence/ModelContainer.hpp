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
// its version; an existing file must carry the same version. Throws PersistenceError:
// - openFailed when the file is not a database, is damaged, or holds another program's tables:
//   only then may the caller set it aside;
// - schemaMismatch for another version;
// - unavailable when the file cannot be opened for writing now (a lock another program holds
//   for longer than the busy timeout, a full disk, no permission, an I/O error). The file is
//   left as it is; `openForReading` serves it meanwhile.
class ModelContainer {
public:
    ModelContainer(std::filesystem::path path, Schema schema);

    // A container for a store that cannot be written now: it reads the file when it can, and
    // stands in with an empty store in memory when it cannot (the file is missing, or not even
    // readable). It writes nothing there: its context's saves first try to open the file for
    // writing (see reopenForWriting) and fail as long as that fails, keeping their changes.
    // Throws openFailed or schemaMismatch as the constructor does, when the file can be read but
    // is not this store.
    static std::unique_ptr<ModelContainer> openForReading(std::filesystem::path path, Schema schema);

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

    // True while the container only reads (see openForReading).
    bool isReadOnly() const noexcept { return database_->access() != Database::Access::readWrite; }
    // Opens the file for writing, as the constructor does, in place of the reading connection;
    // the context and its staged changes stay. Nothing happens when it is writable already.
    // Throws PersistenceError as the constructor does and then leaves the container as it was.
    void reopenForWriting();

private:
    struct ReadOnly {};
    ModelContainer(ReadOnly, std::filesystem::path path, Schema schema);
    void makeContext();

    Schema schema_;
    std::unique_ptr<Database> database_;
    std::unique_ptr<ModelContext> mainContext_;
};

}  // namespace persistence
