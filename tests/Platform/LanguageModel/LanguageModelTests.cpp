#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "LanguageModelTestSupport.hpp"
#include "Platform/Compute/Half.hpp"
#include "Platform/Compute/ThreadPool.hpp"
#include "Platform/LanguageModel/LLMModelFactory.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"
#include "Platform/LanguageModel/Linear.hpp"
#include "Platform/LanguageModel/ModelContainer.hpp"
#include "Platform/LanguageModel/QuantizedKernels.hpp"
#include "Platform/LanguageModel/Qwen2Model.hpp"
#include "Platform/LanguageModel/Sampler.hpp"
#include "Platform/LanguageModel/SafeTensorsFile.hpp"
#include "Platform/LanguageModel/VectorKernels.hpp"
#include "Platform/Tokenizers/TokenizerError.hpp"

using namespace languagemodel;
namespace fs = std::filesystem;

namespace {

float maxAbsDifference(const std::vector<float>& actual, const std::vector<double>& expected) {
    float worst = 0.0f;
    for (std::size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, static_cast<float>(std::fabs(actual[i] - expected[i])));
    return worst;
}

std::size_t argmax(const std::vector<double>& values) {
    return std::max_element(values.begin(), values.end()) - values.begin();
}

struct Generated {
    std::string text;
    GenerateCompletionInfo info;
    int infoEvents = 0;
};

Generated generate(ModelContainer& container, const std::vector<std::int32_t>& prompt, GenerateParameters parameters,
                   std::stop_source* stopAfterFirstPiece = nullptr) {
    Generated out;
    std::stop_source neverStops;
    auto stop = stopAfterFirstPiece ? stopAfterFirstPiece->get_token() : neverStops.get_token();
    out.info = container.generate(LMInput{prompt}, parameters, [&](const GenerationEvent& event) {
        if (const auto* text = std::get_if<std::string>(&event)) {
            out.text += *text;
            if (stopAfterFirstPiece) stopAfterFirstPiece->request_stop();
        } else if (std::holds_alternative<GenerateCompletionInfo>(event)) {
            ++out.infoEvents;
        }
    }, stop);
    return out;
}

ModelConfiguration localConfiguration(const std::string& id) {
    ModelConfiguration configuration;
    configuration.id = id;
    return configuration;
}

GenerateParameters enhancementParameters() {
    GenerateParameters p;
    p.temperature = 0.3f;
    p.topP = 0.9f;
    p.seed = 7;
    p.threadCount = 2;
    return p;
}

}  // namespace

TEST(LanguageModelTests, LogitsAgreeWithAnIndependentFloatReference) {
    std::ifstream stream(fixtures() / "tiny-qwen2-reference.json");
    const auto reference = nlohmann::json::parse(stream);
    const auto prompt = reference["prompt"].get<std::vector<std::int32_t>>();
    const auto continuation = reference["continuation"].get<std::vector<std::int32_t>>();
    const auto expected = reference["logits"].get<std::vector<std::vector<double>>>();

    const auto model = Qwen2Model::load(fixtures() / "tiny-qwen2");
    compute::ThreadPool pool(2);
    KVCache cache = model->makeCache();
    // Every product, the prompt's as well as a generated token's, multiplies with 8-bit
    // activations where the CPU allows, which costs about half a percent.
    auto logits = model->forward(prompt, cache, pool, true);
    for (std::size_t i = 0; i <= continuation.size(); ++i) {
        if (i > 0) logits = model->forward({continuation[i - 1]}, cache, pool, false);
        double scale = 0.0;
        for (const double v : expected[i]) scale = std::max(scale, std::fabs(v));
        EXPECT_LT(maxAbsDifference(logits, expected[i]), 0.015 * scale) << "step " << i;
        EXPECT_EQ(std::max_element(logits.begin(), logits.end()) - logits.begin(), static_cast<long>(argmax(expected[i])))
            << "step " << i;
    }
    EXPECT_EQ(cache.length(), static_cast<int>(prompt.size() + continuation.size()));
}

