#pragma once

#include "Platform/Persistence/Statement.hpp"

#include <filesystem>
#include <string>
#include <string_view>

struct sqlite3;

namespace persistence {

// An open SQLite file. The file holds private data (every dictated text), so it is created
// readable by its owner only (0600) in folders that only the owner can enter (0700); the
// journal files that SQLite makes beside it inherit the file's mode.
class Database {
public:
    enum class Access {
        readWrite,  // creates the file and its missing folders
        readOnly,   // reads an existing file and writes nothing, not even its journal files
        standIn,    // an empty database in memory that stands for the file until it can be opened
    };

    // Throws PersistenceError: unavailable when the folders or the file cannot be made or opened
    // (a permission, a full disk, a lock held elsewhere), openFailed when the file is not a
    // database.
    explicit Database(std::filesystem::path path, Access access = Access::readWrite);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    Access access() const noexcept { return access_; }

    Statement prepare(std::string_view sql);
    // Runs statements that take no values (schema creation, transaction control).
    void execute(std::string_view sql);

    // Takes over the connection of `other` (opened on the same path), which is left closed;
    // statements of the old connection must be finished. Contexts keep this object.
    void adopt(Database& other) noexcept;

private:
    void open(const std::string& name, int flags);

    sqlite3* db_ = nullptr;
    std::filesystem::path path_;
    Access access_ = Access::readWrite;
};

}  // namespace persistence
