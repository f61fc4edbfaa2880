#pragma once

// Helpers of the model-store tests: environment variables set for one test, a temporary cache
// folder, a capture of log lines, and tiny compiled-model folders the interpreter really loads.

#include "tests/support/LogCapture.hpp"
#include "tools/model-writer/ModelFolder.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sonaric::test {

/// Sets or unsets environment variables and puts the old values back when destroyed.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    void unset(const std::string& name) { set(name, std::nullopt); }

    /// Clears every variable the model store reads.
    void clearHubVariables() {
        for (const char* name : {"REGISTRY_URL", "MODEL_REGISTRY_URL", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN",
                                 "HUGGINGFACEHUB_API_TOKEN", "https_proxy", "http_proxy", "HTTPS_PROXY",
                                 "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
            unset(name);
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// A fresh folder under the temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("sonaric-modelstore-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// Log lines of one test, as "<category>: <message>".
using testsupport::LogCapture;

/// model.mil texts: one the interpreter runs (y = relu(x)), one with an operation it does not
/// know, and one cut off in the middle.
inline const std::string validProgram = R"(program(1.0)
{
    func main<ios16>(tensor<fp32, [1, 4]> x) {
            tensor<fp32, [1, 4]> y = relu(x = x)[name = string("y")];
        } -> (y);
}
)";
inline const std::string unsupportedProgram = R"(program(1.0)
{
    func main<ios16>(tensor<fp32, [1, 4]> x) {
            tensor<fp32, [1, 4]> y = frobnicate(x = x)[name = string("y")];
        } -> (y);
}
)";
inline const std::string damagedProgram = "program(1.0)\n{\n    func main<ios16>(tensor<fp32, [1, 4]> x) {\n";

/// The files of a compiled model folder `<name>` holding `program`, by path relative to the
/// folder the model folder sits in.
inline std::map<std::string, std::string> modelFiles(const std::string& name, const std::string& program = validProgram) {
    std::map<std::string, std::string> files;
    for (const auto& [path, content] : modelwriter::modelFolderFiles(program)) {
        files.emplace(name + "/" + path, content);
    }
    return files;
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Writes a model folder into `folder`.
inline void writeModel(const std::filesystem::path& folder, const std::string& name,
                       const std::string& program = validProgram) {
    modelwriter::writeModelFolder(folder / name, program);
}

/// Every regular file below `folder`, as paths relative to it.
inline std::vector<std::string> filesBelow(const std::filesystem::path& folder) {
    std::vector<std::string> files;
    if (!std::filesystem::exists(folder)) {
        return files;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files.push_back(std::filesystem::relative(entry.path(), folder).string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace sonaric::test
