#pragma once

#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/CoreML/Mil/CompiledFunction.hpp"
#include "Platform/CoreML/Mil/WeightFile.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace coreml::mil {

class CopyPlan;
class OpBuilder;

/// The weight files of one model folder, opened on first reference and shared by functions.
class WeightStore {
public:
    explicit WeightStore(std::filesystem::path modelFolder) : folder_(std::move(modelFolder)) {}
    /// `@model_path/weights/weight.bin` -> the mapped file; any other prefix or a `..` component
    /// is refused (damaged) so that a model cannot read files outside its folder.
    const WeightFile& file(const std::string& pathInProgram, const std::filesystem::path& milFile);

private:
    std::filesystem::path folder_;
    std::map<std::string, std::shared_ptr<WeightFile>> files_;
};

/// Turns a parsed function into a CompiledFunction.
class FunctionBuilder {
public:
    FunctionBuilder(const Function& function, const std::filesystem::path& milFile, WeightStore& weights);
    CompiledFunction build();

    // For OpBuilder.
    ValueRef lookup(const std::string& name, int line) const;
    ValueRef addConstant(Tensor value);
    /// The constant's value; a weight whose reading was put off is read now.
    const Tensor& constant(ValueRef ref);
    /// Type and shape of a constant, without reading a weight whose reading was put off.
    const Tensor& constantHeader(ValueRef ref) const;
    /// A float constant seen as a rows x columns matrix, converted once for the products of the
    /// operation being built (see compute::PreparedWeights), straight from the weight file when
    /// its reading was put off. Once no later statement names the constant, its float copy is
    /// dropped (or never made): the operation reads it only through the result.
    compute::PreparedWeights prepareWeights(ValueRef ref, std::int64_t rows, std::int64_t columns, bool transposed);
    /// One reference by name to a value, for the count of the references still to come.
    void noteUse(ValueRef ref);
    Tensor literalTensor(const Literal& literal, int line);
    int stateIndex(const std::string& name) const;
    /// Whether the value named `name` is read once only, by a matmul, as its x or y.
    bool onlyMultiplied(const std::string& name) const;
    /// The statement that reads the value named `name` when one reference in one statement is all
    /// that reads it (not a function output), with the argument it is bound to; else nullptr.
    const Statement* onlyReader(const std::string& name, std::string* argument = nullptr) const;
    /// Marks a runtime value as still to be multiplied by `scale`, which the softmax that reads it
    /// applies as it exponentiates.
    void markSoftmaxScale(ValueRef ref, float scale) { softmaxScales_[ref] = scale; }
    std::optional<float> softmaxScale(ValueRef ref) const;
    /// Marks a runtime value as already passed through the activation of the one statement that
    /// reads it (its product applied it); that statement passes it on.
    void markActivated(ValueRef ref) { activated_.push_back(ref); }
    bool activated(ValueRef ref) const;
    /// Marks a runtime value as stored with its two leading axes exchanged (a transpose left for
    /// the matmul that reads it to do through its strides).
    void markLeadingSwapped(ValueRef ref) { leadingSwapped_.push_back(ref); }
    bool leadingSwapped(ValueRef ref) const;
    /// Marks a rank-3 runtime value as stored with its last two axes exchanged (a transpose
    /// between [N, T, C] and [N, C, T] left to the convolution that writes or reads it).
    void markTrailingSwapped(ValueRef ref) { trailingSwapped_.push_back(ref); }
    bool trailingSwapped(ValueRef ref) const;
    /// A matmul's operands, recorded for fuseAttention.
    struct Product {
        ValueRef x = kNoValue, y = kNoValue;
        bool transposeX = false, transposeY = false;
    };
    void noteProduct(ValueRef result, const Product& product) { products_[result] = product; }
    void noteSoftmax(ValueRef result, ValueRef x, std::int64_t axis) { softmaxes_[result] = {x, axis}; }
    void noteTranspose(ValueRef result, ValueRef x, const std::vector<std::int64_t>& perm) { transposes_[result] = {x, perm}; }
    void noteSum(ValueRef result, ValueRef x, ValueRef y) { sums_[result] = {x, y}; }
    /// A layer norm's input, axes as written and parameters, recorded for absorbResidualAdds.
    struct LayerNorm {
        ValueRef x = kNoValue;
        std::vector<std::int64_t> axes;
        RowNormalisation norm;
    };
    void noteLayerNorm(ValueRef result, const LayerNorm& norm) { layerNorms_[result] = norm; }
    /// A batch norm's input and its per-channel scale and shift, recorded for absorbChannelAffines.
    struct ChannelAffine {
        ValueRef x = kNoValue;
        std::vector<float> scale, shift;
    };
    void noteChannelAffine(ValueRef result, ChannelAffine affine) { channelAffines_[result] = std::move(affine); }
    int opsetVersion() const { return compiled_.opsetVersion; }
    const std::filesystem::path& file() const { return milFile_; }
    [[noreturn]] void fail(int line, const std::string& message) const;

private:
    void addParameters();
    void addStatement(const Statement& statement);
    void checkDeclared(const Tensor& value, const Type& declared, const Statement& statement) const;
    /// A declared tensor larger than the machine's memory is refused at load, not at the first prediction.
    void checkDeclaredSize(const NamedType& declared, int line) const;
    void removeDeadSteps();
    void computeReleases();
    /// Runs of pads, reshapes and slices of fixed shapes become one rearranging copy (CopyPlan).
    void fuseRearrangements();
    /// Attention's products, position-score shift, scaling and softmax become one step.
    void fuseAttention();
    void findStateUpdatesInPlace();
    void absorbFollowingOps();
    /// A linear layer or time-major pointwise convolution whose result, passed on unchanged,
    /// is added to a value made before it (a residual block's sum) adds that value itself, and
    /// writes the layer norm of the sum over its rows as well when one follows (and a norm of
    /// that norm).
    void absorbResidualAdds();
    /// A batch norm of constant statistics whose input the step before it alone makes (a
    /// depthwise convolution) is applied by that step as it writes its result, and so is a silu
    /// that alone reads the norm: both then only hand the value on.
    void absorbChannelAffines();
    /// A convolution whose channels are halved by a gated linear unit (split in two along the
    /// channels, the second half through a sigmoid, multiplied by the first) writes the unit's
    /// result itself: the split and the sigmoid go, the multiplication hands the result on.
    void absorbGatedLinearUnits();
    /// Linear layers with prepared weights that read the same input (attention's query, key and
    /// value) become one product over their weights side by side, each part written to its own
    /// result: the input is converted once and the pool runs one loop instead of one per layer.
    void joinLinears();
    /// Products whose result a following select masks along its last axis compute only up to
    /// the mask's last kept entry (attention over a key cache's filled slots).
    void limitProductsToMasks();
    const Type* declaredType(ValueRef ref) const;
    void countUses();
    void materialise(std::size_t index);
    /// Drops constant `index`'s float storage and its stored bytes once nothing reads them again.
    void release(std::size_t index);
    /// After an operation is built: weights it did not take are read; weights taken with no
    /// reference left lose their float copy.
    void settleWeights(const OpBuilder& builder);
    /// After an operation ran once at load: constants it was the last reader of are dropped.
    void dropFoldedInputs(const OpBuilder& builder);

