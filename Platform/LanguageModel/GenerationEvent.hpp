#pragma once

#include <string>
#include <variant>

namespace languagemodel {

/// Why a generation ended.
enum class StopReason { endToken, tokenLimit, contextLimit, cancelled };

/// What a generation reports at its end.
struct GenerateCompletionInfo {
    int promptTokenCount = 0;
    int generationTokenCount = 0;
    double promptTime = 0.0;      ///< seconds spent on the prompt
    double generateTime = 0.0;    ///< seconds spent generating
    StopReason stopReason = StopReason::endToken;

    double promptTokensPerSecond() const { return promptTime > 0 ? promptTokenCount / promptTime : 0.0; }
    double tokensPerSecond() const { return generateTime > 0 ? generationTokenCount / generateTime : 0.0; }
};

/// A tool call the model asked for. Models run here produce none; the case exists so that callers
/// handle every kind of event.
struct ToolCall {
    std::string name;
    std::string arguments;
};

/// One event of a generation's stream: a piece of text (whole characters), the completion
/// information (always last), or a tool call.
using GenerationEvent = std::variant<std::string, GenerateCompletionInfo, ToolCall>;

}  // namespace languagemodel
