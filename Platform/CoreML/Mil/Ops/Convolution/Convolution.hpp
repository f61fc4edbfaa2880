#pragma once

// What every convolution algorithm shares: the arguments, the layouts its input and output may
// be stored in, the epilogue parts the passes gave it and the steps that apply them. Each
// algorithm is a subclass in a file of its own; makeConvolution (Ops/Convolution.cpp) chooses
// one at load from the weights.

#include "Platform/CoreML/Mil/Ops/Convolution/ConvolutionGeometry.hpp"
#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include <cstdint>
#include <vector>

namespace coreml::mil {

/// A convolution's arguments as read at load.
struct ConvolutionArguments {
    ValueRef x = kNoValue, weight = kNoValue, bias = kNoValue, out = kNoValue;
    ConvolutionGeometry::Params params;
    std::int64_t groups = 1;

    static ConvolutionArguments read(OpBuilder& b);
};

class Convolution : public Operation {
public:
    const Epilogue* epilogue() const override { return &epilogue_; }
    /// Takes the one part `e` adds to the present epilogue when this algorithm can apply it.
    bool takeEpilogue(const Epilogue& e) override;

protected:
    explicit Convolution(const ConvolutionArguments& arguments);

    /// Whether the algorithm writes its output in a pass of its own, which can add a residual
    /// block's shortcut and apply the relu after it.
    virtual bool writesOutputPass() const { return false; }
    /// Whether the algorithm's result can be halved by a gated linear unit after it.
    virtual bool gatesOutput() const { return true; }

    /// Reads whether the input is stored time-major (a 1-D convolution reading the transpose
    /// before it in that layout itself).
    void takeInputLayout(OpBuilder& b) { inputSwapped_ = b.trailingSwapped(x_); }

    /// One run: the input in its labelled layout, the geometry and the output's storage, the
    /// input checked against `weightShape`.
    struct Run {
        Tensor x;
        ConvolutionGeometry geo;
        Tensor out;
        std::int64_t n = 0, cin = 0, cout = 0;
    };
    Run begin(ExecutionContext& c, const Shape& weightShape) const;
    /// Applies what follows the product and its bias (a gated linear unit, the time-major store,
    /// the time-major shortcut, the layer norms) and sets the result.
    void finishOutput(ExecutionContext& c, Tensor out) const;

    /// The bias as fp32 values, one per output channel; empty without a bias.
    Tensor biasValues(ExecutionContext& c, std::int64_t cout) const;
    /// An absorbed add's other addend as fp32 values of the output's shape; empty without one.
    Tensor shortcutValues(ExecutionContext& c, const Shape& outShape) const;
    /// The shortcut added to a time-major result of `count` values.
    Tensor timeMajorShortcutValues(ExecutionContext& c, std::int64_t count) const;

    /// Batch rows equal to the one before them (one chunk fed once per speaker mask) have the same
    /// result: it is copied instead of computed again.
    struct Repeats {
        std::vector<std::int64_t> distinct;  ///< the rows to compute
        std::vector<char> repeated;          ///< per row: equal to the row before it
    };
    static Repeats findRepeats(const Tensor& x, std::int64_t imageCount);
    /// Writes every repeated row's output from the row before it.
    static void copyRepeats(const Repeats& repeats, Tensor& out, std::int64_t outCount);

    /// What follows a convolution's sums on each channel's row: the bias (one value per channel),
    /// then an absorbed batch norm's scale and shift, then its silu.
    struct ChannelFinish {
        const float* bias = nullptr;
        const float* scale = nullptr;
        const float* shift = nullptr;
        bool silu = false;
        void apply(float* row, std::int64_t count, std::int64_t channel) const;
    };
    /// The absorbed batch norm (with the bias before it) for `cout` channels; `bias` holds
    /// biasValues when there is a bias.
    ChannelFinish channelFinish(std::int64_t cout, const Tensor& bias) const;
    /// Adds the bias to every row of `out`, in a pass of its own.
    void addBias(ExecutionContext& c, Tensor& out, std::int64_t n, std::int64_t cout, std::int64_t oCount) const;

    /// to = from + bias (+ shortcut), then a relu when `relu`: the same operations in the same
    /// order as the separate steps, so the result is the same.
    static void writeOutput(const float* from, std::int64_t count, float bias, const float* shortcut, bool relu, float* to);
    /// out[j] = a[j * step] * sigmoid(b[j * step]) for `count` values.
    static void gate(const float* a, const float* b, std::int64_t step, std::int64_t count, float* out);
    /// to[c * toLd + r] = from[r * fromLd + c] for a rows x columns matrix.
    static void transpose(const float* from, std::int64_t fromLd, std::int64_t rows, std::int64_t columns, float* to, std::int64_t toLd);
    /// result[ch * stride + r] = products[r, ch]: a tile of positions back into channel planes.
    static void scatterChannels(const float* products, std::int64_t rows, std::int64_t channels, float* result, std::int64_t stride) {
        transpose(products, channels, rows, channels, result, stride);
    }

    ValueRef x_, weight_, bias_, out_;
    ConvolutionGeometry::Params params_;
    std::int64_t groups_ = 1;
    Shape weightShape_;                          // constant weights read only in a converted form
    Epilogue epilogue_;                          // what the members below apply, as the passes gave it
    ValueRef residual_ = kNoValue;               // an absorbed add's other addend
    ValueRef timeMajorShortcut_ = kNoValue;      // the same, added to the time-major result
    std::vector<RowNormalisation> norms_;        // absorbed layer norms of that sum, each of the one before
    bool relu_ = false;                          // an absorbed activation
    std::int64_t depthwiseChannels_ = 0;         // output channels of constant depthwise weights
    std::vector<float> channelScale_, channelShift_;  // an absorbed batch norm
    bool channelSilu_ = false;                   // and a silu after it
    bool inputSwapped_ = false;                  // x stored [N, T, C] (rank 3), labelled [N, C, T]
    bool outputSwapped_ = false;                 // the result stored [N, T, C], for the transpose after it
    bool gated_ = false;                         // an absorbed gated linear unit halves the channels

private:
    bool takeNormalisation(const RowNormalisation& norm);
    bool takeShortcut(ValueRef other);
    bool takeRelu();
    bool takeChannelAffine(const std::vector<float>& scale, const std::vector<float>& shift, bool silu);
    bool takeGatedLinearUnit();
    /// [N, 2C, ...] -> [N, C, ...]: the first half of the channels times the sigmoid of the second.
    static Tensor gatedLinearUnit(const Tensor& full);
    /// [N, C, T] stored as [N, T, C] -> stored as it is labelled.
    static Tensor channelsFirst(const Tensor& x);
    /// [N, C, T] -> stored as [N, T, C], still labelled [N, C, T].
    static Tensor timeMajor(const Tensor& out);
};

}  // namespace coreml::mil
