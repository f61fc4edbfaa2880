// Semantics of single operations that fixtures do not pin down: opset-dependent reshape, rounding
// and truncation rules, cumulative sums, integer division, transposed convolution, pooling, top-k,
// band_part, and index checks.

#include "ModelTestSupport.hpp"
#include "tools/model-writer/ModelFolder.hpp"

#include "Platform/CoreML/Mil/Tensor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace coreml {
namespace {

struct OpCase {
    const char* name;
    const char* opset;
    const char* inputType;        ///< MIL type of input x
    std::vector<std::int64_t> inputShape;
    std::vector<float> input;
    const char* body;             ///< statements producing `y`
    std::vector<std::int64_t> shape;
    std::vector<double> expected;
};

class Operation : public ::testing::TestWithParam<OpCase> {};

TEST_P(Operation, ProducesTheExpectedValues) {
    const OpCase& c = GetParam();
    testing::TempFolder folder;
    const std::string mil = std::string("program(1.3)\n{\n    func main<") + c.opset + ">(" + c.inputType + " x) {\n" + c.body +
                            "\n        } -> (y);\n}\n";
    MLModel model(modelwriter::writeModelFolder(folder.path() / "op.mlmodelc", mil));
    auto x = std::make_shared<MLMultiArray>(c.inputShape, std::string(c.inputType).find("int32") != std::string::npos
                                                              ? MLMultiArrayDataType::int32
                                                              : MLMultiArrayDataType::float32);
    for (std::size_t k = 0; k < c.input.size(); ++k) x->setValue(static_cast<std::int64_t>(k), c.input[k]);
    auto result = model.prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", x}}));
    const auto y = result->featureValue("y")->multiArrayValue();
    EXPECT_EQ(y->shape(), c.shape);
    const auto got = testing::valuesOf(*y);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_NEAR(got[k], c.expected[k], 1e-5) << "element " << k;
        EXPECT_EQ(std::signbit(got[k]), std::signbit(c.expected[k])) << "element " << k;
    }
}

std::vector<float> iota(int n) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) v[static_cast<std::size_t>(k)] = static_cast<float>(k);
    return v;
}

std::vector<double> iotaValues(int n) {
    const auto v = iota(n);
    return std::vector<double>(v.begin(), v.end());
}

// k / 10 - 1 for k = 0 ... n - 1.
std::vector<float> ramp(int n) {
    std::vector<float> v = iota(n);
    for (float& x : v) x = x * 0.1f - 1.0f;
    return v;
}

// Queries [2, 1, 3] by the keys of a cache x [5 slots, 2 heads, 3], scaled by 1/2, kept where the
// cache's first value of the slot is nonzero, -100 elsewhere.
const char* const kMaskedScores =
    "            tensor<fp32, [2, 5, 3]> k = transpose(x = x, perm = tensor<int32, [3]>([1, 0, 2]));\n"
    "            tensor<fp32, [2, 1, 3]> q = const()[val = tensor<fp32, [2, 1, 3]>([0x1p+0, 0x0p+0, 0x1p+1, 0x0p+0, 0x1p+0, -0x1p+0])];\n"
    "            tensor<fp32, [2, 1, 5]> s = matmul(x = q, y = k, transpose_x = bool(false), transpose_y = bool(true));\n"
    "            tensor<fp32, [2, 1, 5]> t = mul(x = s, y = fp32(0x1p-1));\n"
    "            tensor<fp32, [5, 1, 1]> c = slice_by_index(x = x, begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([5, 1, 1]));\n"
    "            tensor<fp32, [5]> r = reshape(x = c, shape = tensor<int32, [1]>([5]));\n"
    "            tensor<bool, [5]> m = not_equal(x = r, y = fp32(0x0p+0));\n"
    "            tensor<fp32, [2, 1, 5]> y = select(cond = m, a = t, b = fp32(-0x1.9p+6));";

