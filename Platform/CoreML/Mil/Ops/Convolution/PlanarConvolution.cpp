#include "Platform/CoreML/Mil/Ops/Convolution/PlanarConvolution.hpp"

#include "Platform/Compute/Bfloat16Product.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

namespace coreml::mil {

namespace {

/// Output rows at least this long make 2-D patches worth gathering from planes.
constexpr std::int64_t kPlanarRowMinimum = 64;

}  // namespace

PlanarConvolution::PlanarConvolution(OpBuilder& b, const ConvolutionArguments& arguments)
    : PatchConvolution(b, arguments, Layout::channelsLast) {
    const Tensor w = asFloat(b.constant(weight_));
    planarWeights_.resize(static_cast<std::size_t>(w.count()));
    compute::convertToBfloat16(w.f(), planarWeights_.data(), planarWeights_.size());
}

void PlanarConvolution::multiply(ExecutionContext& c, Run& r) const {
    if (r.geo.out[2] < kPlanarRowMinimum) {
        PatchConvolution::multiply(c, r);
        return;
    }
    // The bias goes into the output pass, sparing a pass of its own.
    const Tensor bias = biasValues(c, r.cout);
    const Tensor residual = shortcutValues(c, r.out.shape);
    planarProduct(r.x, r.out, r.geo, bias_ != kNoValue ? bias.f() : nullptr, residual_ != kNoValue ? residual.f() : nullptr);
}

/// out [cout, positions] = W [cout, cin x taps] x patches [cin x taps, positions] in BF16, the
/// weights on the left: a tile of positions gathers its patch rows (each a run of an input
/// row), one single-threaded product per tile writes [cout, tile], and that block goes into
/// the output planes with the bias, so the planes are never turned channels-last and back.
/// The input is first converted to BF16 once, with its padding around it, which makes every
/// patch row a plain copy. Batch rows equal to the one converted (one window fed once per
/// speaker) are found in the same pass and get their output written from the same tiles.
void PlanarConvolution::planarProduct(const Tensor& x, Tensor& out, const ConvolutionGeometry& geo, const float* bias,
                                      const float* residual) const {
    const std::int64_t n = x.shape[0];
    const std::int64_t cin = x.shape[1];
    const std::int64_t cout = weightShape_[0];
    const std::int64_t kCount = geo.kernelCount();
    const std::int64_t depth = cin * kCount;
    const std::int64_t oCount = geo.outCount();
    const std::int64_t iCount = geo.inCount();
    const std::int64_t paddedH = geo.in[1] + geo.before[1] + geo.after[1];
    const std::int64_t paddedW = geo.in[2] + geo.before[2] + geo.after[2];
    const std::int64_t plane = paddedH * paddedW;
    // About 256 KB of BF16 patches per tile, and tiles enough for every thread twice.
    const std::int64_t threads = compute::ThreadPool::shared().threads();
    const std::int64_t most = std::clamp<std::int64_t>((std::int64_t{1} << 17) / std::max<std::int64_t>(depth, 1), 64, 4096);
    std::int64_t tiles = (oCount + most - 1) / most;
    tiles = std::max(tiles, std::min((oCount + 63) / 64, 2 * threads));
    const std::int64_t tileSize = ((oCount + tiles - 1) / tiles + 63) / 64 * 64;
    tiles = (oCount + tileSize - 1) / tileSize;
    // Late layers have few positions and many channels: their output channels are split too,
    // so every thread has a share and each share of the weights stays in its cache.
    std::int64_t parts = 1;
    while (tiles * parts < 4 * threads && cout % (2 * parts) == 0 && cout / (2 * parts) >= 64) parts *= 2;
    const std::int64_t partRows = cout / parts;
    const std::int64_t blockElements = static_cast<std::int64_t>(compute::Bfloat16Product::packedBlockBytes(depth) / 2);
    thread_local std::vector<std::uint16_t> paddedImage;
    paddedImage.assign(static_cast<std::size_t>(cin * plane), 0);
    std::uint16_t* const padded = paddedImage.data();
    const std::uint16_t* const weights = planarWeights_.data();
    std::vector<char> done(static_cast<std::size_t>(n), 0);
    std::vector<std::int64_t> targets;
    for (std::int64_t img = 0; img < n; ++img) {
        if (done[img]) continue;
        const float* image = x.f() + img * cin * iCount;
        // Rows after this one that may equal it; each is read once, line by line, beside it.
        std::vector<std::int64_t> candidates;
        for (std::int64_t other = img + 1; other < n; ++other) {
            if (!done[other]) candidates.push_back(other);
        }
        std::unique_ptr<std::atomic<bool>[]> differs(new std::atomic<bool>[candidates.size() + 1]);
        for (std::size_t k = 0; k <= candidates.size(); ++k) differs[k].store(false);
        parallelFor(cin * geo.in[1], 8, [&](std::int64_t begin, std::int64_t end) {
            const std::size_t bytes = static_cast<std::size_t>(geo.in[2]) * sizeof(float);
            for (std::int64_t line = begin; line < end; ++line) {
                const std::int64_t ch = line / geo.in[1], ih = line % geo.in[1];
                const float* from = image + line * geo.in[2];
                compute::convertToBfloat16(from, padded + ch * plane + (ih + geo.before[1]) * paddedW + geo.before[2],
                                           static_cast<std::size_t>(geo.in[2]));
                for (std::size_t k = 0; k < candidates.size(); ++k) {
                    if (differs[k].load(std::memory_order_relaxed)) continue;
                    if (std::memcmp(from, x.f() + candidates[k] * cin * iCount + line * geo.in[2], bytes) != 0) {
                        differs[k].store(true, std::memory_order_relaxed);
                    }
                }
            }
        });
        targets.assign(1, img);
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            if (differs[k].load()) break;  // only a run of equal rows: a later one is compared with its own
            targets.push_back(candidates[k]);
        }
        for (const std::int64_t t : targets) done[t] = 1;
        parallelFor(tiles * parts, 1, [&](std::int64_t begin, std::int64_t end) {
            thread_local std::vector<std::uint16_t> packed;
            thread_local std::vector<float> products;
            for (std::int64_t task = begin; task < end; ++task) {
                // The parts of one tile are neighbours, so a thread taking several gathers once.
                const std::int64_t t = task / parts;
                const std::int64_t o0 = (task % parts) * partRows;
                const std::int64_t first = t * tileSize;
                const std::int64_t columns = std::min(tileSize, oCount - first);
                if (task == begin || o0 == 0) gatherPackedPatches(padded, paddedW, plane, geo, depth, first, columns, blockElements, packed);
                products.resize(static_cast<std::size_t>(partRows * columns));
                compute::Bfloat16Product{1, partRows, columns, depth, compute::Bfloat16Layout::packed}.run(
                    weights + o0 * depth, packed.data(), products.data());
                for (const std::int64_t target : targets) {
                    const std::int64_t at = (target * cout + o0) * oCount + first;
                    for (std::int64_t o = 0; o < partRows; ++o) {
                        writeOutput(products.data() + o * columns, columns, bias != nullptr ? bias[o0 + o] : 0.0f,
                                    residual != nullptr ? residual + at + o * oCount : nullptr, relu_, out.f() + at + o * oCount);
                    }
                }
            }
        });
    }
}


