// The language model's kernels choose their paths from the process's capped processor features
// (MURMLY_CPU): the test command runs this suite natively and capped to AVX2.
#include "Platform/Compute/Cpu.hpp"
#include "Platform/LanguageModel/QuantizedKernels.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LanguageModelDispatch, KernelPathsFollowTheCappedFeatures) {
    const compute::CpuFeatures& cpu = compute::Cpu::features();
    EXPECT_EQ(languagemodel::detail::cpuHasAvx2(), cpu.avx2Fma());
    EXPECT_EQ(languagemodel::detail::cpuHasAvx512Vnni(), cpu.avx512Vnni());
    if (compute::Cpu::cap() == compute::CpuCap::avx2) EXPECT_FALSE(languagemodel::detail::cpuHasAvx512Vnni());
}

}  // namespace
