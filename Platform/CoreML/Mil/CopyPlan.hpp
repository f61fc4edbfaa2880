#pragma once

#include "Platform/CoreML/Mil/Tensor.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace coreml::mil {

/// A fixed rearrangement of a tensor's elements, found by probing: a run of pads, reshapes and
/// slices of fixed shapes moves each element to a place that does not depend on its value, so
/// running it once on numbered elements shows where every output element comes from. Applying the
/// plan then writes each output row as a few copies of input runs and fills, in one pass, instead
/// of one full copy per operation (relative-position attention pads, folds and slices its
/// position scores this way in every layer).
class CopyPlan {
public:
    /// The input numbered from `base` (raw 32-bit values base, base + 1, ...); both probes of one
    /// plan use the same shape and two bases far enough apart (see fromProbes).
    static Tensor probe(DType dtype, const Shape& shape, std::uint32_t base);
    static constexpr std::uint32_t kFirstBase = 0x4b000000u;   // 2^23 as a float: numbers stay normal floats
    static constexpr std::uint32_t kSecondBase = 0x4b400000u;  // 2^22 further on
    static constexpr std::int64_t kMostElements = 1 << 22;

    /// The plan from the outputs of the two probes, or nothing when an output element is neither a
    /// moved input element nor the same fill in both, or the rows would need many short runs (a
    /// transpose: a plain copy element by element is then no better).
    static std::optional<CopyPlan> fromProbes(const Shape& input, const Tensor& first, const Tensor& second);

    const Shape& inputShape() const { return input_; }
    const Shape& outputShape() const { return output_; }
    /// The output for `x` (of the input shape), in fresh storage of type `dtype`.
    Tensor apply(const Tensor& x, DType dtype) const;
    /// The output for float `x` added to `sum` (floats of the output shape, written in place).
    void addTo(const Tensor& x, Tensor& sum) const;
    /// When every output row (along the last axis) is one run of consecutive input elements: the
    /// input element each row starts at; else nothing. Relative-position attention's shift keeps
    /// one such run of each row of its position scores.
    std::optional<std::vector<std::int64_t>> rowSources() const;

private:
    struct Run {
        std::int64_t at;      // in the output row
        std::int64_t length;
        std::int64_t from;    // input element, or -1 for the fill
        std::uint32_t fill;
    };
    Shape input_, output_;
    std::int64_t rowLength_ = 0;
    std::vector<Run> runs_;
    std::vector<std::int64_t> rowStarts_;  // rows + 1 offsets into runs_
};

}  // namespace coreml::mil
