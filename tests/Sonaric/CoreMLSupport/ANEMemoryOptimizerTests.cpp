// The pool of reusable aligned arrays, its views and the sample copy.

#include "Sonaric/Diarizer/DiarizerError.hpp"
#include "Sonaric/CoreMLSupport/ANEMemoryOptimizer.hpp"
#include "Sonaric/CoreMLSupport/ZeroCopyDiarizerFeatureProvider.hpp"

#include <gtest/gtest.h>

namespace sonaric {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

TEST(ANEMemoryOptimizer, ReusesPooledBuffersOfTheSameShapeAndType) {
    ANEMemoryOptimizer optimizer;
    auto first = optimizer.getPooledBuffer("vad_hidden_state", {1, 128}, MLMultiArrayDataType::float32);
    first->setValue(0, 5.0);
    EXPECT_EQ(optimizer.getPooledBuffer("vad_hidden_state", {1, 128}, MLMultiArrayDataType::float32), first);
    auto reshaped = optimizer.getPooledBuffer("vad_hidden_state", {2, 128}, MLMultiArrayDataType::float32);
    EXPECT_NE(reshaped, first);
    EXPECT_EQ((*reshaped)[0], 0.0);
    EXPECT_EQ(optimizer.getPooledBuffer("vad_hidden_state", {2, 128}, MLMultiArrayDataType::float32), reshaped);
    EXPECT_NE(optimizer.getPooledBuffer("vad_hidden_state", {2, 128}, MLMultiArrayDataType::int32), reshaped);

    try {
        optimizer.getPooledBuffer("vad_hidden_state", {std::int64_t{1} << 60, 16}, MLMultiArrayDataType::float32);
        FAIL();
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.errorCase(), DiarizerError::Case::memoryAllocationFailed);
        EXPECT_EQ(e.description(), "Failed to allocate ANE-aligned memory.");
    }
    EXPECT_EQ(optimizer.getPooledBuffer("vad_hidden_state", {2, 128}, MLMultiArrayDataType::int32)->dataType(),
              MLMultiArrayDataType::int32);  // pool unchanged by the failure
    optimizer.clearBufferPool();
    EXPECT_EQ(optimizer.pooledBufferCount(), 0u);
}

TEST(ANEMemoryOptimizer, ViewsAndCopies) {
    ANEMemoryOptimizer optimizer;
    auto source = optimizer.createAlignedArray({512}, MLMultiArrayDataType::float32);
    EXPECT_NO_THROW(optimizer.createZeroCopyView(*source, {256}, 256));
    try {
        optimizer.createZeroCopyView(*source, {256}, 257);
        FAIL();
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.description(), "Array bounds exceeded for zero-copy view.");
    }

    auto destination = optimizer.createAlignedArray({160000}, MLMultiArrayDataType::float32);
    destination->fill(7.0);
    const std::vector<float> samples(100, 1.5f);
    optimizer.optimizedCopy(samples, *destination, 0, false);
    EXPECT_EQ((*destination)[99], 1.5);
    EXPECT_EQ((*destination)[100], 7.0);
    optimizer.optimizedCopy(samples, *destination, 0, true);
    EXPECT_EQ((*destination)[100], 0.0);
    EXPECT_EQ((*destination)[159999], 0.0);
    optimizer.optimizedCopy(samples, *destination, 159950, false);  // only 50 fit
    EXPECT_EQ((*destination)[159999], 1.5);
    optimizer.optimizedCopy(samples, *destination, 200000, true);  // outside: nothing

    auto ints = optimizer.createAlignedArray({4}, MLMultiArrayDataType::int32);
    optimizer.optimizedCopy(samples, *ints, 0, true);
    EXPECT_EQ((*ints)[0], 0.0);
}

TEST(ZeroCopyDiarizerFeatureProvider, ChainsAndBatches) {
    auto a = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::float32);
    auto b = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::float32);
    ZeroCopyDiarizerFeatureProvider outputs({{"segments", coreml::MLFeatureValue(a)}});
    auto chained = ZeroCopyDiarizerFeatureProvider::chain(outputs, "segments", "input",
                                                          {{"input", coreml::MLFeatureValue(b)}, {"mask", coreml::MLFeatureValue(b)}});
    ASSERT_NE(chained, nullptr);
    EXPECT_EQ(chained->featureValue("input")->multiArrayValue(), a);
    EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"input", "mask"}));
    EXPECT_EQ(ZeroCopyDiarizerFeatureProvider::chain(outputs, "missing", "input"), nullptr);
    const auto providers = ZeroCopyDiarizerFeatureProvider::batch({a, b, a}, {b, a});
    ASSERT_EQ(providers.size(), 2u);
    EXPECT_EQ(providers[1]->featureValue("waveform")->multiArrayValue(), b);
    EXPECT_EQ(providers[1]->featureValue("mask")->multiArrayValue(), a);
}

}  // namespace
}  // namespace sonaric
