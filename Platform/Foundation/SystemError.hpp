#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace foundation {

/// An error identified by a domain and a code, optionally about one file: the file-system
/// errors ("Cocoa" domain) and the status errors of protocols ("HTTP" domain, the status as
/// code) that several components report in the same shape.
class SystemError : public std::runtime_error {
public:
    static constexpr const char* cocoaDomain = "NSCocoaErrorDomain";
    static constexpr const char* httpDomain = "HTTP";

    /// Codes of the Cocoa domain.
    static constexpr int fileNoSuchFile = 4;
    static constexpr int fileReadCorruptFile = 259;

    /// Without a description the text is "The operation couldn’t be completed. (<domain> error <code>.)".
    SystemError(std::string domain, int code, std::optional<std::filesystem::path> filePath = std::nullopt,
                std::optional<std::string> description = std::nullopt);

    const std::string& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }
    const std::optional<std::filesystem::path>& filePath() const noexcept { return filePath_; }
    std::string description() const { return what(); }

    bool is(const std::string& domain, int code) const { return domain_ == domain && code_ == code; }

private:
    std::string domain_;
    int code_;
    std::optional<std::filesystem::path> filePath_;
};

}  // namespace foundation