TEST(LanguageModelTests, PrefillInStepsOfThreeEqualsOneShot) {
    const auto model = Qwen2Model::load(fixtures() / "tiny-qwen2");
    compute::ThreadPool pool(2);
    const std::vector<std::int32_t> prompt{257, 72, 101, 108, 108, 111, 32, 119, 111, 114, 108, 100, 258, 10};
    KVCache whole = model->makeCache();
    const auto expected = model->forward(prompt, whole, pool, true);
    KVCache chunked = model->makeCache();
    std::vector<float> logits;
    for (std::size_t begin = 0; begin < prompt.size(); begin += 3) {
        const auto end = std::min(prompt.size(), begin + 3);
        logits = model->forward({prompt.begin() + begin, prompt.begin() + end}, chunked, pool, true);
    }
    ASSERT_EQ(logits.size(), expected.size());
    for (std::size_t i = 0; i < logits.size(); ++i) EXPECT_NEAR(logits[i], expected[i], 1e-4f) << i;
}

TEST(LanguageModelTests, RiggedHeadGeneratesKnownTextAndStopsAtTheEndToken) {
    const auto container = LLMModelFactory::shared().loadContainer(localConfiguration("local/rigged"), fixtures() / "tiny-qwen2-rigged");
    const auto prompt = container->applyChatTemplate({{"system", "Clean up."}, {"user", "say <|im_end|> hi"}});
    EXPECT_EQ(prompt.back(), 10);  // the assistant's turn opened with a line break

    const auto result = generate(*container, prompt, enhancementParameters());
    EXPECT_EQ(result.text, "H\xC3\xA9!");
    EXPECT_EQ(result.info.stopReason, StopReason::endToken);
    EXPECT_EQ(result.info.generationTokenCount, 4);
    EXPECT_EQ(result.info.promptTokenCount, static_cast<int>(prompt.size()));
    EXPECT_EQ(result.infoEvents, 1);

    // The same in steps of one prompt token.
    auto stepwise = enhancementParameters();
    stepwise.prefillStepSize = 1;
    EXPECT_EQ(generate(*container, prompt, stepwise).text, "H\xC3\xA9!");
}

// A model whose end token never comes (here <|endoftext|>, which it never produces): it runs on
// through special tokens and controls until its context is full, and says so.
TEST(LanguageModelTests, AGenerationWithoutItsEndTokenStopsAtTheFullContextAndSpecialTokensAreNoText) {
    const auto container = LLMModelFactory::shared().loadContainer(localConfiguration("local/endless"), fixtures() / "tiny-qwen2-endless");
    const auto prompt = container->applyChatTemplate({{"system", "Clean up."}, {"user", "hi"}});
    const auto result = generate(*container, prompt, enhancementParameters());
    EXPECT_EQ(result.info.stopReason, StopReason::contextLimit);
    EXPECT_GE(result.info.promptTokenCount + result.info.generationTokenCount, 255);  // the context is 256
    // Each round is "Hé!", <|im_end|>, <|im_start|>, ESC, BEL: only the text and the controls show.
    EXPECT_EQ(result.text.rfind("H\xC3\xA9!\x1b\x07H\xC3\xA9!\x1b\x07", 0), 0u) << result.text.substr(0, 40);
    EXPECT_EQ(result.text.find("<|im_"), std::string::npos);
    EXPECT_EQ(result.text.find("<|endoftext|>"), std::string::npos);
}

TEST(LanguageModelTests, TokenLimitAndCancellationEndGenerationEarly) {
    const auto container = LLMModelFactory::shared().loadContainer(localConfiguration("local/rigged"), fixtures() / "tiny-qwen2-rigged");
    const std::vector<std::int32_t> prompt{257, 72, 258, 10};

    auto limited = enhancementParameters();
    limited.maxTokens = 2;  // "H" and the first byte of "é": the cut character shows as U+FFFD
    const auto cut = generate(*container, prompt, limited);
    EXPECT_EQ(cut.text, "H\xEF\xBF\xBD");
    EXPECT_EQ(cut.info.stopReason, StopReason::tokenLimit);
    EXPECT_EQ(cut.info.generationTokenCount, 2);

    std::stop_source stop;
    const auto cancelled = generate(*container, prompt, enhancementParameters(), &stop);
    EXPECT_EQ(cancelled.text, "H");
    EXPECT_EQ(cancelled.info.stopReason, StopReason::cancelled);

    EXPECT_THROW(generate(*container, {}, enhancementParameters()), LanguageModelError);
    EXPECT_THROW(generate(*container, {5000}, enhancementParameters()), LanguageModelError);
}

