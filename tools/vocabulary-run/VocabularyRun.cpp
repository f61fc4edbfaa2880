// vocabulary-run CTC_FOLDER VOCABULARY AUDIO [PARAKEET_FOLDER]
//
// Loads the CTC models (and their tokenizer) from CTC_FOLDER and a vocabulary (".json": the JSON
// form, anything else: the simple text form), spots the vocabulary's terms in AUDIO and prints
// them with scores and frames. With PARAKEET_FOLDER it also transcribes the audio and prints the
// transcript before and after rescoring towards the vocabulary.

#include "Sonaric/ASR/AsrManager.hpp"
#include "Sonaric/ASR/AsrModels.hpp"
#include "Sonaric/Audio/AudioConverter.hpp"
#include "Sonaric/Vocabulary/CtcKeywordSpotter.hpp"
#include "Sonaric/Vocabulary/CtcModels.hpp"
#include "Sonaric/Vocabulary/CtcTokenizer.hpp"

#include <nlohmann/json.hpp>

#include <iostream>

namespace {

sonaric::CustomVocabularyContext loadVocabulary(const std::filesystem::path& file) {
    return file.extension() == ".json" ? sonaric::CustomVocabularyContext::load(file)
                                       : sonaric::CustomVocabularyContext::loadFromSimpleFormat(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::cerr << "usage: vocabulary-run CTC_FOLDER VOCABULARY AUDIO [PARAKEET_FOLDER]\n";
        return 2;
    }
    try {
        const std::filesystem::path ctcFolder = argv[1];
        const auto models = sonaric::CtcModels::loadDirect(ctcFolder, sonaric::CtcModelVariant::ctc110m);
        const auto tokenizer = sonaric::CtcTokenizer::load(ctcFolder);
        auto vocabulary = loadVocabulary(argv[2]);
        // Terms without CTC ids get them from the CTC tokenizer; terms it cannot encode are dropped.
        std::vector<sonaric::CustomVocabularyTerm> terms;
        for (auto& term : vocabulary.terms) {
            if (!term.ctcTokenIds) {
                auto ids = tokenizer->encode(term.text);
                if (ids.empty()) continue;
                term.ctcTokenIds = std::move(ids);
            }
            terms.push_back(std::move(term));
        }
        vocabulary.terms = std::move(terms);
        vocabulary.checkCtcTokenIds(models.vocabulary.size(), argv[2]);
        const auto samples = sonaric::AudioConverter().resampleAudioFile(std::filesystem::path(argv[3]));
        const int blankId = static_cast<int>(models.vocabulary.size());
        auto spotter = std::make_shared<sonaric::CtcKeywordSpotter>(models, blankId);
        const auto spotted = spotter->spotKeywords(samples, vocabulary);

        nlohmann::ordered_json out;
        out["terms"] = vocabulary.terms.size();
        out["frames"] = spotted.totalFrames;
        out["frameDuration"] = spotted.frameDuration;
        auto& detections = out["detections"] = nlohmann::ordered_json::array();
        for (const auto& d : spotted.detections) {
            detections.push_back({{"term", d.term.text}, {"score", d.score}, {"startFrame", d.startFrame},
                                  {"endFrame", d.endFrame}, {"startTime", d.startTime}, {"endTime", d.endTime}});
        }
        if (argc == 5) {
            sonaric::AsrManager plain;
            plain.initialize(sonaric::AsrModels::load(argv[4]));
            const auto before = plain.transcribe(samples, sonaric::AudioSource::system);
            plain.configureVocabularyBoosting(vocabulary, models);
            const auto after = plain.transcribe(samples, sonaric::AudioSource::system);
            out["before"] = before.text;
            out["after"] = after.text;
            out["appliedTerms"] = after.ctcAppliedTerms.value_or(std::vector<std::string>{});
        }
        std::cout << out.dump(2) << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "vocabulary-run: " << e.what() << "\n";
        return 1;
    }
}
