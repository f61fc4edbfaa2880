#pragma once

#include "Platform/Foundation/CaseError.hpp"
#include "Platform/Foundation/HttpClient.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace sonaric {

enum class AssetDownloaderErrorCase { invalidResponse };

/// Fetches one remote asset to a local file, or a small one into memory, in one attempt.
class AssetDownloader {
public:
    using Bytes = std::vector<std::uint8_t>;

    /// How a fetched asset reaches its destination.
    struct TransferMode {
        /// Fetched into memory; the function stores the bytes at the destination.
        struct Data {
            std::function<void(const Bytes& data, const std::filesystem::path& destination)> store;
        };
        /// Downloaded to a temporary file beside the destination; the function moves it into place.
        struct File {
            std::function<void(const std::filesystem::path& temporaryFile, const std::filesystem::path& destination)>
                move;
        };
        std::variant<Data, File> mode;

        static TransferMode data(decltype(Data::store) store) { return {Data{std::move(store)}}; }
        static TransferMode file(decltype(File::move) move) { return {File{std::move(move)}}; }
    };

    struct Descriptor {
        std::string description;  ///< a readable name for log lines and errors
        std::string remoteURL;
        std::filesystem::path destinationURL;
        bool skipIfExists = true;
        TransferMode transferMode;
    };

    /// An answer that is not a 2xx response.
    class Error : public foundation::CaseError<AssetDownloaderErrorCase> {
    public:
        using Case = AssetDownloaderErrorCase;

        Error(std::string description, long statusCode);

        /// The asset's description.
        const std::string& assetDescription() const noexcept { return assetDescription_; }
        long statusCode() const noexcept { return statusCode_; }
        // description(): "Unexpected response (status <code>) while downloading <description>".

    private:
        std::string assetDescription_;
        long statusCode_;
    };

    /// Writes the bytes to a temporary file beside the destination and renames it into place.
    static void writeDataAtomically(const Bytes& data, const std::filesystem::path& destination);
    /// Removes what exists at the destination, then moves the temporary file there.
    static void moveReplacingExisting(const std::filesystem::path& temporaryFile,
                                      const std::filesystem::path& destination);

    /// Makes sure the asset is at its destination (returned). With `skipIfExists` and a file
    /// there, nothing is fetched. Nothing is written when the answer is not 2xx (Error).
    static std::filesystem::path ensure(const Descriptor& descriptor, const foundation::HttpClient& session,
                                        const AppLogger& logger, std::stop_token stop = {});

    /// The asset's bytes; Error for an answer that is not 2xx.
    static Bytes fetchData(const std::string& remoteURL, const std::string& description,
                           const foundation::HttpClient& session, const AppLogger& logger, std::stop_token stop = {});

    AssetDownloader() = delete;
};

}  // namespace sonaric