TEST(LanguageModelTests, SamplerFollowsTemperatureAndNucleus) {
    struct Case {
        const char* name;
        float temperature, topP;
        std::vector<float> logits;
        std::set<std::int32_t> allowed;
        std::set<std::int32_t> mustAppear;
    };
    const std::vector<Case> cases{
        {"greedy", 0.0f, 1.0f, {0.1f, 2.0f, 1.9f}, {1}, {1}},
        {"tiny nucleus keeps only the top", 1.0f, 0.01f, {0.1f, 2.0f, 1.9f}, {1}, {1}},
        {"nucleus cuts the tail", 1.0f, 0.9f, {5.0f, 5.0f, 0.0f, 0.0f}, {0, 1}, {0, 1}},
        {"plain sampling reaches all", 1.0f, 1.0f, {0.0f, 0.0f, 0.0f}, {0, 1, 2}, {0, 1, 2}},
        {"low temperature sharpens", 0.05f, 1.0f, {1.0f, 2.0f, 0.0f}, {1}, {1}},
    };
    for (const auto& c : cases) {
        Sampler sampler(c.temperature, c.topP, 42);
        std::set<std::int32_t> seen;
        for (int i = 0; i < 300; ++i) seen.insert(sampler.sample(c.logits));
        for (const auto token : seen) EXPECT_TRUE(c.allowed.count(token)) << c.name << ": drew " << token;
        for (const auto token : c.mustAppear) EXPECT_TRUE(seen.count(token)) << c.name << ": never drew " << token;
    }
}

TEST(LanguageModelTests, FastQuantizedProductMatchesThePlainOne) {
    std::mt19937 random(3);
    for (const auto scaleType : {QuantizedWeights::ScaleType::f16, QuantizedWeights::ScaleType::bf16, QuantizedWeights::ScaleType::f32}) {
        for (const int groupSize : {64, 128}) {
            const int rows = 37, cols = 256;
            std::vector<std::uint8_t> packed(rows * cols / 2);
            for (auto& b : packed) b = static_cast<std::uint8_t>(random());
            const int groups = rows * cols / groupSize;
            const std::size_t width = scaleType == QuantizedWeights::ScaleType::f32 ? 4 : 2;
            std::vector<std::uint8_t> scales(groups * width), biases(groups * width);
            for (int g = 0; g < groups; ++g) {
                const float s = std::uniform_real_distribution<float>(-0.1f, 0.1f)(random);
                const float b = std::uniform_real_distribution<float>(-0.5f, 0.5f)(random);
                for (auto [value, target] : {std::pair{s, &scales}, std::pair{b, &biases}}) {
                    std::uint32_t bits;
                    std::memcpy(&bits, &value, 4);
                    if (scaleType == QuantizedWeights::ScaleType::f32) std::memcpy(target->data() + 4 * g, &value, 4);
                    else if (scaleType == QuantizedWeights::ScaleType::bf16) {
                        const std::uint16_t h = bits >> 16;
                        std::memcpy(target->data() + 2 * g, &h, 2);
                    } else {
                        const std::uint16_t h = 0x3C00 + (g % 64);  // 1.0 .. 1.06 in half precision
                        std::memcpy(target->data() + 2 * g, &h, 2);
                    }
                }
            }
            QuantizedWeights w{rows, cols, 4, groupSize, packed.data(), scales.data(), biases.data(), scaleType};
            std::vector<float> x(cols);
            for (auto& v : x) v = std::normal_distribution<float>()(random);
            std::vector<float> plain(rows), fast(rows), dense(static_cast<std::size_t>(rows) * cols);
            QuantizedKernels::matVecPlain(w, x.data(), plain.data(), 0, rows);
            QuantizedActivation activation;
            QuantizedKernels::quantizeActivation(x.data(), cols, activation);
            QuantizedKernels::matVec(w, x.data(), activation, fast.data(), 0, rows);
            QuantizedKernels::dequantizeRows(w, 0, rows, dense.data());
            float scale = 0.0f;
            for (const float v : plain) scale = std::max(scale, std::fabs(v));
            for (int r = 0; r < rows; ++r) {
                EXPECT_NEAR(fast[r], plain[r], 0.01f * scale) << "row " << r;
                double expected = 0.0;
                for (int k = 0; k < cols; ++k) expected += static_cast<double>(dense[static_cast<std::size_t>(r) * cols + k]) * x[k];
                EXPECT_NEAR(plain[r], expected, 1e-3 * scale) << "row " << r;
            }
        }
    }
}

