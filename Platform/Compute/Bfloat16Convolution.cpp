#include "Platform/Compute/Bfloat16Convolution.hpp"

#include "Platform/Compute/OneDnnContext.hpp"
#include "Platform/Compute/ThreadPool.hpp"
#include "Platform/Compute/Transpose.hpp"

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace compute {

namespace {

using dnnl::memory;
using DataType = memory::data_type;
using Tag = memory::format_tag;

struct ConvolutionStep {
    dnnl::primitive primitive;
    memory::desc weights;
    std::size_t scratchBytes = 0;
};

// What a cached primitive does, the first value of its key.
enum Step : std::int64_t { convolutionStep };

using ShapeKey = std::vector<std::int64_t>;

// One primitive per shape (sharedOneDnnValue), found through this thread's own index first.
template <class Make>
const ConvolutionStep& cachedStep(const ShapeKey& key, Make&& make) {
    thread_local std::map<ShapeKey, const ConvolutionStep*> mine;
    if (auto it = mine.find(key); it != mine.end()) return *it->second;
    const ConvolutionStep* found = &sharedOneDnnValue<ConvolutionStep>(key, std::forward<Make>(make));
    mine.emplace(key, found);
    return *found;
}

dnnl::primitive_attr userScratchpad() {
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    return attr;
}

ConvolutionStep reorderBetween(const memory::desc& from, const memory::desc& to) {
    const dnnl::reorder::primitive_desc pd(oneDnnEngine(), from, oneDnnEngine(), to, userScratchpad());
    return ConvolutionStep{dnnl::reorder(pd), {}, pd.scratchpad_desc().get_size()};
}

// A channels-last image of `rows` x `columns` pixels whose rows are `stride` pixels apart.
memory::desc channelsLast(std::int64_t channels, std::int64_t rows, std::int64_t columns, std::int64_t stride, DataType type) {
    return memory::desc({1, channels, rows, columns}, type, memory::dims{channels * rows * stride, 1, stride * channels, channels});
}

struct StepScratch {
    std::vector<std::uint8_t> bytes;
    std::uint8_t* reserve(std::size_t size) {
        if (bytes.size() < size) bytes.resize(size);
        return bytes.data();
    }
};

void executeStep(const ConvolutionStep& e, std::unordered_map<int, memory> arguments) {
    holdOneDnnToOneThread();
    thread_local dnnl::stream stream(oneDnnEngine());
    thread_local StepScratch scratch;
    arguments.emplace(DNNL_ARG_SCRATCHPAD, memory(memory::desc({static_cast<memory::dim>(e.scratchBytes)}, DataType::u8, Tag::a),
                                                  oneDnnEngine(), scratch.reserve(e.scratchBytes)));
    e.primitive.execute(stream, arguments);
    stream.wait();
}

// The padded channels-last BF16 copy of an image, one per thread and image shape: its border is
// cleared when it is made and never written again, so each run writes only the image's pixels.
// A caller that feeds many shapes (changing image widths) keeps only the latest few.
std::uint16_t* paddedImage(const std::array<std::int64_t, 7>& shape, std::size_t values) {
    thread_local std::map<std::array<std::int64_t, 7>, std::vector<std::uint16_t>> images;
    auto it = images.find(shape);
    if (it == images.end()) {
        if (images.size() >= 16) images.clear();
        it = images.emplace(shape, std::vector<std::uint16_t>(values, 0)).first;
    }
    return it->second.data();
}

struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

struct Bfloat16Convolution::State {
    Kernel kernel;
    std::mutex mutex;
    // The weights in each layout a primitive has asked for; the first is made at load.
    std::vector<std::pair<memory::desc, std::unique_ptr<std::uint8_t, AlignedFree>>> weights;

    memory::desc convolutionDesc(std::int64_t inRows, std::int64_t columns, bool bias, bool residual, bool relu,
                                 ConvolutionStep* made) const {
        const Kernel& k = kernel;
        const std::int64_t outRows = outputSize(inRows, 0, 0, k.height, k.strideHeight, k.dilationHeight);
        const std::int64_t outColumns = outputSize(columns, 0, 0, k.width, k.strideWidth, k.dilationWidth);
        const memory::desc src({1, k.inChannels, inRows, columns}, DataType::bf16, Tag::nhwc);
        const memory::desc weightsAny({k.outChannels, k.inChannels, k.height, k.width}, DataType::bf16, Tag::any);
        const memory::desc dst({1, k.outChannels, outRows, outColumns}, DataType::f32, Tag::nhwc);
        const memory::dims strides{k.strideHeight, k.strideWidth};
        const memory::dims dilations{k.dilationHeight - 1, k.dilationWidth - 1};
        const memory::dims none{0, 0};
        dnnl::primitive_attr attr = userScratchpad();
        dnnl::post_ops ops;
        if (residual) ops.append_sum(1.0f);
        if (relu) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
        attr.set_post_ops(ops);
        const auto kind = dnnl::prop_kind::forward_inference;
        const auto direct = dnnl::algorithm::convolution_direct;
        const dnnl::convolution_forward::primitive_desc pd(
            bias ? dnnl::convolution_forward::desc(kind, direct, src, weightsAny,
                                                    memory::desc({k.outChannels}, DataType::f32, Tag::a), dst, strides, dilations,
                                                    none, none)
                 : dnnl::convolution_forward::desc(kind, direct, src, weightsAny, dst, strides, dilations, none, none),
            attr, oneDnnEngine());
        if (made != nullptr) *made = ConvolutionStep{dnnl::convolution_forward(pd), pd.weights_desc(), pd.scratchpad_desc().get_size()};
        return pd.weights_desc();
    }

    const void* weightsFor(const memory::desc& desc) {
        std::lock_guard lock(mutex);
        for (const auto& [layout, data] : weights) {
            if (layout == desc) return data.get();
        }
        std::unique_ptr<std::uint8_t, AlignedFree> data(static_cast<std::uint8_t*>(std::aligned_alloc(64, (desc.get_size() + 63) / 64 * 64)));
        const ConvolutionStep turn = reorderBetween(weights.front().first, desc);
        executeStep(turn, {{DNNL_ARG_FROM, memory(weights.front().first, oneDnnEngine(), weights.front().second.get())},
                       {DNNL_ARG_TO, memory(desc, oneDnnEngine(), data.get())}});
        weights.emplace_back(desc, std::move(data));
        return weights.back().second.get();
    }
};

std::int64_t Bfloat16Convolution::outputSize(std::int64_t size, std::int64_t before, std::int64_t after, std::int64_t kernel,
                                             std::int64_t stride, std::int64_t dilation) {
    const std::int64_t span = size + before + after - ((kernel - 1) * dilation + 1);
    return span < 0 ? 0 : span / stride + 1;
}

Bfloat16Convolution::Bfloat16Convolution(const float* weights, const Kernel& kernel) : state_(std::make_shared<State>()) {
    const Kernel& k = kernel;
    if (k.inChannels < 1 || k.outChannels < 1 || k.height < 1 || k.width < 1 || k.strideHeight < 1 || k.strideWidth < 1 ||
        k.dilationHeight < 1 || k.dilationWidth < 1) {
        throw std::invalid_argument("a convolution needs positive channels, kernel sizes, strides and dilations");
    }
    state_->kernel = kernel;
    // The layout the kernels pick does not depend on the image size; a run whose primitive asks
    // for another gets the weights reordered once more.
    const memory::desc layout = state_->convolutionDesc((8 - 1) * k.strideHeight + (k.height - 1) * k.dilationHeight + 1,
                                                        (16 - 1) * k.strideWidth + (k.width - 1) * k.dilationWidth + 1, true, false,
                                                        false, nullptr);
    std::unique_ptr<std::uint8_t, AlignedFree> data(static_cast<std::uint8_t*>(std::aligned_alloc(64, (layout.get_size() + 63) / 64 * 64)));
    const memory::desc given({k.outChannels, k.inChannels, k.height, k.width}, DataType::f32, Tag::oihw);
    executeStep(reorderBetween(given, layout), {{DNNL_ARG_FROM, memory(given, oneDnnEngine(), const_cast<float*>(weights))},
                                            {DNNL_ARG_TO, memory(layout, oneDnnEngine(), data.get())}});
    state_->weights.emplace_back(layout, std::move(data));
}

const Bfloat16Convolution::Kernel& Bfloat16Convolution::kernel() const {
    static const Kernel none;
    return state_ ? state_->kernel : none;
}

void Bfloat16Convolution::run(ThreadPool& pool, const float* image, std::int64_t height, std::int64_t width,
                              const Padding& padding, float* out, const float* bias, const float* residual, bool relu) const {
    const Image one{image, residual, out};
    run(pool, std::span<const Image>(&one, 1), height, width, padding, bias, relu);
}

std::size_t Bfloat16Convolution::run(ThreadPool& pool, std::span<const Image> images, std::int64_t height, std::int64_t width,
                                     const Padding& padding, const float* bias, bool relu) const {
    if (!state_) throw std::logic_error("an empty convolution was run");
    if (images.empty()) return 0;
    const Kernel& k = state_->kernel;
    const std::int64_t cin = k.inChannels, cout = k.outChannels;
    const std::int64_t paddedH = height + padding.top + padding.bottom;
    const std::int64_t paddedW = width + padding.left + padding.right;
    const std::int64_t outH = outputSize(height, padding.top, padding.bottom, k.height, k.strideHeight, k.dilationHeight);
    const std::int64_t outW = outputSize(width, padding.left, padding.right, k.width, k.strideWidth, k.dilationWidth);
    if (height < 1 || width < 1 || outH < 1 || outW < 1 || padding.top < 0 || padding.bottom < 0 || padding.left < 0 || padding.right < 0) {
        throw std::invalid_argument("the kernel does not fit the padded image of " + std::to_string(height) + " x " + std::to_string(width));
    }
    const Image& lead = images.front();
    std::uint16_t* const padded = paddedImage({cin, height, width, padding.top, padding.bottom, padding.left, padding.right},
                                              static_cast<std::size_t>(cin * paddedH * paddedW));
    const std::int64_t threads = pool.threads();

    // The image into its padded copy, rows split over the pool. The following images are
    // compared with it on the way, each chunk just before it is converted (and so still in
    // cache): only a run of equal ones right after it shares its output.
    const std::size_t count = images.size();
    std::unique_ptr<std::atomic<bool>[]> differs(new std::atomic<bool>[count]);
    for (std::size_t i = 0; i < count; ++i) differs[i].store(false);
    const std::int64_t chunkRows = std::max<std::int64_t>(4, (height + 2 * threads - 1) / (2 * threads));
    pool.parallelFor((height + chunkRows - 1) / chunkRows, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t chunk = begin; chunk < end; ++chunk) {
            const std::int64_t first = static_cast<std::int64_t>(chunk) * chunkRows;
            const std::int64_t rows = std::min(chunkRows, height - first);
            for (std::size_t i = 1; i < count && !differs[i - 1].load(std::memory_order_relaxed); ++i) {
                if (differs[i].load(std::memory_order_relaxed)) break;
                for (std::int64_t ch = 0; ch < cin; ++ch) {
                    const std::int64_t at = (ch * height + first) * width;
                    if (std::memcmp(lead.pixels + at, images[i].pixels + at, static_cast<std::size_t>(rows * width) * sizeof(float)) != 0) {
                        differs[i].store(true, std::memory_order_relaxed);
                        break;
                    }
                }
            }
            for (std::int64_t row = first; row < first + rows; ++row) {
                transposeToBfloat16(lead.pixels + row * width, height * width, cin, width,
                                    padded + ((padding.top + row) * paddedW + padding.left) * cin, cin);
            }
        }
    });
    std::size_t shared = 1;
    while (shared < count && !differs[shared].load()) ++shared;

    // Bands of output rows: about 256 KB of output each, and enough for every thread twice.
    std::int64_t bandRows = std::clamp<std::int64_t>((std::int64_t{1} << 18) / (outW * cout * 4), 1, outH);
    bandRows = std::min(bandRows, (outH + 2 * threads - 1) / (2 * threads));
    bandRows = std::max<std::int64_t>(bandRows, 1);
    const bool hasBias = bias != nullptr, hasResidual = lead.residual != nullptr;
    pool.parallelFor((outH + bandRows - 1) / bandRows, 1, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<float> band, other;
        for (std::size_t b = begin; b < end; ++b) {
            const std::int64_t first = static_cast<std::int64_t>(b) * bandRows;
            const std::int64_t rows = std::min(bandRows, outH - first);
            const std::int64_t inRows = (rows - 1) * k.strideHeight + (k.height - 1) * k.dilationHeight + 1;
            const memory::desc bandDesc = channelsLast(cout, rows, outW, outW, DataType::f32);
            const ConvolutionStep& conv = cachedStep({convolutionStep, cin, cout, k.height, k.width, k.strideHeight, k.strideWidth,
                                                      k.dilationHeight, k.dilationWidth, inRows, paddedW, hasBias, hasResidual, relu},
                                                     [&] {
                                                         ConvolutionStep made;
                                                         state_->convolutionDesc(inRows, paddedW, hasBias, hasResidual, relu, &made);
                                                         return made;
                                                     });
            const void* weights = state_->weightsFor(conv.weights);
            const memory::desc src({1, cin, inRows, paddedW}, DataType::bf16, Tag::nhwc);
            // The band of one image into `to`, its shortcut (when there is one) added from `shortcut`.
            const auto convolve = [&](const float* shortcut, std::vector<float>& to) {
                to.resize(static_cast<std::size_t>(rows * outW * cout));
                if (hasResidual) transposeFloats(shortcut + first * outW, outH * outW, cout, rows * outW, to.data(), cout);
                std::unordered_map<int, memory> arguments{
                    {DNNL_ARG_SRC, memory(src, oneDnnEngine(), padded + first * k.strideHeight * paddedW * cin)},
                    {DNNL_ARG_WEIGHTS, memory(conv.weights, oneDnnEngine(), const_cast<void*>(weights))},
                    {DNNL_ARG_DST, memory(bandDesc, oneDnnEngine(), to.data())}};
                if (hasBias) {
                    arguments.emplace(DNNL_ARG_BIAS, memory(memory::desc({cout}, DataType::f32, Tag::a), oneDnnEngine(), const_cast<float*>(bias)));
                }
                executeStep(conv, std::move(arguments));
            };
            const auto write = [&](const std::vector<float>& from, float* to) {
                transposeFloats(from.data(), cout, rows * outW, cout, to + first * outW, outH * outW);
            };
            convolve(lead.residual, band);
            write(band, lead.out);
            for (std::size_t i = 1; i < shared; ++i) {
                // An equal image with another shortcut differs only in what the sum adds.
                bool sameShortcut = true;
                for (std::int64_t ch = 0; hasResidual && sameShortcut && ch < cout; ++ch) {
                    const std::int64_t at = (ch * outH + first) * outW;
                    sameShortcut = std::memcmp(lead.residual + at, images[i].residual + at, static_cast<std::size_t>(rows * outW) * sizeof(float)) == 0;
                }
                if (sameShortcut) {
                    // Copied from the planes just written, still in cache: turning the band
                    // around again would cost more.
                    for (std::int64_t ch = 0; ch < cout; ++ch) {
                        const std::int64_t at = (ch * outH + first) * outW;
                        std::memcpy(images[i].out + at, lead.out + at, static_cast<std::size_t>(rows * outW) * sizeof(float));
                    }
                } else {
                    convolve(images[i].residual, other);
                    write(other, images[i].out);
                }
            }
        }
    });
    return shared;
}

}  // namespace compute
