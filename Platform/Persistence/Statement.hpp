#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace persistence {

// One prepared SQLite statement. Values only ever reach SQL through the bind functions, never by
// being pasted into the statement text, so no stored or searched text can change what a
// statement does. Parameters are numbered from 1, result columns from 0.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql, std::filesystem::path path);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, const std::optional<std::string>& text);
    Statement& bindNull(int index);

    // Runs the statement one step; true when a result row is ready to be read.
    bool step();
    // Runs a statement that returns no rows to completion.
    void run();
    // Makes the statement ready to run again, keeping nothing bound.
    void reset();

    bool isNull(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    double real(int column) const;
    std::int64_t integer(int column) const;

private:
    void check(int status) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::filesystem::path path_;
};

}  // namespace persistence
