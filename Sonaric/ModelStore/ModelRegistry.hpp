#pragma once

#include "Platform/Foundation/CaseError.hpp"
#include "Platform/Foundation/ModelHub.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <optional>
#include <stdexcept>
#include <string>

namespace sonaric {

enum class ModelRegistryErrorCase { invalidURL };

/// Where the toolkit's models come from: the model hub's base address (set in the process, from
/// REGISTRY_URL or MODEL_REGISTRY_URL, or the public hub), the listing and file addresses of a
/// repository, and the proxies of the model store's connections (https_proxy, http_proxy), by
/// the rules of the one hub client, foundation::ModelHub.
class ModelRegistry {
public:
    /// An address that could not be built from its parts.
    class Error : public foundation::CaseError<ModelRegistryErrorCase> {
    public:
        using Case = ModelRegistryErrorCase;

        /// description(): "Invalid URL construction: " followed by the text.
        explicit Error(std::string text);

        /// The composed text that is not an address.
        const std::string& text() const noexcept { return text_; }

    private:
        std::string text_;
    };

    /// One proxy: the host and port of an HTTP proxy server.
    using ProxyEntry = foundation::ModelHub::ProxyEntry;
    /// The proxies for hub connections by the scheme of the request.
    using ProxyConfiguration = foundation::ModelHub::Proxies;

    /// The public hub, used when nothing else names one.
    static constexpr const char* publicHubURL = foundation::ModelHub::publicHubURL;

    /// The override when set, else REGISTRY_URL, else MODEL_REGISTRY_URL (read afresh every
    /// time; a variable that is present wins even when empty), else the public hub. Nothing is
    /// trimmed or checked.
    static std::string baseURL();
    /// Replaces every later base address, for the rest of the process.
    static void setBaseURL(std::string url);

    /// The revision the toolkit's models are fetched at.
    static constexpr const char* revision = "main";

    /// baseURL + "/api/models/" + repository + "/" + path, verbatim. Throws Error.
    static std::string apiModelsURL(const std::string& repository, const std::string& path);
    /// The listing of a folder of the repository (its top without one): apiModelsURL of
    /// "tree/main", followed by "/" + folder when a folder is given; verbatim. Throws Error.
    static std::string listingURL(const std::string& repository, const std::string& folder = {});
    /// baseURL + "/" + repository + "/resolve/main/" + path, verbatim. Throws Error.
    static std::string resolveURL(const std::string& repository, const std::string& path);

    /// The proxies named by https_proxy and http_proxy (lower case only), each of which must be
    /// an address with a host and an explicit port; others are logged and left out. Nothing
    /// when neither gives an entry.
    static std::optional<ProxyConfiguration> proxyConfiguration();

    /// A hub's notices as log lines of `logger`: info as info, the rest as warnings.
    static foundation::ModelHub::Notice noticesTo(const AppLogger& logger);

    /// Category "ModelRegistry".
    static const AppLogger& logger();
};

}  // namespace sonaric
