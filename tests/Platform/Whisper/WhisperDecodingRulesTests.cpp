// The building blocks with hand-checked values: block formats, log-mel, the logit rules, the
// window state of a decoding and the cutting of tokens into segments.

#include "Platform/Compute/Half.hpp"
#include "Platform/Whisper/Int8Weights.hpp"
#include "Platform/Whisper/DecodingSequence.hpp"
#include "Platform/Whisper/Gemm.hpp"
#include "Platform/Whisper/Kernels.hpp"
#include "Platform/Whisper/GgmlType.hpp"
#include "Platform/Whisper/LogitFilter.hpp"
#include "Platform/Whisper/MelSpectrogram.hpp"
#include "Platform/Whisper/Segment.hpp"
#include "Platform/Whisper/Transcriber.hpp"
#include "Platform/Whisper/whisper.h"
#include "WhisperFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace whisper {
namespace {

std::vector<std::uint8_t> half(float value) {
    // Values used here are exact in binary16.
    const std::uint32_t bits = [&] { std::uint32_t b; std::memcpy(&b, &value, 4); return b; }();
    const std::uint16_t h = static_cast<std::uint16_t>(((bits >> 16) & 0x8000) | ((((bits >> 23) & 0xff) - 112) << 10) | ((bits >> 13) & 0x3ff));
    return {static_cast<std::uint8_t>(h & 0xff), static_cast<std::uint8_t>(h >> 8)};
}

TEST(WhisperBlocks, DequantiseHandBuiltBlocks) {
    struct Case {
        GgmlType type;
        std::vector<std::uint8_t> block;
        std::vector<std::pair<int, float>> values;  // element, value
    };
    std::vector<Case> cases;
    {
        // Q4_0: d = 0.5; byte j holds element j (low nibble) and j+16 (high nibble).
        auto b = half(0.5f);
        for (int j = 0; j < 16; ++j) b.push_back(static_cast<std::uint8_t>((j & 15) | ((15 - j) << 4)));
        cases.push_back({GgmlType::Q4_0, b, {{0, -4.0f}, {15, 3.5f}, {16, 3.5f}, {31, -4.0f}}});
    }
    {
        // Q4_1: d = 0.25, m = -1.
        auto b = half(0.25f);
        auto m = half(-1.0f);
        b.insert(b.end(), m.begin(), m.end());
        for (int j = 0; j < 16; ++j) b.push_back(static_cast<std::uint8_t>(j | (3 << 4)));
        cases.push_back({GgmlType::Q4_1, b, {{0, -1.0f}, {5, 0.25f}, {20, -0.25f}}});
    }
    {
        // Q5_0: qh = 0x80000001, so elements 0 and 31 get the high bit.
        auto b = half(1.0f);
        for (std::uint8_t v : {0x01, 0x00, 0x00, 0x80}) b.push_back(v);
        for (int j = 0; j < 16; ++j) b.push_back(static_cast<std::uint8_t>(j == 0 ? 0x3 : 0x0));
        cases.push_back({GgmlType::Q5_0, b, {{0, 3.0f}, {1, -16.0f}, {16, -16.0f}, {31, 0.0f}}});
    }
    {
        // Q5_1: d = 2, m = 1, qh bit 16 set.
        auto b = half(2.0f);
        auto m = half(1.0f);
        b.insert(b.end(), m.begin(), m.end());
        for (std::uint8_t v : {0x00, 0x00, 0x01, 0x00}) b.push_back(v);
        for (int j = 0; j < 16; ++j) b.push_back(0x21);
        cases.push_back({GgmlType::Q5_1, b, {{0, 3.0f}, {16, 37.0f}, {17, 5.0f}}});
    }
    {
        // Q8_0: d = 0.125, signed bytes.
        auto b = half(0.125f);
        for (int j = 0; j < 32; ++j) b.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(j - 16)));
        cases.push_back({GgmlType::Q8_0, b, {{0, -2.0f}, {16, 0.0f}, {31, 1.875f}}});
    }
    for (const Case& c : cases) {
        ASSERT_EQ(c.block.size(), blockBytes(c.type)) << ggmlTypeName(c.type);
        // Two copies at an odd offset: rows start anywhere in a model file.
        std::vector<std::uint8_t> bytes(1, 0);
        bytes.insert(bytes.end(), c.block.begin(), c.block.end());
        bytes.insert(bytes.end(), c.block.begin(), c.block.end());
        std::vector<float> out(64);
        dequantizeRow(c.type, bytes.data() + 1, out.data(), 64);
        for (const auto& [index, value] : c.values) {
            EXPECT_EQ(out[static_cast<std::size_t>(index)], value) << ggmlTypeName(c.type) << " element " << index;
            EXPECT_EQ(out[static_cast<std::size_t>(index) + 32], value) << ggmlTypeName(c.type) << " second block";
        }
    }
}

