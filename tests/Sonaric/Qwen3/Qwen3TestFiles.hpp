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

/// The fixture embedding row r: element i is ((31 r + 17 i) mod 97 - 48) / 64 as half floats.
std::vector<std::uint16_t> fixtureEmbeddingRow(std::int64_t row);

/// A model folder of the Qwen3 fixtures (tests/fixtures/qwen3): both compiled models (or, with
/// `encoderAsPackage`, the encoder only as a package), vocab.json and a sparse embedding table
/// holding the fixture rows the reference needs, with `replacedRows` written in their place.
std::filesystem::path makeFixtureModelFolder(const std::string& name, bool encoderAsPackage = false,
                                             const std::map<std::int64_t, std::vector<std::uint16_t>>& replacedRows = {});

/// The fixture mel input: band b, frame t = ((7 b + 13 t) mod 23 - 11) / 8.
std::vector<std::vector<float>> fixtureMel(std::int64_t frames);

/// A fresh empty folder under the build folder for this process, removed first if it exists.
std::filesystem::path freshFolder(const std::string& name);

}  // namespace sonaric::testing