/// The patches [(c, kh, kw), j] of the output positions [first, first + columns) of one padded
/// BF16 image, written straight into the product's packed layout, the one prepared weights
/// have (blocks of 64 columns; in a block, rows in groups of 16, each group 8 pairs of rows
/// interleaved column by column), so the product reads them as they are. A pair of rows is
/// two runs of input rows for each output row the tile touches (every other value for a
/// stride of two). Padding (rows past the depth, columns past the last) is zero.
void PlanarConvolution::gatherPackedPatches(const std::uint16_t* padded, std::int64_t paddedW, std::int64_t plane,
                                            const ConvolutionGeometry& g, std::int64_t depth, std::int64_t first,
                                            std::int64_t columns, std::int64_t blockElements,
                                            std::vector<std::uint16_t>& packed) {
    constexpr std::int64_t width = 64;
    const std::int64_t blocks = (columns + width - 1) / width;
    packed.resize(static_cast<std::size_t>(blocks * blockElements));
    // Every value is written below when the blocks are full and the depth fills whole groups.
    const bool whole = columns % width == 0 && depth % 16 == 0 && blockElements == depth * width;
    if (!whole) std::fill(packed.begin(), packed.end(), std::uint16_t{0});
    const std::int64_t sh = g.stride[1], sw = g.stride[2];
    const std::int64_t taps = g.kernel[1] * g.kernel[2];
    // Where patch row kk starts in the padded image for output position (0, 0).
    const auto origin = [&](std::int64_t kk) {
        const std::int64_t c = kk / taps, kh = (kk % taps) / g.kernel[2], kw = kk % g.kernel[2];
        return padded + c * plane + kh * g.dilation[1] * paddedW + kw * g.dilation[2];
    };
    for (std::int64_t kk = 0; kk < depth; kk += 2) {
        const std::uint16_t* even = origin(kk);
        const std::uint16_t* odd = kk + 1 < depth ? origin(kk + 1) : nullptr;
        std::uint16_t* rows = packed.data() + (kk / 16) * (16 * width) + ((kk % 16) / 2) * (2 * width);
        std::int64_t j = 0;
        while (j < columns) {
            const std::int64_t o = first + j;
            const std::int64_t oh = o / g.out[2], ow = o % g.out[2];
            // A run within one output row and one block of columns.
            const std::int64_t run = std::min({g.out[2] - ow, columns - j, width - j % width});
            const std::int64_t at = oh * sh * paddedW + ow * sw;
            std::uint16_t* dst = rows + (j / width) * blockElements + (j % width) * 2;
            const std::uint16_t* a = even + at;
            if (odd == nullptr) {
                for (std::int64_t t = 0; t < run; ++t) dst[2 * t] = a[t * sw];
            } else if (sw == 1) {
                const std::uint16_t* b = odd + at;
                for (std::int64_t t = 0; t < run; ++t) {
                    dst[2 * t] = a[t];
                    dst[2 * t + 1] = b[t];
                }
            } else {
                const std::uint16_t* b = odd + at;
                for (std::int64_t t = 0; t < run; ++t) {
                    dst[2 * t] = a[t * sw];
                    dst[2 * t + 1] = b[t * sw];
                }
            }
            j += run;
        }
    }
}

}  // namespace coreml::mil
