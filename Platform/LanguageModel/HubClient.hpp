#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace foundation {
class HttpClient;
class ModelHub;
struct ProxySettings;
}

namespace languagemodel {

/// Fetches model repositories from the model hub into a local cache, one folder per repository
/// (`<cache>/<owner>/<name>`). Files already present are reused; a missing one is downloaded to a
/// temporary file and renamed into place, so a broken download never leaves a partial file
/// under its real name. When every file a model needs is present, no request is made at all.
///
/// Addresses, token and proxies are those of the one hub client, foundation::ModelHub: the hub is
/// the address set with `setBaseURL`, else REGISTRY_URL, else MODEL_REGISTRY_URL, else the public
/// hub; a token from HF_TOKEN, HUGGING_FACE_HUB_TOKEN or HUGGINGFACEHUB_API_TOKEN is sent as a
/// bearer token over https or to a loopback host only; https_proxy and http_proxy are used when
/// they name a host and a port.
class HubClient {
public:
    using Progress = std::function<void(std::size_t filesDone, std::size_t fileCount)>;

    /// `http` defaults to a client with the proxies of the environment (see above).
    explicit HubClient(std::filesystem::path cacheRoot, std::shared_ptr<foundation::HttpClient> http = nullptr);
    ~HubClient();

    /// The shared client over `<user caches>/models`.
    static HubClient& shared();

    static std::string baseURL();
    static void setBaseURL(std::string url);
    static std::optional<std::string> token();
    /// Proxies from https_proxy / http_proxy that name a host and a port; others are logged and
    /// ignored.
    static foundation::ProxySettings proxySettings();

    const std::filesystem::path& cacheRoot() const { return cacheRoot_; }

    /// The local folder of `repositoryId` ("owner/name"). Throws LanguageModelError
    /// (invalidRepository) for an id that is not two plain path components.
    std::filesystem::path localFolder(const std::string& repositoryId) const;

    /// Makes sure the repository's files whose names match one of `patterns` ("*.json",
    /// "*.safetensors") are in the cache and returns the folder. Throws LanguageModelError
    /// (downloadFailed, invalidRepository).
    std::filesystem::path snapshot(const std::string& repositoryId, const std::string& revision,
                                   const std::vector<std::string>& patterns, const Progress& progress = {},
                                   std::stop_token stop = {});

private:
    std::filesystem::path cacheRoot_;
    std::shared_ptr<const foundation::ModelHub> hub_;
};

}  // namespace languagemodel
