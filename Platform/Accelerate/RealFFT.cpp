#include "Platform/Accelerate/RealFFT.hpp"

#include <fftw3.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace accelerate {

namespace {

// FFTW's planner and plan destruction share global state and are not thread-safe;
// executing a finished plan is.
std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

RealFFT::RealFFT(std::size_t length) : length_(length) {
    if (length == 0) {
        throw std::invalid_argument("RealFFT: the transform length must be at least 1");
    }
    if (length > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::invalid_argument("RealFFT: transform length " + std::to_string(length) + " is too large");
    }
    std::lock_guard lock(plannerMutex());
    in_ = static_cast<float*>(fftwf_malloc(sizeof(float) * length));
    auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * binCount()));
    out_ = out;
    if (in_ != nullptr && out != nullptr) {
        // FFTW_ESTIMATE leaves the buffers alone while planning and picks the same algorithm on
        // every run, so results do not vary from one process to the next.
        plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(length), in_, out, FFTW_ESTIMATE);
    }
    if (plan_ == nullptr) {
        if (in_ != nullptr) fftwf_free(in_);
        if (out != nullptr) fftwf_free(out);
        in_ = nullptr;
        out_ = nullptr;
        throw std::runtime_error("RealFFT: could not create a transform of length " + std::to_string(length));
    }
}

RealFFT::~RealFFT() { release(); }

RealFFT::RealFFT(RealFFT&& other) noexcept
    : length_(std::exchange(other.length_, 0)),
      in_(std::exchange(other.in_, nullptr)),
      out_(std::exchange(other.out_, nullptr)),
      plan_(std::exchange(other.plan_, nullptr)) {}

RealFFT& RealFFT::operator=(RealFFT&& other) noexcept {
    if (this != &other) {
        release();
        length_ = std::exchange(other.length_, 0);
        in_ = std::exchange(other.in_, nullptr);
        out_ = std::exchange(other.out_, nullptr);
        plan_ = std::exchange(other.plan_, nullptr);
    }
    return *this;
}

void RealFFT::release() noexcept {
    if (plan_ == nullptr) return;
    std::lock_guard lock(plannerMutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
    fftwf_free(in_);
    fftwf_free(out_);
    plan_ = nullptr;
    in_ = nullptr;
    out_ = nullptr;
}

void RealFFT::execute(const float* input) {
    if (plan_ == nullptr) {
        throw std::logic_error("RealFFT: the transform was moved from");
    }
    std::memcpy(in_, input, sizeof(float) * length_);
    fftwf_execute(static_cast<fftwf_plan>(plan_));
}

void RealFFT::forward(const float* input, float* real, float* imaginary) {
    execute(input);
    const auto* out = static_cast<const fftwf_complex*>(out_);
    const std::size_t bins = binCount();
    for (std::size_t k = 0; k < bins; ++k) {
        real[k] = out[k][0];
        imaginary[k] = out[k][1];
    }
}

void RealFFT::powerSpectrum(const float* input, float* power) {
    execute(input);
    const auto* out = static_cast<const fftwf_complex*>(out_);
    const std::size_t bins = binCount();
    for (std::size_t k = 0; k < bins; ++k) {
        power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
    }
}

}  // namespace accelerate
