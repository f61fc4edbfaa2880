#include "Platform/Whisper/Transcriber.hpp"

#include "Platform/Whisper/DecodingSequence.hpp"
#include "Platform/Whisper/Kernels.hpp"
#include "Platform/Whisper/LogitFilter.hpp"
#include "Platform/Whisper/MelSpectrogram.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>

namespace whisper {

namespace {

constexpr float kTemperatureIncrement = 0.2f;
constexpr int kBestOf = 5;
constexpr double kEntropyThreshold = 2.4;
constexpr double kLogprobThreshold = -1.0;
constexpr double kNoSpeechThreshold = 0.6;
// Earlier windows' text is offered as context only while the temperature is below this.
constexpr float kContextTemperature = 0.5f;
// With less than this much audio left (5 s in frames), earlier text is dropped: on a short tail it
// tends to make the decoder repeat itself.
constexpr int kContextTailFrames = 500;
// The first distilled models have two decoder layers and are decoded without timestamps; the
// large-v3 family (51866 tokens) is exempt.
constexpr int kDistilledTextLayers = 2;
constexpr int kLargeV3Vocabulary = 51866;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string formatTime(long t) {
    // t in 10 ms units
    const long ms = t * 10;
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld.%03ld", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60,
                  ms % 1000);
    return text;
}

int argmax(const std::vector<float>& values) {
    int best = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (values[i] > values[static_cast<std::size_t>(best)]) {
            best = static_cast<int>(i);
        }
    }
    return best;
}

}  // namespace

void Transcriber::prepare(int threads) {
    threads = std::max(1, threads);
    if (!pool_ || pool_->threads() != threads) {
        decoder_.reset();
        encoder_.reset();
        pool_.reset();
        melTransforms_ = MelSpectrogram::makeTransforms(threads);
        pool_ = std::make_unique<compute::ThreadPool>(threads);
        encoder_ = std::make_unique<Encoder>(model_, *pool_);
        decoder_ = std::make_unique<Decoder>(model_, *pool_);
    }
}

bool Transcriber::decodesWithoutTimestamps(const HyperParameters& h) {
    return h.nTextLayer == kDistilledTextLayers && h.nVocab != kLargeV3Vocabulary;
}

void Transcriber::run(const float* samples, std::size_t count, const TranscriptionOptions& requested) {
    TranscriptionOptions options = requested;
    prepare(options.threads);
    segments_.clear();
    languageProbabilities_.clear();
    windowPrompts_.clear();
    languageId_ = -1;
    timings_ = {};
    const Vocabulary& vocabulary = model_.vocabulary();
    const HyperParameters& h = model_.hparams();
    if (decodesWithoutTimestamps(h) && !options.noTimestamps) {
        std::fprintf(stderr, "whisper: a distilled model with %d decoder layers: decoding without timestamps\n",
                     h.nTextLayer);
        options.noTimestamps = true;
    }
    if (options.noContext) {
        promptPast_.clear();
    }
    randoms_.clear();
    for (int j = 0; j < kBestOf; ++j) {
        randoms_.emplace_back(static_cast<std::mt19937::result_type>(j));
    }

    auto start = std::chrono::steady_clock::now();
    const MelSpectrogram mel =
        MelSpectrogram::compute(samples, count, model_.melFilters(), h.nMels, *pool_, melTransforms_);
    timings_.melSeconds = secondsSince(start);
    const int seekEnd = mel.nLenOrg;

    int encodedSeek = -1;
    auto encode = [&](int seek) {
        if (encodedSeek == seek) {
            return;
        }
        const auto begin = std::chrono::steady_clock::now();
        const std::vector<float> window = mel.window(seek);
        encoder_->run(window.data());
        decoder_->setEncoderOutput(encoder_->output());
        timings_.encoderSeconds += secondsSince(begin);
        ++timings_.encoderRuns;
        encodedSeek = seek;
    };

    int languageToken = -1;
    if (vocabulary.isMultilingual()) {
        if (options.language && !options.detectLanguageOnly) {
            languageId_ = *options.language;
        } else {
            // The first window's encoder output serves the detection and then the transcription.
            encode(0);
            languageId_ = detectLanguage();
            if (options.detectLanguageOnly) {
                return;
            }
        }
        languageToken = vocabulary.languageToken(languageId_);
    } else {
        languageId_ = 0;  // English-only models
        if (options.detectLanguageOnly) {
            return;
        }
    }

    int seek = 0;
    while (seek + DecodingSequence::kMinimumFrames < seekEnd) {
        if (seek > 0 && seek + kContextTailFrames >= seekEnd) {
            promptPast_.clear();
        }
        encode(seek);
        const std::size_t before = segments_.size();
        const int next = decodeWindow(seek, seekEnd, languageToken, options);
        if (options.printTimestamps) {
            for (std::size_t i = before; i < segments_.size(); ++i) {
                std::fprintf(stderr, "[%s --> %s]  %s\n", formatTime(segments_[i].t0).c_str(),
                             formatTime(segments_[i].t1).c_str(), segments_[i].text.c_str());
            }
        }
        seek = next;
        if (options.printProgress) {
            const int percent = std::min(100, static_cast<int>(100.0 * std::min(seek, seekEnd) / std::max(1, seekEnd)));
            std::fprintf(stderr, "whisper: progress = %3d%%\n", percent);
        }
    }
}

