#include "Platform/Persistence/Database.hpp"

#include "Platform/Persistence/PersistenceError.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace persistence {
namespace {

// Folders and files that cannot be made or opened are a passing trouble (permissions, a full
// disk), never a sign of a damaged store.
[[noreturn]] void unavailable(const std::filesystem::path& path, const std::string& detail) {
    throw PersistenceError(PersistenceError::Case::unavailable, path, detail);
}

// Creates each missing folder of the path with mode 0700 (existing folders are left as they are:
// they may be shared ones such as ~/.local/share).
void createPrivateFolders(const std::filesystem::path& folder) {
    if (folder.empty() || std::filesystem::exists(folder)) return;
    createPrivateFolders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        unavailable(folder, std::strerror(errno));
    }
}

// Gives the write-ahead log and shared-memory index of an existing store the store's mode: SQLite
// makes them with the mode the file had, so ones made while the file was read-only would keep
// every later connection from writing.
void makeCompanionsWritable(const std::filesystem::path& path) {
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string companion = path.string() + suffix;
        struct stat info {};
        if (::stat(companion.c_str(), &info) == 0 && (info.st_mode & 0777) != 0600) ::chmod(companion.c_str(), 0600);
    }
}

// Creates the file 0600 before SQLite sees it, since SQLite would create it 0644 less the
// umask; an existing store is narrowed to 0600 as well. An existing store is never opened here:
// POSIX locks belong to the process, so closing any descriptor of the file would drop the locks
// that other connections of this process hold on it, and another program could then fold the
// write-ahead log away under them.
void createPrivateFile(const std::filesystem::path& path) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) {
        if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) unavailable(path, std::strerror(errno));
        if ((existing.st_mode & 0777) != 0600 && ::chmod(path.c_str(), 0600) != 0) unavailable(path, std::strerror(errno));
        return;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) unavailable(path, std::strerror(errno));
    struct stat info {};
    int status = ::fstat(fd, &info);
    if (status == 0 && (info.st_mode & 0777) != 0600) status = ::fchmod(fd, 0600);
    const int error = errno;
    ::close(fd);
    if (status != 0) unavailable(path, std::strerror(error));
}

// The file as an SQLite URI that says it does not change: read without its write-ahead log and
// shared-memory index, for a store whose folder does not let SQLite make them.
std::string immutableUri(const std::filesystem::path& path) {
    std::string uri = "file:";
    for (const char c : path.string()) {
        if (c == '%' || c == '?' || c == '#') {
            static constexpr char hex[] = "0123456789abcdef";
            uri += '%';
            uri += hex[(c >> 4) & 0xf];
            uri += hex[c & 0xf];
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
}

}  // namespace

Database::Database(std::filesystem::path path, Access access) : path_(std::move(path)), access_(access) {
    switch (access_) {
    case Access::readWrite:
        createPrivateFolders(path_.parent_path());
        createPrivateFile(path_);
        makeCompanionsWritable(path_);
        open(path_.string(), SQLITE_OPEN_READWRITE);
        break;
    case Access::readOnly:
        try {
            open(path_.string(), SQLITE_OPEN_READONLY);
        } catch (const PersistenceError& error) {
            // A store in a folder that cannot be written has no index to read it through.
            if (error.errorCase() != PersistenceError::Case::unavailable) throw;
            open(immutableUri(path_), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
        }
        break;
    case Access::standIn:
        open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        break;
    }
}

void Database::open(const std::string& name, int flags) {
    const int status = sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (status != SQLITE_OK) {
        const std::string detail = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(status);
        const int code = db_ ? sqlite3_extended_errcode(db_) : status;
        sqlite3_close(db_);
        db_ = nullptr;
        throw PersistenceError((code & 0xff) == SQLITE_NOTADB ? PersistenceError::Case::openFailed
                                                              : PersistenceError::Case::unavailable,
                               path_, detail, code);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 2000);
    try {
        // Reading the schema proves the file is a database before anything else touches it.
        prepare("SELECT count(*) FROM sqlite_master").run();
        execute("PRAGMA foreign_keys = ON");
    } catch (const PersistenceError& error) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw PersistenceError(error.isPassing() ? PersistenceError::Case::unavailable : PersistenceError::Case::openFailed,
                               path_, error.detail(), error.resultCode());
    }
}

Database::~Database() {
    sqlite3_close(db_);
}

Statement Database::prepare(std::string_view sql) {
    return Statement(db_, sql, path_);
}

void Database::execute(std::string_view sql) {
    char* message = nullptr;
    const std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string detail = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw PersistenceError(PersistenceError::Case::statementFailed, path_, detail, sqlite3_extended_errcode(db_));
    }
}

void Database::adopt(Database& other) noexcept {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
    access_ = other.access_;
}

}  // namespace persistence