const OpCase kCases[] = {
    // Enough heads to be shared out over threads, each with its own scores.
    {"attention_over_five_heads", "ios18", "tensor<fp32, [5, 3, 2]>", {5, 3, 2}, ramp(30),
     "            tensor<fp32, [5, 3, 2]> y = scaled_dot_product_attention(query = x, key = x, value = x);", {5, 3, 2},
     {-0.835402, -0.735402, -0.828074, -0.728074, -0.820659, -0.720659, -0.213178, -0.113178, -0.205655, -0.105655,
      -0.198114, -0.098114, 0.409420, 0.509420, 0.416925, 0.516925, 0.424376, 0.524376, 1.031751, 1.131751,
      1.039027, 1.139027, 1.046184, 1.146184, 1.653204, 1.753204, 1.660068, 1.760068, 1.666762, 1.766762}},
    {"reshape_zero_copies_same_index_before_ios17", "ios16", "tensor<fp32, [2, 3, 4]>", {2, 3, 4}, iota(24),
     "            tensor<fp32, [2, 12]> y = reshape(x = x, shape = tensor<int32, [2]>([0, -1]));", {2, 12}, iotaValues(24)},
    {"reshape_zero_counts_from_the_right_from_ios17", "ios17", "tensor<fp32, [2, 3, 4]>", {2, 3, 4}, iota(24),
     "            tensor<fp32, [3, 8]> y = reshape(x = x, shape = tensor<int32, [2]>([0, -1]));", {3, 8}, iotaValues(24)},
    {"round_ties_to_even", "ios17", "tensor<fp32, [5]>", {5}, {0.5f, 1.5f, 2.5f, -0.5f, -1.7f},
     "            tensor<fp32, [5]> y = round(x = x);", {5}, {0, 2, 2, -0.0, -2}},
    {"cast_truncates_toward_zero", "ios17", "tensor<fp32, [3]>", {3}, {-3.6f, 6.7f, -0.2f},
     "            tensor<int32, [3]> y = cast(x = x, dtype = string(\"int32\"));", {3}, {-3, 6, 0}},
    {"cumsum_exclusive_reverse", "ios17", "tensor<fp32, [3]>", {3}, {1, 2, 3},
     "            tensor<fp32, [3]> y = cumsum(x = x, axis = int32(0), exclusive = bool(true), reverse = bool(true));", {3}, {5, 3, 0}},
    {"integer_floor_div_rounds_down", "ios17", "tensor<int32, [3]>", {3}, {-7, 7, -1},
     "            tensor<int32, [3]> y = floor_div(x = x, y = int32(2));", {3}, {-4, 3, -1}},
    {"integer_mod_takes_the_divisor_sign", "ios17", "tensor<int32, [3]>", {3}, {-7, 7, -1},
     "            tensor<int32, [3]> y = mod(x = x, y = int32(3));", {3}, {2, 1, 2}},
    {"conv_transpose_stride_two", "ios17", "tensor<fp32, [1, 1, 3]>", {1, 1, 3}, {1, 2, 3},
     "            tensor<fp32, [1, 1, 2]> w = const()[val = tensor<fp32, [1, 1, 2]>([0x1p+0, 0x1p-1])];\n"
     "            tensor<fp32, [1, 1, 6]> y = conv_transpose(x = x, weight = w, strides = tensor<int32, [1]>([2]), pad_type = string(\"valid\"));",
     {1, 1, 6}, {1, 0.5, 2, 1, 3, 1.5}},
    {"depthwise_conv_same_padding", "ios17", "tensor<fp32, [1, 2, 4]>", {1, 2, 4}, {1, 2, 3, 4, 1, 1, 1, 1},
     "            tensor<fp32, [2, 1, 3]> w = const()[val = tensor<fp32, [2, 1, 3]>([0x1p+0, 0x1p+0, 0x1p+0, 0x1p+0, 0x1p+1, 0x1p+0])];\n"
     "            tensor<fp32, [1, 2, 4]> y = conv(x = x, weight = w, groups = int32(2), pad_type = string(\"same\"));",
     {1, 2, 4}, {3, 6, 9, 7, 3, 4, 4, 3}},
    // Rows long enough for the filter to run sixteen outputs at a time between its edges.
    {"depthwise_conv_of_long_rows", "ios17", "tensor<fp32, [1, 2, 20]>", {1, 2, 20}, iota(40),
     "            tensor<fp32, [2, 1, 3]> w = const()[val = tensor<fp32, [2, 1, 3]>([0x1p+0, 0x1p+0, 0x1p+0, 0x0p+0, 0x1p+0, -0x1p+0])];\n"
     "            tensor<fp32, [1, 2, 20]> y = conv(x = x, weight = w, groups = int32(2), pad_type = string(\"same\"));",
     {1, 2, 20}, {1, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39, 42, 45, 48, 51, 54, 37,
                  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 39}},
    // Overlapping windows that all lie inside the row; a NaN is passed over.
    {"max_pool_of_rows_passes_over_nan", "ios17", "tensor<fp32, [1, 2, 8]>", {1, 2, 8},
     {1, 5, 2, std::numeric_limits<float>::quiet_NaN(), 0, -3, 7, 9, -1, -2, -3, -4, -5, -6, -7, -8},
     "            tensor<fp32, [1, 2, 3]> y = max_pool(x = x, kernel_sizes = tensor<int32, [1]>([3]), strides = tensor<int32, [1]>([2]), "
     "pad_type = string(\"valid\"), pad = tensor<int32, [2]>([0, 0]));",
     {1, 2, 3}, {5, 2, 7, -1, -3, -5}},
    {"topk_largest_first", "ios17", "tensor<fp32, [4]>", {4}, {3, 1, 2, 3},
     "            tensor<fp32, [2]> v, tensor<int32, [2]> y = topk(x = x, k = int32(2), axis = int32(-1), ascending = bool(false));",
     {2}, {0, 3}},
    {"band_part_keeps_the_upper_triangle", "ios17", "tensor<fp32, [3, 3]>", {3, 3}, std::vector<float>(9, 1.0f),
     "            tensor<fp32, [3, 3]> y = band_part(x = x, lower = int32(0), upper = int32(-1));", {3, 3}, {1, 1, 1, 0, 1, 1, 0, 0, 1}},
    {"gather_negative_index_wraps", "ios16", "tensor<fp32, [3, 2]>", {3, 2}, iota(6),
     "            tensor<fp32, [1, 2]> y = gather(x = x, indices = tensor<int32, [1]>([-1]), axis = int32(0));", {1, 2}, {4, 5}},
    // Results may be written over an input at its last use; a value still needed later (a, and
    // x until the mul) must keep its contents.
    {"results_over_last_used_inputs_keep_values_still_needed", "ios17", "tensor<fp32, [4]>", {4}, {-1, 0, 0.5f, 2},
     "            tensor<fp32, [4]> a = exp(x = x);\n"
     "            tensor<fp32, [4]> b = tanh(x = a);\n"
     "            tensor<fp32, [4]> s = sigmoid(x = b);\n"
     "            tensor<fp32, [4]> t = add(x = a, y = s);\n"
     "            tensor<fp32, [4]> q = mul(x = x, y = x);\n"
     "            tensor<fp32, [4]> y = sub(x = t, y = q);",
     {4}, {-0.044985, 1.681700, 2.115529, 4.120115}},
    // Rows long enough to be copied as runs: a fill, the row, a fill; then a crop of that.
    {"constant_pad_and_crop_of_long_rows", "ios17", "tensor<fp32, [2, 10]>", {2, 10}, iota(20),
     "            tensor<fp32, [2, 13]> p = pad(x = x, pad = tensor<int32, [2]>([1, 2]), mode = string(\"constant\"), constant_val = fp32(-1));\n"
     "            tensor<fp32, [2, 11]> y = slice_by_index(x = p, begin = tensor<int32, [2]>([0, 2]), end = tensor<int32, [2]>([2, 13]));",
     {2, 11}, {1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -1, 11, 12, 13, 14, 15, 16, 17, 18, 19, -1, -1}},
    {"elu_scales_the_negative_side", "ios17", "tensor<fp32, [5]>", {5}, {-3, -1, 0, 0.5f, 2},
     "            tensor<fp32, [5]> y = elu(x = x, alpha = fp32(0.5));", {5}, {-0.475106, -0.316060, 0, 0.5, 2}},
    // A transpose of the two leading axes read only by a matmul is read through strides by the
    // product; batches that broadcast take the transposed copy.
    {"leading_transposes_multiplied_as_transposed_y", "ios17", "tensor<fp32, [2, 3, 2]>", {2, 3, 2}, ramp(12),
     "            tensor<fp32, [3, 2, 2]> a = transpose(x = x, perm = tensor<int32, [3]>([1, 0, 2]));\n"
     "            tensor<fp32, [3, 2, 2]> b = transpose(x = x, perm = tensor<int32, [3]>([1, 0, 2]));\n"
     "            tensor<fp32, [3, 2, 2]> y = matmul(x = a, y = b, transpose_x = bool(false), transpose_y = bool(true));",
     {3, 2, 2}, {1.81, 0.67, 0.67, 0.25, 1.13, 0.23, 0.23, 0.05, 0.61, -0.05, -0.05, 0.01}},
    {"leading_transposes_multiplied_as_transposed_x", "ios17", "tensor<fp32, [2, 3, 2]>", {2, 3, 2}, ramp(12),
     "            tensor<fp32, [3, 2, 2]> a = transpose(x = x, perm = tensor<int32, [3]>([1, 0, 2]));\n"
     "            tensor<fp32, [3, 2, 2]> b = transpose(x = x, perm = tensor<int32, [3]>([1, 0, 2]));\n"
     "            tensor<fp32, [3, 2, 2]> y = matmul(x = a, y = b, transpose_x = bool(true), transpose_y = bool(false));",
     {3, 2, 2}, {1.16, 1.02, 1.02, 0.9, 0.68, 0.58, 0.58, 0.5, 0.36, 0.3, 0.3, 0.26}},
    {"leading_transpose_multiplied_with_broadcast_batches", "ios17", "tensor<fp32, [2, 3, 2]>", {2, 3, 2}, ramp(12),
     "            tensor<fp32, [3, 2, 2]> a = transpose(x = x, perm = tensor<int32, [3]>([1, 0, 2]));\n"
     "            tensor<fp32, [2, 2]> w = const()[val = tensor<fp32, [2, 2]>([0x1p+0, 0x1p-1, 0x0p+0, 0x1p+1])];\n"
     "            tensor<fp32, [3, 2, 2]> y = matmul(x = w, y = a, transpose_x = bool(false), transpose_y = bool(false));",
     {3, 2, 2}, {-1.2, -1.05, -0.8, -0.6, -0.9, -0.75, -0.4, -0.2, -0.6, -0.45, 0, 0.2}},
    // The same below a leading axis of one: attention's split into heads.
    {"head_splits_multiplied_as_transposed_y", "ios17", "tensor<fp32, [1, 2, 3, 2]>", {1, 2, 3, 2}, ramp(12),
     "            tensor<fp32, [1, 3, 2, 2]> a = transpose(x = x, perm = tensor<int32, [4]>([0, 2, 1, 3]));\n"
     "            tensor<fp32, [1, 3, 2, 2]> b = transpose(x = x, perm = tensor<int32, [4]>([0, 2, 1, 3]));\n"
     "            tensor<fp32, [1, 3, 2, 2]> y = matmul(x = a, y = b, transpose_x = bool(false), transpose_y = bool(true));",
     {1, 3, 2, 2}, {1.81, 0.67, 0.67, 0.25, 1.13, 0.23, 0.23, 0.05, 0.61, -0.05, -0.05, 0.01}},
    {"head_split_multiplied_with_broadcast_batches", "ios17", "tensor<fp32, [1, 2, 3, 2]>", {1, 2, 3, 2}, ramp(12),
     "            tensor<fp32, [1, 3, 2, 2]> a = transpose(x = x, perm = tensor<int32, [4]>([0, 2, 1, 3]));\n"
     "            tensor<fp32, [2, 2]> w = const()[val = tensor<fp32, [2, 2]>([0x1p+0, 0x1p-1, 0x0p+0, 0x1p+1])];\n"
     "            tensor<fp32, [1, 3, 2, 2]> y = matmul(x = w, y = a, transpose_x = bool(false), transpose_y = bool(false));",
     {1, 3, 2, 2}, {-1.2, -1.05, -0.8, -0.6, -0.9, -0.75, -0.4, -0.2, -0.6, -0.45, 0, 0.2}},
    // A positive scale right before a softmax is left to the softmax, along either kind of axis;
    // a negative one is multiplied as written.
    {"scale_then_softmax_over_rows", "ios17", "tensor<fp32, [2, 3]>", {2, 3}, {-1, 0, 0.5f, 2, -3, 1},
     "            tensor<fp32, [2, 3]> s = mul(x = x, y = fp32(0.5));\n"
     "            tensor<fp32, [2, 3]> y = softmax(x = s, axis = int32(-1));",
     {2, 3}, {0.209832, 0.345954, 0.444214, 0.592201, 0.048611, 0.359188}},
    {"scale_then_softmax_over_columns", "ios17", "tensor<fp32, [2, 3]>", {2, 3}, {-1, 0, 0.5f, 2, -3, 1},
     "            tensor<fp32, [1]> f = const()[val = tensor<fp32, [1]>([0x1p+1])];\n"
     "            tensor<fp32, [2, 3]> s = mul(x = f, y = x);\n"
     "            tensor<fp32, [2, 3]> y = softmax(x = s, axis = int32(0));",
     {2, 3}, {0.002473, 0.997527, 0.268941, 0.997527, 0.002473, 0.731059}},
    {"negative_scale_then_softmax", "ios17", "tensor<fp32, [2, 3]>", {2, 3}, {-1, 0, 0.5f, 2, -3, 1},
     "            tensor<fp32, [2, 3]> s = mul(x = x, y = fp32(-1.0));\n"
     "            tensor<fp32, [2, 3]> y = softmax(x = s, axis = int32(-1));",
     {2, 3}, {0.628532, 0.231224, 0.140244, 0.006573, 0.975559, 0.017868}},
    // Halves that are runs of the input are windows into it: an activation of one at its last use
    // must not write over the input, which is still read.
    {"split_halves_leave_their_input_alone", "ios17", "tensor<fp32, [2, 3]>", {2, 3}, {-1, 2, -3, 4, -5, 6},
     "            tensor<fp32, [1, 3]> a, tensor<fp32, [1, 3]> b = split(x = x, axis = int32(0), num_splits = int32(2));\n"
     "            tensor<fp32, [1, 3]> r = relu(x = a);\n"
     "            tensor<fp32, [4, 3]> y = concat(values = (r, b, x), axis = int32(0), interleave = bool(false));",
     {4, 3}, {0, 2, 0, 4, -5, 6, -1, 2, -3, 4, -5, 6}},
    {"gelu_then_softmax_in_place", "ios17", "tensor<fp32, [4]>", {4}, {-1, 0, 0.5f, 2},
     "            tensor<fp32, [4]> g = gelu(x = x, mode = string(\"EXACT\"));\n"
     "            tensor<fp32, [4]> y = softmax(x = g, axis = int32(-1));",
     {4}, {0.082630, 0.096836, 0.136832, 0.683702}},
    // select taken in rows (a mask over the last axis, a constant fill, a row or the whole output
    // on either side) and, when a mask runs along another axis, element by element.
    {"select_with_a_mask_over_the_last_axis", "ios17", "tensor<fp32, [2, 3]>", {2, 3}, {1, 2, 3, 4, 5, 6},
     "            tensor<fp32, [3]> s = const()[val = tensor<fp32, [3]>([0x0p+0, 0x1p+0, 0x1p+1])];\n"
     "            tensor<bool, [3]> m = less_equal(x = s, y = fp32(0x1p+0));\n"
     "            tensor<fp32, [2, 3]> y = select(cond = m, a = x, b = fp32(-0x1p+3));",
     {2, 3}, {1, 2, -8, 4, 5, -8}},
    {"select_of_a_repeated_row_under_a_full_mask", "ios17", "tensor<fp32, [2, 3]>", {2, 3}, {1, -2, 3, -4, 5, -6},
     "            tensor<fp32, [1, 3]> r = const()[val = tensor<fp32, [1, 3]>([0x1p+4, 0x1p+5, 0x1p+6])];\n"
     "            tensor<bool, [2, 3]> m = greater(x = x, y = fp32(0x0p+0));\n"
     "            tensor<fp32, [2, 3]> y = select(cond = m, a = r, b = x);",
     {2, 3}, {16, -2, 64, -4, 32, -6}},
    // Attention scores over a key cache read in place, masked by a select whose mask comes after
    // them: the product stops at the mask's last kept slot, and the select's result is the same
    // (a mask with gaps, none kept, the last slot kept).
    {"scores_masked_with_gaps", "ios17", "tensor<fp32, [5, 2, 3]>", {5, 2, 3},
     {1, 2, 3, 4, 5, 6, 0, 1, 1, 1, 1, 1, 2, 0, 1, 0, 2, 0, 0, 3, 0, 2, 2, 2, 0, 0, 5, 1, 0, 1}, kMaskedScores,
     {2, 1, 5}, {3.5, -100, 2, -100, -100, -0.5, -100, 1, -100, -100}},
    {"scores_masked_entirely", "ios17", "tensor<fp32, [5, 2, 3]>", {5, 2, 3},
     {0, 2, 3, 4, 5, 6, 0, 1, 1, 1, 1, 1, 0, 0, 1, 0, 2, 0, 0, 3, 0, 2, 2, 2, 0, 0, 5, 1, 0, 1}, kMaskedScores,
     {2, 1, 5}, {-100, -100, -100, -100, -100, -100, -100, -100, -100, -100}},
    {"scores_masked_up_to_the_last_slot", "ios17", "tensor<fp32, [5, 2, 3]>", {5, 2, 3},
     {1, 2, 3, 4, 5, 6, 0, 1, 1, 1, 1, 1, 2, 0, 1, 0, 2, 0, 0, 3, 0, 2, 2, 2, 1, 0, 5, 1, 0, 1}, kMaskedScores,
     {2, 1, 5}, {3.5, -100, 2, -100, 5.5, -0.5, -100, 1, -100, -0.5}},
    {"select_with_a_mask_over_the_first_axis", "ios17", "tensor<fp32, [2, 3]>", {2, 3}, {1, 2, 3, 4, 5, 6},
     "            tensor<fp32, [2, 1]> s = const()[val = tensor<fp32, [2, 1]>([0x0p+0, 0x1p+0])];\n"
     "            tensor<bool, [2, 1]> m = less(x = s, y = fp32(0x1p-1));\n"
     "            tensor<fp32, [2, 3]> y = select(cond = m, a = x, b = fp32(0x0p+0));",
     {2, 3}, {1, 2, 3, 0, 0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Table, Operation, ::testing::ValuesIn(kCases), [](const auto& info) { return std::string(info.param.name); });

TEST(OperationFailures, OutOfRangeIndicesFailThePrediction) {
    testing::TempFolder folder;
    const std::string mil = R"(program(1.3)
{
    func main<ios17>(tensor<fp32, [3, 2]> x, tensor<int32, [1]> i) {
            tensor<fp32, [1, 2]> y = gather(x = x, indices = i, axis = int32(0));
        } -> (y);
}
)";
    MLModel model(modelwriter::writeModelFolder(folder.path() / "g.mlmodelc", mil));
    for (float index : {3.0f, -4.0f, 100000.0f}) {
        auto i = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
        i->setValue(0, index);
        try {
            model.prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
                {"x", testing::floatArray({3, 2}, iota(6))}, {"i", i}}));
            ADD_FAILURE() << "index " << index << " accepted";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.code(), MLModelError::Code::predictionFailed);
            EXPECT_NE(e.description().find("gather"), std::string::npos);
        }
    }
}

