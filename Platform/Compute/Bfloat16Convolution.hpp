#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace compute {

class ThreadPool;

/// One 2-D convolution in BF16 with fp32 accumulation through oneDNN's direct convolution
/// kernels, over images stored as fp32 channel planes [channels, height, width].
///
/// Gathering 3x3 patches for a matrix product writes every input value nine times; the direct
/// kernels read each once from a channels-last BF16 copy of the image (zero padding around it)
/// instead. The weights are converted and reordered into the layout the kernels want once, when
/// the convolution is made. An image is cut into bands of output rows, each a convolution of its
/// own over the rows it reads, so the pool can share one image out and every band's output stays
/// in cache until it is turned back into channel planes.
class Bfloat16Convolution {
public:
    struct Kernel {
        std::int64_t inChannels = 0, outChannels = 0;
        std::int64_t height = 1, width = 1;
        std::int64_t strideHeight = 1, strideWidth = 1;
        std::int64_t dilationHeight = 1, dilationWidth = 1;
    };

    struct Padding {
        std::int64_t top = 0, bottom = 0, left = 0, right = 0;
    };

    Bfloat16Convolution() = default;
    /// `weights` [outChannels, inChannels, height, width] in fp32.
    Bfloat16Convolution(const float* weights, const Kernel& kernel);

    bool empty() const { return state_ == nullptr; }
    const Kernel& kernel() const;

    /// out [outChannels, outHeight, outWidth] of one image [inChannels, height, width]: the
    /// convolution, plus `bias` (outChannels values) when given, plus `residual` (shaped as
    /// out) when given, then max(0, v) when `relu` — the order of the separate steps. The output
    /// size follows the padded image, the kernel, its strides and its dilations.
    void run(ThreadPool& pool, const float* image, std::int64_t height, std::int64_t width, const Padding& padding, float* out,
             const float* bias, const float* residual, bool relu) const;

    /// One image of a batch, its shortcut (null: none; given for all images or for none) and
    /// where its output goes.
    struct Image {
        const float* pixels = nullptr;
        const float* residual = nullptr;
        float* out = nullptr;
    };

    /// Runs images[0] as above. The images after it that equal it value for value (a batch row
    /// repeated, as one window fed once per speaker) get their output from the same bands, their
    /// own shortcut added; the comparison rides on the first image's conversion. Returns how
    /// many images from the start were written: 1 and the run of equal ones after it.
    std::size_t run(ThreadPool& pool, std::span<const Image> images, std::int64_t height, std::int64_t width, const Padding& padding,
                    const float* bias, bool relu) const;

    /// Output rows (or columns) of `size` input rows padded by `before` and `after`: 0 when the
    /// kernel does not fit.
    static std::int64_t outputSize(std::int64_t size, std::int64_t before, std::int64_t after, std::int64_t kernel,
                                   std::int64_t stride, std::int64_t dilation);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace compute
