#include "Platform/Compute/PreparedWeights.hpp"

#include "Platform/Compute/Bfloat16Product.hpp"
#include "Platform/Compute/Bfloat16RowProduct.hpp"
#include "Platform/Compute/Half.hpp"
#include "Platform/Compute/Int8Product.hpp"
#include "Platform/Compute/MatrixProduct.hpp"
#include "Platform/Compute/ThreadPool.hpp"
#include "Platform/Compute/WeightMemory.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace compute {

namespace {

// Output columns per block of the packed layout. A run of whole blocks is itself a packed matrix
// of that many columns, so a chunk of the output multiplies a pointer into the packed weights.
constexpr std::int64_t kBlock = 64;
// Rows of the output per chunk when a product is long enough to split by rows as well.
constexpr std::int64_t kRowChunk = 256;
// Products split by whole rows only: at least this many rows per thread, weights of at most this
// many bytes.
constexpr std::int64_t kWholeRowsPerThread = 16;
constexpr double kCachedWeightBytes = 4 << 20;

// How many chunks of whole rows a product gives each thread. One each reads the weights for twice
// the rows at once: the products of a low-latency Sortformer window (390 rows, 8 threads) took
// a tenth less processor time so, and ran 5 % faster on a quiet machine. But beside other work
// a thread that starts late or is preempted holds back an eighth of each product (20 % slower),
// while two each let the others take over the late one's second chunk. So products take one
// chunk per thread while their loops show every thread on time, and two for a while after one
// that did not, then one again on trial.
class RowSpread {
public:
    std::int64_t chunksPerThread() const { return fine_.load(std::memory_order_relaxed) > 0 ? 2 : 1; }

    /// After a loop of two chunks per thread.
    void fineLoopDone() {
        if (fine_.load(std::memory_order_relaxed) > 0) fine_.fetch_sub(1, std::memory_order_relaxed);
    }

    /// After a loop of one chunk per thread: whether every participant took one (none started
    /// so late that another ran its chunk too), and the last ended soon after the caller's own.
    void coarseLoopDone(bool everyoneTookOne, std::chrono::nanoseconds callerChunk, std::chrono::nanoseconds afterCaller) {
        if (!everyoneTookOne || afterCaller > callerChunk / 2) fine_.store(kFineLoops, std::memory_order_relaxed);
    }

private:
    // About two Sortformer windows of products.
    static constexpr int kFineLoops = 256;
    std::atomic<int> fine_{0};
};

RowSpread rowSpread;

// What the numbers of an image say its arrays hold.
enum class ImageKind : std::int64_t { floats = 0, packedBfloat16 = 1, packedInt8 = 2 };

}  // namespace

struct PreparedWeights::Storage {
    std::int64_t k = 0;
    std::int64_t n = 0;
    Path path = Path::fp32;
    // fp32 path: W as n rows of k floats; reduced paths: BF16 or int8 blocks of kBlock columns.
    // `memory` keeps them: memory of their own (weightMemory), or the cache file's contents they
    // were restored from.
    const std::byte* data = nullptr;
    std::size_t dataBytes = 0;
    std::shared_ptr<const void> memory;
    std::size_t blockBytes = 0;
    std::vector<Part> parts;  // joined weights: each part's columns and start; empty when one

    const float* floats() const { return reinterpret_cast<const float*>(data); }
    // New zeroed storage of `bytes` for this process to fill.
    std::byte* allocate(std::size_t bytes) {
        std::shared_ptr<void> owned = weightMemory(bytes, true);
        data = static_cast<const std::byte*>(owned.get());
        dataBytes = bytes;
        memory = std::move(owned);
        return const_cast<std::byte*>(data);
    }
};

std::uint16_t floatToBfloat16(float f) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
    if ((bits & 0x7fffffffu) > 0x7f800000u) {
        return static_cast<std::uint16_t>((bits >> 16) | 0x40u);
    }
    return static_cast<std::uint16_t>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}

float bfloat16ToFloat(std::uint16_t h) { return std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16); }

bool reducedPrecisionAvailable() {
    static const bool yes = bfloat16UnitsPresent();
    return yes;
}

std::int64_t PreparedWeights::k() const { return storage_ ? storage_->k : 0; }
std::int64_t PreparedWeights::n() const { return storage_ ? storage_->n : 0; }
bool PreparedWeights::reduced() const { return path() != Path::fp32; }
PreparedWeights::Path PreparedWeights::path() const { return storage_ ? storage_->path : Path::fp32; }
std::size_t PreparedWeights::bytes() const { return storage_ ? storage_->dataBytes : 0; }

PreparedWeights::Path PreparedWeights::reducedPath() {
    if (reducedPrecisionAvailable()) return Path::bf16;
    return Int8Product::available() ? Path::int8 : Path::fp32;
}

