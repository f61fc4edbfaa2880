#include "Platform/CoreML/Mil/Ops/Convolution/PointwiseConvolution.hpp"

#include <atomic>
#include <optional>

namespace coreml::mil {

PointwiseConvolution::PointwiseConvolution(OpBuilder& b, const ConvolutionArguments& arguments)
    : PatchConvolution(b, arguments, Layout::channelsFirst) {
    if (weightShape_.size() == 3 && groups_ == 1) outputSwapped_ = b.storeAs(LayoutOffer::trailingSwapForTranspose);
}

void PointwiseConvolution::run(ExecutionContext& c) {
    if (overTime(c)) return;
    PatchConvolution::run(c);
}

void PointwiseConvolution::multiply(ExecutionContext& c, Run& r) const {
    if (!r.geo.pointwise()) {
        PatchConvolution::multiply(c, r);
        return;
    }
    const Repeats repeats = findRepeats(r.x, r.cin * r.geo.inCount());
    // The bias goes into the product, sparing a pass of its own.
    const Tensor bias = biasValues(c, r.cout);
    planesProduct(r.x, r.out, r.geo.outCount(), repeats.distinct, bias_ != kNoValue ? bias.f() : nullptr);
    copyRepeats(repeats, r.out, r.cout * r.geo.outCount());
}

/// Per image one product of [T, cin] rows (or the transpose of the [cin, T] planes) by the
/// prepared weights, written as [T, cout] rows, or turned into channel planes block by block
/// while each is still in cache.
bool PointwiseConvolution::overTime(ExecutionContext& c) const {
    if ((!inputSwapped_ && !outputSwapped_) || groups_ != 1 || weightShape_.size() != 3 || weightShape_[2] != 1) return false;
    const Tensor x = asFloat(c.get(x_));
    if (x.rank() != 3 || x.shape[1] != weightShape_[1]) return false;
    const ConvolutionGeometry geo = ConvolutionGeometry::of(x.shape, {1}, params_);
    if (geo.stride[2] != 1 || geo.before[2] != 0 || geo.after[2] != 0 || geo.out[2] != geo.in[2]) return false;
    const std::int64_t n = x.shape[0], cin = x.shape[1], positions = x.shape[2], cout = weightShape_[0];
    const Tensor bias = biasValues(c, cout);
    const float* added = bias_ != kNoValue ? bias.f() : nullptr;
    // A gated linear unit halves the channels: each product block of whole [T, 2C] rows is gated
    // in cache as it is turned into planes; a block of some columns only (a product split by
    // columns) is turned into planes of all 2C channels, gated at the end.
    const std::int64_t channels = gated_ ? cout / 2 : cout;
    Tensor out = Tensor::make(x.dtype, {n, channels, positions});
    thread_local std::vector<float> scratch;
    thread_local std::vector<float> ungated;
    if (gated_) ungated.resize(static_cast<std::size_t>(positions * cout));
    float* const planes = ungated.data();
    if (!outputSwapped_) scratch.resize(static_cast<std::size_t>(positions * cout));
    std::optional<NormalisedRows> normalised;
    if (outputSwapped_ && timeMajorShortcut_ != kNoValue && !norms_.empty()) normalised.emplace(c, norms_, out, cout);
    // The pool's threads see their own thread_local: they are given this one's address.
    float* const products = scratch.data();
    for (std::int64_t img = 0; img < n; ++img) {
        const float* image = x.f() + img * cin * positions;
        float* const result = out.f() + img * channels * positions;
        const std::int64_t lda = inputSwapped_ ? cin : positions;
        if (outputSwapped_ && timeMajorShortcut_ != kNoValue) {
            const Tensor shortcut = timeMajorShortcutValues(c, out.count());
            // Rows of every image are offsets from the first image's start.
            prepared_.multiply(compute::ThreadPool::shared(), !inputSwapped_, positions, 1.0f, image, lda, added, result, cout,
                               shortcutFinish(out.f(), shortcut.f(), 1.0f, {}, normalised ? &*normalised : nullptr));
            continue;
        }
        if (outputSwapped_) {
            prepared_.multiply(compute::ThreadPool::shared(), !inputSwapped_, positions, 1.0f, image, lda, added, result, cout);
            continue;
        }
        std::atomic<bool> partial{false};
        const compute::PreparedWeights::Finish toPlanes = [&](float* block, std::int64_t rows, std::int64_t columns, std::int64_t ld) {
            const std::int64_t at = block - products;
            const std::int64_t first = at / cout, column = at % cout;
            if (!gated_) {
                transpose(block, ld, rows, columns, result + column * positions + first, positions);
            } else if (columns == cout) {
                for (std::int64_t r = 0; r < rows; ++r) gate(block + r * ld, block + r * ld + channels, 1, channels, block + r * ld);
                transpose(block, ld, rows, channels, result + first, positions);
            } else {
                transpose(block, ld, rows, columns, planes + column * positions + first, positions);
                partial.store(true, std::memory_order_relaxed);
            }
        };
        prepared_.multiply(compute::ThreadPool::shared(), !inputSwapped_, positions, 1.0f, image, lda, added, products, cout, toPlanes);
        if (partial.load(std::memory_order_relaxed)) {
            // The product splits every range of rows by the same columns: all blocks were partial.
            parallelFor(channels, 1, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t ch = begin; ch < end; ++ch) {
                    gate(planes + ch * positions, planes + (ch + channels) * positions, 1, positions, result + ch * positions);
                }
            });
        }
    }
    if (normalised) normalised->finish(c, out);
    c.set(out_, std::move(out));
    return true;
}

/// Its weight columns stay in each thread's cache; the bias is added inside the product.
void PointwiseConvolution::planesProduct(const Tensor& x, Tensor& out, std::int64_t positions, const std::vector<std::int64_t>& images,
                                         const float* bias) const {
    const std::int64_t cin = x.shape[1];
    const std::int64_t cout = weightShape_[0];
    thread_local std::vector<float> scratch;
    scratch.resize(static_cast<std::size_t>(positions * cout));
    // The pool's threads see their own thread_local: they are given this one's address.
    float* const products = scratch.data();
    constexpr std::int64_t block = 64;
    for (const std::int64_t img : images) {
        prepared_.multiply(compute::ThreadPool::shared(), true, positions, 1.0f, x.f() + img * cin * positions, positions, bias, products,
                           cout);
        float* const planes = out.f() + img * cout * positions;
        parallelFor((positions + block - 1) / block, 1, [&](std::int64_t begin, std::int64_t end) {
            const std::int64_t first = begin * block;
            scatterChannels(products + first * cout, std::min(positions, end * block) - first, cout, planes + first, positions);
        });
    }
}

}  // namespace coreml::mil
