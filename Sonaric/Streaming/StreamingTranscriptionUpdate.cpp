#include "Sonaric/Streaming/StreamingTranscriptionUpdate.hpp"

namespace sonaric {

std::vector<std::string> StreamingTranscriptionUpdate::tokens() const {
    std::vector<std::string> texts;
    texts.reserve(tokenTimings.size());
    for (const auto& timing : tokenTimings) texts.push_back(timing.token);
    return texts;
}

}  // namespace sonaric
