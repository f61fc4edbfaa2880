#include "Murmly/Enhancement/UnavailableLLMProvider.hpp"

#include "Murmly/Pipeline/MurmlyError.hpp"

namespace murmly {

UnavailableLLMProvider::UnavailableLLMProvider(std::string name, std::string reason)
    : name_(std::move(name)), reason_(std::move(reason)) {}

std::string UnavailableLLMProvider::enhance(const std::string&, const std::string&) {
    throw MurmlyError::llmEnhancementFailed(reason_);
}

}  // namespace murmly