// F16 rows are widened from the mapped file wherever they start: an odd address gives the same
// values as an aligned one, across the vector width and the aligned-copy blocks.
TEST(WhisperBlocks, HalfRowsAtAnyAddressWidenExactly) {
    constexpr std::size_t kCount = 300;
    std::vector<std::uint8_t> bytes(1 + 2 * kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        const std::uint16_t h = static_cast<std::uint16_t>(i * 217u + 3u);  // normals, subnormals, signs
        bytes[1 + 2 * i] = static_cast<std::uint8_t>(h & 0xff);
        bytes[2 + 2 * i] = static_cast<std::uint8_t>(h >> 8);
    }
    std::vector<std::uint8_t> aligned(bytes.begin() + 1, bytes.end());
    for (const std::uint8_t* row : {aligned.data(), bytes.data() + 1}) {
        std::vector<float> out(kCount);
        dequantizeRow(GgmlType::F16, row, out.data(), kCount);
        for (std::size_t i = 0; i < kCount; ++i) {
            const float want = compute::halfToFloat(static_cast<std::uint16_t>(i * 217u + 3u));
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(out[i])) << i;
            } else {
                ASSERT_EQ(out[i], want) << "element " << i << (row == aligned.data() ? " aligned" : " at an odd address");
            }
        }
    }
}

TEST(WhisperBlocks, QuantiseThenDequantiseStaysClose) {
    std::vector<float> row(256);
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::sin(0.37f * static_cast<float>(i)) * 3.0f;
    for (GgmlType type : {GgmlType::F16, GgmlType::Q4_0, GgmlType::Q4_1, GgmlType::Q5_0, GgmlType::Q5_1, GgmlType::Q8_0}) {
        std::vector<std::uint8_t> bytes(rowBytes(type, row.size()));
        quantizeRow(type, row.data(), bytes.data(), row.size());
        std::vector<float> back(row.size());
        dequantizeRow(type, bytes.data(), back.data(), row.size());
        const float step = type == GgmlType::F16 ? 0.002f : type == GgmlType::Q8_0 ? 0.03f
                         : (type == GgmlType::Q5_0 || type == GgmlType::Q5_1) ? 0.2f : 0.4f;
        for (std::size_t i = 0; i < row.size(); ++i) {
            ASSERT_NEAR(back[i], row[i], step) << ggmlTypeName(type) << " element " << i;
        }
        // The fused row products of the decoder agree with converting first.
        std::vector<float> x(row.size());
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.11f * static_cast<float>(i));
        const float want = kernels::dot(back.data(), x.data(), x.size());
        if (type == GgmlType::Q8_0) {
            EXPECT_NEAR(kernels::dotQ8_0(bytes.data(), x.data(), x.size()), want, 1e-3f);
        } else if (type == GgmlType::Q5_0) {
            EXPECT_NEAR(kernels::dotQ5_0(bytes.data(), x.data(), x.size()), want, 1e-3f);
        } else if (type == GgmlType::F16) {
            EXPECT_NEAR(kernels::dotHalf(bytes.data(), x.data(), x.size()), want, 1e-3f);
        }
    }
}

