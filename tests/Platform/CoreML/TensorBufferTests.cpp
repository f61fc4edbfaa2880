// Large tensor buffers: a freed one is cut into the smaller buffers asked for next, which must
// not overlap and keep their values, and its pieces join again once all are freed, so the next
// prediction gets the large buffer back without mapping fresh memory.

#include "Platform/CoreML/Mil/Tensor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace coreml {
namespace {

TEST(LargeBuffers, PiecesOfAFreedBufferServeSmallerOnesAndJoinAgain) {
    constexpr std::int64_t kMiB = (1 << 20) / 4;  // elements
    const std::int64_t large = 22 * kMiB;
    auto first = mil::Buffer::allocate(large);
    void* const address = first->data();
    std::fill_n(static_cast<float*>(first->data()), large, 1.0f);
    first.reset();

    // Sizes on and off the huge-page and granule steps.
    const std::int64_t sizes[] = {4 * kMiB, 8 * kMiB + 5, kMiB / 2 + 3, 3 * kMiB, 64 * 1024};
    std::vector<std::shared_ptr<mil::Buffer>> pieces;
    for (std::int64_t count : sizes) {
        pieces.push_back(mil::Buffer::allocate(count));
        std::fill_n(static_cast<float*>(pieces.back()->data()), count, static_cast<float>(pieces.size()));
    }
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const float* data = static_cast<const float*>(pieces[k]->data());
        const std::int64_t count = pieces[k]->count();
        EXPECT_TRUE(std::all_of(data, data + count, [&](float v) { return v == static_cast<float>(k + 1); })) << "buffer " << k;
    }
    // Freed out of order: each piece joins whichever neighbours are already back.
    for (std::size_t k : {2u, 0u, 4u, 1u, 3u}) pieces[k].reset();

    auto again = mil::Buffer::allocate(large);
    EXPECT_EQ(again->data(), address);
    std::fill_n(static_cast<float*>(again->data()), large, 2.0f);
}

}  // namespace
}  // namespace coreml
