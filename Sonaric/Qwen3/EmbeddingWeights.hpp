#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace sonaric {

/// The decoder's token-embedding table: file "qwen3_asr_embeddings.bin", little-endian
/// u32 row count (151936), u32 values per row (1024), then the rows as IEEE half floats.
/// The file is mapped read-only rather than copied: the pages a lookup touches are the only
/// ones read, so loading the 311 MB table costs no time and no private memory.
/// Immutable after construction; read it from any thread.
class EmbeddingWeights {
public:
    static constexpr std::size_t headerSize = 8;

    /// Throws Qwen3AsrError::invalidVocabulary for a file under 8 bytes and
    /// Qwen3AsrError::generationFailed for a wrong header or length; read errors propagate.
    explicit EmbeddingWeights(const std::filesystem::path& contentsOf);
    ~EmbeddingWeights();
    EmbeddingWeights(const EmbeddingWeights&) = delete;
    EmbeddingWeights& operator=(const EmbeddingWeights&) = delete;

    std::int64_t vocabSize() const { return vocabSize_; }
    std::int64_t hiddenSize() const { return hiddenSize_; }
    /// The whole file, header included.
    const std::uint8_t* data() const { return data_; }
    std::size_t byteCount() const { return size_; }

    /// Row `tokenId` widened to float; ids outside 0..<vocabSize give a row of zeros.
    std::vector<float> embedding(std::int64_t tokenId) const;
    /// The same, written into `hiddenSize` floats at `destination`.
    void copyEmbedding(std::int64_t tokenId, float* destination) const;
    std::vector<std::vector<float>> embeddings(const std::vector<std::int32_t>& tokenIds) const;

private:
    std::int64_t vocabSize_ = 0;
    std::int64_t hiddenSize_ = 0;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace sonaric
