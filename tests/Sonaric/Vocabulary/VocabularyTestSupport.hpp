#pragma once

#include "Sonaric/ASR/TokenTiming.hpp"
#include "Sonaric/Vocabulary/CtcTokenizer.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sonaric::testing {

/// A folder of its own under the system's temporary folder, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vocabulary-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchFolder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        const auto file = path_ / name;
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

private:
    std::filesystem::path path_;
};

/// A stand-in CTC vocabulary of the 26 lower-case letters (ids 0 to 25, blank 26): one token per
/// letter, everything else skipped, which keeps expected scores easy to work out by hand.
constexpr int letterBlank = 26;

inline std::vector<int> letterIds(const std::string& text) {
    std::vector<int> ids;
    for (char c : text) {
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower >= 'a' && lower <= 'z') ids.push_back(lower - 'a');
    }
    return ids;
}

inline std::shared_ptr<const CtcTokenizer> letterTokenizer() {
    return std::make_shared<CtcTokenizer>([](const std::string& text) { return letterIds(text); });
}

/// Log-probabilities in which each spoken letter owns one frame (log 0.9), every other class is
/// `other`, and a space is a frame of blank.
inline std::vector<std::vector<float>> spokenLetters(const std::string& spoken, float other = -30.0f) {
    std::vector<std::vector<float>> rows;
    for (char c : spoken) {
        std::vector<float> row(letterBlank + 1, other);
        const auto ids = letterIds(std::string(1, c));
        row[ids.empty() ? letterBlank : static_cast<std::size_t>(ids[0])] = std::log(0.9f);
        rows.push_back(std::move(row));
    }
    return rows;
}

/// Token timings of words, one token per word with the word-start marker, each word taking as
/// many frames of `frameDuration` as it has characters plus one for the space after it.
inline std::vector<TokenTiming> wordTokens(const std::vector<std::string>& words, double frameDuration) {
    std::vector<TokenTiming> timings;
    double t = 0;
    for (const auto& word : words) {
        const double end = t + static_cast<double>(word.size()) * frameDuration;
        timings.push_back({"\xE2\x96\x81" + word, 0, t, end, 1.0f});
        t = end + frameDuration;
    }
    return timings;
}

/// Audio for the CTC fixture models of tools/vocabulary-fixtures, which listen at 8 kHz: one 0.1 s
/// frame of token k is the carrier (-1)^n at amplitude (k + 1) / 64, faded in and out over 20 ms.
constexpr std::size_t ctcFrameSamples = 1600;
constexpr int ctcFixtureBlank = 1024;

inline void addCtcBurst(std::vector<float>& audio, std::size_t at, int token) {
    constexpr std::size_t fade = 320;
    if (audio.size() < at + ctcFrameSamples) audio.resize(at + ctcFrameSamples, 0.0f);
    for (std::size_t n = 0; n < ctcFrameSamples; ++n) {
        const std::size_t fromEdge = std::min(n, ctcFrameSamples - 1 - n);
        const double envelope = fromEdge < fade ? 0.5 - 0.5 * std::cos(M_PI * (static_cast<double>(fromEdge) + 0.5) / fade) : 1.0;
        audio[at + n] += static_cast<float>((n % 2 == 0 ? 1.0 : -1.0) * (token + 1) / 64.0 * envelope);
    }
}

/// Silence of `leadingSilence` samples, then per token one frame of it and one frame of silence.
inline std::vector<float> ctcRecording(const std::vector<int>& tokens, std::size_t leadingSilence = ctcFrameSamples) {
    std::vector<float> audio(leadingSilence, 0.0f);
    for (int k : tokens) {
        addCtcBurst(audio, audio.size(), k);
        audio.resize(audio.size() + ctcFrameSamples, 0.0f);
    }
    return audio;
}

}  // namespace sonaric::testing
