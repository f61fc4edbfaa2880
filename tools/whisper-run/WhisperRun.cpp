// Transcribes one audio file with a Whisper model file and prints the text and the language.

#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Compute/ThreadPool.hpp"
#include "Platform/Whisper/whisper.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSampleRate = 16000;

void usage() {
    std::fprintf(stderr, "usage: whisper-run MODEL.bin AUDIO.wav [--language CODE] [--threads N] [--no-timestamps]\n"
                         "  --language CODE  spoken language (en, de, ...); default: detect it\n"
                         "  --threads N      worker threads; default: min(processors, 8)\n"
                         "  --no-timestamps  decode text only, one segment per 30 s window\n");
}

// Any file the audio platform reads, mixed down to mono and resampled to 16 kHz. The file is read
// block by block up to its real end, whatever length its header claims.
std::optional<std::vector<float>> readAudio(const char* path) {
    constexpr audio::AudioFrameCount kBlockFrames = 65536;
    try {
        audio::AudioFile file{std::filesystem::path(path)};
        const auto target = audio::AudioFormat::makeStandard(kSampleRate, 1);
        auto converter = target ? audio::AudioConverter::make(file.processingFormat(), *target) : nullptr;
        auto input = audio::AudioPCMBuffer::make(file.processingFormat(), kBlockFrames);
        if (!converter || !input) {
            std::fprintf(stderr, "whisper-run: cannot convert %s (%s) to 16 kHz mono\n", path,
                         file.processingFormat().description().c_str());
            return std::nullopt;
        }
        using InputStatus = audio::AudioConverter::InputStatus;
        const audio::AudioConverter::InputBlock pull = [&](audio::AudioFrameCount, InputStatus& status) {
            file.read(*input);
            status = input->frameLength() > 0 ? InputStatus::haveData : InputStatus::endOfStream;
            return &*input;
        };
        std::vector<float> samples;
        converter->convertAvailable(pull, [&](const audio::AudioPCMBuffer& block) {
            samples.insert(samples.end(), block.floatChannelData()[0], block.floatChannelData()[0] + block.frameLength());
        }, kBlockFrames);
        return samples;
    } catch (const audio::AudioError& error) {
        std::fprintf(stderr, "whisper-run: cannot read %s: %s\n", path, error.description().c_str());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "whisper-run: %s is too long to hold in memory\n", path);
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const char*> positional;
    const char* language = nullptr;
    bool noTimestamps = false;
    int threads = std::clamp(compute::hardwareThreads(), 1, 8);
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
        } else if (std::strcmp(argv[i], "--no-timestamps") == 0) {
            noTimestamps = true;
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
    params.no_timestamps = noTimestamps;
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
