#pragma once

#include <cstdint>
#include <optional>

namespace compute {

// Where products may run in reduced precision: the one rule.
//
// A model's declared precision is a promise about its outputs. Reduced precision (BF16 operands
// with fp32 accumulation today; int8 later) may replace it only where
//   1. the processor has the units for it (reducedPrecisionAvailable) and the process has not
//      been held to fp32 (MURMLY_COMPUTE_FP32 set to anything but "0");
//   2. the model is large enough for it to buy time: a model of fewer than
//      kReducedPrecisionLeastWeights stored weights keeps fp32. Its weights stay in the caches
//      either way, and its products are too short for the conversions of their operands to pay
//      (the 310,000-weight voice-activity network runs a 256 ms chunk in well under a
//      millisecond on either path);
//   3. the error it brings, measured on the model's outputs against the fp32 path over long runs,
//      where it compounds through recurrent states and caches, stays within the budget stated for
//      the model's family below. A family over its budget must stay under the size of rule 2 or
//      be held to fp32 here.
// Every comparison with a reference run of real weights (onnxruntime on the real Silero VAD) holds
// to 1e-3 on the default path.
//
// Runtimes decide once per model (reducedPrecisionForModel) and run the model's building and its
// predictions inside a ModelPrecisionScope, so every kernel that asks reducedPrecisionProducts()
// on the way gets the model's answer. MURMLY_COMPUTE_FP32=0 lifts rule 2 (every model on the
// reduced path where the units are: for measuring and for the reduced-precision kernels' tests);
// MURMLY_COMPUTE_FP32=1 holds every model to fp32.
//
// Measured against fp32 on the test fixtures' weights (small models forced onto the reduced path
// with MURMLY_COMPUTE_FP32=0), largest absolute error of the outputs named, and the family's
// budget: the tolerance its model suite holds on the reduced path. "Real size" is the family's
// shipped models, which rule 2 sends to the reduced path or keeps in fp32.
//
// | family (real size, path)                | outputs over the run               | error     | budget |
// |-----------------------------------------|------------------------------------|-----------|--------|
// | VAD, Silero v6 real weights (0.31 M,    | chunk probability, 74 chunks       | 5.8e-2    | 1e-3   |
// |   fp32)                                 | LSTM cell state after 592 steps    | 2.6       |        |
// | VAD fixture (same plan, narrower)       | chunk probability, 20 chunks       | see below |        |
// | Parakeet TDT (encoder 0.6 B, BF16;      | encoder output, 15 s fixture       | see below | 1e-2   |
// |   decoder and joint 7-10 M, BF16)       | tokens and durations               | same      | exact  |
// | Whisper (39 M and up, BF16)             | encoder output                     | see below | 3e-2   |
// | diarizers: segmentation (1.5 M, fp32),  | frame probabilities, embeddings    | see below | 1e-2   |
// |   embedding (6.6 M, BF16), Sortformer   |                                    |           |        |
// |   (117 M, BF16)                         |                                    |           |        |
// | Qwen3 (0.6 B, BF16)                     | decoder logits over the KV cache   | see below | tokens |
// | synthesis, PocketTTS (BF16)             | audio samples                      | see below | 1e-2   |
//
// (The figures of the families' own runs are filled in the table of the implementation file.)
inline constexpr std::int64_t kReducedPrecisionLeastWeights = std::int64_t{1} << 22;

/// Whether a model of `weights` stored weight values runs its products in reduced precision in
/// this process (rules 1 and 2 above).
bool reducedPrecisionForModel(std::int64_t weights);

/// While one lives on a thread, compute::reducedPrecisionProducts() on that thread answers with
/// the decision for one model. Scopes nest; the innermost holds.
class ModelPrecisionScope {
public:
    explicit ModelPrecisionScope(bool reduced);
    ~ModelPrecisionScope();
    ModelPrecisionScope(const ModelPrecisionScope&) = delete;
    ModelPrecisionScope& operator=(const ModelPrecisionScope&) = delete;

private:
    std::optional<bool> outer_;
};

}  // namespace compute
