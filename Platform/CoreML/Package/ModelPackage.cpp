#include "Platform/CoreML/Package/ModelPackage.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/JsonReading.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

namespace coreml::package {

namespace {

[[noreturn]] void damaged(const std::filesystem::path& file, const std::string& message) {
    throw MLModelError(MLModelError::Code::damaged, file.string() + ": " + message, file);
}

/// "major.minor.patch" as three numbers; nullopt when the text is not of that form.
std::optional<std::array<unsigned, 3>> versionNumbers(const std::string& text) {
    std::array<unsigned, 3> parts{};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t k = 0; k < parts.size(); ++k) {
        auto [next, ec] = std::from_chars(p, end, parts[k]);
        if (ec != std::errc() || next == p) {
            return std::nullopt;
        }
        p = next;
        if (k + 1 < parts.size()) {
            if (p == end || *p != '.') {
                return std::nullopt;
            }
            ++p;
        }
    }
    if (p != end) {
        return std::nullopt;
    }
    return parts;
}

/// An item path must stay inside Data/: relative, without `..` or empty components.
bool isInsidePath(const std::string& text) {
    if (text.empty() || text.find('\0') != std::string::npos) {
        return false;
    }
    const std::filesystem::path path(text);
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) {
        return false;
    }
    for (const auto& part : path) {
        if (part == ".." || part == ".") {
            return false;
        }
    }
    return true;
}

}  // namespace

bool ModelPackage::isPackage(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path name = folder.lexically_normal();
    if (!name.has_filename()) {
        name = name.parent_path();
    }
    return name.extension() == ".mlpackage" || std::filesystem::exists(folder / "Manifest.json", ec);
}

ModelPackage::ModelPackage(const std::filesystem::path& folder) : folder_(folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        throw MLModelError(MLModelError::Code::fileNotFound, "model package " + folder.string() + " does not exist", folder);
    }
    const auto manifestFile = folder / "Manifest.json";
    if (!std::filesystem::is_regular_file(manifestFile, ec)) {
        damaged(manifestFile, "the package has no readable Manifest.json");
    }
    nlohmann::json manifest;
    try {
        manifest = foundation::JsonReading::readFile(manifestFile, {std::size_t{1} << 20, 16});
    } catch (const foundation::JsonReadingError& e) {
        damaged(manifestFile, std::string("malformed JSON: ") + e.reason());
    }
    if (!manifest.is_object()) {
        damaged(manifestFile, "the manifest is not a JSON object");
    }
    const auto version = manifest.find("fileFormatVersion");
    if (version == manifest.end() || !version->is_string()) {
        damaged(manifestFile, "the manifest has no fileFormatVersion");
    }
    const auto numbers = versionNumbers(version->get<std::string>());
    if (!numbers) {
        damaged(manifestFile, "fileFormatVersion '" + foundation::JsonReading::cut(version->get<std::string>(), 64) +
                                  "' is not of the form 1.0.0");
    }
    if (*numbers > std::array<unsigned, 3>{1, 0, 0}) {
        throw MLModelError(MLModelError::Code::unsupported,
                           manifestFile.string() + ": package format " + version->get<std::string>() +
                               " is newer than the 1.0.0 this reader knows",
                           manifestFile);
    }
    const auto root = manifest.find("rootModelIdentifier");
    const auto items = manifest.find("itemInfoEntries");
    if (root == manifest.end() || !root->is_string() || items == manifest.end() || !items->is_object()) {
        damaged(manifestFile, "the manifest needs rootModelIdentifier and itemInfoEntries");
    }
    // Identifiers are UUIDs in any case.
    const nlohmann::json* rootItem = nullptr;
    auto lower = [](std::string s) {
        for (char& c : s) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return s;
    };
    for (const auto& [key, item] : items->items()) {
        if (lower(key) == lower(root->get<std::string>())) {
            rootItem = &item;
        }
    }
    if (!rootItem || !rootItem->is_object()) {
        damaged(manifestFile, "the root item '" + foundation::JsonReading::cut(root->get<std::string>(), 64) +
                                  "' is not among the manifest's items");
    }
    const auto path = rootItem->find("path");
    if (path == rootItem->end() || !path->is_string() || !isInsidePath(path->get<std::string>())) {
        damaged(manifestFile, "the root item has no path inside the package's Data folder");
    }
    modelFile_ = folder / "Data" / path->get<std::string>();
    if (!std::filesystem::is_regular_file(modelFile_, ec)) {
        damaged(modelFile_, "the model file named by the manifest is missing");
    }
}

}  // namespace coreml::package
