#include "Platform/Whisper/MelSpectrogram.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

namespace whisper {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::size_t kPadding = 30 * MelSpectrogram::kSampleRate;

// FFTW's planner is not thread-safe; executing a plan on new arrays is.
std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};

class RealFft {
public:
    RealFft() {
        input_.reset(static_cast<float*>(fftwf_malloc(sizeof(float) * MelSpectrogram::kFftSize)));
        output_.reset(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * MelSpectrogram::kFftBins)));
        std::lock_guard lock(plannerMutex());
        plan_ = fftwf_plan_dft_r2c_1d(MelSpectrogram::kFftSize, input_.get(), output_.get(), FFTW_ESTIMATE);
    }
    ~RealFft() {
        std::lock_guard lock(plannerMutex());
        fftwf_destroy_plan(plan_);
    }
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    float* input() { return input_.get(); }
    const fftwf_complex* run() {
        fftwf_execute(plan_);
        return output_.get();
    }

private:
    std::unique_ptr<float, FftwFree> input_;
    std::unique_ptr<fftwf_complex, FftwFree> output_;
    fftwf_plan plan_ = nullptr;
};

}  // namespace

MelSpectrogram MelSpectrogram::compute(const float* samples, std::size_t count, const std::vector<float>& filters,
                                       int nMel, ThreadPool& pool) {
    MelSpectrogram mel;
    mel.nMel = nMel;
    mel.nLen = static_cast<int>((count + kPadding) / kHop);
    mel.nLenOrg = count + 200 >= kFftSize ? static_cast<int>(1 + (count + 200 - kFftSize) / kHop) : 0;
    mel.data.assign(static_cast<std::size_t>(nMel) * static_cast<std::size_t>(mel.nLen), -10.0f);

    // The padded signal: a reflection of the first 200 samples, the audio, then zeros.
    const std::size_t half = kFftSize / 2;
    std::vector<float> padded(half + count + kFftSize, 0.0f);
    for (std::size_t i = 0; i < count; ++i) {
        padded[half + i] = samples[i];
    }
    for (std::size_t r = 1; r <= std::min<std::size_t>(half, count > 0 ? count - 1 : 0); ++r) {
        padded[half - r] = samples[r];
    }
    std::vector<float> hann(kFftSize);
    for (int n = 0; n < kFftSize; ++n) {
        hann[static_cast<std::size_t>(n)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * kPi * n / kFftSize)));
    }
    // Frames that start beyond the last non-zero sample are silent and stay at log10(1e-10).
    const std::size_t audibleEnd = half + count;
    const std::size_t audibleFrames = std::min<std::size_t>(static_cast<std::size_t>(mel.nLen), (audibleEnd + kHop - 1) / kHop);

    pool.parallelFor(audibleFrames, [&](std::size_t begin, std::size_t end, int) {
        RealFft fft;
        std::vector<double> power(kFftBins);
        for (std::size_t f = begin; f < end; ++f) {
            const std::size_t start = f * kHop;
            float* in = fft.input();
            for (int n = 0; n < kFftSize; ++n) {
                const std::size_t at = start + static_cast<std::size_t>(n);
                in[n] = at < padded.size() ? padded[at] * hann[static_cast<std::size_t>(n)] : 0.0f;
            }
            const fftwf_complex* out = fft.run();
            for (int k = 0; k < kFftBins; ++k) {
                power[static_cast<std::size_t>(k)] = static_cast<double>(out[k][0]) * out[k][0] +
                                                     static_cast<double>(out[k][1]) * out[k][1];
            }
            for (int m = 0; m < nMel; ++m) {
                const float* filter = filters.data() + static_cast<std::size_t>(m) * kFftBins;
                double sum = 0.0;
                for (int k = 0; k < kFftBins; ++k) {
                    sum += filter[k] * power[static_cast<std::size_t>(k)];
                }
                mel.data[static_cast<std::size_t>(m) * static_cast<std::size_t>(mel.nLen) + f] =
                    static_cast<float>(std::log10(std::max(sum, 1e-10)));
            }
        }
    }, 16);

    float max = -10.0f;
    for (float v : mel.data) {
        max = std::max(max, v);
    }
    const float floor = max - 8.0f;
    for (float& v : mel.data) {
        v = (std::max(v, floor) + 4.0f) / 4.0f;
    }
    return mel;
}

std::vector<float> MelSpectrogram::window(int offset) const {
    std::vector<float> out(static_cast<std::size_t>(nMel) * kWindowFrames, 0.0f);
    for (int m = 0; m < nMel; ++m) {
        for (int t = 0; t < kWindowFrames; ++t) {
            const int f = offset + t;
            if (f >= 0 && f < nLen) {
                out[static_cast<std::size_t>(m) * kWindowFrames + static_cast<std::size_t>(t)] =
                    data[static_cast<std::size_t>(m) * static_cast<std::size_t>(nLen) + static_cast<std::size_t>(f)];
            }
        }
    }
    return out;
}

}  // namespace whisper
