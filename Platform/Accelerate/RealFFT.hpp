#pragma once

#include <cstddef>

namespace accelerate {

/// Forward discrete Fourier transform of real samples, unscaled:
///     X[k] = sum over n of x[n] * exp(-2 pi i k n / N),  k = 0 ... N/2
/// (the non-negative half of the spectrum; the rest is its mirror image).
///
/// The transform plan is made once, when the object is created, and reused by every call.
/// Creating and destroying objects is safe from any thread. One object must not run two
/// transforms at once (it owns its work buffers); give each thread its own.
class RealFFT {
public:
    /// Throws std::invalid_argument for a length of 0 and std::runtime_error when no plan can
    /// be made for the length.
    explicit RealFFT(std::size_t length);
    ~RealFFT();

    RealFFT(const RealFFT&) = delete;
    RealFFT& operator=(const RealFFT&) = delete;
    RealFFT(RealFFT&& other) noexcept;
    RealFFT& operator=(RealFFT&& other) noexcept;

    std::size_t length() const noexcept { return length_; }
    /// N/2 + 1: the number of bins `forward` and `powerSpectrum` write.
    std::size_t binCount() const noexcept { return length_ / 2 + 1; }

    /// Reads `length()` samples and writes `binCount()` real and imaginary parts.
    void forward(const float* input, float* real, float* imaginary);
    /// Reads `length()` samples and writes `binCount()` values |X[k]|^2.
    void powerSpectrum(const float* input, float* power);

private:
    void execute(const float* input);
    void release() noexcept;

    std::size_t length_ = 0;
    float* in_ = nullptr;
    void* out_ = nullptr;   // fftwf_complex[binCount()]
    void* plan_ = nullptr;  // fftwf_plan
};

}  // namespace accelerate