    const Function& function_;
    std::filesystem::path milFile_;
    WeightStore& weights_;
    CompiledFunction compiled_;
    std::map<std::string, ValueRef> names_;
    std::map<std::string, int> states_;
    std::int64_t stateElements_ = 0;

    // Large float weights of a const statement are read from their file only when an operation
    // needs them as floats; operations that convert them for their products read the file.
    struct Deferred {
        const WeightFile* file = nullptr;
        std::uint64_t offset = 0;
        DType dtype = DType::fp32;
    };
    std::map<std::size_t, Deferred> deferred_;
    std::map<std::string, int> uses_;        // references by name in statements and outputs
    std::vector<int> remainingUses_;         // per constant; -1 where not counted
    std::vector<char> readAtRunTime_;        // per constant: a prediction step reads its values
    std::vector<ValueRef> taken_;            // prepared by the operation being built
    std::vector<ValueRef> leadingSwapped_;   // see markLeadingSwapped
    std::vector<ValueRef> trailingSwapped_;  // see markTrailingSwapped
    std::map<ValueRef, float> softmaxScales_;  // see markSoftmaxScale
    std::vector<ValueRef> activated_;          // see markActivated
    std::map<ValueRef, Product> products_;     // see noteProduct
    std::map<ValueRef, std::pair<ValueRef, std::int64_t>> softmaxes_;  // result -> x, axis
    std::map<ValueRef, std::pair<ValueRef, std::vector<std::int64_t>>> transposes_;  // result -> x, perm
    std::map<ValueRef, std::pair<ValueRef, ValueRef>> sums_;  // result -> x, y
    std::map<ValueRef, LayerNorm> layerNorms_;                // see noteLayerNorm
    std::map<ValueRef, ChannelAffine> channelAffines_;        // see noteChannelAffine
    // A sum of a value and the planned rearrangement of another (fuseRearrangements): its
    // result -> the rearranged input, the other addend and the plan.
    struct ShiftedSum {
        ValueRef moved = kNoValue, other = kNoValue;
        std::shared_ptr<const CopyPlan> plan;
    };
    std::map<ValueRef, ShiftedSum> shiftedSums_;
};

/// Checks a produced value against its declared type: rank and fixed extents must agree; the
/// storage is converted when the operation produced the other number kind. Throws OpFailure.
void conformToDeclared(Tensor& value, const Type& declared);

}  // namespace coreml::mil