TEST(WhisperGemm, MatchesPlainProductsForOddShapesAndLayouts) {
    // Shapes with tails in every direction (micro-kernel rows, columns, depth blocks and tiles).
    struct Shape {
        int m, n, k;
    };
    compute::ThreadPool pool(3);
    for (const Shape& shape : {Shape{1, 1, 1}, Shape{13, 50, 37}, Shape{7, 130, 300}, Shape{300, 33, 64}}) {
        const auto m = static_cast<std::size_t>(shape.m), n = static_cast<std::size_t>(shape.n), k = static_cast<std::size_t>(shape.k);
        std::vector<float> a(m * k), b(n * k), bias(n);
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.7f * static_cast<float>(i));
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::cos(0.3f * static_cast<float>(i));
        for (std::size_t i = 0; i < n; ++i) bias[i] = 0.1f * static_cast<float>(i);
        std::vector<float> bT(k * n);  // the same B stored as k rows of n
        for (std::size_t j = 0; j < n; ++j) for (std::size_t d = 0; d < k; ++d) bT[d * n + j] = b[j * k + d];
        std::vector<float> want(m * n);
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                double sum = 0.0;
                for (std::size_t d = 0; d < k; ++d) sum += static_cast<double>(a[i * k + d]) * b[j * k + d];
                want[i * n + j] = static_cast<float>(0.5 * sum) + bias[j];
            }
        }
        Gemm::B rowsOfK;
        rowsOfK.values = b.data();
        rowsOfK.ld = shape.k;
        Gemm::B rowsOfN;
        rowsOfN.values = bT.data();
        rowsOfN.ld = shape.n;
        rowsOfN.kMajor = true;
        // The same A in rows wider than k (as attention's queries, one head of a wider row).
        const std::size_t lda = k + 5;
        std::vector<float> wideA(m * lda, 1e9f);
        for (std::size_t i = 0; i < m; ++i) std::copy(a.begin() + i * k, a.begin() + (i + 1) * k, wideA.begin() + i * lda);
        std::vector<float> scratch;
        for (int variant = 0; variant < 6; ++variant) {
            std::vector<float> got(m * n, 1e9f);
            if (variant == 0) Gemm::parallel(pool, shape.m, shape.n, shape.k, a.data(), shape.k, rowsOfK, 0.5f, bias.data(), got.data(), shape.n);
            if (variant == 1) Gemm::serial(shape.m, shape.n, shape.k, a.data(), shape.k, rowsOfK, 0.5f, bias.data(), got.data(), shape.n, scratch);
            if (variant == 2) Gemm::serial(shape.m, shape.n, shape.k, a.data(), shape.k, rowsOfN, 0.5f, bias.data(), got.data(), shape.n, scratch);
            if (variant >= 3) {
                // B packed once (garbage around it must not matter), then products without a bias.
                std::vector<float> packed(Gemm::packedSize(shape.n, shape.k), 1e9f);
                Gemm::pack(variant == 4 ? rowsOfN : rowsOfK, shape.n, shape.k, packed.data());
                if (variant == 5) {
                    Gemm::serialPacked(shape.m, shape.n, shape.k, wideA.data(), static_cast<int>(lda), packed.data(), 0.5f,
                                       got.data(), shape.n, scratch);
                } else {
                    Gemm::serialPacked(shape.m, shape.n, shape.k, a.data(), shape.k, packed.data(), 0.5f, got.data(), shape.n,
                                       scratch);
                }
                for (std::size_t i = 0; i < got.size(); ++i) got[i] += bias[i % n];
            }
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_NEAR(got[i], want[i], 1e-3f * (1.0f + std::fabs(want[i])))
                    << "shape " << shape.m << "x" << shape.n << "x" << shape.k << " variant " << variant << " at " << i;
            }
        }
    }
}

