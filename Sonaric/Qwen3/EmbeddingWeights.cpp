#include "Sonaric/Qwen3/EmbeddingWeights.hpp"

#include "Platform/Compute/Half.hpp"
#include "Platform/Foundation/RegularFile.hpp"
#include "Sonaric/Qwen3/Qwen3AsrConfig.hpp"
#include "Sonaric/Qwen3/Qwen3AsrError.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <system_error>

namespace sonaric {

namespace {

std::uint32_t littleEndianWord(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

EmbeddingWeights::EmbeddingWeights(const std::filesystem::path& contentsOf) {
    foundation::RegularFile file(contentsOf);
    if (!file.isOpen()) {
        throw std::system_error(file.error(), std::generic_category(), "Cannot read " + file.problem());
    }
    const auto length = static_cast<std::size_t>(file.size());
    if (length < headerSize) {
        throw Qwen3AsrError::generationFailed("Embedding file " + contentsOf.filename().string() + " holds " + std::to_string(length) +
                                              " bytes, shorter than its " + std::to_string(headerSize) + "-byte header");
    }

    std::uint8_t header[headerSize];
    if (!file.read(0, header, headerSize))
        throw std::system_error(file.error(), std::generic_category(), "Cannot read " + file.problem());
    const std::uint32_t rows = littleEndianWord(header);
    const std::uint32_t width = littleEndianWord(header + 4);
    if (rows != Qwen3AsrConfig::vocabSize)
        throw Qwen3AsrError::generationFailed("Embedding vocab size " + std::to_string(rows) + " != config " +
                                              std::to_string(Qwen3AsrConfig::vocabSize));
    if (width != Qwen3AsrConfig::hiddenSize)
        throw Qwen3AsrError::generationFailed("Embedding hidden size " + std::to_string(width) + " != config " +
                                              std::to_string(Qwen3AsrConfig::hiddenSize));
    const std::size_t expected = headerSize + static_cast<std::size_t>(rows) * width * 2;
    if (length != expected)
        throw Qwen3AsrError::generationFailed("Embedding file size mismatch: expected " + std::to_string(expected) +
                                              ", got " + std::to_string(length));

    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, file.descriptor(), 0);
    if (mapped == MAP_FAILED)
        throw std::system_error(errno, std::generic_category(), "Cannot map " + contentsOf.string());
    data_ = static_cast<const std::uint8_t*>(mapped);
    size_ = length;
    vocabSize_ = rows;
    hiddenSize_ = width;
}

EmbeddingWeights::~EmbeddingWeights() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

void EmbeddingWeights::copyEmbedding(std::int64_t tokenId, float* destination) const {
    if (tokenId < 0 || tokenId >= vocabSize_) {
        std::fill_n(destination, hiddenSize_, 0.0f);
        return;
    }
    const std::uint8_t* row = data_ + headerSize + static_cast<std::size_t>(tokenId) * hiddenSize_ * 2;
    // The mapping is byte-aligned at offset 8, so rows are 2-byte aligned; copy through a
    // small buffer to stay clear of any alignment assumption.
    std::uint16_t halves[256];
    for (std::int64_t done = 0; done < hiddenSize_;) {
        const std::int64_t n = std::min<std::int64_t>(256, hiddenSize_ - done);
        std::memcpy(halves, row + done * 2, static_cast<std::size_t>(n) * 2);
        compute::convertHalfToFloat(halves, destination + done, static_cast<std::size_t>(n));
        done += n;
    }
}

std::vector<float> EmbeddingWeights::embedding(std::int64_t tokenId) const {
    std::vector<float> row(static_cast<std::size_t>(hiddenSize_));
    copyEmbedding(tokenId, row.data());
    return row;
}

std::vector<std::vector<float>> EmbeddingWeights::embeddings(const std::vector<std::int32_t>& tokenIds) const {
    std::vector<std::vector<float>> rows;
    rows.reserve(tokenIds.size());
    for (std::int32_t id : tokenIds) rows.push_back(embedding(id));
    return rows;
}

}  // namespace sonaric
