// The ISA cap: MURMLY_CPU caps the features every dispatcher sees, and oneDNN with them. The test
// command runs the kernel suites once more under MURMLY_CPU=avx2; there these tests check that
// nothing AVX-512 is chosen, natively that the processor's own features are.
#include "Platform/Compute/Bfloat16Attention.hpp"
#include "Platform/Compute/Bfloat16RowProduct.hpp"
#include "Platform/Compute/Cpu.hpp"
#include "Platform/Compute/Int8Product.hpp"
#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/Compute/VectorMath.hpp"

#include <gtest/gtest.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <cstdlib>
#include <optional>
#include <string>

extern "C" char* openblas_get_corename(void);

namespace {

using compute::Cpu;
using compute::CpuCap;
using compute::CpuFeatures;

CpuFeatures everything() {
    return CpuFeatures{true, true, true, true, true, true, true, true, true, true};
}

TEST(Cpu, ReadsTheCapsNamesAndRejectsOthers) {
    const struct {
        const char* text;
        std::optional<CpuCap> cap;
    } cases[] = {{"avx2", CpuCap::avx2},     {"avx512", CpuCap::avx512}, {"native", CpuCap::native},
                 {"", CpuCap::native},       {"AVX2", std::nullopt},     {"sse4", std::nullopt},
                 {"avx2 ", std::nullopt},    {"avx512bf16", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(Cpu::parseCap(c.text), c.cap) << '"' << c.text << '"';
}

TEST(Cpu, TheAvx2CapRemovesEveryAvx512FeatureAndKeepsTheRest) {
    const CpuFeatures avx2 = Cpu::capped(everything(), CpuCap::avx2);
    EXPECT_TRUE(avx2.avx && avx2.avx2Fma());
    EXPECT_FALSE(avx2.avx512f || avx2.avx512bw || avx2.avx512vl || avx2.avx512dq || avx2.avx512bf16 ||
                 avx2.avx512vnni);
    EXPECT_FALSE(avx2.avx512Core() || avx2.avx512Bf16() || avx2.avx512Vnni());
    for (const CpuCap cap : {CpuCap::avx512, CpuCap::native}) {
        const CpuFeatures kept = Cpu::capped(everything(), cap);
        EXPECT_TRUE(kept.avx512Bf16() && kept.avx512Vnni());
    }
    // A cap never adds what the processor lacks.
    CpuFeatures plain;
    plain.avx = plain.avx2 = plain.fma = plain.f16c = true;
    EXPECT_FALSE(Cpu::capped(plain, CpuCap::avx512).avx512f);
}

// What this process's dispatchers chose, under the cap it was started with.
TEST(Cpu, EveryDispatcherFollowsTheProcessCap) {
    const char* text = std::getenv("MURMLY_CPU");
    const CpuCap cap = Cpu::parseCap(text == nullptr ? "" : text).value_or(CpuCap::native);
    ASSERT_EQ(Cpu::cap(), cap);
    const CpuFeatures& features = Cpu::features();
    const CpuFeatures expected = Cpu::capped(Cpu::processor(), cap);
    EXPECT_EQ(features.avx512f, expected.avx512f);
    EXPECT_EQ(features.avx512bf16, expected.avx512bf16);
    EXPECT_EQ(features.avx512vnni, expected.avx512vnni);
    EXPECT_EQ(features.avx2Fma(), Cpu::processor().avx2Fma());

    const std::string vector = compute::vectormath::implementation();
    EXPECT_EQ(compute::Bfloat16Attention::available(), features.avx512Bf16());
    EXPECT_EQ(compute::Bfloat16RowProduct::available(), features.avx512Bf16());
    const dnnl::cpu_isa isa = dnnl::get_effective_cpu_isa();
    if (cap == CpuCap::avx2) {
        EXPECT_FALSE(features.avx512f);
        EXPECT_EQ(vector, features.avx2Fma() ? "avx2" : "portable");
        EXPECT_FALSE(compute::vectormath::useImplementation("avx512"));
        EXPECT_FALSE(compute::reducedPrecisionAvailable()) << "BF16 products need AVX-512 units";
        EXPECT_FALSE(features.avxVnni) << "the AVX2 cap is plain AVX2";
        EXPECT_EQ(compute::Int8Product::available(), features.avx2Fma()) << "int8 products stand in for BF16";
        EXPECT_EQ(compute::Int8Product::units(), features.avx2Fma() ? compute::Int8Units::avx2 : compute::Int8Units::portable);
        EXPECT_TRUE(isa == dnnl::cpu_isa::avx2 || isa == dnnl::cpu_isa::avx || isa == dnnl::cpu_isa::sse41)
            << "oneDNN runs " << static_cast<unsigned>(isa);
        // OpenBLAS picks its kernels when it loads, before any code of ours runs; the test command
        // names its AVX2 kernels (OPENBLAS_CORETYPE) beside the cap.
        const std::string blas = openblas_get_corename();
        for (const char* avx512 : {"SkylakeX", "Cooperlake", "SapphireRapids", "skylakex", "cooperlake",
                                   "sapphirerapids"}) {
            EXPECT_NE(blas, avx512);
        }
    } else {
        EXPECT_EQ(vector, features.avx512Core() ? "avx512" : features.avx2Fma() ? "avx2" : "portable");
        EXPECT_EQ(compute::reducedPrecisionAvailable(),
                  features.avx512Bf16() && (isa == dnnl::cpu_isa::avx512_core_bf16 ||
                                            isa == dnnl::cpu_isa::avx512_core_amx));
        if (cap == CpuCap::avx512) {
            EXPECT_NE(isa, dnnl::cpu_isa::avx512_core_amx);
        }
        EXPECT_EQ(compute::Int8Product::available(), features.avx2Fma() && !compute::reducedPrecisionAvailable());
    }
}

}  // namespace
