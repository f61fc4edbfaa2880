// Aligned multi-arrays, their padded stride layout, zero-copy views and the float16 conversion.

#include "Platform/Foundation/SystemError.hpp"
#include "Sonaric/CoreMLSupport/ANEMemoryUtils.hpp"
#include "Sonaric/CoreMLSupport/ANEOptimizer.hpp"
#include "Sonaric/CoreMLSupport/ZeroCopyFeatureProvider.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <malloc.h>

namespace sonaric {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

TEST(ANEMemoryUtils, LaysOutRowsPaddedToSixteenElements) {
    struct Case {
        std::vector<std::int64_t> shape, strides;
    };
    for (const Case& c : {Case{{1, 240000}, {240000, 1}}, Case{{1}, {1}}, Case{{2, 1, 640}, {640, 640, 1}}, Case{{4, 10}, {16, 1}},
                          Case{{3, 5}, {16, 1}}, Case{{7}, {1}}, Case{{}, {}}, Case{{2, 0}, {0, 1}}}) {
        EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape, MLMultiArrayDataType::float32), c.strides);
    }
    EXPECT_THROW(ANEMemoryUtils::calculateOptimalStrides({std::int64_t{1} << 62, 8, 16}, MLMultiArrayDataType::float32),
                 std::overflow_error);
}

TEST(ANEMemoryUtils, AllocatesAlignedRoundedBuffers) {
    struct Case {
        std::vector<std::int64_t> shape;
        MLMultiArrayDataType type;
        std::size_t bytes;
    };
    for (const Case& c : {Case{{1}, MLMultiArrayDataType::float32, 64}, Case{{3, 5}, MLMultiArrayDataType::float32, 192},
                          Case{{2, 100}, MLMultiArrayDataType::float16, 448}}) {
        auto array = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
        EXPECT_TRUE(isANEAligned(*array));
        EXPECT_EQ(array->shape(), c.shape);
        EXPECT_EQ(array->strides(), ANEMemoryUtils::calculateOptimalStrides(c.shape, c.type));
        EXPECT_EQ(malloc_usable_size(array->dataPointer()) >= c.bytes, true);
        const auto* bytes = static_cast<const unsigned char*>(array->dataPointer());
        for (std::size_t k = 0; k < c.bytes; ++k) ASSERT_EQ(bytes[k], 0) << "byte " << k;
        for (std::int64_t k = 0; k < array->count(); ++k) EXPECT_EQ((*array)[k], 0.0);
        prefetchForANE(*array);
        prefetchToNeuralEngine(*array);
    }
    try {
        ANEMemoryUtils::createAlignedArray({std::int64_t{1} << 60, 16}, MLMultiArrayDataType::float32, false);
        FAIL() << "allocated an impossible buffer";
    } catch (const ANEMemoryUtils::ANEMemoryError& e) {
        EXPECT_EQ(e.errorCase(), ANEMemoryUtils::ANEMemoryError::Case::allocationFailed);
        EXPECT_EQ(e.description(), "allocationFailed");
    }
}

TEST(ANEMemoryUtils, ViewsStayInsideTheirSource) {
    auto source = ANEMemoryUtils::createAlignedArray({512}, MLMultiArrayDataType::float32, true);
    for (int k = 0; k < 512; ++k) source->setValue(k, k);
    auto view = ANEMemoryUtils::createZeroCopyView(*source, 256, {256});
    EXPECT_EQ((*view)[0], 256.0);
    view->setValue(1, -1.0);
    EXPECT_EQ((*source)[257], -1.0);  // shared memory
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(*source, 257, {256}), ANEMemoryUtils::ANEMemoryError);
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(*source, -1, {16}), ANEMemoryUtils::ANEMemoryError);
    // A two-dimensional view's padded rows count toward its extent: [2, 10] reaches 16 + 10 elements.
    EXPECT_NO_THROW(ANEMemoryUtils::createZeroCopyView(*source, 512 - 26, {2, 10}));
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(*source, 512 - 25, {2, 10}), ANEMemoryUtils::ANEMemoryError);

    try {
        ANEOptimizer::createZeroCopyView(*source, {256}, 257);
        FAIL();
    } catch (const foundation::SystemError& e) {
        EXPECT_TRUE(e.is("ANEOptimizer", -2));
        EXPECT_EQ(e.errorCase(), foundation::SystemError::Case::other);
        EXPECT_EQ(e.description(), "View exceeds source array bounds");
    }
}

TEST(ANEOptimizer, ConvertsFloat32ToFloat16ThroughTheLayouts) {
    auto input = ANEOptimizer::createANEAlignedArray({3, 5}, MLMultiArrayDataType::float32);
    for (int k = 0; k < 15; ++k) input->setValue(k, 0.5 * k - 3);
    auto half = ANEOptimizer::convertToFloat16(*input);
    EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
    EXPECT_TRUE(isANEAligned(*half));
    for (int k = 0; k < 15; ++k) EXPECT_EQ((*half)[k], 0.5 * k - 3);
    auto ints = ANEOptimizer::createANEAlignedArray({4}, MLMultiArrayDataType::int32);
    try {
        ANEOptimizer::convertToFloat16(*ints);
        FAIL();
    } catch (const foundation::SystemError& e) {
        EXPECT_TRUE(e.is("ANEOptimizer", -3));
        EXPECT_EQ(e.errorCase(), foundation::SystemError::Case::other);
        EXPECT_EQ(e.description(), "Input must be float32");
    }
    try {
        ANEOptimizer::createANEAlignedArray({std::int64_t{1} << 60, 16}, MLMultiArrayDataType::float32);
        FAIL();
    } catch (const foundation::SystemError& e) {
        EXPECT_TRUE(e.is("ANEOptimizer", -1));
        EXPECT_EQ(e.errorCase(), foundation::SystemError::Case::other);
        EXPECT_EQ(e.description(), "Failed to allocate ANE-aligned memory");
    }
}

TEST(ZeroCopyFeatureProvider, ChainsOneOutputUnderANewName) {
    auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{2}, MLMultiArrayDataType::float32);
    ZeroCopyFeatureProvider outputs({{"mel", coreml::MLFeatureValue(array)}, {"length", coreml::MLFeatureValue::withInt64(2)}});
    EXPECT_EQ(ZeroCopyFeatureProvider::chain(outputs, "missing", "x"), nullptr);
    auto chained = ZeroCopyFeatureProvider::chain(outputs, "mel", "audio");
    ASSERT_NE(chained, nullptr);
    EXPECT_EQ(chained->featureNames(), std::set<std::string>{"audio"});
    EXPECT_EQ(chained->featureValue("audio")->multiArrayValue(), array);
}

}  // namespace
}  // namespace sonaric
