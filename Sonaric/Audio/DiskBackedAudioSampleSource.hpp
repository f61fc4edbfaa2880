#pragma once

#include "Sonaric/Audio/StreamingAudioSampleSource.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace sonaric {

/// Samples in a headerless file of 32-bit floats, mapped into memory so that reading does
/// not load the whole file. Copies share the mapping and the file; the file lives until one
/// of them calls `cleanup()`, and the mapping stays readable after that for as long as a copy
/// holds it.
class DiskBackedAudioSampleSource final : public StreamingAudioSampleSource {
public:
    /// A read-only memory mapping of a whole file.
    class MappedData {
    public:
        /// Maps the file; throws std::system_error when it cannot be opened or mapped.
        explicit MappedData(const std::filesystem::path& path);
        ~MappedData();
        MappedData(const MappedData&) = delete;
        MappedData& operator=(const MappedData&) = delete;

        const std::uint8_t* data() const { return data_; }
        std::size_t size() const { return size_; }

    private:
        const std::uint8_t* data_ = nullptr;
        std::size_t size_ = 0;
    };

    DiskBackedAudioSampleSource(std::shared_ptr<const MappedData> mappedData, std::filesystem::path fileURL);

    const MappedData& mappedData() const { return *mappedData_; }
    /// Bytes per sample: always 4.
    std::int64_t floatStride() const { return 4; }
    const std::filesystem::path& fileURL() const { return fileURL_; }

    /// The mapped byte count divided by 4.
    std::int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

    /// Deletes the file; errors are ignored, so a second call does nothing visible.
    void cleanup() const;

private:
    std::shared_ptr<const MappedData> mappedData_;
    std::filesystem::path fileURL_;
    std::int64_t sampleCount_;
};

}  // namespace sonaric
