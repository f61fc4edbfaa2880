#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

namespace sonaric::testing {

/// Writes an embedding table of the real size (151936 rows of 1024 half floats) as a sparse
/// file: only the given rows are stored, every other row reads as zeros. `sizeDelta` makes the
/// file longer or shorter; `rows`/`width` go into the header as given.
void writeSparseEmbeddingTable(const std::filesystem::path& file,
                               const std::map<std::int64_t, std::vector<std::uint16_t>>& halfRows,
                               std::int64_t sizeDelta = 0, std::uint32_t rows = 151936, std::uint32_t width = 1024);

/// A fresh empty folder under the build folder, removed first if it exists.
std::filesystem::path freshFolder(const std::string& name);

}  // namespace sonaric::testing
