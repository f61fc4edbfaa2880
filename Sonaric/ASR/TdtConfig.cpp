#include "Sonaric/ASR/TdtConfig.hpp"

#include <stdexcept>
#include <utility>

namespace sonaric {

TdtConfig TdtConfig::defaults() {
    static const TdtConfig value{};
    return value;
}

std::optional<std::string> TdtConfig::validationError() const {
    const std::pair<const char*, int> counts[] = {{"maxSymbolsPerStep", maxSymbolsPerStep},
                                                  {"blankId", blankId},
                                                  {"boundarySearchFrames", boundarySearchFrames},
                                                  {"maxTokensPerChunk", maxTokensPerChunk},
                                                  {"consecutiveBlankLimit", consecutiveBlankLimit}};
    for (const auto& [name, value] : counts) {
        if (value < 0) return std::string(name) + " must not be negative (is " + std::to_string(value) + ")";
    }
    if (durationBins.empty()) return std::string("durationBins must hold at least one bin");
    for (std::size_t k = 0; k < durationBins.size(); ++k) {
        if (durationBins[k] < 0) {
            return "durationBins[" + std::to_string(k) + "] must not be negative (is " + std::to_string(durationBins[k]) + ")";
        }
    }
    return std::nullopt;
}

void TdtConfig::validate() const {
    if (auto error = validationError()) throw std::invalid_argument("Invalid TDT configuration: " + *error);
}

}  // namespace sonaric
