#include "Sonaric/OfflineDiarizer/EmbeddingExport.hpp"

#include "Platform/Foundation/SystemError.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

namespace sonaric {

namespace {

template <typename Values>
bool allFinite(const Values& values) {
    for (auto v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

}  // namespace

void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int64_t>& assignments,
                      const std::string& path, const AppLogger& logger) {
    auto payloads = nlohmann::ordered_json::array();
    for (size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        // JSON has no form for these; refuse rather than write null in their place.
        if (!std::isfinite(e.startTime) || !std::isfinite(e.endTime) || !allFinite(e.embedding256) ||
            !allFinite(e.rho128)) {
            throw OfflineDiarizationError::exportFailed("embedding " + std::to_string(i) +
                                                        " holds a value that is not finite");
        }
        nlohmann::ordered_json payload;
        payload["chunkIndex"] = e.chunkIndex;
        payload["speakerIndex"] = e.speakerIndex;
        payload["startFrame"] = e.startFrame;
        payload["endFrame"] = e.endFrame;
        payload["startTime"] = e.startTime;
        payload["endTime"] = e.endTime;
        payload["embedding256"] = e.embedding256;
        payload["rho128"] = e.rho128;
        payload["cluster"] = i < assignments.size() ? assignments[i] : int64_t{-1};
        payloads.push_back(std::move(payload));
    }
    const std::string bytes = payloads.dump();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (file) file.close();
    if (!file) {
        const int code = errno == ENOENT ? foundation::SystemError::fileNoSuchFile : foundation::SystemError::fileWriteUnknown;
        throw foundation::SystemError(foundation::SystemError::cocoaDomain, code, std::filesystem::path(path),
                                      "Could not write " + path + ": " + std::strerror(errno));
    }
    logger.info("Exported " + std::to_string(payloads.size()) + " embeddings to " + path);
}

}  // namespace sonaric
