#pragma once

#include <cstdint>
#include <optional>

namespace compute {

// Where products may run in reduced precision: the one rule.
//
// A model's declared precision is a promise about its outputs. Reduced precision (BF16 operands
// with fp32 accumulation where the processor has BF16 units; else, with AVX2, int8 products of
// prepared weights: weights per output channel, activations per row, int32 sums) may stand in
// for it only where
//   1. the processor has the units for it (BF16: reducedPrecisionAvailable; int8:
//      Int8Product::available) and the process is not held to fp32 (MURMLY_COMPUTE_FP32=1);
//   2. the model is large enough for it to buy time: a model of fewer than
//      kReducedPrecisionLeastWeights stored weights (4.2 million) keeps fp32. Such a model is
//      cheap either way: the real-size Silero VAD takes 0.54 ms per 256 ms chunk in fp32 against
//      0.21 ms in BF16 (vad_bench, one core, the pair alternated three times on a shared
//      machine), both a fifth of a percent of real time;
//   3. the error it brings, measured on the model's outputs against the fp32 path and over long
//      runs, where it compounds through recurrent states and caches, stays within the budget of
//      the model's family below. A family over its budget stays under the size of rule 2 or is
//      held to fp32 here.
// Every comparison with a reference run of real weights holds to 1e-3 on the default path (the
// real Silero VAD against onnxruntime: 2.6e-7 in probability, 1.4e-5 in the LSTM state).
//
// Runtimes decide once per model (reducedPrecisionForModel) and build and run the model inside a
// ModelPrecisionScope, so that every kernel that asks reducedPrecisionProducts() (BF16) or
// int8Products() on the way answers for that model. Int8 stands in for BF16 in the products of
// prepared weights only (linear layers, constant matmuls, pointwise convolutions and those over
// gathered patches, Whisper's encoder and cross-attention); oneDNN's direct and planar
// convolutions, recurrent weights and products of two activations keep fp32 without BF16 units. MURMLY_COMPUTE_REDUCED_EVERY_MODEL=1 lifts rule 2 (every model on reduced precision where
// the units are: for measuring, and for the tests of the reduced kernels on small programs);
// MURMLY_COMPUTE_FP32=1 holds every model to fp32, and any other value of either follows the rule.
//
// Measured: largest absolute difference of the outputs between BF16 (MURMLY_COMPUTE_REDUCED_EVERY_MODEL=1) and
// fp32 on the test fixtures' weights (tools/precision/measure_fixtures.py for one prediction on
// random inputs; the long runs from the families' suites and from precision-long-runs in
// tools/precision, which runs a model with a cache over its whole length on inputs that do not
// depend on its outputs), on an AVX-512 BF16 processor. Budget:
// the tolerance the family's suite holds on the BF16 path. Fixture layers below the kernels' own
// size limits stay fp32 on either path and measure 0. Real size: the shipped models' weights and
// the path rule 2 gives them.
//
//   family       real size, path              output (run)                          error    budget
//   VAD          Silero v6 0.31 M, fp32       probability (74 chunks, real weights)  1.4e-3   1e-3
//                                             LSTM cell state after 592 steps        0.16     1e-3
//                                             probability (one chunk, random input)  4.1e-2
//   Parakeet     encoder 0.6 B, BF16          encoder output (one window)            5.6e-4   1e-2
//                decoder 12 M, joint 6 M, BF16 joint logits                          9.8e-6   tokens
//                preprocessor 0.3 M, fp32     log-mel features (15 s), 1e-3 relative 1.5      -
//   Whisper      39 M and up, BF16            encoder output, f16 weights            1.4e-2   3e-2
//                                             encoder output, q5_0 weights (int8)    2.5e-2   3e-2
//                decoder: prompts BF16,       logits, a 224-token prompt then 222    7.9e-2   tokens
//                one-token steps fp32         steps (values to 30; flat: 7.9e-2 in
//                                             the first quarter, 7.9e-2 in the last;
//                                             no step's largest logit moved)
//   diarizers    segmentation 1.5 M, fp32     frame probabilities                    0        -
//                embedding 6.6 M, BF16        embeddings (one window)                7.2e-4   segments
//                Sortformer 117 M, BF16       speaker probabilities                  0        segments
//                                             the same over 10 min (7488 frames)     0
//                                             through its speaker cache and FIFO
//   Qwen3        0.6 B, BF16                  audio encoder output                   2.4e-2   tokens
//                                             decoder logits, 16-row prefill then    0.48
//                                             496 steps through its key-value cache
//                                             (values to 1e4; flat: 0.42 in the
//                                             first quarter, 0.42 in the last)
//   synthesis    PocketTTS 0.1 B, BF16        flow decoder output (one step)         3.4e-3
//                                             samples over an utterance (suite)      few 1e-2 1e-1
//
// Int8 (MURMLY_CPU=avx2, MURMLY_COMPUTE_REDUCED_EVERY_MODEL=1 against MURMLY_COMPUTE_FP32=1), same
// outputs and method; the budget
// is the tolerance the family's suite holds on the int8 path, the size rule as above:
//
//   family       output (run)                                        error    budget
//   VAD          probability (one chunk, random input; fp32 by size)  0.48     1e-3
//   Parakeet     encoder output (one window)                          1.9e-3   1e-2
//                joint logits                                         1.8e-5   tokens
//                log-mel features (preprocessor; fp32 by size)        3.4e-3 relative
//   Whisper      encoder output, f16 weights (tiny fixture)           4.6e-2   6e-2
//                encoder output, q5_0 weights (widened to floats, then   5.3e-2   6e-2
//                int8 per output column like half floats)
//                decoder logits with the cache, relative              5.6e-3   1e-2
//   diarizers    embeddings (one window)                              5.9e-3   segments
//                PLDA projection                                      1.6e-2   3e-2
//   Qwen3        audio encoder output                                 3.8e-2   tokens
//   synthesis    flow decoder output (one step)                       3.1e-2
//
// Whisper's int8 error is three times its BF16 one and its suites keep their texts. q5_0 blocks
// keep their own 32-value scales (Int8Weights) only on AVX-512 VNNI; without it their values are
// quantised once more per output column (to a 127th of the column's largest), which costs less
// than the activations' 7 bits: 5.3e-2 against 4.6e-2 for the same network in half floats. Seven
// bits of weights instead of eight (which would let the AVX2 kernel add two pairs of products in
// 16 bits, a quarter fewer multiplies) doubled the error to 9.0e-2 (f16) and 8.1e-2 (q5_0), over
// the budget.
//
// Int8 is also decided row by row. Each row of activations is quantised over its own range, so a
// row holding a few values far larger than the others (outlier channels, which transformers'
// layer norms can give every row) leaves the others a step or two, and the figures above, from
// rows of random values, no longer hold: one value 100 times the others lost 36 % of what they
// add. A row whose estimated quantisation error passes a 32nd of the row (Int8Product::
// kCoarsestRow; random rows have 1 to 2 %) is split: its largest values, the fewest (at most
// 16) that leave a rest int8 carries within the same limit, are multiplied in float from the
// dequantised weights, and the rest in int8 over its own range. The rest keeps a random row's
// int8 error, which is then a part of the row's output: the weights' own steps (0.4 %) where the
// outliers carry most of the row, more where they carry less. A row that would need more than 16
// is multiplied in float as a whole. Every split row in float would give 0.4 %, but costs two to
// three int8 products per row (and a second int8 pass for each rest's residual about two), and
// such rows are common: from its second layer on, the benchmark's Parakeet encoder of random
// weights has outlier channels in every row of five of its nine products per layer (the
// feed-forward inputs, the attention's projections and both pointwise convolutions: one to ten
// channels per product, the same in every row), whose products in float took AVX2 1.5 times as
// long end to end. Nor would it buy much: that encoder's output (24 layers, 15 s of features)
// differs from fp32 by 6.7 % relative RMS with such rows whole in int8, 3.4 % split, and 2.9 %
// with every split row as exact as in float (the second pass over each rest's residual, which
// took the AVX2 encoder 23 % longer); BF16 0.54 %. What is left is the int8 error of the other
// rows and the weights' steps, through every layer. Relative RMS error of a layer's outputs
// against double (weights uniform, x [16, k] times [k, n] for the shapes k x n 1024 x 1024,
// Parakeet's 4096 x 1024 and Whisper's 384 x 1536; the same on every int8 unit, whose sums are
// exact), int8 over the whole row, in float, split, and BF16:
//
//   rows                                       whole row            in float   split                  BF16
//   uniform / normal / ReLU of normal          0.9 / 1.6 / 0.8 %    -          -                      0.2 %
//   one value 5 times the others               2.2 to 2.4 %         -          -                      0.2 %
//   one value 7 times: the worst kept whole    2.8 to 3.1 %         -          -
//   one value 20 times the others              5.6 / 7.3 / 4.1 %    0.4 %      0.67 / 0.80 / 0.56 %   0.2 %
//   one value 100 times the others             6.7 / 12.6 / 4.2 %   0.4 %      0.42 / 0.47 / 0.41 %   0.2 %
//   eight values of ±100                       5.8 / 11.7 / 3.5 %   0.4 %      0.39 / 0.41 / 0.40 %   0.2 %
//   normal, two channels of 60 x N(0, 1)       6.6 / 13.8 / 4.9 %   0.4 %      0.71 / 1.1 / 0.51 %    0.2 %
//   normal, two channels of ±60                9.4 / 16.5 / 6.2 %   0.4 %      0.64 / 1.06 / 0.50 %
//   normal, two channels of ±20                6.9 / 8.4 / 5.2 %    0.4 %      1.2 / 1.6 / 0.85 %
//   the benchmark encoder's rows (188 x 1024)  3.6 to 6.7 %         0.4 %      0.8 to 2.9 %
//
// The fixtures as above, their float inputs given outlier channels (measure_fixtures.py
// --outliers: indices 3 and 7 of every axis longer than 8 set to ±30, 60 times the others'
// deviation), largest absolute difference from fp32, int8 with such rows whole, in float and
// split, and BF16:
//
//   model                                       whole row   in float   split      BF16
//   Parakeet joint logits                       5.8e-3      8.8e-4     1.5e-4     1.6e-4
//   diarizer embeddings                         0.45        2.5e-2     4.1e-2     4.6e-3
//   synthesis flow decoder output               0.15        2.5e-2     2.2e-2     3.6e-4
//   VAD probability (fp32 by size)              4.7         1.7        0.40       4.1e-2
//   Parakeet encoder output                     7.6e-2      7.6e-2     7.6e-2     1.1e-2
//   Qwen3 audio encoder output                  0.65        0.65       0.65       0.31
//
// Without outliers no fixture row is past the limit and every figure above is unchanged. In the
// two encoders no row that reaches an int8 product is (the outliers are inputs of layers that
// keep fp32 first); with every row multiplied in
// float instead their differences stay at half (Parakeet) and nine tenths (Qwen3) of those
// above: the rest is the weights' 8-bit steps, which no choice of rows changes.
//
// The VAD is over its budget in BF16 (its error is carried chunk after chunk through the LSTM
// state) and under rule 2's size: it runs fp32. The caches of the Whisper and Qwen3 decoders do
// not compound their error: it stays at the size of one step's from the first step to the last.
// Qwen3's largest logit moved at 5 of its 497 steps, each time between two values the fp32 run
// had within 0.08 of each other (ties, at values of 1e4, of the fixture's periodic weights); its
// suite keeps its tokens on BF16. The Sortformer fixture's layers are below the kernels' size
// limits, so its long run measures 0 as its one window does: it shows the state handling exact,
// not the real model's BF16 error, which fixture weights cannot show. The feature front end is no product worth BF16
// either: its filters see raw audio, and BF16 moves its features by a thousandth of their
// range. The others are within their budgets, and their real models are above rule 2's size,
// so they keep BF16 and their speed.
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