TEST(WhisperGemm, Int8ProductsMatchTheDequantisedWeights) {
    if (!Int8Weights::available()) {
        GTEST_SKIP() << "no int8 dot-product units";
    }
    struct Case {
        GgmlType type;
        int rows, out, in;  // activation rows, outputs, depth
    };
    // Tails in outputs (panels of 16), rows (kernels of 8, tasks of 64) and a single block.
    const Case cases[] = {{GgmlType::Q8_0, 1, 1, 32}, {GgmlType::Q5_0, 13, 50, 96}, {GgmlType::Q4_0, 70, 33, 64},
                          {GgmlType::Q8_0, 130, 70, 320}};
    for (const Case& c : cases) {
        const auto rows = static_cast<std::size_t>(c.rows), out = static_cast<std::size_t>(c.out), in = static_cast<std::size_t>(c.in);
        std::vector<float> w(out * in), x(rows * in);
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::sin(0.37f * static_cast<float>(i)) * (i % 7 == 0 ? 3.0f : 1.0f);
        // Activations of very different sizes from block to block, and one all-zero block.
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.11f * static_cast<float>(i)) * static_cast<float>(1 + i % 97);
        std::fill(x.begin(), x.begin() + 32, 0.0f);
        const std::size_t bytesPerRow = rowBytes(c.type, in);
        std::vector<std::uint8_t> stored(out * bytesPerRow);
        std::vector<float> dequantised(out * in);
        for (std::size_t o = 0; o < out; ++o) {
            quantizeRow(c.type, w.data() + o * in, stored.data() + o * bytesPerRow, in);
            dequantizeRow(c.type, stored.data() + o * bytesPerRow, dequantised.data() + o * in, in);
        }
        const Int8Weights packed = Int8Weights::pack(c.type, stored.data(), c.out, c.in);
        for (const int threads : {1, 3}) {
            compute::ThreadPool pool(threads);
            std::vector<float> got(rows * out, 1e9f);
            packed.multiply(pool, c.rows, x.data(), got.data());
            for (std::size_t r = 0; r < rows; ++r) {
                for (std::size_t o = 0; o < out; ++o) {
                    double want = 0.0, magnitude = 0.0;
                    for (std::size_t d = 0; d < in; ++d) {
                        want += static_cast<double>(x[r * in + d]) * dequantised[o * in + d];
                        magnitude += std::fabs(static_cast<double>(x[r * in + d]) * dequantised[o * in + d]);
                    }
                    // Activations rounded to 8 bits per block of 32: at most half a step each.
                    ASSERT_NEAR(got[r * out + o], want, 1e-2 * magnitude + 1e-6)
                        << ggmlTypeName(c.type) << " " << c.rows << "x" << c.out << "x" << c.in << " threads " << threads
                        << " at " << r << "," << o;
                }
            }
        }
    }
}

TEST(WhisperMel, SilenceFrameCountsAndReflection) {
    const std::vector<float> filters(80 * 201, 0.01f);
    compute::ThreadPool pool(2);
    struct Case {
        std::size_t samples;
        int nLen;
        int nLenOrg;
    };
    for (const Case& c : {Case{0, 3000, 0}, Case{159, 3000, 0}, Case{160, 3001, 0}, Case{16000, 3100, 99}}) {
        const std::vector<float> zeros(c.samples, 0.0f);
        const auto mel = MelSpectrogram::compute(zeros.data(), zeros.size(), filters, 80, pool);
        EXPECT_EQ(mel.nLen, c.nLen) << c.samples;
        EXPECT_EQ(mel.nLenOrg, c.nLenOrg) << c.samples;
        // Silence: every value clips to 1e-10, log10 gives -10 = the maximum, (-10 + 4) / 4.
        for (float v : mel.data) {
            ASSERT_EQ(v, -1.5f) << c.samples;
        }
    }
    // A single sample: the reflection covers nothing, so the first frame holds only x[0].
    const float one = 1.0f;
    const auto mel = MelSpectrogram::compute(&one, 1, filters, 80, pool);
    EXPECT_GT(mel.data[0], mel.data[5]);
}

TEST(WhisperMel, ToneLandsInItsBand) {
    // Triangular filters around bins: band b peaks at bin 2b (bins are 40 Hz apart).
    std::vector<float> filters(80 * 201, 0.0f);
    for (int b = 0; b < 80; ++b) filters[static_cast<std::size_t>(b) * 201 + 2 * static_cast<std::size_t>(b)] = 1.0f;
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0f * 3.14159265f * 1040.0f * static_cast<float>(i) / 16000.0f);
    compute::ThreadPool pool(2);
    const auto mel = MelSpectrogram::compute(tone.data(), tone.size(), filters, 80, pool);
    int best = 0;
    for (int b = 1; b < 80; ++b) {
        if (mel.data[static_cast<std::size_t>(b) * static_cast<std::size_t>(mel.nLen) + 50] >
            mel.data[static_cast<std::size_t>(best) * static_cast<std::size_t>(mel.nLen) + 50]) best = b;
    }
    EXPECT_EQ(best, 13);  // 1040 Hz = bin 26, where band 13 peaks
}

