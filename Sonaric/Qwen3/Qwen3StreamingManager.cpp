#include "Sonaric/Qwen3/Qwen3StreamingManager.hpp"

#include "Sonaric/Qwen3/Qwen3Log.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace sonaric {

namespace {

const Qwen3Log log{"Qwen3StreamingManager"};
constexpr double rate = static_cast<double>(Qwen3AsrConfig::sampleRate);

/// The first `count` characters (Unicode scalars) of UTF-8 text.
std::string prefixCharacters(const std::string& text, std::size_t count) {
    std::size_t end = 0, seen = 0;
    while (end < text.size() && seen < count) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        ++seen;
    }
    return text.substr(0, end);
}

std::string oneDecimal(double value) { return Qwen3Log::seconds(value, 1); }

}  // namespace

Qwen3StreamingManager::Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager, Qwen3StreamingConfig config)
    : asrManager_(std::move(asrManager)), config_(config) {
    if (!asrManager_) throw std::invalid_argument("Qwen3StreamingManager needs a recogniser");
}

void Qwen3StreamingManager::configure(const Qwen3StreamingConfig& config) {
    std::lock_guard lock(mutex_);
    config_ = config;
}

void Qwen3StreamingManager::reset() {
    std::lock_guard lock(mutex_);
    audioBuffer_.clear();
    lastTranscript_.clear();
    lastTranscribeTime_ = 0;
    samplesSinceLastTranscribe_ = 0;
}

std::string Qwen3StreamingManager::transcribeBuffer(const std::vector<float>& audio,
                                                    const std::optional<Qwen3AsrConfig::Language>& language) {
    std::optional<std::string> name;
    if (language) name = std::string(Qwen3AsrConfig::englishName(*language));
    return asrManager_->transcribe(std::span<const float>(audio), name, maxNewTokens);
}

std::optional<Qwen3StreamingResult> Qwen3StreamingManager::addAudio(std::span<const float> samples) {
    std::vector<float> snapshot;
    Qwen3StreamingConfig config;
    {
        std::lock_guard lock(mutex_);
        audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
        samplesSinceLastTranscribe_ += static_cast<std::int64_t>(samples.size());
        const double buffered = static_cast<double>(audioBuffer_.size()) / rate;
        const double fresh = static_cast<double>(samplesSinceLastTranscribe_) / rate;
        if (!(config_.minAudioSeconds <= buffered && config_.chunkSeconds <= fresh)) return std::nullopt;
        config_.validate();
        // Compared as doubles: a limit beyond what a size can count (the largest double says "no
        // limit") keeps everything instead of wrapping to nothing.
        const double limit = std::floor(config_.maxAudioSeconds * rate);
        if (limit < static_cast<double>(audioBuffer_.size())) {
            const std::size_t dropped = audioBuffer_.size() - static_cast<std::size_t>(limit);
            audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(dropped));
            char seconds[64];
            std::snprintf(seconds, sizeof seconds, "%f", config_.maxAudioSeconds);
            log.debug("Trimmed " + std::to_string(dropped) + " samples to stay under " + seconds + "s limit");
        }
        snapshot = audioBuffer_;
        config = config_;
    }
    // The recogniser runs without the lock, so that the transcript and duration stay readable.
    const std::string text = transcribeBuffer(snapshot, config.language);
    std::lock_guard lock(mutex_);
    lastTranscript_ = text;
    lastTranscribeTime_ = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    samplesSinceLastTranscribe_ = 0;
    const double duration = static_cast<double>(snapshot.size()) / rate;
    log.debug("Streaming update: " + oneDecimal(duration) + "s audio -> \"" + prefixCharacters(text, 50) + "...\"");
    return Qwen3StreamingResult{text, duration, false};
}

Qwen3StreamingResult Qwen3StreamingManager::finish() {
    std::vector<float> snapshot;
    std::optional<Qwen3AsrConfig::Language> language;
    bool transcribe = false;
    {
        std::lock_guard lock(mutex_);
        const double minimum = std::trunc(config_.minAudioSeconds * rate);
        transcribe = samplesSinceLastTranscribe_ > 0 && static_cast<double>(audioBuffer_.size()) >= minimum;
        snapshot = audioBuffer_;
        language = config_.language;
    }
    std::optional<std::string> text;
    if (transcribe) text = transcribeBuffer(snapshot, language);
    std::lock_guard lock(mutex_);
    if (text) lastTranscript_ = *text;
    const double duration = static_cast<double>(snapshot.size()) / rate;
    log.info("Streaming finished: " + oneDecimal(duration) + "s audio");
    Qwen3StreamingResult result{lastTranscript_, duration, true};
    audioBuffer_.clear();
    lastTranscript_.clear();
    lastTranscribeTime_ = 0;
    samplesSinceLastTranscribe_ = 0;
    return result;
}

std::string Qwen3StreamingManager::currentTranscript() const {
    std::lock_guard lock(mutex_);
    return lastTranscript_;
}

double Qwen3StreamingManager::currentAudioDuration() const {
    std::lock_guard lock(mutex_);
    return static_cast<double>(audioBuffer_.size()) / rate;
}

}  // namespace sonaric
