#include "Sonaric/ModelStore/AssetDownloader.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <string_view>
#include <system_error>

namespace sonaric {

namespace fs = std::filesystem;

namespace {

struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

foundation::HttpRequest getRequest(const std::string& url) {
    foundation::HttpRequest request;
    request.method = "GET";
    request.url = url;
    return request;
}

}  // namespace

AssetDownloader::Error::Error(std::string description, long statusCode)
    : CaseError(Case::invalidResponse,
                "Unexpected response (status " + std::to_string(statusCode) + ") while downloading " + description),
      assetDescription_(std::move(description)),
      statusCode_(statusCode) {}

void AssetDownloader::writeDataAtomically(const Bytes& data, const fs::path& destination) {
    foundation::TemporaryFile temporary(destination, ".tmp");
    temporary.write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    temporary.commit(destination);
}

void AssetDownloader::moveReplacingExisting(const fs::path& temporaryFile, const fs::path& destination) {
    if (fs::exists(fs::symlink_status(destination))) {
        fs::remove(destination);
    }
    fs::rename(temporaryFile, destination);
}

fs::path AssetDownloader::ensure(const Descriptor& descriptor, const foundation::HttpClient& session,
                                 const AppLogger& logger, std::stop_token stop) {
    std::error_code error;
    if (descriptor.skipIfExists && fs::exists(descriptor.destinationURL, error)) {
        return descriptor.destinationURL;
    }
    fs::create_directories(descriptor.destinationURL.parent_path());
    logger.info("Downloading " + descriptor.description + "\u2026");

    if (const auto* file = std::get_if<TransferMode::File>(&descriptor.transferMode.mode)) {
        RemoveOnExit temporary{foundation::TemporaryFile::siblingPath(descriptor.destinationURL, ".download")};
        try {
            session.download(getRequest(descriptor.remoteURL), temporary.path, {}, stop);
        } catch (const foundation::HttpError& failure) {
            if (failure.kind() == foundation::HttpError::Kind::badStatus) {
                throw Error(descriptor.description, failure.statusCode());
            }
            throw;
        }
        file->move(temporary.path, descriptor.destinationURL);
    } else {
        const auto& data = std::get<TransferMode::Data>(descriptor.transferMode.mode);
        const foundation::HttpResponse response = session.send(getRequest(descriptor.remoteURL), stop);
        if (response.statusCode < 200 || response.statusCode > 299) {
            throw Error(descriptor.description, response.statusCode);
        }
        data.store(Bytes(response.body.begin(), response.body.end()), descriptor.destinationURL);
    }
    logger.info("Cached " + descriptor.description + " at " + descriptor.destinationURL.string());
    return descriptor.destinationURL;
}

AssetDownloader::Bytes AssetDownloader::fetchData(const std::string& remoteURL, const std::string& description,
                                                  const foundation::HttpClient& session, const AppLogger& logger,
                                                  std::stop_token stop) {
    logger.debug("Fetching " + description + " from " + remoteURL);
    const foundation::HttpResponse response = session.send(getRequest(remoteURL), stop);
    if (response.statusCode < 200 || response.statusCode > 299) {
        throw Error(description, response.statusCode);
    }
    return Bytes(response.body.begin(), response.body.end());
}

}  // namespace sonaric
