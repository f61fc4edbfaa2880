// Whisper's kernels choose their paths from the process's capped processor features
// (MURMLY_CPU): the test command runs this suite natively and capped to AVX2.
#include "Platform/Compute/Cpu.hpp"
#include "Platform/Whisper/Int8Weights.hpp"
#include "Platform/Whisper/Kernels.hpp"

#include <gtest/gtest.h>

namespace {

TEST(WhisperDispatch, KernelPathsFollowTheCappedFeatures) {
    const compute::CpuFeatures& cpu = compute::Cpu::features();
    EXPECT_EQ(whisper::kernels::hasAvx2(), cpu.avx2Fma());
    EXPECT_EQ(whisper::Int8Weights::available(), cpu.avx512Vnni());
    if (compute::Cpu::cap() == compute::CpuCap::avx2) EXPECT_FALSE(whisper::Int8Weights::available());
}

}  // namespace
