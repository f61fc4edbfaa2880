#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tokenizers {

/// Byte-level BPE: a vocabulary of byte strings and ranked merges. Works on raw bytes; the
/// printable stand-in alphabet of the file is translated away when the model is read.
class BpeModel {
public:
    /// Reads the "model" object of tokenizer.json (type "BPE"). Merges may be written as "a b" or
    /// as ["a", "b"].
    explicit BpeModel(const nlohmann::json& model);

    /// The ids of one pre-tokenized piece (its UTF-8 bytes).
    std::vector<std::int32_t> encode(const std::string& piece) const;

    /// The bytes of an ordinary token, or nullptr when the id is not in the vocabulary.
    const std::string* bytes(std::int32_t id) const;
    std::optional<std::int32_t> id(const std::string& bytes) const;
    std::size_t size() const { return bytesOfId_.size(); }

private:
    struct Merge {
        std::int32_t rank;
        std::int32_t result;
    };
    static std::uint64_t pairKey(std::int32_t left, std::int32_t right) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) | static_cast<std::uint32_t>(right);
    }
    std::vector<std::int32_t> merge(const std::string& piece) const;

    std::unordered_map<std::string, std::int32_t> idOfBytes_;
    std::vector<std::string> bytesOfId_;
    std::vector<bool> present_;
    std::unordered_map<std::uint64_t, Merge> merges_;
    bool ignoreMerges_ = false;

    mutable std::mutex cacheMutex_;
    mutable std::unordered_map<std::string, std::vector<std::int32_t>> cache_;
};

}  // namespace tokenizers
