#include "Platform/Foundation/SystemError.hpp"

#include <utility>

namespace foundation {

namespace {

std::string defaultDescription(const std::string& domain, int code) {
    return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

}  // namespace

SystemError::SystemError(std::string domain, int code, std::optional<std::filesystem::path> filePath,
                         std::optional<std::string> description)
    : CaseError(caseOf(domain, code), description ? *description : defaultDescription(domain, code)),
      domain_(std::move(domain)),
      code_(code),
      filePath_(std::move(filePath)) {}

SystemError::Case SystemError::caseOf(const std::string& domain, int code) {
    if (domain == httpDomain) return Case::httpStatus;
    if (domain == cocoaDomain) {
        switch (code) {
        case fileNoSuchFile: return Case::fileNotFound;
        case fileReadCorruptFile: return Case::fileCorrupt;
        case fileWriteUnknown: return Case::fileWriteFailed;
        default: break;
        }
    }
    return Case::other;
}

}  // namespace foundation