PreparedWeights PreparedWeights::prepare(const void* w, Source type, bool transposed, std::int64_t k, std::int64_t n,
                                         std::int64_t ld) {
    Path path = Path::fp32;
    if (reducedPrecisionProducts()) {
        path = Path::bf16;
    } else if (int8Products()) {
        path = Path::int8;
    }
    return prepare(w, type, transposed, k, n, ld, path);
}

PreparedWeights PreparedWeights::prepare(const void* w, Source type, bool transposed, std::int64_t k, std::int64_t n,
                                         std::int64_t ld, bool reduced) {
    return prepare(w, type, transposed, k, n, ld, reduced ? reducedPath() : Path::fp32);
}

PreparedWeights PreparedWeights::prepare(const void* w, Source type, bool transposed, std::int64_t k, std::int64_t n,
                                         std::int64_t ld, Path path) {
    if (k < 0 || n < 0 || ld < (transposed ? k : n)) {
        throw std::invalid_argument("prepared weights of " + std::to_string(k) + " x " + std::to_string(n) +
                                    " with row stride " + std::to_string(ld));
    }
    auto storage = std::make_shared<Storage>();
    storage->k = k;
    storage->n = n;
    // int8 runs anywhere (its portable code where AVX2 is missing) up to its largest depth; BF16
    // only on its units.
    if (k == 0 || n == 0 || (path == Path::bf16 && !reducedPrecisionAvailable()) ||
        (path == Path::int8 && k > Int8Product::kLargestDepth)) {
        path = Path::fp32;
    }
    storage->path = path;
    // `count` elements of the source starting at element offset `first`, `stride` apart, widened.
    auto widenRow = [&](std::int64_t first, std::int64_t count, std::int64_t stride, float* out) {
        for (std::int64_t e = 0; e < count; ++e) {
            const std::int64_t at = first + e * stride;
            switch (type) {
                case Source::fp32: out[e] = static_cast<const float*>(w)[at]; break;
                case Source::fp16: out[e] = halfToFloat(static_cast<const std::uint16_t*>(w)[at]); break;
                case Source::bf16: out[e] = bfloat16ToFloat(static_cast<const std::uint16_t*>(w)[at]); break;
            }
        }
    };
    // Columns [first, first + count) of W as `count` rows of k floats.
    auto widenColumns = [&](std::int64_t first, std::int64_t count, float* out) {
        for (std::int64_t j = 0; j < count; ++j) {
            if (transposed && type == Source::fp16) {
                convertHalfToFloat(static_cast<const std::uint16_t*>(w) + (first + j) * ld, out + j * k,
                                   static_cast<std::size_t>(k));
            } else if (transposed) {
                widenRow((first + j) * ld, k, 1, out + j * k);
            } else {
                widenRow(first + j, k, ld, out + j * k);
            }
        }
    };
    if (path == Path::fp32) {
        float* floats = reinterpret_cast<float*>(storage->allocate(static_cast<std::size_t>(k * n) * sizeof(float)));
        parallelFor(n, std::max<std::int64_t>(1, 65536 / std::max<std::int64_t>(k, 1)),
                    [&](std::size_t begin, std::size_t end) {
                        widenColumns(static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end - begin),
                                     floats + begin * static_cast<std::size_t>(k));
                    });
        PreparedWeights prepared;
        prepared.storage_ = std::move(storage);
        return prepared;
    }
    const std::int64_t blocks = (n + kBlock - 1) / kBlock;
    storage->blockBytes = path == Path::int8 ? Int8Product::blockBytes(k) : Bfloat16Product::packedBlockBytes(k);
    void* packed = storage->allocate(storage->blockBytes * static_cast<std::size_t>(blocks));
    if (path == Path::int8) {
        // Each block's columns widened to floats, then quantised per column into the block.
        parallelFor(blocks, 1, [&](std::size_t begin, std::size_t end) {
            std::vector<float> columns(static_cast<std::size_t>(kBlock * k));
            for (std::size_t block = begin; block < end; ++block) {
                const std::int64_t first = static_cast<std::int64_t>(block) * kBlock;
                const std::int64_t count = std::min(kBlock, n - first);
                widenColumns(first, count, columns.data());
                Int8Product::packBlock(columns.data(), count, k, static_cast<char*>(packed) + block * storage->blockBytes);
            }
        });
        PreparedWeights prepared;
        prepared.storage_ = std::move(storage);
        return prepared;
    }
    // Packed here rather than by a oneDNN reorder from floats, which would need a float copy of
    // every block first. Within a block of kBlock columns, rows of K come in groups of 16, each
    // group as 8 pairs of rows, each pair interleaved column by column; K is padded with zeros to
    // the block's size (whatever oneDNN's layout asks for: blockBytes says how long a block is).
    const std::size_t blockElements = storage->blockBytes / 2;
    // A block is filled in order, 256 rows of K at a time: those rows of its columns are widened
    // into a small tile first, so the source is read along its rows and the block written once.
    constexpr std::int64_t kSpan = 256;
    parallelFor(blocks, 1, [&](std::size_t begin, std::size_t end) {
        std::vector<float> row(static_cast<std::size_t>(kSpan));
        std::vector<std::uint16_t> tile(static_cast<std::size_t>(kBlock * kSpan));
        for (std::size_t block = begin; block < end; ++block) {
            // Fresh anonymous pages are zero: the padding needs no writing.
            auto* out = static_cast<std::uint16_t*>(packed) + block * blockElements;
            const std::int64_t first = static_cast<std::int64_t>(block) * kBlock;
            const std::int64_t count = std::min(kBlock, n - first);
            for (std::int64_t k0 = 0; k0 < k; k0 += kSpan) {
                const std::int64_t span = std::min(kSpan, k - k0);
                for (std::int64_t b = 0; b < count; ++b) {
                    if (transposed && type == Source::fp16) {
                        convertHalfToFloat(static_cast<const std::uint16_t*>(w) + (first + b) * ld + k0, row.data(),
                                           static_cast<std::size_t>(span));
                    } else if (transposed) {
                        widenRow((first + b) * ld + k0, span, 1, row.data());
                    } else {
                        widenRow(k0 * ld + first + b, span, ld, row.data());
                    }
                    convertToBfloat16(row.data(), tile.data() + b * kSpan, static_cast<std::size_t>(span));
                }
                for (std::int64_t kk = k0; kk < k0 + span; ++kk) {
                    std::uint16_t* line = out + (kk / 16) * (16 * kBlock) + ((kk % 16) / 2) * (2 * kBlock) + (kk % 2);
                    const std::uint16_t* column = tile.data() + (kk - k0);
                    for (std::int64_t b = 0; b < count; ++b) {
                        line[b * 2] = column[b * kSpan];
                    }
                }
            }
        }
    });
    PreparedWeights prepared;
    prepared.storage_ = std::move(storage);
    return prepared;
}