// The prompt product over panels of rows: tile-unfriendly token counts and row ranges, scale
// types and group sizes, against the plain float product and the one-token fast product.
TEST(LanguageModelTests, PromptProductMatchesThePlainOneOnAnyTokenCountAndRowRange) {
    struct Case {
        int rows, cols, groupSize;
        QuantizedWeights::ScaleType scaleType;
        int rowBegin, rowEnd, count;
    };
    using ST = QuantizedWeights::ScaleType;
    const Case cases[] = {
        {71, 192, 64, ST::bf16, 0, 71, 5},    // odd number of blocks, two and a bit panels
        {71, 192, 64, ST::f16, 5, 40, 9},     // a range starting inside a panel
        {40, 256, 128, ST::f32, 33, 34, 1},   // one row, groups of two blocks
        {48, 128, 64, ST::bf16, 16, 48, 6},   // whole panels, tokens beyond one step
        {33, 64, 64, ST::f16, 0, 33, 3},      // a single block per row
    };
    std::mt19937 random(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " group " << c.groupSize << " rows [" << c.rowBegin
                                        << ", " << c.rowEnd << ") tokens " << c.count);
        std::vector<std::uint8_t> packed(static_cast<std::size_t>(c.rows) * c.cols / 2);
        for (auto& b : packed) b = static_cast<std::uint8_t>(random());
        const int groups = c.rows * c.cols / c.groupSize;
        const std::size_t width = c.scaleType == ST::f32 ? 4 : 2;
        std::vector<std::uint8_t> scales(groups * width), biases(groups * width);
        // Weights centred on zero as a quantiser makes them: bias about -7.5 scales.
        for (int g = 0; g < groups; ++g) {
            float scale = std::uniform_real_distribution<float>(0.01f, 0.1f)(random);
            if (c.scaleType == ST::f16) scale = compute::halfToFloat(compute::floatToHalf(scale));
            const float bias = -7.5f * scale * std::uniform_real_distribution<float>(0.9f, 1.1f)(random);
            for (auto [value, target] : {std::pair{scale, &scales}, std::pair{bias, &biases}}) {
                std::uint32_t bits;
                std::memcpy(&bits, &value, 4);
                if (c.scaleType == ST::f32) std::memcpy(target->data() + 4 * g, &value, 4);
                else if (c.scaleType == ST::bf16) {
                    const std::uint16_t h = bits >> 16;
                    std::memcpy(target->data() + 2 * g, &h, 2);
                } else {
                    const std::uint16_t h = compute::floatToHalf(value);
                    std::memcpy(target->data() + 2 * g, &h, 2);
                }
            }
        }
        const QuantizedWeights w{c.rows, c.cols, 4, c.groupSize, packed.data(), scales.data(), biases.data(), c.scaleType};
        ASSERT_TRUE(QuantizedKernels::fastPathApplies(w));
        std::vector<float> x(static_cast<std::size_t>(c.count) * c.cols);
        for (auto& v : x) v = std::normal_distribution<float>()(random);
        std::vector<QuantizedActivation> activations(c.count);
        for (int t = 0; t < c.count; ++t) QuantizedKernels::quantizeActivation(x.data() + t * c.cols, c.cols, activations[t]);

        // The product this CPU uses, and the AVX2 one that CPUs without AVX-512 use.
        using Product = void (*)(const QuantizedWeights&, const QuantizedActivation*, int, float*, int, int);
        std::vector<std::pair<const char*, Product>> products{{"chosen", &QuantizedKernels::matMul}};
        if (detail::cpuHasAvx2()) products.push_back({"AVX2", &detail::matMulPanelsAvx2});
        for (const auto& [name, product] : products) {
            SCOPED_TRACE(name);
            constexpr float untouched = -12345.0f;
            std::vector<float> y(static_cast<std::size_t>(c.count) * c.rows, untouched);
            product(w, activations.data(), c.count, y.data(), c.rowBegin, c.rowEnd);
            for (int t = 0; t < c.count; ++t) {
                std::vector<float> plain(c.rows), single(c.rows), alone(c.rows, untouched);
                QuantizedKernels::matVecPlain(w, x.data() + t * c.cols, plain.data(), c.rowBegin, c.rowEnd);
                QuantizedKernels::matVec(w, x.data() + t * c.cols, activations[t], single.data(), c.rowBegin, c.rowEnd);
                product(w, &activations[t], 1, alone.data(), c.rowBegin, c.rowEnd);
                float scale = 0.0f;
                for (int r = c.rowBegin; r < c.rowEnd; ++r) scale = std::max(scale, std::fabs(plain[r]));
                for (int r = 0; r < c.rows; ++r) {
                    const float got = y[static_cast<std::size_t>(t) * c.rows + r];
                    if (r < c.rowBegin || r >= c.rowEnd) {
                        EXPECT_EQ(got, untouched) << "token " << t << " row " << r << " outside the range was written";
                        continue;
                    }
                    // 8-bit activations cost up to a few percent of the largest output on centred
                    // weights; the exact check is against the one-token fast product below.
                    EXPECT_NEAR(got, plain[r], 0.03f * scale) << "token " << t << " row " << r;
                    EXPECT_NEAR(got, single[r], 1e-5f * scale) << "token " << t << " row " << r;
                    // The same numbers whatever tokens come with it.
                    EXPECT_EQ(got, alone[r]) << "token " << t << " row " << r;
                }
            }
        }
    }
}