// Steps whose results reach no output are left out, as Core ML's compiler leaves them out: a
// gather that would fail on its index does not run when nothing reads it.
TEST(OperationFailures, StepsThatReachNoOutputDoNotRun) {
    testing::TempFolder folder;
    const std::string mil = R"(program(1.3)
{
    func main<ios17>(tensor<fp32, [3, 2]> x, tensor<int32, [1]> i) {
            tensor<fp32, [1, 2]> g = gather(x = x, indices = i, axis = int32(0));
            tensor<fp32, [1, 2]> unused = mul(x = g, y = fp32(0x1p+1));
            tensor<fp32, [3, 2]> y = add(x = x, y = fp32(0x1p+0));
        } -> (y);
}
)";
    MLModel model(modelwriter::writeModelFolder(folder.path() / "dead.mlmodelc", mil));
    auto i = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
    i->setValue(0, 100000.0);
    const auto result = model.prediction(
        MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", testing::floatArray({3, 2}, iota(6))}, {"i", i}}));
    EXPECT_EQ(testing::valuesOf(*result->featureValue("y")->multiArrayValue()), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

// Shapes, sizes and pads taken from a (possibly damaged) model that would make an operation read
// or write outside its tensors: each must fail the load or the prediction with the model's error.
TEST(OperationFailures, SizesThatReachOutsideTheTensorsAreRefused) {
    struct Case {
        const char* name;
        const char* body;  ///< statements over x [1, 2, 2] producing y
    };
    const Case cases[] = {
        {"attention mask of higher rank than the scores",
         "            tensor<bool, [1, 1, 1, 2, 2]> m = const()[val = tensor<bool, [1, 1, 1, 2, 2]>([true, true, true, true])];\n"
         "            tensor<fp32, [1, 2, 2]> y = scaled_dot_product_attention(query = x, key = x, value = x, attn_mask = m);"},
        {"symmetric padding wider than the axis",
         "            tensor<fp32, [1, 2, 2000002]> y = pad(x = x, pad = tensor<int32, [2]>([1000000, 1000000]), mode = string(\"symmetric\"));"},
        {"negative split size",
         "            tensor<fp32, [1, 2, 3]> y, tensor<fp32, [1, 2, -1]> z = split(x = x, split_sizes = tensor<int32, [2]>([3, -1]), axis = int32(2));"},
        {"negative transposed-convolution padding",
         "            tensor<fp32, [2, 1, 2]> w = const()[val = tensor<fp32, [2, 1, 2]>([0x1p+0, 0x1p+0, 0x1p+0, 0x1p+0])];\n"
         "            tensor<fp32, [1, 1, 7]> y = conv_transpose(x = x, weight = w, pad_type = string(\"custom\"), pad = tensor<int32, [2]>([-2, -2]));"},
        {"zero transposed-convolution stride",
         "            tensor<fp32, [2, 1, 2]> w = const()[val = tensor<fp32, [2, 1, 2]>([0x1p+0, 0x1p+0, 0x1p+0, 0x1p+0])];\n"
         "            tensor<fp32, [1, 1, 3]> y = conv_transpose(x = x, weight = w, strides = tensor<int32, [1]>([0]), pad_type = string(\"valid\"));"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        const std::string mil = std::string("program(1.3)\n{\n    func main<ios17>(tensor<fp32, [1, 2, 2]> x) {\n") + c.body +
                                "\n        } -> (y);\n}\n";
        try {
            MLModel model(modelwriter::writeModelFolder(folder.path() / "m.mlmodelc", mil));
            model.prediction(MLDictionaryFeatureProvider(
                std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", testing::floatArray({1, 2, 2}, iota(4))}}));
            ADD_FAILURE() << "accepted";
        } catch (const MLModelError& e) {
            EXPECT_NE(e.code(), MLModelError::Code::fileNotFound) << e.description();
        }
    }
}

// Counts from a model that would overflow 64-bit size arithmetic or ask for more memory than any
// machine has: the prediction fails with a clear error before anything is allocated.
TEST(OperationFailures, SizesBeyondTheMachineAreRefusedBeforeAllocating) {
    constexpr const char* maxInt = "2147483647";
    struct Case {
        const char* name;
        std::string body;  ///< statements over x [1, 2, 2] producing y
        const char* mention;
    };
    const std::string big = std::string(maxInt) + ", " + maxInt + ", " + maxInt;
    const Case cases[] = {
        {"tile whose size overflows", "            tensor<fp32, [?, ?, ?]> y = tile(x = x, reps = tensor<int32, [3]>([" + big + "]));",
         "too large"},
        {"tile beyond the machine", "            tensor<fp32, [?, ?, ?]> y = tile(x = x, reps = tensor<int32, [3]>([1, 65536, 1048576]));",
         "GB of memory"},
        {"negative tile", "            tensor<fp32, [?, ?, ?]> y = tile(x = x, reps = tensor<int32, [3]>([1, -1, 1]));", "negative"},
        {"padding beyond the machine",
         "            tensor<fp32, [?, ?, ?]> y = pad(x = x, pad = tensor<int32, [4]>([" + std::string(maxInt) + ", 0, " + maxInt + ", 0]));",
         "GB of memory"},
        {"reshape whose size overflows",
         "            tensor<fp32, [?, ?, ?, ?]> y = reshape(x = x, shape = tensor<int32, [4]>([" + big + ", -1]));", "too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        const std::string mil = std::string("program(1.3)\n{\n    func main<ios17>(tensor<fp32, [1, 2, 2]> x) {\n") + c.body +
                                "\n        } -> (y);\n}\n";
        MLModel model(modelwriter::writeModelFolder(folder.path() / "m.mlmodelc", mil));
        try {
            model.prediction(MLDictionaryFeatureProvider(
                std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", testing::floatArray({1, 2, 2}, iota(4))}}));
            ADD_FAILURE() << "accepted";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.code(), MLModelError::Code::predictionFailed) << e.description();
            EXPECT_NE(e.description().find(c.mention), std::string::npos) << e.description();
        }
    }
}

std::vector<float> pseudoRandom(std::size_t n, std::uint32_t seed) {
    std::vector<float> v(n);
    for (float& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    }
    return v;
}

/// Leaves NaN-filled mappings of every large size class below 2 MiB in the interpreter's recycler,
/// so scratch taken from it afterwards holds garbage, as it may after earlier predictions.
void poisonRecycledBuffers() {
    std::vector<std::shared_ptr<mil::Buffer>> held;
    for (std::int64_t bytes = std::int64_t{128} << 10; bytes <= (std::int64_t{2} << 20); bytes += std::int64_t{64} << 10) {
        for (int copy = 0; copy < 2; ++copy) {
            held.push_back(mil::Buffer::allocate(bytes / 4));
            std::fill_n(static_cast<float*>(held.back()->data()), bytes / 4, std::numeric_limits<float>::quiet_NaN());
        }
    }
}

// Convolution scratch comes from recycled, uninitialised memory: whatever relied on fresh zeros
// would show here, in the first prediction and in the ones after it.
TEST(ConvolutionScratch, RepeatedPredictionsMatchADirectSum) {
    struct Case {
        const char* name;
        const char* op;
        std::vector<std::int64_t> x, w, y;
        int stride;
        int pad;  ///< on every side
    };
    const Case cases[] = {
        {"conv with padding", "conv(x = x, weight = w, pad_type = string(\"same\"))", {1, 4, 64, 64}, {8, 4, 3, 3}, {1, 8, 64, 64}, 1, 1},
        {"conv_transpose with stride two", "conv_transpose(x = x, weight = w, strides = tensor<int32, [2]>([2, 2]), pad_type = string(\"valid\"))",
         {1, 8, 48, 48}, {8, 4, 3, 3}, {1, 4, 97, 97}, 2, 0},
    };
    auto type = [](const std::vector<std::int64_t>& s) {
        std::string t = "tensor<fp32, [";
        for (std::size_t k = 0; k < s.size(); ++k) t += (k ? ", " : "") + std::to_string(s[k]);
        return t + "]>";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool transpose = std::string(c.op).starts_with("conv_transpose");
        testing::TempFolder folder;
        const std::string mil = "program(1.3)\n{\n    func main<ios17>(" + type(c.x) + " x, " + type(c.w) + " w) {\n            " +
                                type(c.y) + " y = " + c.op + ";\n        } -> (y);\n}\n";
        MLModel model(modelwriter::writeModelFolder(folder.path() / "conv.mlmodelc", mil));
        const std::int64_t cin = c.x[1], h = c.x[2], wd = c.x[3], cout = c.y[1], oh = c.y[2], ow = c.y[3], k = c.w[2];
        for (std::uint32_t run = 0; run < 3; ++run) {
            poisonRecycledBuffers();
            const auto x = pseudoRandom(static_cast<std::size_t>(cin * h * wd), 11 + run);
            const auto w = pseudoRandom(static_cast<std::size_t>(c.w[0] * c.w[1] * k * k), 97 + run);
            std::vector<double> expected(static_cast<std::size_t>(cout * oh * ow), 0.0);
            for (std::int64_t o = 0; o < cout; ++o) {
                for (std::int64_t i = 0; i < cin; ++i) {
                    for (std::int64_t ky = 0; ky < k; ++ky) {
                        for (std::int64_t kx = 0; kx < k; ++kx) {
                            // conv weights are [out, in, k, k]; transposed ones [in, out, k, k]
                            const double wv = transpose ? w[static_cast<std::size_t>(((i * cout + o) * k + ky) * k + kx)]
                                                        : w[static_cast<std::size_t>(((o * cin + i) * k + ky) * k + kx)];
                            for (std::int64_t a = 0; a < h; ++a) {
                                for (std::int64_t b = 0; b < wd; ++b) {
                                    // input (a, b) meets output (a*s + ky - pad, b*s + kx - pad) in a
                                    // transposed convolution, output (a - ky + pad, b - kx + pad) in a plain one
                                    const std::int64_t ya = transpose ? a * c.stride + ky : a - ky + c.pad;
                                    const std::int64_t yb = transpose ? b * c.stride + kx : b - kx + c.pad;
                                    if (ya < 0 || ya >= oh || yb < 0 || yb >= ow) continue;
                                    expected[static_cast<std::size_t>((o * oh + ya) * ow + yb)] +=
                                        wv * x[static_cast<std::size_t>((i * h + a) * wd + b)];
                                }
                            }
                        }
                    }
                }
            }
            auto result = model.prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
                {"x", testing::floatArray(c.x, x)}, {"w", testing::floatArray(c.w, w)}}));
            const auto y = result->featureValue("y")->multiArrayValue();
            ASSERT_EQ(y->shape(), c.y);
            const auto got = testing::valuesOf(*y);
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t e = 0; e < got.size(); ++e) {
                ASSERT_NEAR(got[e], expected[e], 1e-4) << "run " << run << ", element " << e;
            }
        }
    }
}

// Transposes large enough to be copied in tiles (partial tiles at the edges, planes of an outer
// axis between the swapped ones) against plain index arithmetic, next to a small one.
TEST(Transpose, MatchesIndexArithmetic) {
    struct Case {
        std::vector<std::int64_t> shape;
        std::vector<std::int64_t> perm;
    };
    const Case cases[] = {{{2, 17, 33}, {0, 2, 1}}, {{18, 3, 20}, {2, 1, 0}}, {{3, 16, 2, 17}, {0, 3, 2, 1}}, {{4, 5}, {1, 0}},
                          {{1, 40, 48}, {0, 2, 1}}};
    for (const Case& c : cases) {
        const std::size_t rank = c.shape.size();
        std::vector<std::int64_t> out(rank);
        for (std::size_t k = 0; k < rank; ++k) out[k] = c.shape[static_cast<std::size_t>(c.perm[k])];
        const auto list = [](const std::vector<std::int64_t>& v) {
            std::string t;
            for (std::int64_t x : v) t += (t.empty() ? "" : ", ") + std::to_string(x);
            return t;
        };
        testing::TempFolder folder;
        const std::string mil = "program(1.3)\n{\n    func main<ios17>(tensor<fp32, [" + list(c.shape) + "]> x) {\n" +
                                "            tensor<fp32, [" + list(out) + "]> y = transpose(x = x, perm = tensor<int32, [" +
                                std::to_string(rank) + "]>([" + list(c.perm) + "]));\n        } -> (y);\n}\n";
        MLModel model(modelwriter::writeModelFolder(folder.path() / "t.mlmodelc", mil));
        auto x = std::make_shared<MLMultiArray>(c.shape, MLMultiArrayDataType::float32);
        for (std::int64_t k = 0; k < x->count(); ++k) x->setValue(k, static_cast<double>(k));
        auto result = model.prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", x}}));
        const auto got = testing::valuesOf(*result->featureValue("y")->multiArrayValue());
        ASSERT_EQ(static_cast<std::int64_t>(got.size()), x->count());
        std::vector<std::int64_t> index(rank, 0);
        for (std::size_t e = 0; e < got.size(); ++e) {
            std::int64_t source = 0;
            for (std::size_t d = 0; d < rank; ++d) {
                std::int64_t stride = 1;
                for (std::size_t k = static_cast<std::size_t>(c.perm[d]) + 1; k < rank; ++k) stride *= c.shape[k];
                source += index[d] * stride;
            }
            ASSERT_EQ(got[e], static_cast<double>(source)) << "element " << e << " of " << list(c.shape) << " by " << list(c.perm);
            for (std::size_t d = rank; d-- > 0;) {
                if (++index[d] < out[d]) break;
                index[d] = 0;
            }
        }
    }
}

// Attention weights times the value half of a cache read in place (a transpose only a matmul
// reads): weights that are zero past each row's filled slots make the product stop at the last
// slot any row uses, so cache slots past it are never read (they hold NaN here), while zero
// weights inside that span still read their slots.
TEST(Matmul, AttentionWeightsReadTheCacheOnlyUpToTheirLastUsedSlot) {
    constexpr std::int64_t H = 2, L = 2, S = 6, D = 3;
    struct Case {
        std::vector<int> filled;  ///< slots with nonzero weight, per [head, row]
        int read;                 ///< cache slots the product must read
    };
    const Case cases[] = {{{6, 6, 6, 6}, 6}, {{3, 4, 2, 4}, 4}, {{1, 1, 1, 1}, 1}, {{0, 0, 0, 0}, 1}, {{0, 5, 0, 0}, 5}};
    testing::TempFolder folder;
    const std::string mil =
        "program(1.3)\n{\n    func main<ios17>(tensor<fp32, [2, 2, 6]> w, tensor<fp32, [6, 2, 3]> cache) {\n"
        "            tensor<fp32, [2, 6, 3]> v = transpose(x = cache, perm = tensor<int32, [3]>([1, 0, 2]));\n"
        "            tensor<fp32, [2, 2, 3]> y = matmul(x = w, y = v, transpose_x = bool(false), transpose_y = bool(false));\n"
        "        } -> (y);\n}\n";
    MLModel model(modelwriter::writeModelFolder(folder.path() / "m.mlmodelc", mil));
    for (const Case& c : cases) {
        auto w = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{H, L, S}, MLMultiArrayDataType::float32);
        auto cache = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{S, H, D}, MLMultiArrayDataType::float32);
        for (std::int64_t r = 0; r < H * L; ++r) {
            for (std::int64_t j = 0; j < S; ++j) {
                // A zero weight inside the filled span too (slot 1 of the second row).
                const bool used = j < c.filled[static_cast<std::size_t>(r)] && !(r == 1 && j == 1);
                w->setValue(r * S + j, used ? 0.1 * static_cast<double>(j + 1) + 0.5 * static_cast<double>(r) : 0.0);
            }
        }
        for (std::int64_t k = 0; k < cache->count(); ++k) {
            cache->setValue(k, k / (H * D) < c.read ? static_cast<double>(k % 7) - 3.0 : std::numeric_limits<double>::quiet_NaN());
        }
        auto result = model.prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"w", w}, {"cache", cache}}));
        const auto got = testing::valuesOf(*result->featureValue("y")->multiArrayValue());
        ASSERT_EQ(got.size(), static_cast<std::size_t>(H * L * D));
        for (std::int64_t h = 0; h < H; ++h) {
            for (std::int64_t i = 0; i < L; ++i) {
                for (std::int64_t d = 0; d < D; ++d) {
                    double expected = 0;
                    for (std::int64_t j = 0; j < c.read; ++j) expected += (*w)[(h * L + i) * S + j] * (*cache)[(j * H + h) * D + d];
                    ASSERT_NEAR(got[static_cast<std::size_t>((h * L + i) * D + d)], expected, 1e-5)
                        << "head " << h << ", row " << i << ", column " << d << ", last filled " << c.read;
                }
            }
        }
    }
}

