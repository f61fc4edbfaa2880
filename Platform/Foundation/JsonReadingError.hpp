#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <string>

namespace foundation {

enum class JsonReadingErrorCase {
    unreadable,      ///< the file is missing, cannot be opened or cannot be read in full
    tooLarge,        ///< more bytes than the reader allows
    tooDeep,         ///< nested more deeply than the reader allows
    notJson,         ///< the text does not parse as JSON
    invalidContent,  ///< JSON that does not hold what the reader expects (a type, a field, a range)
};

/// A JSON text from outside the program that cannot be read: not JSON, larger or more deeply
/// nested than allowed, not a file at all, or not what its reader expects. The message is
/// "<source>: <reason>"; it names the source (usually the file) and never repeats more than a
/// short excerpt of the text.
class JsonReadingError : public CaseError<JsonReadingErrorCase> {
public:
    using Case = JsonReadingErrorCase;

    JsonReadingError(Case errorCase, std::string source, std::string reason);

    const std::string& source() const noexcept { return source_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string source_;
    std::string reason_;
};

}  // namespace foundation
