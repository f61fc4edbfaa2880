#include "Sonaric/TTS/PocketTtsConstantsLoader.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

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

std::vector<float> readSizedFloats(const std::filesystem::path& path, const std::string& item, std::size_t expected) {
    if (!std::filesystem::exists(path)) throw PocketTtsConstantsLoader::LoadError::fileNotFound(item);
    std::vector<float> values = PocketTtsConstantsLoader::floatsFromBytes(PocketTtsConstantsLoader::readFile(path));
    if (values.size() != expected) throw PocketTtsConstantsLoader::LoadError::invalidSize(item, expected, values.size());
    return values;
}

}  // namespace

PocketTtsConstantsLoader::LoadError::LoadError(Case errorCase, std::string text, std::size_t expected, std::size_t actual)
    : std::runtime_error(errorCase == Case::fileNotFound     ? "PocketTTS constants file not found: " + text
                         : errorCase == Case::invalidSize    ? "PocketTTS constants file " + text + " has " + std::to_string(actual) +
                                                                " values, expected " + std::to_string(expected)
                                                             : "PocketTTS tokenizer failed to load: " + text),
      case_(errorCase), text_(std::move(text)), expected_(expected), actual_(actual) {}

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

std::vector<std::uint8_t> PocketTtsConstantsLoader::readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "Cannot read " + path.string());
    const std::streamsize size = file.tellg();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max<std::streamsize>(size, 0)));
    file.seekg(0);
    if (size > 0 && !file.read(reinterpret_cast<char*>(bytes.data()), size)) {
        throw std::system_error(EIO, std::generic_category(), "Cannot read " + path.string());
    }
    return bytes;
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
    const auto tokenizerBytes = readFile(tokenizerPath);
    try {
        bundle.tokenizer = std::make_shared<const SentencePieceTokenizer>(tokenizerBytes);
    } catch (const SentencePieceProto::ParseError& error) {
        throw LoadError::tokenizerLoadFailed(error.what());
    }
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