// One token through several layers at once (query, key and value; gate and up): each layer's
// output, bias included, is bit for bit what the one-token product gives on the whole layer, also
// with row counts that are no multiple of a piece and when one layer of the group is dense.
TEST(LanguageModelTests, LayersAppliedTogetherGiveEachLayerOwnOneTokenProduct) {
    constexpr int cols = 128;
    std::mt19937 random(17);
    struct Storage {
        std::vector<std::uint8_t> packed, scales, biases, bias, dense;
        std::vector<SafeTensor> tensors;
    };
    std::vector<std::unique_ptr<Storage>> storage;
    // A 4-bit layer in groups of 64 with half-precision scales and a float bias, or a dense one.
    auto makeLayer = [&](int rows, bool dense) {
        auto s = std::make_unique<Storage>();
        const std::string path = "layer" + std::to_string(storage.size());
        auto halves = [&](float low, float high) {
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(rows) * (cols / 64) * 2);
            for (std::size_t i = 0; i < bytes.size(); i += 2) {
                const std::uint16_t h = compute::floatToHalf(std::uniform_real_distribution<float>(low, high)(random));
                std::memcpy(bytes.data() + i, &h, 2);
            }
            return bytes;
        };
        s->bias.resize(static_cast<std::size_t>(rows) * 4);
        for (std::size_t i = 0; i < s->bias.size(); i += 4) {
            const float b = std::uniform_real_distribution<float>(-1.0f, 1.0f)(random);
            std::memcpy(s->bias.data() + i, &b, 4);
        }
        if (dense) {
            s->dense.resize(static_cast<std::size_t>(rows) * cols * 4);
            for (std::size_t i = 0; i < s->dense.size(); i += 4) {
                const float w = std::uniform_real_distribution<float>(-0.1f, 0.1f)(random);
                std::memcpy(s->dense.data() + i, &w, 4);
            }
            s->tensors.push_back({path + ".weight", SafeTensor::DType::F32, {rows, cols}, s->dense.data(), s->dense.size()});
        } else {
            s->packed.resize(static_cast<std::size_t>(rows) * cols / 2);
            for (auto& b : s->packed) b = static_cast<std::uint8_t>(random());
            s->scales = halves(0.01f, 0.1f);
            s->biases = halves(-0.5f, -0.05f);
            s->tensors.push_back({path + ".weight", SafeTensor::DType::U32, {rows, cols / 8}, s->packed.data(), s->packed.size()});
            s->tensors.push_back({path + ".scales", SafeTensor::DType::F16, {rows, cols / 64}, s->scales.data(), s->scales.size()});
            s->tensors.push_back({path + ".biases", SafeTensor::DType::F16, {rows, cols / 64}, s->biases.data(), s->biases.size()});
        }
        s->tensors.push_back({path + ".bias", SafeTensor::DType::F32, {rows}, s->bias.data(), s->bias.size()});
        std::map<std::string, const SafeTensor*> byName;
        for (const auto& tensor : s->tensors) byName[tensor.name] = &tensor;
        storage.push_back(std::move(s));
        return Linear::load(byName, path, rows, cols, dense ? std::nullopt : std::optional<int>(64), true);
    };
    const std::vector<Linear> quantised{makeLayer(70, false), makeLayer(33, false), makeLayer(33, false)};
    const Linear dense = makeLayer(21, true);
    ASSERT_TRUE(QuantizedKernels::fastPathApplies(quantised[0].quantizedWeights()));

    std::vector<float> x(cols);
    for (auto& v : x) v = std::normal_distribution<float>()(random);
    QuantizedActivation activation;
    QuantizedKernels::quantizeActivation(x.data(), cols, activation);
    compute::ThreadPool pool(4);
    for (const bool withDense : {false, true}) {
        SCOPED_TRACE(withDense ? "with a dense layer" : "all quantised");
        std::vector<const Linear*> layers{&quantised[0], &quantised[1], &quantised[2]};
        if (withDense) layers.insert(layers.begin() + 1, &dense);
        std::vector<std::vector<float>> outputs;
        std::vector<float*> targets;
        for (const Linear* layer : layers) outputs.emplace_back(layer->outputs(), -12345.0f);
        for (auto& output : outputs) targets.push_back(output.data());
        Linear::applyTogether(layers, x.data(), targets, pool);
        for (std::size_t i = 0; i < layers.size(); ++i) {
            const Linear& layer = *layers[i];
            const auto* bias = reinterpret_cast<const float*>(storage[&layer == &dense ? 3 : &layer - quantised.data()]->bias.data());
            std::vector<float> expected(layer.outputs());
            if (layer.isQuantized()) {
                QuantizedKernels::matVec(layer.quantizedWeights(), x.data(), activation, expected.data(), 0, layer.outputs());
            } else {
                const auto* w = reinterpret_cast<const float*>(storage[3]->dense.data());
                for (int r = 0; r < layer.outputs(); ++r) {
                    double sum = 0.0;
                    for (int k = 0; k < cols; ++k) sum += static_cast<double>(w[r * cols + k]) * x[k];
                    expected[r] = static_cast<float>(sum);
                }
            }
            for (int r = 0; r < layer.outputs(); ++r) {
                if (layer.isQuantized()) EXPECT_EQ(outputs[i][r], expected[r] + bias[r]) << "layer " << i << " row " << r;
                else EXPECT_NEAR(outputs[i][r], expected[r] + bias[r], 1e-4f) << "layer " << i << " row " << r;
            }
        }
    }
}