// Pads, reshapes and slices of fixed shapes in a row are run as one rearranging copy: the
// relative-position shift of attention scores (alone, and added to other scores), and a padding
// with a fill that a slice partly keeps, against index arithmetic.
TEST(Rearrangement, ChainsOfPadsReshapesAndSlicesMatchIndexArithmetic) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> shape;
        std::string body;
        std::vector<std::int64_t> out;
        std::function<double(const std::vector<std::int64_t>&, const std::vector<float>&)> expected;
    };
    constexpr std::int64_t H = 2, T = 5;
    // Scores [1, H, T, 2T - 1] over relative positions shifted to [1, H, T, T] by pad, fold and slice.
    const auto relativeShift = [](const std::string& result) {
        return std::string(
                   "            tensor<fp32, [1, 2, 5, 10]> p = pad(x = x, pad = tensor<int32, [8]>([0, 0, 0, 0, 0, 0, 1, 0]), "
                   "mode = string(\"constant\"), constant_val = fp32(0.0));\n"
                   "            tensor<fp32, [1, 2, 10, 5]> r = reshape(x = p, shape = tensor<int32, [4]>([1, 2, 10, 5]));\n"
                   "            tensor<fp32, [1, 2, 9, 5]> s = slice_by_index(x = r, begin = tensor<int32, [4]>([0, 0, 1, 0]), "
                   "end = tensor<int32, [4]>([1, 2, 10, 5]));\n"
                   "            tensor<fp32, [1, 2, 5, 9]> q = reshape(x = s, shape = tensor<int32, [4]>([1, 2, 5, 9]));\n"
                   "            tensor<fp32, [1, 2, 5, 5]> ") +
               result + " = slice_by_index(x = q, begin = tensor<int32, [4]>([0, 0, 0, 0]), end = tensor<int32, [4]>([1, 2, 5, 5]));";
    };
    const Case cases[] = {
        {"relative shift", {1, H, T, 2 * T - 1}, relativeShift("y"), {1, H, T, T},
         [](const std::vector<std::int64_t>& i, const std::vector<float>& x) {
             return static_cast<double>(x[static_cast<std::size_t>((i[1] * T + i[2]) * (2 * T - 1) + i[3] + T - 1 - i[2])]);
         }},
        {"relative shift added to content scores", {1, H, T, 2 * T - 1},
         "            tensor<fp32, [1, 2, 5, 5]> a = slice_by_index(x = x, begin = tensor<int32, [4]>([0, 0, 0, 0]), "
         "end = tensor<int32, [4]>([1, 2, 5, 5]));\n" +
             relativeShift("b") + "\n            tensor<fp32, [1, 2, 5, 5]> y = add(x = a, y = b);",
         {1, H, T, T},
         [](const std::vector<std::int64_t>& i, const std::vector<float>& x) {
             const std::int64_t row = (i[1] * T + i[2]) * (2 * T - 1);
             return static_cast<double>(x[static_cast<std::size_t>(row + i[3])] + x[static_cast<std::size_t>(row + i[3] + T - 1 - i[2])]);
         }},
        {"kept fill", {3, 8},
         "            tensor<fp32, [5, 10]> p = pad(x = x, pad = tensor<int32, [4]>([1, 1, 2, 0]), mode = string(\"constant\"), "
         "constant_val = fp32(7.5));\n"
         "            tensor<fp32, [3, 9]> y = slice_by_index(x = p, begin = tensor<int32, [2]>([0, 1]), "
         "end = tensor<int32, [2]>([5, 10]), stride = tensor<int32, [2]>([2, 1]));",
         {3, 9},
         [](const std::vector<std::int64_t>& i, const std::vector<float>& x) {
             const std::int64_t r = 2 * i[0] - 1, c = i[1] + 1 - 2;
             return r < 0 || r >= 3 || c < 0 ? 7.5 : static_cast<double>(x[static_cast<std::size_t>(r * 8 + c)]);
         }},
    };
    for (const Case& c : cases) {
        const auto list = [](const std::vector<std::int64_t>& v) {
            std::string t;
            for (std::int64_t x : v) t += (t.empty() ? "" : ", ") + std::to_string(x);
            return t;
        };
        testing::TempFolder folder;
        const std::string mil = "program(1.3)\n{\n    func main<ios17>(tensor<fp32, [" + list(c.shape) + "]> x) {\n" + c.body +
                                "\n        } -> (y);\n}\n";
        MLModel model(modelwriter::writeModelFolder(folder.path() / "r.mlmodelc", mil));
        auto x = std::make_shared<MLMultiArray>(c.shape, MLMultiArrayDataType::float32);
        std::vector<float> values(static_cast<std::size_t>(x->count()));
        for (std::int64_t k = 0; k < x->count(); ++k) {
            values[static_cast<std::size_t>(k)] = static_cast<float>(k) * 0.25f - 3.0f;
            x->setValue(k, values[static_cast<std::size_t>(k)]);
        }
        // Twice: the second prediction reuses what the first left behind.
        for (int pass = 0; pass < 2; ++pass) {
            auto result = model.prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", x}}));
            const auto y = result->featureValue("y")->multiArrayValue();
            ASSERT_EQ(y->shape(), c.out) << c.name;
            const auto got = testing::valuesOf(*y);
            std::vector<std::int64_t> index(c.out.size(), 0);
            for (std::size_t e = 0; e < got.size(); ++e) {
                ASSERT_EQ(got[e], c.expected(index, values)) << c.name << ", element " << e;
                for (std::size_t d = index.size(); d-- > 0;) {
                    if (++index[d] < c.out[d]) break;
                    index[d] = 0;
                }
            }
        }
    }
}

}  // namespace
}  // namespace coreml
