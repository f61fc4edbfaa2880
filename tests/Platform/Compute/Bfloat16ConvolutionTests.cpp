#include "Platform/Compute/Bfloat16Convolution.hpp"
#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <cstdint>
#include <vector>

namespace {

float roundedToBfloat16(float v) { return compute::bfloat16ToFloat(compute::floatToBfloat16(v)); }

// The residual network's convolutions (3x3 at strides one and two with padding, 1x1 shortcuts
// at stride two), odd sizes whose bands and pixel rows end unevenly, a dilated and an
// asymmetrically padded kernel, each with and without bias, shortcut and activation, on a pool
// and on one thread. The reference sums the same BF16-rounded values in double, so only the
// accumulation differs.
TEST(Bfloat16Convolution, MatchesADirectSumOfTheRoundedValues) {
    if (!compute::reducedPrecisionAvailable()) {
        GTEST_SKIP() << "no BF16 units";
    }
    struct Case {
        std::int64_t cin, cout, height, width, kernel, stride, dilation;
        compute::Bfloat16Convolution::Padding padding;
        bool bias, residual, relu;
    };
    const Case cases[] = {
        {16, 32, 37, 21, 3, 1, 1, {1, 1, 1, 1}, true, true, true},
        {32, 32, 50, 80, 3, 1, 1, {1, 1, 1, 1}, true, false, true},
        {32, 64, 41, 19, 3, 2, 1, {1, 1, 1, 1}, true, false, false},
        {32, 64, 41, 19, 1, 2, 1, {0, 0, 0, 0}, false, false, false},
        {48, 16, 9, 7, 1, 1, 1, {0, 0, 0, 0}, true, true, false},
        {16, 16, 12, 13, 3, 1, 2, {2, 0, 1, 3}, false, true, true},
        {24, 40, 5, 3, 3, 1, 1, {1, 1, 1, 1}, true, false, true},
    };
    compute::ThreadPool pool(3), alone(1);
    for (const Case& c : cases) {
        const std::int64_t outH = compute::Bfloat16Convolution::outputSize(c.height, c.padding.top, c.padding.bottom, c.kernel, c.stride, c.dilation);
        const std::int64_t outW = compute::Bfloat16Convolution::outputSize(c.width, c.padding.left, c.padding.right, c.kernel, c.stride, c.dilation);
        std::vector<float> image(static_cast<std::size_t>(c.cin * c.height * c.width));
        std::vector<float> weights(static_cast<std::size_t>(c.cout * c.cin * c.kernel * c.kernel));
        std::vector<float> bias(static_cast<std::size_t>(c.cout)), residual(static_cast<std::size_t>(c.cout * outH * outW));
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::sin(0.37f * static_cast<float>(i));
        for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 0.2f * std::cos(0.11f * static_cast<float>(i));
        for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = 0.1f * static_cast<float>(i % 7) - 0.3f;
        for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = std::cos(0.05f * static_cast<float>(i));
        std::vector<float> want(residual.size());
        for (std::int64_t o = 0; o < c.cout; ++o) {
            for (std::int64_t y = 0; y < outH; ++y) {
                for (std::int64_t x = 0; x < outW; ++x) {
                    double sum = 0.0;
                    for (std::int64_t i = 0; i < c.cin; ++i) {
                        for (std::int64_t ky = 0; ky < c.kernel; ++ky) {
                            for (std::int64_t kx = 0; kx < c.kernel; ++kx) {
                                const std::int64_t iy = y * c.stride + ky * c.dilation - c.padding.top;
                                const std::int64_t ix = x * c.stride + kx * c.dilation - c.padding.left;
                                if (iy < 0 || iy >= c.height || ix < 0 || ix >= c.width) continue;
                                sum += static_cast<double>(roundedToBfloat16(image[(i * c.height + iy) * c.width + ix])) *
                                       roundedToBfloat16(weights[((o * c.cin + i) * c.kernel + ky) * c.kernel + kx]);
                            }
                        }
                    }
                    const std::size_t at = static_cast<std::size_t>((o * outH + y) * outW + x);
                    float v = static_cast<float>(sum) + (c.bias ? bias[o] : 0.0f);
                    if (c.residual) v += residual[at];
                    want[at] = c.relu ? std::max(v, 0.0f) : v;
                }
            }
        }
        const compute::Bfloat16Convolution convolution(weights.data(), {.inChannels = c.cin, .outChannels = c.cout, .height = c.kernel,
                                                                         .width = c.kernel, .strideHeight = c.stride, .strideWidth = c.stride,
                                                                         .dilationHeight = c.dilation, .dilationWidth = c.dilation});
        const float tolerance = 1e-4f * (1.0f + std::sqrt(static_cast<float>(c.cin * c.kernel * c.kernel)));
        for (compute::ThreadPool* on : {&pool, &alone}) {
            std::vector<float> got(want.size(), 1e9f);
            convolution.run(*on, image.data(), c.height, c.width, c.padding, got.data(), c.bias ? bias.data() : nullptr,
                            c.residual ? residual.data() : nullptr, c.relu);
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_NEAR(got[i], want[i], tolerance) << c.cin << "->" << c.cout << " " << c.height << "x" << c.width << " kernel "
                                                        << c.kernel << " stride " << c.stride << " on " << on->threads() << " threads at " << i;
            }
        }
    }
}