class WhisperRules : public ::testing::Test {
protected:
    const Vocabulary v = *Vocabulary::forSize(51866);
    int ts(int k) const { return v.timestampBegin() + k; }
};

TEST_F(WhisperRules, SpecialTokenIds) {
    struct Case {
        int nVocab, eot, sot, transcribe, noSpeech, noTimestamps, beg, languages;
    };
    for (const Case& c : {Case{51864, 50256, 50257, 50358, 50361, 50362, 50363, 0},
                          Case{51865, 50257, 50258, 50359, 50362, 50363, 50364, 99},
                          Case{51866, 50257, 50258, 50360, 50363, 50364, 50365, 100}}) {
        const auto vocabulary = *Vocabulary::forSize(c.nVocab);
        EXPECT_EQ(vocabulary.eot(), c.eot);
        EXPECT_EQ(vocabulary.sot(), c.sot);
        EXPECT_EQ(vocabulary.transcribe(), c.transcribe);
        EXPECT_EQ(vocabulary.noSpeech(), c.noSpeech);
        EXPECT_EQ(vocabulary.noTimestamps(), c.noTimestamps);
        EXPECT_EQ(vocabulary.timestampBegin(), c.beg);
        EXPECT_EQ(vocabulary.languageCount(), c.languages);
    }
    EXPECT_STREQ(whisper_lang_str(0), "en");
    EXPECT_STREQ(whisper_lang_str(2), "de");
    EXPECT_STREQ(whisper_lang_str(99), "yue");
    EXPECT_EQ(whisper_lang_str(100), nullptr);
    EXPECT_EQ(whisper_lang_str(-1), nullptr);
}

TEST_F(WhisperRules, LogitFilterTable) {
    const int n = v.size();
    struct Case {
        const char* name;
        std::vector<int> sampled;
        std::vector<int> forbidden;
        std::vector<int> allowed;
        bool noTimestamps = false;
    };
    const std::vector<Case> cases = {
        {"first step", {}, {v.eot(), 220, ts(51), ts(1500), v.noTimestamps(), v.sot(), v.languageToken(0), v.transcribe()},
         {ts(0), ts(50), 15947}},
        {"after text, timestamp", {15947, ts(20)}, {0, 15947, v.eot() - 1}, {ts(20), ts(30)}},
        {"after timestamp, timestamp", {15947, ts(20), ts(25)}, {ts(25), ts(30), ts(0)}, {15947, v.eot()}},
        {"first token a timestamp", {ts(0)}, {ts(0), ts(10)}, {15947, v.eot()}},
        {"timestamps never go back", {ts(0), 15947, ts(120), ts(120), 15947}, {ts(0), ts(119)},
         {ts(120), ts(121), 15947}},
        {"later steps allow a blank and the end", {ts(0), 15947}, {v.noSpeech()}, {220, v.eot()}},
        {"without timestamps: none at all", {}, {ts(0), ts(1), ts(1500), v.eot()}, {15947}, true},
        {"without timestamps, later", {15947}, {ts(0), ts(20)}, {15947, v.eot()}, true},
    };
    for (const Case& c : cases) {
        std::vector<float> logits(static_cast<std::size_t>(n), 0.0f);
        logits[15947] = 10.0f;  // a text token that beats the timestamps' total
        std::vector<float> logprobs;
        LogitFilter::apply(v, c.sampled, logits, logprobs, c.noTimestamps);
        for (int token : c.forbidden) {
            EXPECT_TRUE(std::isinf(logits[static_cast<std::size_t>(token)])) << c.name << ": " << v.displayName(token);
        }
        for (int token : c.allowed) {
            EXPECT_FALSE(std::isinf(logits[static_cast<std::size_t>(token)])) << c.name << ": " << v.displayName(token);
        }
    }
    // Timestamp mass: 1501 timestamps at 0 outweigh one text token at 5, so text is forbidden.
    std::vector<float> logits(static_cast<std::size_t>(n), -30.0f);
    logits[15947] = 5.0f;
    for (int k = 0; k <= 1500; ++k) logits[static_cast<std::size_t>(ts(k))] = 0.0f;
    std::vector<float> logprobs;
    LogitFilter::apply(v, {ts(0), 15947}, logits, logprobs);
    EXPECT_TRUE(std::isinf(logits[15947]));
    EXPECT_FALSE(std::isinf(logits[static_cast<std::size_t>(ts(3))]));
    EXPECT_NEAR(logprobs[static_cast<std::size_t>(ts(3))], -std::log(1501.0 + std::exp(5.0) + 0.0), 1e-3);
}

