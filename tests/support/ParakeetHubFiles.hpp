#pragma once

// A fake hub serving a loadable Parakeet model set: the four fixture model folders and a
// one-token vocabulary, enough for the model store to fetch and the engines to load.

#include "Sonaric/ModelStore/ModelNames.hpp"
#include "tests/support/FakeModelHub.hpp"
#include "tests/support/ModelStoreTestSupport.hpp"

#include <string>

namespace murmly::test {

inline void addParakeetModelFiles(FakeModelHub& hub, const std::string& repo) {
    namespace names = sonaric::ModelNames::ASR;
    for (const auto& name : {names::decoderFile, names::encoderFile, names::jointFile, names::preprocessorFile}) {
        for (const auto& [path, content] : sonaric::test::modelFiles(name)) hub.addFile(repo, path, content);
    }
    hub.addFile(repo, names::vocabularyFile, R"({"0": "a"})");
}

}  // namespace murmly::test