// A batch as one window fed once per speaker: rows 0 to 2 equal (row 2 with a shortcut of its
// own), row 3 apart, and row 4 equal to row 0 again but after it. Each row gets what it gets
// alone; the leading equal rows are written in one run.
TEST(Bfloat16Convolution, EqualImagesAfterTheFirstShareItsBands) {
    if (!compute::reducedPrecisionAvailable()) {
        GTEST_SKIP() << "no BF16 units";
    }
    constexpr std::int64_t cin = 16, cout = 32, height = 23, width = 17;
    const std::size_t image = cin * height * width, output = cout * height * width;
    std::vector<float> weights(cout * cin * 9), bias(cout, 0.25f);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 0.1f * std::sin(0.3f * static_cast<float>(i));
    std::vector<float> pixels(5 * image), residual(5 * output);
    for (std::size_t i = 0; i < image; ++i) pixels[i] = std::cos(0.21f * static_cast<float>(i));
    for (const std::size_t row : {1, 2, 4}) std::copy_n(pixels.begin(), image, pixels.begin() + row * image);
    for (std::size_t i = 0; i < image; ++i) pixels[3 * image + i] = std::sin(0.13f * static_cast<float>(i));
    for (std::size_t i = 0; i < output; ++i) residual[i] = std::sin(0.07f * static_cast<float>(i));
    for (const std::size_t row : {1, 3, 4}) std::copy_n(residual.begin(), output, residual.begin() + row * output);
    for (std::size_t i = 0; i < output; ++i) residual[2 * output + i] = 0.5f - residual[i];
    const compute::Bfloat16Convolution convolution(weights.data(), {.inChannels = cin, .outChannels = cout, .height = 3, .width = 3});
    const compute::Bfloat16Convolution::Padding same{1, 1, 1, 1};
    compute::ThreadPool pool(4);
    std::vector<float> alone(5 * output), together(5 * output, 1e9f);
    std::vector<compute::Bfloat16Convolution::Image> images;
    for (std::size_t row = 0; row < 5; ++row) {
        convolution.run(pool, pixels.data() + row * image, height, width, same, alone.data() + row * output, bias.data(),
                        residual.data() + row * output, true);
        images.push_back({pixels.data() + row * image, residual.data() + row * output, together.data() + row * output});
    }
    std::vector<std::size_t> runs;
    for (std::size_t done = 0; done < images.size();) {
        runs.push_back(convolution.run(pool, std::span(images).subspan(done), height, width, same, bias.data(), true));
        done += runs.back();
    }
    EXPECT_EQ(runs, (std::vector<std::size_t>{3, 1, 1}));
    EXPECT_EQ(together, alone);
}

TEST(Bfloat16Convolution, RefusesAKernelLargerThanThePaddedImage) {
    if (!compute::reducedPrecisionAvailable()) {
        GTEST_SKIP() << "no BF16 units";
    }
    const std::vector<float> weights(16 * 16 * 9, 0.1f), image(16 * 2 * 2, 1.0f);
    const compute::Bfloat16Convolution convolution(weights.data(), {.inChannels = 16, .outChannels = 16, .height = 3, .width = 3});
    std::vector<float> out(16 * 4 * 4);
    compute::ThreadPool pool(1);
    EXPECT_THROW(convolution.run(pool, image.data(), 2, 2, {}, out.data(), nullptr, nullptr, false), std::invalid_argument);
}

}  // namespace
