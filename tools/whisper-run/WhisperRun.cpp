// Transcribes one audio file with a Whisper model file and prints the text and the language.

#include "Platform/Whisper/whisper.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSampleRate = 16000;

void usage() {
    std::fprintf(stderr, "usage: whisper-run MODEL.bin AUDIO.wav [--language CODE] [--threads N]\n"
                         "  --language CODE  spoken language (en, de, ...); default: detect it\n"
                         "  --threads N      worker threads; default: min(processors, 8)\n");
}

// Any file libsndfile reads, mixed down to mono and resampled to 16 kHz.
std::optional<std::vector<float>> readAudio(const char* path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path, SFM_READ, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "whisper-run: cannot read %s: %s\n", path, sf_strerror(nullptr));
        return std::nullopt;
    }
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 0) {
        sf_close(file);
        std::fprintf(stderr, "whisper-run: %s has no usable audio\n", path);
        return std::nullopt;
    }
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t frames = sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    std::vector<float> mono(static_cast<std::size_t>(std::max<sf_count_t>(frames, 0)));
    for (std::size_t i = 0; i < mono.size(); ++i) {
        float sum = 0.0f;
        for (int c = 0; c < info.channels; ++c) {
            sum += interleaved[i * static_cast<std::size_t>(info.channels) + static_cast<std::size_t>(c)];
        }
        mono[i] = sum / static_cast<float>(info.channels);
    }
    if (info.samplerate == kSampleRate || mono.empty()) {
        return mono;
    }
    const double ratio = static_cast<double>(kSampleRate) / info.samplerate;
    std::vector<float> resampled(static_cast<std::size_t>(static_cast<double>(mono.size()) * ratio + 1.0));
    std::size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_error_t error = soxr_oneshot(info.samplerate, kSampleRate, 1, mono.data(), mono.size(), nullptr,
                                            resampled.data(), resampled.size(), &done, &io, nullptr, nullptr);
    if (error != nullptr) {
        std::fprintf(stderr, "whisper-run: resampling failed: %s\n", error);
        return std::nullopt;
    }
    resampled.resize(done);
    return resampled;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const char*> positional;
    const char* language = nullptr;
    const unsigned hardware = std::thread::hardware_concurrency();
    int threads = static_cast<int>(std::clamp(hardware, 1u, 8u));
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--language") == 0 && i + 1 < argc) {
            language = argv[++i];
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            const char* text = argv[++i];
            const auto [end, error] = std::from_chars(text, text + std::strlen(text), threads);
            if (error != std::errc() || *end != '\0' || threads < 1 || threads > 256) {
                std::fprintf(stderr, "whisper-run: --threads needs a number from 1 to 256\n");
                return 1;
            }
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage();
            return 0;
        } else if (argv[i][0] == '-' && argv[i][1] == '-') {
            std::fprintf(stderr, "whisper-run: unknown option %s\n", argv[i]);
            usage();
            return 1;
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() != 2) {
        usage();
        return 1;
    }
    const auto audio = readAudio(positional[1]);
    if (!audio) {
        return 1;
    }
    if (audio->size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        std::fprintf(stderr, "whisper-run: the audio is too long\n");
        return 1;
    }

    const auto loadStart = std::chrono::steady_clock::now();
    whisper_context* ctx = whisper_init_from_file_with_params(positional[0], whisper_context_default_params());
    if (ctx == nullptr) {
        std::fprintf(stderr, "whisper-run: failed to load whisper model at %s\n", positional[0]);
        return 2;
    }
    const auto runStart = std::chrono::steady_clock::now();
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = threads;
    params.print_progress = false;
    params.print_timestamps = false;
    params.print_special = false;
    params.language = language;  // NULL: detect
    const int result = whisper_full(ctx, params, audio->data(), static_cast<int>(audio->size()));
    const auto end = std::chrono::steady_clock::now();
    if (result != 0) {
        std::fprintf(stderr, "whisper-run: whisper_full returned error code %d\n", result);
        whisper_free(ctx);
        return 3;
    }
    std::string text;
    for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
        if (const char* segment = whisper_full_get_segment_text(ctx, i)) {
            text += segment;
        }
    }
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    const char* code = whisper_lang_str(whisper_full_lang_id(ctx));
    std::printf("%s\n", text.c_str());
    std::printf("language: %s\n", code != nullptr ? code : "unknown");
    std::fprintf(stderr, "whisper-run: %.1f s of audio, load %.2f s, transcription %.2f s, %d threads\n",
                 static_cast<double>(audio->size()) / kSampleRate,
                 std::chrono::duration<double>(runStart - loadStart).count(),
                 std::chrono::duration<double>(end - runStart).count(), threads);
    whisper_free(ctx);
    return 0;
}