TEST_F(WhisperRules, SegmentsFromTokens) {
    Vocabulary vocabulary = v;
    std::vector<std::string> strings(static_cast<std::size_t>(vocabulary.eot()));
    strings[1] = " Hello";
    strings[2] = " world";
    strings[3] = "\xC3";  // the two halves of "ü"
    strings[4] = "\xBC";
    vocabulary.setTokenBytes(strings);
    const int eot = vocabulary.eot();
    struct Case {
        const char* name;
        std::vector<int> tokens;
        int seek;
        int seekDelta;
        std::vector<std::tuple<long, long, std::string>> segments;
    };
    const std::vector<Case> cases = {
        {"one segment", {ts(0), 1, 2, ts(120)}, 0, 240, {{0, 240, " Hello world"}}},
        {"two segments", {ts(0), 1, ts(50), ts(60), 2, ts(100)}, 0, 200, {{0, 100, " Hello"}, {120, 200, " world"}}},
        {"no closing timestamp", {ts(0), 1, 2, eot}, 0, 3000, {{0, 3000, " Hello world"}}},
        {"later window", {ts(10), 1, ts(20)}, 3000, 40, {{3020, 3040, " Hello"}}},
        {"character joined from bytes", {ts(0), 1, 3, 4, ts(50)}, 0, 100, {{0, 100, " Hello\xC3\xBC"}}},
        {"character split between segments", {ts(0), 1, 3, ts(50), ts(50), 4, ts(70)}, 0, 140,
         {{0, 100, " Hello\xEF\xBF\xBD"}, {100, 140, "\xEF\xBF\xBD"}}},
    };
    for (const Case& c : cases) {
        const auto segments = Segment::fromTokens(vocabulary, c.tokens, c.seek, c.seekDelta, false);
        ASSERT_EQ(segments.size(), c.segments.size()) << c.name;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].t0, std::get<0>(c.segments[i])) << c.name;
            EXPECT_EQ(segments[i].t1, std::get<1>(c.segments[i])) << c.name;
            EXPECT_EQ(segments[i].text, std::get<2>(c.segments[i])) << c.name;
        }
    }
    const auto single = Segment::fromTokens(vocabulary, {ts(0), 1, ts(50), ts(60), 2, ts(100)}, 0, 3000, true);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].text, " Hello world");

    // Window advance: a "text, timestamp" ending consumes the window; otherwise go to the last timestamp.
    EXPECT_EQ(Segment::advance(vocabulary, {ts(0), 1, ts(100)}, 0, 200, 5000), 3000);
    EXPECT_EQ(Segment::advance(vocabulary, {ts(0), 1, ts(100)}, 0, 200, 400), 400);
    EXPECT_EQ(Segment::advance(vocabulary, {ts(0), 1, ts(100), ts(100)}, 0, 200, 5000), 200);
    // A window taken for silence keeps no tokens and moves on to the decoder's last timestamp.
    EXPECT_EQ(Segment::advance(vocabulary, {}, 0, 700, 5000), 700);
    // Without timestamps the window's text is one segment to the window's end.
    const auto plain = Segment::fromTokens(vocabulary, {1, 2, eot}, 3000, 3000, false);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].t0, 3000);
    EXPECT_EQ(plain[0].t1, 6000);
}

