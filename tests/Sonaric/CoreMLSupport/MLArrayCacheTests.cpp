// The pre-warmed array cache.

#include "Sonaric/CoreMLSupport/MLArrayCache.hpp"

#include <gtest/gtest.h>

#include <set>

namespace sonaric {
namespace {

using coreml::MLMultiArrayDataType;

TEST(MLArrayCache, HandsOutPrewarmedArraysThenNewOnes) {
    MLArrayCache cache;
    cache.prewarm({{{1, 240000}, MLMultiArrayDataType::float32}, {{1}, MLMultiArrayDataType::int32},
                   {{2, 1, 640}, MLMultiArrayDataType::float32}});
    EXPECT_EQ(cache.cachedCount({1, 240000}, MLMultiArrayDataType::float32), 5u);
    std::set<void*> seen;
    for (int k = 0; k < 5; ++k) seen.insert(cache.getArray({1, 240000}, MLMultiArrayDataType::float32)->dataPointer());
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_EQ(cache.cachedCount({1, 240000}, MLMultiArrayDataType::float32), 0u);
    auto sixth = cache.getArray({1, 240000}, MLMultiArrayDataType::float32);
    EXPECT_EQ(sixth->shape(), (std::vector<std::int64_t>{1, 240000}));
    EXPECT_EQ(cache.cachedCount({1, 240000}, MLMultiArrayDataType::float32), 0u);
    // Same shape, other type: a distinct key that was never pre-warmed.
    cache.getArray({1}, MLMultiArrayDataType::float32);
    EXPECT_EQ(cache.cachedCount({1}, MLMultiArrayDataType::float32), std::nullopt);
    EXPECT_EQ(cache.cachedCount({1}, MLMultiArrayDataType::int32), 5u);
}

TEST(MLArrayCache, DividesTheBudgetAmongShapes) {
    struct Case {
        std::size_t shapes;
        std::size_t perShape;
    };
    for (const Case& c : {Case{1, 5}, Case{25, 4}, Case{101, 0}}) {
        MLArrayCache cache;
        std::vector<std::pair<std::vector<std::int64_t>, MLMultiArrayDataType>> shapes;
        for (std::size_t k = 0; k < c.shapes; ++k) shapes.push_back({{static_cast<std::int64_t>(k + 1)}, MLMultiArrayDataType::float32});
        cache.prewarm(shapes);
        EXPECT_EQ(cache.cachedCount({1}, MLMultiArrayDataType::float32), c.perShape) << c.shapes << " shapes";
    }
    MLArrayCache cache;
    cache.prewarm({{{8}, MLMultiArrayDataType::float32}});
    cache.getArray({8}, MLMultiArrayDataType::float32);
    cache.prewarm({{{8}, MLMultiArrayDataType::float32}});  // replaces the shortened list
    EXPECT_EQ(cache.cachedCount({8}, MLMultiArrayDataType::float32), 5u);
    // A shape that cannot be allocated keeps its old list.
    cache.prewarm({{{std::int64_t{1} << 60, 16}, MLMultiArrayDataType::float32}});
    EXPECT_EQ(cache.cachedCount({std::int64_t{1} << 60, 16}, MLMultiArrayDataType::float32), std::nullopt);
}

}  // namespace
}  // namespace sonaric
