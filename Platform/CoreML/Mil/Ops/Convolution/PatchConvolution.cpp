#include "Platform/CoreML/Mil/Ops/Convolution/PatchConvolution.hpp"

#include <algorithm>

namespace coreml::mil {

PatchConvolution::PatchConvolution(OpBuilder& b, const ConvolutionArguments& arguments, Layout layout) : Convolution(arguments) {
    const Shape& shape = b.constantHeader(weight_).shape;
    weightShape_ = shape;
    channelsLast_ = layout == Layout::channelsLast;
    if (channelsLast_) {
        // The weights are reordered to [cout, (kh,) kw, cin] to match the patches.
        const Tensor w = asFloat(b.constant(weight_));
        const std::int64_t cout = shape[0], cin = shape[1];
        const std::int64_t taps = elementCount(shape) / std::max<std::int64_t>(cout * cin, 1);
        std::vector<float> reordered(static_cast<std::size_t>(w.count()));
        for (std::int64_t o = 0; o < cout; ++o) {
            for (std::int64_t ch = 0; ch < cin; ++ch) {
                for (std::int64_t t = 0; t < taps; ++t) reordered[(o * taps + t) * cin + ch] = w.f()[(o * cin + ch) * taps + t];
            }
        }
        prepared_ = compute::PreparedWeights::prepare(reordered.data(), compute::PreparedWeights::Source::fp32, true, cin * taps, cout,
                                                      cin * taps);
    } else {
        // out = W [cout, cin * taps] x columns, run as its transpose with W on the right.
        prepared_ = b.prepareWeights(weight_, shape[0], elementCount(shape) / std::max<std::int64_t>(shape[0], 1), true);
    }
    takeInputLayout(b);
}

void PatchConvolution::run(ExecutionContext& c) {
    Run r = begin(c, weightShape_);
    multiply(c, r);
    finishOutput(c, std::move(r.out));
}

void PatchConvolution::multiply(ExecutionContext& c, Run& r) const {
    const Repeats repeats = findRepeats(r.x, r.cin * r.geo.inCount());
    // The bias goes into the product, sparing a pass of its own.
    const Tensor bias = biasValues(c, r.cout);
    const float* added = bias_ != kNoValue ? bias.f() : nullptr;
    if (channelsLast_) {
        // Repeated rows are written from their tiles.
        const Tensor residual = shortcutValues(c, r.out.shape);
        channelsLastProduct(r.x, r.out, r.geo, repeats, added, residual_ != kNoValue ? residual.f() : nullptr);
        return;
    }
    channelsFirstProduct(r.x, r.out, r.geo, repeats, added);
    copyRepeats(repeats, r.out, r.cout * r.geo.outCount());
}

/// One image at a time: turned channels-last, then its tiles over the pool.
void PatchConvolution::channelsLastProduct(const Tensor& x, Tensor& out, const ConvolutionGeometry& geo, const Repeats& repeats,
                                           const float* bias, const float* shortcut) const {
    const std::int64_t cin = x.shape[1];
    const std::int64_t cout = weightShape_[0];
    const std::int64_t depth = cin * geo.kernelCount();
    const std::int64_t oCount = geo.outCount();
    const std::int64_t iCount = geo.inCount();
    // About 256 KB of patches per tile.
    const std::int64_t tileRows = std::clamp<std::int64_t>((std::int64_t{1} << 16) / std::max<std::int64_t>(depth, 1), 16, 1024);
    const std::int64_t tiles = (oCount + tileRows - 1) / tileRows;
    const std::shared_ptr<Buffer> turned = Buffer::allocate(cin * iCount);
    float* const pixels = static_cast<float*>(turned->data());
    std::vector<std::int64_t> targets;
    for (const std::int64_t img : repeats.distinct) {
        // This row and the rows after it that repeat it take the same tiles.
        targets.assign(1, img);
        for (std::int64_t next = img + 1; next < x.shape[0] && repeats.repeated[static_cast<std::size_t>(next)]; ++next) targets.push_back(next);
        const float* image = x.f() + img * cin * iCount;
        constexpr std::int64_t block = 64;
        parallelFor((iCount + block - 1) / block, 1, [&](std::int64_t begin, std::int64_t end) {
            const std::int64_t p0 = begin * block;
            transpose(image + p0, iCount, cin, std::min(iCount, end * block) - p0, pixels + p0 * cin, cin);
        });
        parallelFor(tiles, 1, [&](std::int64_t begin, std::int64_t end) {
            thread_local std::vector<float> patches;
            thread_local std::vector<float> products;
            for (std::int64_t t = begin; t < end; ++t) {
                const std::int64_t first = t * tileRows;
                const std::int64_t rows = std::min(tileRows, oCount - first);
                patches.resize(static_cast<std::size_t>(rows * depth));
                products.resize(static_cast<std::size_t>(rows * cout));
                gatherPixelPatches(pixels, cin, geo, first, rows, patches.data());
                prepared_.multiply(compute::ThreadPool::shared(), false, rows, 1.0f, patches.data(), depth, bias, products.data(), cout);
                for (const std::int64_t target : targets) {
                    const std::int64_t at = target * cout * oCount + first;
                    scatterChannels(products.data(), rows, cout, out.f() + at, oCount);
                    if (shortcut == nullptr && !relu_) continue;
                    // The tile's planes were just written and are still in cache.
                    for (std::int64_t o = 0; o < cout; ++o) {
                        float* values = out.f() + at + o * oCount;
                        writeOutput(values, rows, 0.0f, shortcut != nullptr ? shortcut + at + o * oCount : nullptr, relu_, values);
                    }
                }
            }
        });
    }
}

void PatchConvolution::channelsFirstProduct(const Tensor& x, Tensor& out, const ConvolutionGeometry& geo, const Repeats& repeats,
                                            const float* bias) const {
    const std::int64_t cin = x.shape[1];
    const std::int64_t cout = weightShape_[0];
    const std::int64_t depth = cin * geo.kernelCount();
    const std::int64_t oCount = geo.outCount();
    const std::int64_t iCount = geo.inCount();
    // About 256 KB of patches per tile.
    const std::int64_t tileRows = std::clamp<std::int64_t>((std::int64_t{1} << 16) / std::max<std::int64_t>(depth, 1), 16, 1024);
    const std::int64_t tiles = (oCount + tileRows - 1) / tileRows;
    const std::vector<std::int64_t>& images = repeats.distinct;
    parallelFor(static_cast<std::int64_t>(images.size()) * tiles, 1, [&](std::int64_t begin, std::int64_t end) {
        thread_local std::vector<float> patches;
        thread_local std::vector<float> products;
        for (std::int64_t t = begin; t < end; ++t) {
            const std::int64_t img = images[static_cast<std::size_t>(t / tiles)];
            const std::int64_t first = (t % tiles) * tileRows;
            const std::int64_t rows = std::min(tileRows, oCount - first);
            patches.resize(static_cast<std::size_t>(rows * depth));
            products.resize(static_cast<std::size_t>(rows * cout));
            gatherPatches(x.f() + img * cin * iCount, cin, geo, first, rows, patches.data());
            // A loop started inside a chunk runs on this thread alone.
            prepared_.multiply(compute::ThreadPool::shared(), false, rows, 1.0f, patches.data(), depth, bias, products.data(), cout);
            scatterChannels(products.data(), rows, cout, out.f() + img * cout * oCount + first, oCount);
        }
    });
}

/// Each tap is a run of `channels` floats, and the taps of a kernel row that lie inside the input
/// are one run.
void PatchConvolution::gatherPixelPatches(const float* pixels, std::int64_t channels, const ConvolutionGeometry& g, std::int64_t first,
                                          std::int64_t rows, float* patches) {
    const std::int64_t rowRun = g.kernel[2] * channels;
    float* dst = patches;
    for (std::int64_t o = first; o < first + rows; ++o) {
        const std::int64_t oh = o / g.out[2];
        const std::int64_t ow = o % g.out[2];
        const std::int64_t w0 = ow * g.stride[2] - g.before[2];
        const bool whole = g.dilation[2] == 1 && w0 >= 0 && w0 + g.kernel[2] <= g.in[2];
        for (std::int64_t kh = 0; kh < g.kernel[1]; ++kh) {
            const std::int64_t ih = oh * g.stride[1] + kh * g.dilation[1] - g.before[1];
            if (ih < 0 || ih >= g.in[1]) {
                std::fill(dst, dst + rowRun, 0.0f);
                dst += rowRun;
                continue;
            }
            const float* line = pixels + ih * g.in[2] * channels;
            if (whole) {
                std::copy_n(line + w0 * channels, rowRun, dst);
                dst += rowRun;
                continue;
            }
            for (std::int64_t kw = 0; kw < g.kernel[2]; ++kw) {
                const std::int64_t iw = w0 + kw * g.dilation[2];
                if (iw >= 0 && iw < g.in[2]) std::copy_n(line + iw * channels, channels, dst);
                else std::fill(dst, dst + channels, 0.0f);
                dst += channels;
            }
        }
    }
}

void PatchConvolution::gatherPatches(const float* image, std::int64_t channels, const ConvolutionGeometry& g, std::int64_t first,
                                     std::int64_t rows, float* patches) {
    const std::int64_t plane = g.out[1] * g.out[2];
    float* dst = patches;
    for (std::int64_t o = first; o < first + rows; ++o) {
        const std::int64_t od = o / plane;
        const std::int64_t oh = (o % plane) / g.out[2];
        const std::int64_t ow = o % g.out[2];
        const std::int64_t w0 = ow * g.stride[2] - g.before[2];
        // Whether every tap of a kernel row falls inside the input row.
        const bool whole = w0 >= 0 && w0 + (g.kernel[2] - 1) * g.dilation[2] < g.in[2];
        for (std::int64_t c = 0; c < channels; ++c) {
            const float* src = image + c * g.inCount();
            for (std::int64_t kd = 0; kd < g.kernel[0]; ++kd) {
                const std::int64_t id = od * g.stride[0] + kd * g.dilation[0] - g.before[0];
                for (std::int64_t kh = 0; kh < g.kernel[1]; ++kh) {
                    const std::int64_t ih = oh * g.stride[1] + kh * g.dilation[1] - g.before[1];
                    if (id < 0 || id >= g.in[0] || ih < 0 || ih >= g.in[1]) {
                        std::fill(dst, dst + g.kernel[2], 0.0f);
                        dst += g.kernel[2];
                        continue;
                    }
                    const float* line = src + (id * g.in[1] + ih) * g.in[2];
                    if (whole && g.dilation[2] == 1) {
                        // A plain loop: a library copy call would cost more than three floats.
                        for (std::int64_t kw = 0; kw < g.kernel[2]; ++kw) dst[kw] = line[w0 + kw];
                        dst += g.kernel[2];
                        continue;
                    }
                    for (std::int64_t kw = 0; kw < g.kernel[2]; ++kw) {
                        const std::int64_t iw = w0 + kw * g.dilation[2];
                        *dst++ = iw >= 0 && iw < g.in[2] ? line[iw] : 0.0f;
                    }
                }
            }
        }
    }
}

}  // namespace coreml::mil