void PreparedWeights::multiply(ThreadPool& pool, bool transA, std::int64_t m, float alpha, const float* a,
                               std::int64_t lda, float beta, float* c, std::int64_t ldc) const {
    product(pool, transA, m, alpha, a, lda, beta, nullptr, c, ldc);
}

void PreparedWeights::multiply(ThreadPool& pool, bool transA, std::int64_t m, float alpha, const float* a,
                               std::int64_t lda, const float* bias, float* c, std::int64_t ldc) const {
    product(pool, transA, m, alpha, a, lda, 0.0f, bias, c, ldc);
}

void PreparedWeights::multiply(ThreadPool& pool, bool transA, std::int64_t m, float alpha, const float* a,
                               std::int64_t lda, const float* bias, float* c, std::int64_t ldc, const Finish& finish) const {
    product(pool, transA, m, alpha, a, lda, 0.0f, bias, c, ldc, finish ? &finish : nullptr);
}

void PreparedWeights::product(ThreadPool& pool, bool transA, std::int64_t m, float alpha, const float* a,
                              std::int64_t lda, float beta, const float* bias, float* c, std::int64_t ldc,
                              const Finish* finish) const {
    if (storage_ && storage_->parts.size() > 1) {
        throw std::logic_error("joined prepared weights are multiplied part by part");
    }
    const Output output{c, ldc, bias};
    product(pool, transA, m, alpha, a, lda, beta, &output, finish);
}

std::vector<std::int64_t> PreparedWeights::partColumns() const {
    if (!storage_) return {};
    if (storage_->parts.empty()) return {storage_->n};
    std::vector<std::int64_t> columns;
    for (const Part& part : storage_->parts) columns.push_back(part.n);
    return columns;
}

