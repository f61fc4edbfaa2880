#pragma once

#include <string>
#include <vector>

namespace persistence {

// What a container stores: its version, kept in the file, and the statements that create its
// tables in an empty file.
struct Schema {
    std::string version;
    std::vector<std::string> createStatements;
};

}  // namespace persistence