int Transcriber::detectLanguage() {
    const Vocabulary& vocabulary = model_.vocabulary();
    KeyValueCache cache = decoder_->emptyCache();
    std::vector<float> logits;
    const int sot = vocabulary.sot();
    const auto begin = std::chrono::steady_clock::now();
    if (!decoder_->forward(&sot, 1, cache, {0}, logits)) {
        throw std::runtime_error("language detection failed");
    }
    timings_.decoderSeconds += secondsSince(begin);
    // Every entry of the language table takes part, as whisper.cpp's detection does: for a file
    // with one language fewer than the table, the last entry reads the token after its languages.
    const std::size_t entries = Vocabulary::languageCodes().size();
    languageProbabilities_.assign(entries, 0.0f);
    for (std::size_t i = 0; i < entries; ++i) {
        const auto token = static_cast<std::size_t>(vocabulary.languageToken(static_cast<int>(i)));
        languageProbabilities_[i] = token < logits.size() ? logits[token] : -std::numeric_limits<float>::infinity();
    }
    const int best = argmax(languageProbabilities_);
    kernels::softmax(languageProbabilities_.data(), languageProbabilities_.size(), 1.0f);
    return best;
}

std::vector<DecodingSequence> Transcriber::decodeBatch(const KeyValueCache& promptCache,
                                                       const std::vector<float>& startLogits,
                                                       const std::vector<Sampler>& samplers, int seek, int seekEnd,
                                                       const TranscriptionOptions& options) {
    const Vocabulary& vocabulary = model_.vocabulary();
    const int maxSteps = model_.hparams().nTextCtx / 2 - 4;
    const auto n = static_cast<std::size_t>(model_.hparams().nVocab);
    const std::size_t rows = samplers.size();
    for (const Sampler& sampler : samplers) {
        if (sampler.temperature > 0.0f && sampler.random == nullptr) {
            throw std::invalid_argument("a sampling decoder needs a random stream");
        }
    }
    std::vector<DecodingSequence> sequences(rows);
    std::vector<KeyValueCache> caches(rows, promptCache);
    // Rows still decoding, in order, with their logits (n_vocab each) and their next tokens.
    std::vector<std::size_t> going;
    std::vector<float> logits;
    for (std::size_t r = 0; r < rows; ++r) {
        going.push_back(r);
        logits.insert(logits.end(), startLogits.begin(), startLogits.end());
    }
    std::vector<float> work;
    std::vector<float> logprobs;
    std::vector<int> tokens;
    std::vector<KeyValueCache*> stepping;
    std::vector<std::size_t> next;
    for (int step = 0; step < maxSteps && !going.empty(); ++step) {
        tokens.clear();
        stepping.clear();
        next.clear();
        for (std::size_t i = 0; i < going.size(); ++i) {
            const std::size_t r = going[i];
            DecodingSequence& sequence = sequences[r];
            const float temperature = samplers[r].temperature;
            work.assign(logits.begin() + static_cast<std::ptrdiff_t>(i * n),
                        logits.begin() + static_cast<std::ptrdiff_t>((i + 1) * n));
            if (temperature > 0.0f) {
                for (float& v : work) {
                    v /= temperature;
                }
            }
            LogitFilter::apply(vocabulary, sequence.tokens, work, logprobs, options.noTimestamps);
            int token = 0;
            if (temperature > 0.0f) {
                kernels::softmax(work.data(), work.size(), 1.0f);
                std::discrete_distribution<int> distribution(work.begin(), work.end());
                token = distribution(*samplers[r].random);
            } else {
                token = argmax(work);
            }
            sequence.append(vocabulary, token, logprobs[static_cast<std::size_t>(token)], step, seek, seekEnd, maxSteps,
                            options.singleSegment, options.noTimestamps);
            ++timings_.decodedTokens;
            if (!sequence.done()) {
                tokens.push_back(token);
                stepping.push_back(&caches[r]);
                next.push_back(r);
            }
        }
        going = next;
        if (going.empty()) {
            break;
        }
        if (!decoder_->step(tokens.data(), stepping, logits)) {
            for (std::size_t r : going) {
                sequences[r].failed = true;
            }
            break;
        }
    }
    for (DecodingSequence& sequence : sequences) {
        sequence.score();
        if (!sequence.failed && sequence.resultLength > 32 && sequence.entropy < kEntropyThreshold) {
            sequence.failed = true;
        }
    }
    return sequences;
}

