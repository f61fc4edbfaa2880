#pragma once

#include <string>

namespace tokenizers {

/// One message of a conversation: its role ("system", "user", "assistant") and its text.
struct ChatMessage {
    std::string role;
    std::string content;
};

}  // namespace tokenizers
