#include "Sonaric/TTS/PocketTtsConstantsLoader.hpp"

#include "Platform/Tokenizers/TokenizerError.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Platform/Foundation/JsonReading.hpp"
#include "Platform/Foundation/RegularFile.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/TTS/PocketTtsConstants.hpp"

namespace sonaric {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsConstantsLoader");
    return instance;
}

// Letters, marks and digits only: what is left cannot step out of the constants folder.
std::string alphanumericOnly(const std::string& name) {
    std::string cleaned;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 scalar = 0;
        U8_NEXT(bytes, i, length, scalar);
        if (scalar < 0) continue;
        if (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) cleaned.append(name, start, i - start);
    }
    return cleaned;
}

std::vector<float>::const_iterator firstNonFinite(const std::vector<float>& values) {
    return std::find_if(values.begin(), values.end(), [](float v) { return !std::isfinite(v); });
}

std::string nonFiniteName(float value) { return std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf"; }

std::vector<float> readSizedFloats(const std::filesystem::path& path, const std::string& item, std::size_t expected) {
    if (!std::filesystem::exists(path)) throw PocketTtsConstantsLoader::LoadError::fileNotFound(item);
    std::vector<float> values =
        PocketTtsConstantsLoader::floatsFromBytes(PocketTtsConstantsLoader::readFile(path, 2 * expected * sizeof(float)));
    if (values.size() != expected) throw PocketTtsConstantsLoader::LoadError::invalidSize(item, expected, values.size());
    PocketTtsConstantsLoader::requireFinite(values, item);
    return values;
}

}  // namespace

PocketTtsConstantsLoader::LoadError::LoadError(Case errorCase, std::string text, std::size_t expected, std::size_t actual)
    : CaseError(errorCase, errorCase == Case::fileNotFound     ? "PocketTTS constants file not found: " + text
                         : errorCase == Case::invalidSize    ? "PocketTTS constants file " + text + " has " + std::to_string(actual) +
                                                                " values, expected " + std::to_string(expected)
                         : errorCase == Case::invalidValue   ? "PocketTTS constants file " + text + " at index " + std::to_string(actual)
                                                             : "PocketTTS tokenizer failed to load: " + text),
      text_(std::move(text)), expected_(expected), actual_(actual) {}

PocketTtsConstantsLoader::LoadError PocketTtsConstantsLoader::LoadError::fileNotFound(const std::string& name) {
    return LoadError(Case::fileNotFound, name, 0, 0);
}

PocketTtsConstantsLoader::LoadError PocketTtsConstantsLoader::LoadError::invalidSize(const std::string& name, std::size_t expected,
                                                                                     std::size_t actual) {
    return LoadError(Case::invalidSize, name, expected, actual);
}

PocketTtsConstantsLoader::LoadError PocketTtsConstantsLoader::LoadError::tokenizerLoadFailed(const std::string& description) {
    return LoadError(Case::tokenizerLoadFailed, description, 0, 0);
}

PocketTtsConstantsLoader::LoadError PocketTtsConstantsLoader::LoadError::invalidValue(const std::string& name, float value,
                                                                                      std::size_t index) {
    return LoadError(Case::invalidValue, name + " holds " + nonFiniteName(value), 0, index);
}

std::vector<std::uint8_t> PocketTtsConstantsLoader::readFile(const std::filesystem::path& path, std::uint64_t maxBytes) {
    // The size comes from the file system, not from seeking: seeking to the end of a folder
    // reports the largest offset there is, which would become the buffer's size. Only a regular
    // file is read.
    foundation::RegularFile file(path);
    if (!file.isOpen() || !file.sizeWithin(maxBytes)) {
        throw std::system_error(file.error(), std::generic_category(), "Cannot read " + file.problem());
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size()));
    if (!file.read(0, bytes.data(), bytes.size())) {
        throw std::system_error(file.error(), std::generic_category(), "Cannot read " + file.problem());
    }
    return bytes;
}

void PocketTtsConstantsLoader::requireFinite(const std::vector<float>& values, const std::string& item) {
    const auto bad = firstNonFinite(values);
    if (bad != values.end()) throw LoadError::invalidValue(item, *bad, static_cast<std::size_t>(bad - values.begin()));
}

