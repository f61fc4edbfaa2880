#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Foundation/CaseError.hpp"
#include "Sonaric/TTS/PocketTtsConstantsBundle.hpp"
#include "Sonaric/TTS/PocketTtsVoiceData.hpp"

namespace sonaric {

enum class PocketTtsConstantsLoadErrorCase { fileNotFound, invalidSize, tokenizerLoadFailed, invalidValue };

/// Reads the "constants_bin" folder of the synthesis repository: raw little-endian float files
/// without header, the tokenizer model and the built-in voices. Keeps nothing between calls.
class PocketTtsConstantsLoader {
public:
    PocketTtsConstantsLoader() = delete;

    class LoadError : public foundation::CaseError<PocketTtsConstantsLoadErrorCase> {
    public:
        using Case = PocketTtsConstantsLoadErrorCase;
        static LoadError fileNotFound(const std::string& name);
        static LoadError invalidSize(const std::string& name, std::size_t expected, std::size_t actual);
        static LoadError tokenizerLoadFailed(const std::string& description);
        /// A value the synthesis cannot use (not a number, infinite) at index `actual` of item `name`.
        static LoadError invalidValue(const std::string& name, float value, std::size_t index);

        /// The item name, or the tokenizer's description.
        const std::string& text() const noexcept { return text_; }
        std::size_t expected() const noexcept { return expected_; }
        std::size_t actual() const noexcept { return actual_; }

    private:
        LoadError(Case errorCase, std::string text, std::size_t expected, std::size_t actual);
        std::string text_;
        std::size_t expected_;
        std::size_t actual_;
    };

    /// The bundle of `repoDirectory`/constants_bin. Throws `LoadError` or the file-reading error.
    static PocketTtsConstantsBundle load(const std::filesystem::path& repoDirectory);
    /// The built-in voice `name` (reduced to its letters and digits, so it names no other folder).
    static PocketTtsVoiceData loadVoice(const std::string& name, const std::filesystem::path& repoDirectory);

    /// The synthesis tokenizer of the model file at `path`, refused with `tokenizerLoadFailed`
    /// (naming the file and the value) when the file cannot be read as a model or holds no
    /// pieces, a piece twice, a score that is not a finite number or a piece longer than
    /// `maxPieceScalars`, which would make encoding cost grow with its length.
    static std::shared_ptr<const SentencePieceTokenizer> loadTokenizer(const std::filesystem::path& path);
    static constexpr int maxPieceScalars = 64;

    /// The whole file; throws `std::system_error` when it cannot be read, is not a regular file
    /// (a folder, a device) or is larger than `maxBytes` (EFBIG, refused before it is read).
    /// Callers allow a file some room over the size they expect, so that one a little off is
    /// told by its own check (its count of values, say).
    static std::vector<std::uint8_t> readFile(const std::filesystem::path& path, std::uint64_t maxBytes);
    /// The largest tokenizer.model read: a SentencePiece model of a quarter of a million pieces
    /// takes a few megabytes; this one has some four thousand.
    static constexpr std::uint64_t maxTokenizerBytes = std::uint64_t{64} << 20;
    /// Throws `invalidValue` for the first value of `values` that is not a finite number: one
    /// such value in a voice or an embedding makes every later sample of the synthesis garbage.
    static void requireFinite(const std::vector<float>& values, const std::string& item);
    /// "nan at index 7" (or inf, -inf) for the first value that is not a finite number; empty
    /// when all are.
    static std::string describeNonFinite(const std::vector<float>& values);
    /// The whole little-endian 32-bit floats of the bytes; 1 to 3 trailing bytes are ignored.
    static std::vector<float> floatsFromBytes(const std::vector<std::uint8_t>& bytes);
};

}  // namespace sonaric