std::vector<int> Transcriber::windowPrompt(const std::vector<int>& start, float temperature) const {
    std::vector<int> prompt;
    if (!promptPast_.empty() && temperature < kContextTemperature) {
        const auto take = std::min(promptPast_.size(), static_cast<std::size_t>(model_.hparams().nTextCtx / 2 - 1));
        prompt.push_back(model_.vocabulary().startOfPrevious());
        prompt.insert(prompt.end(), promptPast_.end() - static_cast<std::ptrdiff_t>(take), promptPast_.end());
    }
    prompt.insert(prompt.end(), start.begin(), start.end());
    return prompt;
}

int Transcriber::decodeWindow(int seek, int seekEnd, int languageToken, const TranscriptionOptions& options) {
    const Vocabulary& vocabulary = model_.vocabulary();
    const HyperParameters& h = model_.hparams();

    std::vector<int> start{vocabulary.sot()};
    if (languageToken >= 0) {
        start.push_back(languageToken);
        start.push_back(vocabulary.transcribe());
    }
    if (options.noTimestamps) {
        start.push_back(vocabulary.noTimestamps());
    }

    std::vector<float> temperatures;
    for (float t = 0.0f; t < 1.0f + 1e-6f; t += kTemperatureIncrement) {
        temperatures.push_back(t);
    }

    DecodingSequence best;
    std::vector<int> prompt;
    double noSpeechProbability = 0.0;
    for (std::size_t ti = 0; ti < temperatures.size(); ++ti) {
        const float temperature = temperatures[ti];
        const auto begin = std::chrono::steady_clock::now();
        prompt = windowPrompt(start, temperature);
        const int sotRow = static_cast<int>(prompt.size() - start.size());
        KeyValueCache promptCache = decoder_->emptyCache();
        std::vector<float> promptLogits;
        const std::vector<int> rows{sotRow, static_cast<int>(prompt.size()) - 1};
        if (!decoder_->forward(prompt.data(), static_cast<int>(prompt.size()), promptCache, rows, promptLogits)) {
            throw std::runtime_error("the prompt does not fit the decoder");
        }
        const auto n = static_cast<std::size_t>(h.nVocab);
        {
            // Probability of "no speech" at the start-of-transcript position, from the raw logits.
            std::vector<float> first(promptLogits.begin(), promptLogits.begin() + static_cast<std::ptrdiff_t>(n));
            kernels::softmax(first.data(), n, 1.0f);
            noSpeechProbability = first[static_cast<std::size_t>(vocabulary.noSpeech())];
        }
        const std::vector<float> startLogits(promptLogits.begin() + static_cast<std::ptrdiff_t>(n), promptLogits.end());

        // The sampled decoders of a fallback temperature run side by side, one batch per step.
        std::vector<Sampler> samplers;
        for (int j = 0; j < (temperature > 0.0f ? kBestOf : 1); ++j) {
            samplers.push_back({temperature, &randoms_[static_cast<std::size_t>(j)]});
        }
        std::vector<DecodingSequence> sequences = decodeBatch(promptCache, startLogits, samplers, seek, seekEnd, options);
        timings_.decoderSeconds += secondsSince(begin);

        std::size_t bestIndex = 0;
        double bestScore = -std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < sequences.size(); ++j) {
            if (!sequences[j].failed && sequences[j].averageLogprob > bestScore) {
                bestScore = sequences[j].averageLogprob;
                bestIndex = j;
            }
        }
        best = std::move(sequences[bestIndex]);
        const bool fallback =
            best.failed || (best.averageLogprob < kLogprobThreshold && noSpeechProbability < kNoSpeechThreshold);
        if (!fallback) {
            break;
        }
    }
    windowPrompts_.push_back(prompt);

    // The next window's context: the earlier text this window was given, then its own tokens.
    const bool noSpeech = noSpeechProbability > kNoSpeechThreshold && best.averageLogprob < kLogprobThreshold;
    const std::size_t given = prompt.size() - start.size();
    promptPast_.assign(prompt.begin() + (given > 0 ? 1 : 0), prompt.begin() + static_cast<std::ptrdiff_t>(given));
    if (noSpeech) {
        // Silence: nothing is kept, and the window advances by the decoder's last timestamp.
        return seek + std::max(1, Segment::advance(vocabulary, {}, seek, best.seekDelta, seekEnd));
    }
    const std::vector<int> kept = best.keptTokens();
    promptPast_.insert(promptPast_.end(), kept.begin(), kept.end());
    auto segments = Segment::fromTokens(vocabulary, kept, seek, best.seekDelta, options.singleSegment);
    for (auto& segment : segments) {
        segments_.push_back(std::move(segment));
    }
    return seek + std::max(1, Segment::advance(vocabulary, kept, seek, best.seekDelta, seekEnd));
}

}  // namespace whisper
