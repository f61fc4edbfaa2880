#include "bench/support/VocabularyJson.hpp"

#include <cstdio>

namespace benchsupport {

std::string vocabularyJson(std::size_t bytes) {
    std::string text = R"({"terms":[)";
    char term[32];
    for (std::size_t n = 0;; ++n) {
        const int length = std::snprintf(term, sizeof term, R"(%s{"text":"t%07zu"})", n ? "," : "", n);
        if (text.size() + static_cast<std::size_t>(length) + 2 > bytes) break;
        text.append(term, static_cast<std::size_t>(length));
    }
    return text + "]}";
}

}  // namespace benchsupport