TEST_F(WhisperRules, DecodingSequenceState) {
    const int eot = v.eot();
    auto run = [&](const std::vector<int>& tokens, int seekEnd, int maxSteps = 220, bool noTimestamps = false) {
        DecodingSequence s;
        for (std::size_t i = 0; i < tokens.size() && !s.done(); ++i) {
            s.append(v, tokens[i], -0.1f, static_cast<int>(i), 0, seekEnd, maxSteps, false, noTimestamps);
        }
        s.score();
        return s;
    };
    // Ends at eot; the text after the last timestamp is not kept.
    auto s = run({ts(0), 1, ts(50), 2, eot}, 5000);
    EXPECT_TRUE(s.completed);
    EXPECT_EQ(s.resultLength, 3);
    EXPECT_EQ(s.seekDelta, 100);
    EXPECT_NEAR(s.averageLogprob, -0.1, 1e-6);
    // A timestamp that reaches the end of the audio completes the decoding.
    s = run({ts(0), 1, ts(140), 2}, 290);
    EXPECT_TRUE(s.completed);
    EXPECT_EQ(s.tokens.size(), 3u);
    // No timestamp at all: fine when the audio ends inside the window, a failure otherwise.
    s = run({1, 2, eot}, 400);
    EXPECT_TRUE(s.completed);
    EXPECT_EQ(s.resultLength, 3);
    s = run({1, 2, eot}, 5000);
    EXPECT_TRUE(s.failed);
    // Without timestamps the end token completes the window whole, wherever the audio ends.
    s = run({1, 2, eot}, 5000, 220, true);
    EXPECT_TRUE(s.completed);
    EXPECT_EQ(s.resultLength, 3);
    EXPECT_EQ(s.seekDelta, 3000);
    // Going back in time after text fails.
    s = run({ts(0), 1, ts(100), 2, ts(50)}, 5000);
    EXPECT_TRUE(s.failed);
    // The last step without reaching half the window is a repetition loop.
    s = run({ts(0), 1, 1, 1}, 5000, 4);
    EXPECT_TRUE(s.failed);
}

TEST(WhisperRulesTable, FirstDistilledModelsDecodeWithoutTimestamps) {
    struct Case {
        int textLayers;
        int vocabulary;
        bool distilled;
    };
    for (const Case& c : {Case{2, 51865, true}, Case{2, 51864, true}, Case{2, 51866, false}, Case{3, 51865, false},
                          Case{4, 51866, false}, Case{32, 51865, false}}) {
        HyperParameters h;
        h.nTextLayer = c.textLayers;
        h.nVocab = c.vocabulary;
        EXPECT_EQ(Transcriber::decodesWithoutTimestamps(h), c.distilled) << c.textLayers << " " << c.vocabulary;
    }
}

TEST(WhisperCInterface, RejectsBadArgumentsAndHandlesEmptyAudio) {
    whisper_context* ctx = whisper_init_from_file_with_params((test::fixtureDir() / "tiny-80-f16.bin").c_str(),
                                                              whisper_context_default_params());
    ASSERT_NE(ctx, nullptr);
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.print_progress = false;
    params.print_timestamps = false;
    EXPECT_EQ(params.language, std::string("en"));
    EXPECT_GE(params.n_threads, 1);
    EXPECT_EQ(whisper_full(nullptr, params, nullptr, 0), -1);
    EXPECT_EQ(whisper_full(ctx, params, nullptr, 10), -1);
    EXPECT_EQ(whisper_full(ctx, params, nullptr, -1), -1);
    auto badThreads = params;
    badThreads.n_threads = 0;
    const float sample = 0.0f;
    EXPECT_EQ(whisper_full(ctx, badThreads, &sample, 1), -1);
    auto badStrategy = params;
    badStrategy.strategy = static_cast<whisper_sampling_strategy>(7);
    EXPECT_EQ(whisper_full(ctx, badStrategy, &sample, 1), -3);

    // Less than 100 ms of audio: success without segments.
    const std::vector<float> shortAudio(1000, 0.0f);
    EXPECT_EQ(whisper_full(ctx, params, shortAudio.data(), static_cast<int>(shortAudio.size())), 0);
    EXPECT_EQ(whisper_full_n_segments(ctx), 0);
    EXPECT_STREQ(whisper_lang_str(whisper_full_lang_id(ctx)), "en");
    EXPECT_EQ(whisper_full(ctx, params, nullptr, 0), 0);
    EXPECT_EQ(whisper_full_n_segments(nullptr), 0);
    EXPECT_EQ(whisper_full_lang_id(nullptr), -1);
    whisper_free(ctx);
    whisper_free(nullptr);
}

}  // namespace
}  // namespace whisper