PreparedWeights PreparedWeights::join(const std::vector<PreparedWeights>& parts) {
    if (parts.empty()) throw std::invalid_argument("joining no prepared weights");
    auto storage = std::make_shared<Storage>();
    const Storage& first = *parts.front().storage_;
    storage->k = first.k;
    storage->path = first.path;
    storage->blockBytes = first.blockBytes;
    std::size_t bytes = 0;
    // Parts that lie one after the other in the same memory (weights restored from one file in
    // the order they were prepared) are joined where they lie.
    bool adjacent = first.memory != nullptr;
    for (const PreparedWeights& part : parts) {
        if (part.empty() || part.storage_->k != first.k || part.storage_->path != first.path ||
            part.storage_->parts.size() > 1) {
            throw std::invalid_argument("joined prepared weights need plain parts of the same k and path");
        }
        const Storage& s = *part.storage_;
        adjacent = adjacent && s.memory.get() == first.memory.get() && s.data == first.data + bytes;
        storage->parts.push_back(Part{s.n, s.path != Path::fp32 ? static_cast<std::int64_t>(bytes / std::max<std::size_t>(s.blockBytes, 1))
                                                     : storage->n});
        storage->n += s.n;
        bytes += s.dataBytes;
    }
    if (adjacent) {
        storage->data = first.data;
        storage->dataBytes = bytes;
        storage->memory = first.memory;
    } else {
        std::byte* joined = storage->allocate(bytes);
        for (const PreparedWeights& part : parts) {
            if (part.storage_->dataBytes > 0) std::memcpy(joined, part.storage_->data, part.storage_->dataBytes);
            joined += part.storage_->dataBytes;
        }
    }
    PreparedWeights joined;
    joined.storage_ = std::move(storage);
    return joined;
}

PreparedWeights::Image PreparedWeights::image() const {
    Image image;
    if (!storage_) return image;
    const Storage& s = *storage_;
    const ImageKind kind = s.path == Path::bf16 ? ImageKind::packedBfloat16 : s.path == Path::int8 ? ImageKind::packedInt8 : ImageKind::floats;
    image.numbers = {static_cast<std::int64_t>(kind), s.k, s.n, static_cast<std::int64_t>(s.blockBytes),
                     static_cast<std::int64_t>(s.parts.size())};
    for (const Part& part : s.parts) {
        image.numbers.push_back(part.n);
        image.numbers.push_back(part.first);
    }
    image.arrays.emplace_back(s.data, s.dataBytes);
    return image;
}

PreparedWeights PreparedWeights::restore(const Image& image, std::shared_ptr<const void> memory) {
    const std::vector<std::int64_t>& v = image.numbers;
    auto refuse = [](const std::string& why) { throw std::invalid_argument("prepared weights cannot be restored: " + why); };
    if (v.size() < 5 || image.arrays.size() != 1) refuse("not an image of prepared weights");
    const std::int64_t kind = v[0], k = v[1], n = v[2], blockBytes = v[3], partCount = v[4];
    constexpr std::int64_t kLargest = std::int64_t{1} << 40;
    if (k < 0 || n < 0 || k > kLargest || n > kLargest || partCount < 0 || partCount > 4096 ||
        v.size() != 5 + 2 * static_cast<std::size_t>(partCount)) {
        refuse("impossible sizes");
    }
    auto storage = std::make_shared<Storage>();
    storage->k = k;
    storage->n = n;
    storage->data = image.arrays[0].data();
    storage->dataBytes = image.arrays[0].size();
    storage->memory = std::move(memory);
    if (kind == static_cast<std::int64_t>(ImageKind::packedBfloat16) || kind == static_cast<std::int64_t>(ImageKind::packedInt8)) {
        // Blocks are read by whole cache lines; the layout is the one this library packs.
        const bool bf16 = kind == static_cast<std::int64_t>(ImageKind::packedBfloat16);
        if (k == 0 || n == 0) refuse("empty blocks");
        if (bf16 && !reducedPrecisionAvailable()) refuse("BF16 weights on a processor without BF16 units");
        const std::size_t layoutBytes = bf16 ? Bfloat16Product::packedBlockBytes(k) : Int8Product::blockBytes(k);
        if (blockBytes <= 0 || static_cast<std::size_t>(blockBytes) != layoutBytes) refuse("another block layout");
        if (reinterpret_cast<std::uintptr_t>(storage->data) % 64 != 0) refuse("misaligned blocks");
        storage->path = bf16 ? Path::bf16 : Path::int8;
        storage->blockBytes = static_cast<std::size_t>(blockBytes);
    } else if (kind == static_cast<std::int64_t>(ImageKind::floats)) {
        if (blockBytes != 0 || reinterpret_cast<std::uintptr_t>(storage->data) % alignof(float) != 0) refuse("misaligned floats");
    } else {
        refuse("an unknown kind");
    }
    // The parts must cover the columns, each starting where the ones before it end.
    std::int64_t columns = 0, start = 0;
    for (std::int64_t p = 0; p < partCount; ++p) {
        const Part part{v[5 + 2 * p], v[6 + 2 * p]};
        if (part.n < 0 || part.first != start) refuse("parts out of order");
        storage->parts.push_back(part);
        columns += part.n;
        start += storage->path != Path::fp32 ? (part.n + kBlock - 1) / kBlock : part.n;
    }
    if (partCount > 0 && columns != n) refuse("parts that do not make up the weights");
    const bool blocked = storage->path != Path::fp32;
    const std::int64_t units = partCount > 0 ? start : blocked ? (n + kBlock - 1) / kBlock : n;
    const std::size_t expected = blocked ? static_cast<std::size_t>(units) * storage->blockBytes
                                                  : static_cast<std::size_t>(units * k) * sizeof(float);
    if (storage->dataBytes != expected) refuse("an array of " + std::to_string(storage->dataBytes) + " bytes for " + std::to_string(expected));
    PreparedWeights restored;
    restored.storage_ = std::move(storage);
    return restored;
}