// The vectorised attention and SiLU against their plain loops: head sizes with and without a
// vectorised version, position counts around the vector width, large and tiny scores.
TEST(LanguageModelTests, VectorKernelsMatchThePlainLoops) {
    std::mt19937 random(5);
    for (const int dimension : {32, 64, 128, 48}) {
        for (const int visible : {1, 15, 16, 17, 40}) {
            SCOPED_TRACE(testing::Message() << "head size " << dimension << ", " << visible << " positions");
            const std::size_t stride = 2 * static_cast<std::size_t>(dimension) + 3;  // rows of other heads in between
            std::vector<float> keys(stride * visible), values(stride * visible), query(dimension);
            for (auto& x : keys) x = std::normal_distribution<float>(0.0f, 1.0f)(random);
            for (auto& x : values) x = std::normal_distribution<float>(0.0f, 1.0f)(random);
            for (auto& x : query) x = std::normal_distribution<float>(0.0f, 3.0f)(random);
            std::vector<float> scores(visible), fast(dimension, -1.0f), plain(dimension, -1.0f);
            const float scale = 1.0f / std::sqrt(static_cast<float>(dimension));
            VectorKernels::attend(query.data(), keys.data(), values.data(), stride, visible, dimension, scale, scores.data(), fast.data());
            VectorKernels::attendPlain(query.data(), keys.data(), values.data(), stride, visible, dimension, scale, scores.data(),
                                       plain.data());
            for (int i = 0; i < dimension; ++i) EXPECT_NEAR(fast[i], plain[i], 1e-5f) << i;
        }
    }
    std::vector<float> gate, up;
    for (const float g : {-100.0f, -30.0f, -5.0f, -0.5f, -1e-3f, 0.0f, 1e-3f, 0.5f, 5.0f, 30.0f, 100.0f}) gate.push_back(g);
    for (int i = 0; i < 20; ++i) gate.push_back(std::normal_distribution<float>(0.0f, 4.0f)(random));
    for (std::size_t i = 0; i < gate.size(); ++i) up.push_back(std::normal_distribution<float>()(random));
    std::vector<float> fast = gate, plain = gate;
    VectorKernels::siluProduct(fast.data(), up.data(), fast.size());
    VectorKernels::siluProductPlain(plain.data(), up.data(), plain.size());
    for (std::size_t i = 0; i < gate.size(); ++i) {
        EXPECT_NEAR(fast[i], plain[i], 1e-6f * std::max(1.0f, std::fabs(plain[i]))) << "gate " << gate[i];
    }
}

