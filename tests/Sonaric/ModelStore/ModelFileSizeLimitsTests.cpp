// Every loader that reads a model or vocabulary file whole checks its size first: a file over the
// loader's bound, of any size (a sparse one costs nothing to make), fails at once with an error
// that names the file and the bound, without reading or allocating it.

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/Mil/ProgramModel.hpp"
#include "Platform/Foundation/RegularFile.hpp"
#include "Sonaric/Streaming/Tokenizer.hpp"
#include "Sonaric/TTS/PocketTtsConstants.hpp"
#include "Sonaric/TTS/PocketTtsConstantsLoader.hpp"
#include "Sonaric/TTS/PocketTtsVoiceCloner.hpp"
#include "Sonaric/Vocabulary/CustomVocabularyContext.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <stdlib.h>

namespace sonaric {
namespace {

namespace fs = std::filesystem;

const fs::path kCoreMLFixtures = fs::path(MURMLY_TEST_FIXTURES_DIR) / "coreml";

class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "model-file-limits-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~Scratch() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

/// A loader: from a scratch folder, the file it reads whole (made ready around it) and the call
/// that loads it.
struct Loader {
    const char* name;
    std::uint64_t bound;
    std::function<fs::path(const fs::path& folder)> place;
    std::function<void(const fs::path& file)> load;
};

std::string failureOf(const std::function<void()>& load) {
    try {
        load();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "loaded";
}

fs::path copied(const fs::path& from, const fs::path& folder) {
    fs::copy(from, folder / from.filename(), fs::copy_options::recursive);
    return folder / from.filename();
}

TEST(ModelFileSizeLimits, AFileOverItsLoadersBoundFailsBeforeItIsRead) {
    const std::uint64_t voiceBytes = std::uint64_t{PocketTtsVoiceCloner::maxVoiceFrames} * 1024 * sizeof(float);
    const std::uint64_t promptBytes =
        std::uint64_t{PocketTtsConstants::voicePromptLength} * PocketTtsConstants::embeddingDim * sizeof(float);
    const Loader loaders[] = {
        {"model.mil", coreml::mil::ProgramModel::kMaxProgramBytes,
         [](const fs::path& f) { return copied(kCoreMLFixtures / "lstm_step.mlmodelc", f) / "model.mil"; },
         [](const fs::path& file) { coreml::MLModel model(file.parent_path()); }},
        {"model.mlmodel of a package", coreml::mil::ProgramModel::kMaxProgramBytes,
         [](const fs::path& f) {
             return copied(kCoreMLFixtures / "lstm_step.mlpackage", f) / "Data" / "com.apple.CoreML" / "model.mlmodel";
         },
         [](const fs::path& file) { coreml::MLModel::compileModel(file.parent_path().parent_path().parent_path()); }},
        {"streaming model's vocabulary", foundation::JsonLimits{}.maxBytes,
         [](const fs::path& f) { return f / "vocab.json"; }, [](const fs::path& file) { Tokenizer tokenizer(file); }},
        {"custom vocabulary, JSON", CustomVocabularyContext::maxJsonFileBytes,
         [](const fs::path& f) { return f / "vocabulary.json"; },
         [](const fs::path& file) { CustomVocabularyContext::load(file); }},
        {"custom vocabulary, simple text", CustomVocabularyContext::maxSimpleFileBytes,
         [](const fs::path& f) { return f / "vocabulary.txt"; },
         [](const fs::path& file) { CustomVocabularyContext::loadFromSimpleFormat(file); }},
        {"synthesis voice prompt", 2 * promptBytes,
         [](const fs::path& f) {
             fs::create_directories(f / "constants_bin");
             return f / "constants_bin" / "alba_audio_prompt.bin";
         },
         [](const fs::path& file) {
             PocketTtsConstantsLoader::loadVoice("alba", file.parent_path().parent_path());
         }},
        {"synthesis tokenizer", PocketTtsConstantsLoader::maxTokenizerBytes,
         [](const fs::path& f) { return f / "tokenizer.model"; },
         [](const fs::path& file) { PocketTtsConstantsLoader::loadTokenizer(file); }},
        {"cloned voice", 2 * voiceBytes, [](const fs::path& f) { return f / "voice.bin"; },
         [](const fs::path& file) { PocketTtsVoiceCloner::loadVoice(file); }},
    };
    for (const auto& loader : loaders) {
        for (const std::uint64_t size : {loader.bound + 1, std::uint64_t{100} << 30}) {
            SCOPED_TRACE(std::string(loader.name) + ", " + std::to_string(size) + " bytes");
            Scratch scratch;
            const fs::path file = loader.place(scratch.path());
            std::ofstream(file, std::ios::trunc).close();
            fs::resize_file(file, size);
            const std::string failure = failureOf([&] { loader.load(file); });
            const std::string expected = file.string() + ": holds " + foundation::RegularFile::sizeText(size) +
                                         ", more than the " + foundation::RegularFile::sizeText(loader.bound) +
                                         " allowed for this file";
            EXPECT_NE(failure.find(expected), std::string::npos) << failure;
        }
    }
}

}  // namespace
}  // namespace sonaric
