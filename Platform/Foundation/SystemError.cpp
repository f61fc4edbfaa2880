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
    : std::runtime_error(description ? *description : defaultDescription(domain, code)),
      domain_(std::move(domain)),
      code_(code),
      filePath_(std::move(filePath)) {}

}  // namespace foundation