std::string PocketTtsConstantsLoader::describeNonFinite(const std::vector<float>& values) {
    const auto bad = firstNonFinite(values);
    if (bad == values.end()) return {};
    return nonFiniteName(*bad) + " at index " + std::to_string(bad - values.begin());
}

std::shared_ptr<const SentencePieceTokenizer> PocketTtsConstantsLoader::loadTokenizer(const std::filesystem::path& path) {
    const auto bytes = readFile(path, maxTokenizerBytes);
    const std::string file = path.filename().string();
    std::shared_ptr<const SentencePieceTokenizer> tokenizer;
    try {
        tokenizer = std::make_shared<const SentencePieceTokenizer>(bytes);
    } catch (const tokenizers::TokenizerError& error) {
        throw LoadError::tokenizerLoadFailed(error.detail());
    }
    const auto& segmenter = tokenizer->segmenter();
    if (segmenter.pieceCount() == 0) throw LoadError::tokenizerLoadFailed(file + " holds no pieces");
    for (std::size_t id = 0; id < segmenter.pieceCount(); ++id) {
        const std::string& piece = *segmenter.vocabulary().piece(static_cast<std::int64_t>(id));
        const double score = segmenter.score(static_cast<std::int32_t>(id));
        const std::string quoted = "piece " + std::to_string(id) + " \"" + foundation::JsonReading::cut(piece, 64) + "\"";
        if (!std::isfinite(score)) {
            throw LoadError::tokenizerLoadFailed(file + ": " + quoted + " has the score " + nonFiniteName(static_cast<float>(score)));
        }
        const auto first = segmenter.vocabulary().id(piece);
        if (first && *first != static_cast<std::int64_t>(id)) {
            throw LoadError::tokenizerLoadFailed(file + ": " + quoted + " is also piece " + std::to_string(*first));
        }
    }
    if (segmenter.longestPiece() > static_cast<std::size_t>(maxPieceScalars)) {
        throw LoadError::tokenizerLoadFailed(file + " holds a piece of " + std::to_string(segmenter.longestPiece()) +
                                             " characters, more than the " + std::to_string(maxPieceScalars) + " allowed");
    }
    return tokenizer;
}

std::vector<float> PocketTtsConstantsLoader::floatsFromBytes(const std::vector<std::uint8_t>& bytes) {
    static_assert(std::endian::native == std::endian::little, "the float files are little-endian");
    std::vector<float> values(bytes.size() / 4);
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

PocketTtsConstantsBundle PocketTtsConstantsLoader::load(const std::filesystem::path& repoDirectory) {
    const auto folder = repoDirectory / "constants_bin";
    PocketTtsConstantsBundle bundle;
    bundle.bosEmbedding = readSizedFloats(folder / "bos_emb.bin", "bos_emb", PocketTtsConstants::latentDim);
    bundle.textEmbedTable = readSizedFloats(folder / "text_embed_table.bin", "text_embed_table",
                                            static_cast<std::size_t>(PocketTtsConstants::vocabSize) * PocketTtsConstants::embeddingDim);
    const auto tokenizerPath = folder / "tokenizer.model";
    if (!std::filesystem::exists(tokenizerPath)) throw LoadError::fileNotFound("tokenizer.model");
    bundle.tokenizer = loadTokenizer(tokenizerPath);
    logger().info("Loaded PocketTTS constants from " + repoDirectory.filename().string());
    return bundle;
}

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(const std::string& name, const std::filesystem::path& repoDirectory) {
    const std::string cleaned = alphanumericOnly(name);
    if (cleaned.empty()) throw LoadError::fileNotFound("invalid voice name: " + name);
    const std::string item = cleaned + "_audio_prompt";
    PocketTtsVoiceData voice;
    voice.audioPrompt = readSizedFloats(repoDirectory / "constants_bin" / (item + ".bin"), item,
                                        static_cast<std::size_t>(PocketTtsConstants::voicePromptLength) * PocketTtsConstants::embeddingDim);
    voice.promptLength = PocketTtsConstants::voicePromptLength;
    logger().info("Loaded PocketTTS voice '" + cleaned + "' conditioning data");
    return voice;
}

}  // namespace sonaric