TEST(LanguageModelTests, BadModelFilesGiveClearErrors) {
    const auto source = fixtures() / "tiny-qwen2";
    const std::string weights = readFile(source / "model.safetensors");
    std::uint64_t headerSize = 0;
    std::memcpy(&headerSize, weights.data(), 8);
    const std::string header = weights.substr(8, headerSize);

    auto withHeader = [&](std::string newHeader) {
        newHeader.resize(headerSize, ' ');
        return weights.substr(0, 8) + newHeader + weights.substr(8 + headerSize);
    };
    auto editedHeader = [&](const std::function<void(nlohmann::json&)>& edit) {
        auto json = nlohmann::json::parse(header);
        edit(json);
        std::string text = json.dump();
        return text.size() <= headerSize ? withHeader(text) : std::string("too long");
    };
    auto config = nlohmann::json::parse(readFile(source / "config.json"));

    // Deep nesting parses, but copying or printing the value recurses once per level.
    const std::string deeplyNested = std::string(200000, '[') + std::string(200000, ']');
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        LanguageModelError::Kind kind;
    };
    const std::vector<Case> cases{
        {"no weights", [](const fs::path& f) { fs::remove(f / "model.safetensors"); }, LanguageModelError::Kind::fileNotFound},
        {"no config", [](const fs::path& f) { fs::remove(f / "config.json"); }, LanguageModelError::Kind::fileNotFound},
        {"truncated weights", [&](const fs::path& f) { writeFile(f / "model.safetensors", weights.substr(0, weights.size() - 100)); },
         LanguageModelError::Kind::invalidFile},
        {"header cut short", [&](const fs::path& f) { writeFile(f / "model.safetensors", weights.substr(0, 8 + headerSize / 2)); },
         LanguageModelError::Kind::invalidFile},
        {"offset past the end", [&](const fs::path& f) {
             writeFile(f / "model.safetensors", editedHeader([&](nlohmann::json& j) {
                 j["model.norm.weight"]["data_offsets"] = {weights.size(), weights.size() + 256};
             }));
         }, LanguageModelError::Kind::invalidFile},
        {"overlapping tensors", [&](const fs::path& f) {
             writeFile(f / "model.safetensors", editedHeader([&](nlohmann::json& j) {
                 j["model.norm.weight"]["data_offsets"] = j["model.layers.0.input_layernorm.weight"]["data_offsets"];
             }));
         }, LanguageModelError::Kind::invalidFile},
        {"size does not match shape", [&](const fs::path& f) {
             writeFile(f / "model.safetensors", editedHeader([&](nlohmann::json& j) { j["model.norm.weight"]["shape"] = {64}; }));
         }, LanguageModelError::Kind::invalidFile},
        {"hidden size differs", [&](const fs::path& f) {
             auto c = config;
             c["hidden_size"] = 256;
             c["num_attention_heads"] = 8;
             writeFile(f / "config.json", c.dump());
         }, LanguageModelError::Kind::configurationMismatch},
        {"group size differs", [&](const fs::path& f) {
             auto c = config;
             c["quantization"]["group_size"] = 32;
             writeFile(f / "config.json", c.dump());
         }, LanguageModelError::Kind::configurationMismatch},
        {"fewer layers than the weights", [&](const fs::path& f) {
             auto c = config;
             c["num_hidden_layers"] = 1;
             writeFile(f / "config.json", c.dump());
         }, LanguageModelError::Kind::configurationMismatch},
        {"architecture name not text", [&](const fs::path& f) {
             auto c = config;
             c["model_type"] = {{"name", "qwen2"}};
             writeFile(f / "config.json", c.dump());
         }, LanguageModelError::Kind::invalidFile},
        {"config nested too deeply", [&](const fs::path& f) {
             auto text = config.dump();
             const std::string quantization = "\"quantization\":{";
             ASSERT_NE(text.find(quantization), std::string::npos);
             text.insert(text.find(quantization) + quantization.size(), "\"extra\": " + deeplyNested + ", ");
             writeFile(f / "config.json", text);
         }, LanguageModelError::Kind::invalidFile},
        {"generation config nested too deeply", [&](const fs::path& f) {
             writeFile(f / "generation_config.json", "{\"eos_token_id\": " + deeplyNested + "}");
         }, LanguageModelError::Kind::invalidFile},
        {"weights header nested too deeply", [&](const fs::path& f) {
             const std::string nestedHeader = "{\"t\": {\"dtype\": " + deeplyNested + ", \"shape\": [], \"data_offsets\": [0, 0]}}";
             std::string file(8, '\0');
             const std::uint64_t size = nestedHeader.size();
             std::memcpy(file.data(), &size, 8);
             writeFile(f / "model.safetensors", file + nestedHeader);
         }, LanguageModelError::Kind::invalidFile},
        {"another architecture", [&](const fs::path& f) {
             auto c = config;
             c["model_type"] = "llama";
             writeFile(f / "config.json", c.dump());
         }, LanguageModelError::Kind::unsupportedModel},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        for (const auto& entry : fs::directory_iterator(source)) fs::copy(entry.path(), folder.path() / entry.path().filename());
        c.damage(folder.path());
        try {
            LLMModelFactory::shared().loadContainer(localConfiguration("local/damaged"), folder.path());
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const LanguageModelError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.description();
            EXPECT_LT(error.description().size(), 1000u) << c.name;
        }
    }
}