void PreparedWeights::multiplyParts(ThreadPool& pool, bool transA, std::int64_t m, const float* a, std::int64_t lda,
                                    const std::vector<Output>& outputs) const {
    if (outputs.size() != std::max<std::size_t>(1, storage_ ? storage_->parts.size() : 0)) {
        throw std::invalid_argument("one output per part of the prepared weights");
    }
    product(pool, transA, m, 1.0f, a, lda, 0.0f, outputs.data(), nullptr);
}

void PreparedWeights::product(ThreadPool& pool, bool transA, std::int64_t m, float alpha, const float* a,
                              std::int64_t lda, float beta, const Output* outputs, const Finish* finish) const {
    if (!storage_) {
        throw std::logic_error("product with empty prepared weights");
    }
    const Storage& s = *storage_;
    const std::int64_t k = s.k;
    const std::vector<Part> parts = s.parts.empty() ? std::vector<Part>{Part{s.n, 0}} : s.parts;
    if (m <= 0 || s.n <= 0) {
        return;
    }
    if (s.path == Path::int8) {
        int8Product(pool, transA, m, alpha, a, lda, beta, parts, outputs, finish);
        return;
    }
    if (s.path == Path::fp32) {
        for (std::size_t p = 0; p < parts.size(); ++p) {
            const std::int64_t n = parts[p].n;
            float* c = outputs[p].c;
            const std::int64_t ldc = outputs[p].ld;
            float partBeta = beta;
            if (n == 0) continue;
            if (outputs[p].bias != nullptr) {
                const float* bias = outputs[p].bias;
                pool.parallelFor(m, std::max<std::int64_t>(1, 16384 / n), [&](std::size_t begin, std::size_t end) {
                    for (std::size_t i = begin; i < end; ++i) {
                        std::memcpy(c + static_cast<std::int64_t>(i) * ldc, bias, static_cast<std::size_t>(n) * sizeof(float));
                    }
                });
                partBeta = 1.0f;
            }
            matrixProduct(pool, transA, true, m, n, k, alpha, a, lda, s.floats() + parts[p].first * k,
                          std::max<std::int64_t>(k, 1), partBeta, c, ldc);
            if (finish != nullptr) {
                pool.parallelFor(m, std::max<std::int64_t>(1, 16384 / n), [&](std::size_t begin, std::size_t end) {
                    (*finish)(c + static_cast<std::int64_t>(begin) * ldc, static_cast<std::int64_t>(end - begin), n, ldc);
                });
            }
        }
        return;
    }
    const char* packed = reinterpret_cast<const char*>(s.data);
    if (m == 1 && Bfloat16RowProduct::available()) {
        // One row (a decoder's or a cache's one-token step) streams the weights at memory speed.
        for (std::size_t p = 0; p < parts.size(); ++p) {
            if (parts[p].n == 0) continue;
            Bfloat16RowProduct{k, parts[p].n, s.blockBytes, alpha, beta}.run(
                pool, a, transA ? lda : 1, packed + static_cast<std::size_t>(parts[p].first) * s.blockBytes, outputs[p].c,
                outputs[p].bias, finish);
        }
        return;
    }
    // Activations to BF16, row-major m x k, reused between calls of this thread. The product's
    // own tasks convert them: each first converts pieces of rows that no task has claimed yet and
    // then waits for the others' pieces, so the conversion needs no parallel loop of its own.
    thread_local std::vector<std::uint16_t> converted;
    converted.resize(static_cast<std::size_t>(m * k));
    std::uint16_t* a16 = converted.data();
    constexpr std::int64_t kPiece = 16;
    const std::int64_t pieces = (m + kPiece - 1) / kPiece;
    std::atomic<std::int64_t> nextPiece{0};
    std::atomic<std::int64_t> piecesDone{0};
    auto convertActivations = [&] {
        for (std::int64_t p = nextPiece.fetch_add(1, std::memory_order_relaxed); p < pieces;
             p = nextPiece.fetch_add(1, std::memory_order_relaxed)) {
            const std::int64_t first = p * kPiece;
            convertRowsToBfloat16(a, lda, transA, first, std::min(kPiece, m - first), k, 1.0f, a16 + first * k);
            piecesDone.fetch_add(1, std::memory_order_release);
        }
        while (piecesDone.load(std::memory_order_acquire) < pieces) std::this_thread::yield();
    };
    // Chunks: runs of whole column blocks, and row ranges of kRowChunk for long products, about
    // three per thread so a preempted thread holds back only a small part.
    const std::int64_t blocks = static_cast<std::int64_t>(s.dataBytes / s.blockBytes);
    const std::int64_t n = s.n;  // all parts' columns
    // When there are rows enough for every thread and the weights stay in the shared cache while
    // each chunk reads all of them, chunks take whole rows instead: C is then dense, so oneDNN
    // writes, scales and adds in place and the staging copy goes (bench/compute at 2 threads:
    // 15-20 % faster on Sortformer's layers and Parakeet's 1024 x 1024 ones), one or two chunks
    // per thread (RowSpread).
    const std::int64_t threads = pool.threads();
    const bool wholeRows = threads > 1 && m >= kWholeRowsPerThread * threads &&
                           static_cast<double>(k) * static_cast<double>(n) * 2 <= kCachedWeightBytes;
    const std::int64_t perThread = rowSpread.chunksPerThread();
    std::int64_t rowChunks = m > kRowChunk + kRowChunk / 2 ? (m + kRowChunk - 1) / kRowChunk : 1;
    if (wholeRows) rowChunks = std::min<std::int64_t>(threads * perThread, m / kWholeRowsPerThread);
    const std::int64_t rowsPerChunk = (m + rowChunks - 1) / rowChunks;
    // Rounded up, fewer chunks may cover the rows (321 rows in 20 chunks take 19 of 17): a chunk
    // past the end would have no rows.
    rowChunks = (m + rowsPerChunk - 1) / rowsPerChunk;
    const std::int64_t wanted = threads * 3;
    const std::int64_t columnChunks = wholeRows ? 1 : std::clamp<std::int64_t>((wanted + rowChunks - 1) / rowChunks, 1, blocks);
    const std::int64_t blocksPerChunk = (blocks + columnChunks - 1) / columnChunks;
    const std::int64_t columnTasks = (blocks + blocksPerChunk - 1) / blocksPerChunk;
    // One single-threaded oneDNN product per part: rows [row, row + rows) of the output, blocks
    // [blockBegin, blockEnd) of the weights. Written in place, scaled and added to by oneDNN, when
    // C is that dense block (oneDNN adds a bias before it scales, so not a bias with alpha), else
    // through this thread's scratch and then scaled and added.
    auto chunk = [&](std::int64_t row, std::int64_t rows, std::int64_t blockBegin, std::int64_t blockEnd) {
        for (std::size_t p = 0; p < parts.size(); ++p) {
            const std::int64_t partBlocks = (parts[p].n + kBlock - 1) / kBlock;
            const std::int64_t lo = std::max(blockBegin, parts[p].first);
            const std::int64_t hi = std::min(blockEnd, parts[p].first + partBlocks);
            if (lo >= hi) continue;
            const std::int64_t firstColumn = (lo - parts[p].first) * kBlock;
            const std::int64_t columns = std::min((hi - parts[p].first) * kBlock, parts[p].n) - firstColumn;
            const std::int64_t ldc = outputs[p].ld;
            float* target = outputs[p].c + row * ldc + firstColumn;
            const void* weights = packed + static_cast<std::size_t>(lo) * s.blockBytes;
            const float* added = outputs[p].bias != nullptr ? outputs[p].bias + firstColumn : nullptr;
            if ((ldc == columns || rows == 1) && (added == nullptr || alpha == 1.0f)) {
                Bfloat16Product{1, rows, columns, k, Bfloat16Layout::packed, alpha, beta, added != nullptr}.run(
                    a16 + row * k, weights, target, added);
            } else {
                thread_local std::vector<float> staged;
                staged.resize(static_cast<std::size_t>(rows * columns));
                Bfloat16Product{1, rows, columns, k, Bfloat16Layout::packed}.run(a16 + row * k, weights, staged.data());
                for (std::int64_t i = 0; i < rows; ++i) {
                    scaleAndAdd(staged.data() + i * columns, target + i * ldc, static_cast<std::size_t>(columns), alpha, beta, added);
                }
            }
            if (finish != nullptr) (*finish)(target, rows, columns, ldc);
        }
    };
    const std::int64_t tasks = rowChunks * columnTasks;
    const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    if (tasks == 1 || pool.threads() == 1 || work < static_cast<double>(1 << 21)) {
        convertActivations();
        chunk(0, m, 0, blocks);  // small: whole, on this thread
        return;
    }
    // One chunk per thread: who took a chunk, and when the caller's own ended.
    const bool coarse = wholeRows && perThread == 1;
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point callerDone = started;
    int callerChunks = 0;
    std::atomic<std::uint64_t> took{0};
    pool.parallelFor(tasks, 1, [&](std::size_t begin, std::size_t end, int participant) {
        if (coarse) {
            took.fetch_or(std::uint64_t{1} << (participant % 64), std::memory_order_relaxed);
            if (participant == 0) callerChunks += static_cast<int>(end - begin);
        }
        // Chunks of whole rows read only their own rows of A: each converts those itself, and none
        // waits for the others (a preempted thread then holds back only its own chunk).
        if (!wholeRows) convertActivations();
        for (std::size_t task = begin; task < end; ++task) {
            const std::int64_t t = static_cast<std::int64_t>(task);
            const std::int64_t row = (t / columnTasks) * rowsPerChunk;
            const std::int64_t rows = std::min(rowsPerChunk, m - row);
            const std::int64_t firstBlock = (t % columnTasks) * blocksPerChunk;
            if (wholeRows) convertRowsToBfloat16(a, lda, transA, row, rows, k, 1.0f, a16 + row * k);
            chunk(row, rows, firstBlock, std::min(blocks, firstBlock + blocksPerChunk));
        }
        if (coarse && participant == 0) callerDone = std::chrono::steady_clock::now();
    });
    if (!wholeRows) return;
    if (!coarse) {
        rowSpread.fineLoopDone();
        return;
    }
    const auto ended = std::chrono::steady_clock::now();
    const int participants = static_cast<int>(std::min<std::int64_t>({tasks, threads, 64}));
    rowSpread.coarseLoopDone(callerChunks == 1 && std::popcount(took.load(std::memory_order_relaxed)) >= participants,
                             callerDone - started, ended - callerDone);
}

}  // namespace compute

