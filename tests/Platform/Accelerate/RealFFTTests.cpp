#include "Platform/Accelerate/RealFFT.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using accelerate::RealFFT;

std::vector<float> randomSignal(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (auto& v : x) v = distribution(generator);
    return x;
}

// The textbook definition, in double precision.
std::vector<std::complex<double>> naiveDft(const std::vector<float>& x) {
    const std::size_t n = x.size();
    std::vector<std::complex<double>> out(n / 2 + 1);
    for (std::size_t k = 0; k < out.size(); ++k) {
        for (std::size_t j = 0; j < n; ++j) {
            const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * j) % n) / static_cast<double>(n);
            out[k] += static_cast<double>(x[j]) * std::polar(1.0, angle);
        }
    }
    return out;
}

TEST(RealFFT, MatchesTheUnscaledDftDefinition) {
    for (const std::size_t n : {1u, 2u, 7u, 400u, 512u}) {
        RealFFT fft(n);
        ASSERT_EQ(fft.length(), n);
        ASSERT_EQ(fft.binCount(), n / 2 + 1);
        const auto x = randomSignal(n, static_cast<unsigned>(n));
        const auto expected = naiveDft(x);
        std::vector<float> re(fft.binCount()), im(fft.binCount()), power(fft.binCount());
        fft.forward(x.data(), re.data(), im.data());
        fft.powerSpectrum(x.data(), power.data());
        // Float rounding error grows with the size of the coefficients, about the square root of n here.
        const double tolerance = 1e-5 * std::sqrt(static_cast<double>(n));
        for (std::size_t k = 0; k < fft.binCount(); ++k) {
            EXPECT_NEAR(re[k], expected[k].real(), tolerance) << "n=" << n << " k=" << k;
            EXPECT_NEAR(im[k], expected[k].imag(), tolerance) << "n=" << n << " k=" << k;
            EXPECT_NEAR(power[k], std::norm(expected[k]), 1e-4 * (1.0 + std::norm(expected[k]))) << "n=" << n;
        }
    }
}

TEST(RealFFT, ReusesItsPlanAndLeavesTheInputAlone) {
    RealFFT fft(512);
    const auto a = randomSignal(512, 1);
    const auto b = randomSignal(512, 2);
    const auto aCopy = a;
    std::vector<float> first(257), second(257), third(257);
    fft.powerSpectrum(a.data(), first.data());
    fft.powerSpectrum(b.data(), second.data());
    fft.powerSpectrum(a.data(), third.data());
    EXPECT_EQ(a, aCopy);
    EXPECT_EQ(first, third);
    EXPECT_NE(first, second);
}

TEST(RealFFT, RejectsLengthZeroAndMovedFromObjects) {
    EXPECT_THROW(RealFFT(0), std::invalid_argument);
    RealFFT original(16);
    RealFFT moved(std::move(original));
    std::vector<float> x(16, 1.0f), power(9);
    moved.powerSpectrum(x.data(), power.data());
    EXPECT_FLOAT_EQ(power[0], 256.0f);  // a constant puts all of its energy into bin 0
    EXPECT_FLOAT_EQ(power[3], 0.0f);
    EXPECT_THROW(original.powerSpectrum(x.data(), power.data()), std::logic_error);  // NOLINT(bugprone-use-after-move)
}

TEST(RealFFT, TransformsCanBeCreatedAndRunOnManyThreadsAtOnce) {
    const auto x = randomSignal(400, 9);
    std::vector<float> expected(201);
    RealFFT(400).powerSpectrum(x.data(), expected.data());

    constexpr int threadCount = 8;
    std::vector<int> mismatches(threadCount, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 25; ++round) {
                RealFFT fft(round % 2 == 0 ? 400 : 512);
                if (fft.length() != 400) continue;
                std::vector<float> power(201);
                fft.powerSpectrum(x.data(), power.data());
                if (power != expected) ++mismatches[i];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < threadCount; ++i) EXPECT_EQ(mismatches[i], 0) << "thread " << i;
}

}  // namespace