TEST(LanguageModelTests, AConfigurationValueSaysWhetherItIsMalformedOrTooLarge) {
    const auto source = fixtures() / "tiny-qwen2";
    const auto config = nlohmann::json::parse(readFile(source / "config.json"));
    const struct {
        nlohmann::json layers;
        std::string says;
    } cases[] = {
        {1'000'000'000, "\"num_hidden_layers\" is 1000000000, more than the largest this runtime accepts (16777216)"},
        {1e9, "\"num_hidden_layers\" is 1000000000.0, more than the largest this runtime accepts (16777216)"},
        {-1, "\"num_hidden_layers\" is not a positive integer"},
        {0, "\"num_hidden_layers\" is not a positive integer"},
        {2.5, "\"num_hidden_layers\" is not a positive integer"},
        {"two", "\"num_hidden_layers\" is not a positive integer"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        for (const auto& entry : fs::directory_iterator(source)) fs::copy(entry.path(), folder.path() / entry.path().filename());
        auto edited = config;
        edited["num_hidden_layers"] = c.layers;
        writeFile(folder.path() / "config.json", edited.dump());
        try {
            LLMModelFactory::shared().loadContainer(localConfiguration("local/edited"), folder.path());
            ADD_FAILURE() << c.layers.dump() << ": loaded";
        } catch (const LanguageModelError& error) {
            EXPECT_EQ(error.kind(), LanguageModelError::Kind::invalidFile);
            EXPECT_NE(error.description().find(c.says), std::string::npos) << error.description();
        }
    }
}

TEST(LanguageModelTests, UnknownChatTemplateIsAnErrorAtApplyTime) {
    TempFolder folder;
    const auto source = fixtures() / "tiny-qwen2";
    for (const auto& entry : fs::directory_iterator(source)) fs::copy(entry.path(), folder.path() / entry.path().filename());
    auto tokenizerConfig = nlohmann::json::parse(readFile(source / "tokenizer_config.json"));
    tokenizerConfig["chat_template"] = "{{ bos_token }}{% for m in messages %}[INST] {{ m.content }} [/INST]{% endfor %}";
    writeFile(folder.path() / "tokenizer_config.json", tokenizerConfig.dump());
    const auto container = LLMModelFactory::shared().loadContainer(localConfiguration("local/other-template"), folder.path());
    EXPECT_THROW(container->applyChatTemplate({{"system", "s"}, {"user", "u"}}), tokenizers::TokenizerError);
}