namespace compute {

void PreparedWeights::int8Product(ThreadPool& pool, bool transA, std::int64_t m, float alpha, const float* a,
                                  std::int64_t lda, float beta, const std::vector<Part>& parts, const Output* outputs,
                                  const Finish* finish) const {
    const Storage& s = *storage_;
    const std::int64_t k = s.k;
    const char* packed = reinterpret_cast<const char*>(s.data);
    // Every row of op(A) quantised once per call, over its own range, into the calling thread's
    // buffers (by pointer: the pool's threads have their own thread_locals).
    thread_local std::vector<std::uint8_t> quantised;
    thread_local std::vector<float> rowScales;
    thread_local std::vector<std::int32_t> rowZeros;
    thread_local std::vector<Int8Row> rowForms;  // how each row's outputs are had
    thread_local std::vector<Int8Product::Outliers> rowOutliers;  // a split row's values in float
    const std::int64_t ldq = Int8Product::rowBytes(k);
    quantised.resize(static_cast<std::size_t>(m * ldq));
    rowScales.resize(static_cast<std::size_t>(m));
    rowZeros.resize(static_cast<std::size_t>(m));
    rowForms.resize(static_cast<std::size_t>(m));
    rowOutliers.resize(static_cast<std::size_t>(m));
    std::uint8_t* const q = quantised.data();
    float* const scales = rowScales.data();
    std::int32_t* const zeros = rowZeros.data();
    Int8Row* const forms = rowForms.data();
    Int8Product::Outliers* const outliers = rowOutliers.data();
    auto inInt8 = [&](std::int64_t i) { return forms[i] == Int8Row::quantised || forms[i] == Int8Row::split; };
    auto quantise = [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
            forms[i] = Int8Product::quantizeRow(transA ? a + i : a + i * lda, transA ? lda : 1, k, q + i * ldq, scales[i],
                                                zeros[i], outliers[i]);
        }
    };
    // The blocks in order, each with its part and the part's columns before it.
    struct Block {
        std::size_t part;
        std::int64_t column;
    };
    std::vector<Block> blocks;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        for (std::int64_t column = 0; column < parts[p].n; column += kBlock) blocks.push_back(Block{p, column});
    }
    // Tasks: a run of rows by one block. Rows in runs of kRows, so a task's activations and its
    // block's weights stay in the core's own cache; blocks are always whole tasks.
    constexpr std::int64_t kRows = 32;
    const std::int64_t rowRuns = (m + kRows - 1) / kRows;
    const auto blockCount = static_cast<std::int64_t>(blocks.size());
    auto task = [&](std::int64_t t) {
        const std::int64_t row = (t / blockCount) * kRows;
        const std::int64_t rows = std::min(kRows, m - row);
        const Block& b = blocks[static_cast<std::size_t>(t % blockCount)];
        const Part& part = parts[b.part];
        const Output& out = outputs[b.part];
        const std::int64_t columns = std::min(kBlock, part.n - b.column);
        float* target = out.c + row * out.ld + b.column;
        const char* weights = packed + static_cast<std::size_t>(part.first + b.column / kBlock) * s.blockBytes;
        const float* bias = out.bias != nullptr ? out.bias + b.column : nullptr;
        // Rows int8 cannot carry (an infinity, a range too wide or too narrow) from the
        // dequantised weights, as the float product would have them, and rows int8 would carry
        // too coarsely even with their largest values taken out from the same weights as floats:
        // aside, before multiply writes over them,
        // since beta·C reads their old values. A row holding a NaN needs no such product:
        // multiply's NaN is its output.
        float recomputed[kRows][kBlock];
        bool anyAside = false;
        // Coarse rows gathered dense (rows of A or its columns alike), with their old C for beta.
        thread_local std::vector<float> coarseRows, blockFloats;
        float coarseOutputs[kRows][kBlock];
        std::int64_t coarse[kRows];
        std::int64_t coarseCount = 0;
        for (std::int64_t i = row; i < row + rows; ++i) {
            if (inInt8(i)) continue;
            anyAside = true;
            const float* x = transA ? a + i : a + i * lda;
            const float* old = target + (i - row) * out.ld;
            if (forms[i] == Int8Row::wide) {
                std::copy_n(old, columns, recomputed[i - row]);
                Int8Product::multiplyRow(x, transA ? lda : 1, k, weights, columns, alpha, beta, bias, recomputed[i - row]);
                continue;
            }
            coarseRows.resize(static_cast<std::size_t>((coarseCount + 1) * k));
            float* dense = coarseRows.data() + coarseCount * k;
            for (std::int64_t p = 0; p < k; ++p) dense[p] = x[transA ? p * lda : p];
            std::copy_n(old, columns, coarseOutputs[coarseCount]);
            coarse[coarseCount++] = i - row;
        }
        if (coarseCount > 0) {
            blockFloats.resize(static_cast<std::size_t>(kBlock * k));
            Int8Product::unpackBlock(weights, columns, k, blockFloats.data());
            Int8Product::multiplyFloats(coarseRows.data(), k, coarseCount, blockFloats.data(), k, columns, alpha, beta, bias,
                                        coarseOutputs[0], kBlock);
            for (std::int64_t r = 0; r < coarseCount; ++r) std::copy_n(coarseOutputs[r], columns, recomputed[coarse[r]]);
        }
        // The int8 rows, in runs: every row's outputs are its own, so runs give what one call would.
        for (std::int64_t first = row; first < row + rows;) {
            std::int64_t end = first;
            while (end < row + rows && (inInt8(end) || !anyAside)) ++end;
            if (end > first) {
                Int8Product::multiply(q + first * ldq, ldq, scales + first, zeros + first, end - first, weights, k, columns,
                                      alpha, beta, bias, target + (first - row) * out.ld, out.ld);
            }
            for (first = end; first < row + rows && !inInt8(first); ++first) {
                std::copy_n(recomputed[first - row], columns, target + (first - row) * out.ld);
            }
        }
        // The split rows' outliers, to what multiply gave their rests.
        const Int8Product::Outliers* splitOutliers[kRows];
        float* splitOutputs[kRows];
        std::int64_t splitRows = 0;
        for (std::int64_t i = row; i < row + rows; ++i) {
            if (forms[i] == Int8Row::split) {
                splitOutliers[splitRows] = &outliers[i];
                splitOutputs[splitRows++] = target + (i - row) * out.ld;
            }
        }
        if (splitRows > 0) Int8Product::addOutliers(splitOutliers, splitOutputs, splitRows, weights, k, columns, alpha);
        if (finish != nullptr) (*finish)(target, rows, columns, out.ld);
    };
    const std::int64_t tasks = rowRuns * blockCount;
    const double work = static_cast<double>(m) * static_cast<double>(s.n) * static_cast<double>(k);
    if (tasks == 1 || pool.threads() == 1 || work < static_cast<double>(1 << 21)) {
        quantise(0, m);
        for (std::int64_t t = 0; t < tasks; ++t) task(t);
        return;
    }
    if (static_cast<double>(m) * static_cast<double>(k) < static_cast<double>(1 << 16)) {
        quantise(0, m);
    } else {
        pool.parallelFor(m, std::max<std::int64_t>(1, 8192 / std::max<std::int64_t>(k, 1)),
                         [&](std::size_t begin, std::size_t end) {
                             quantise(static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end));
                         });
    }
    pool.parallelFor(tasks, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) task(static_cast<std::int64_t>(t));
    });
}

}  // namespace compute
