#pragma once

#include <cstdint>

namespace compute {

/// Attention of one head in BF16 with fp32 accumulation (AVX-512 BF16 dot products), a few query
/// rows at a time, written for the small depths of speech models (24 to 128): there a general
/// product pays more for its call and its blocking than it computes, and the scores, their
/// softmax and the second product can stay in the first-level cache of one thread.
///
/// For rows i of a tile:
///   out[i] = softmax(scale * (query[i]·keyᵀ + positionQuery[i]·positions[shift[i] + j]ᵀ)) · value
/// (the second term only with positions). Keys, positions and values are packed first by the
/// pack functions (any thread, any order of chunks); queries are read as they are stored.
class Bfloat16Attention {
public:
    /// Query rows per call of `attend`.
    static constexpr std::int64_t kTileRows = 8;
    /// Whether the processor has the instructions (AVX-512 with BF16).
    static bool available();

    /// Packed keys or positions, `rows` rows of `depth` values: BF16 values and chunks (with room
    /// for reads past the end).
    static std::int64_t keySize(std::int64_t rows, std::int64_t depth);
    static std::int64_t keyChunks(std::int64_t rows);
    /// Chunk `chunk` of x (row r at x + r * ld, `rows` of them, zeros after).
    static void packKeys(const float* x, std::int64_t ld, std::int64_t rows, std::int64_t depth, std::int64_t chunk,
                         std::uint16_t* packed);

    /// Packed values, `rows` rows of `depth` values: BF16 values and chunks.
    static std::int64_t valueSize(std::int64_t rows, std::int64_t depth);
    static std::int64_t valueChunks(std::int64_t rows);
    /// Chunk `chunk` of x (row r at x + r * ld, `rows` of them, zeros after).
    static void packValues(const float* x, std::int64_t ld, std::int64_t rows, std::int64_t depth, std::int64_t chunk,
                           std::uint16_t* packed);

    struct Tile {
        std::int64_t rows = 0;  ///< query rows, 1 to kTileRows
        std::int64_t keys = 0, depth = 0, valueDepth = 0;
        const float* query = nullptr;  ///< row r at query + r * queryStride
        std::int64_t queryStride = 0;
        const float* queryBias = nullptr;  ///< depth values added to each query row, or none
        const std::uint16_t* packedKeys = nullptr;
        const std::uint16_t* packedValues = nullptr;
        /// Position scores: none when positionQuery is null.
        const float* positionQuery = nullptr;
        std::int64_t positionQueryStride = 0;
        const float* positionBias = nullptr;
        const std::uint16_t* packedPositions = nullptr;
        const std::int64_t* shift = nullptr;  ///< per row; shift[r] + keys <= the positions packed
        float scale = 1.0f;
        float* out = nullptr;  ///< row r at out + r * outStride, valueDepth values
        std::int64_t outStride = 0;
    };
    static void attend(const Tile& tile);

private:
    /// Packed rows (a multiple of the chunk) of packed keys.
    static std::int64_t keyStride(std::int64_t rows);
    /// Rows per chunk of packing.
    static constexpr std::int64_t kChunk = 32;
};

}  // namespace compute
