#pragma once

#include "Platform/Persistence/Statement.hpp"

#include <filesystem>
#include <string_view>

struct sqlite3;

namespace persistence {

// An open SQLite file. The file holds private data (every dictated text), so it is created
// readable by its owner only (0600) in folders that only the owner can enter (0700); the
// journal files that SQLite makes beside it inherit the file's mode.
class Database {
public:
    // Opens the file, creating it and its missing folders. Throws PersistenceError(openFailed).
    explicit Database(std::filesystem::path path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

    Statement prepare(std::string_view sql);
    // Runs statements that take no values (schema creation, transaction control).
    void execute(std::string_view sql);

private:
    sqlite3* db_ = nullptr;
    std::filesystem::path path_;
};

}  // namespace persistence
