#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace foundation {

/// What a SystemError reports, as its domain and code say it.
enum class SystemErrorCase {
    fileNotFound,     ///< Cocoa domain, fileNoSuchFile
    fileCorrupt,      ///< Cocoa domain, fileReadCorruptFile: a file or folder that is not what it should be
    fileWriteFailed,  ///< Cocoa domain, fileWriteUnknown
    httpStatus,       ///< HTTP domain: the code is the status of the answer
    other,            ///< any other domain or code; the code tells it apart
};

/// An error identified by a domain and a code, optionally about one file: the file-system
/// errors ("Cocoa" domain) and the status errors of protocols ("HTTP" domain, the status as
/// code) that several components report in the same shape. The case follows from the domain
/// and the code.
class SystemError : public CaseError<SystemErrorCase> {
public:
    using Case = SystemErrorCase;

    static constexpr const char* cocoaDomain = "NSCocoaErrorDomain";
    static constexpr const char* httpDomain = "HTTP";

    /// Codes of the Cocoa domain.
    static constexpr int fileNoSuchFile = 4;
    static constexpr int fileReadCorruptFile = 259;
    static constexpr int fileWriteUnknown = 512;

    /// Without a description the text is "The operation couldn’t be completed. (<domain> error <code>.)".
    SystemError(std::string domain, int code, std::optional<std::filesystem::path> filePath = std::nullopt,
                std::optional<std::string> description = std::nullopt);

    /// The case of an error of `domain` with `code`.
    static Case caseOf(const std::string& domain, int code);

    const std::string& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }
    const std::optional<std::filesystem::path>& filePath() const noexcept { return filePath_; }

    bool is(const std::string& domain, int code) const { return domain_ == domain && code_ == code; }

private:
    std::string domain_;
    int code_;
    std::optional<std::filesystem::path> filePath_;
};

}  // namespace foundation
