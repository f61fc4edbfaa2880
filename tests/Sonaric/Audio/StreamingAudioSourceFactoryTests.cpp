#include "Sonaric/Audio/StreamingAudioSourceFactory.hpp"

#include "Sonaric/Audio/ArrayAudioSampleSource.hpp"
#include "Sonaric/Audio/AudioConverter.hpp"
#include "Sonaric/Audio/StreamingAudioError.hpp"
#include "tests/Platform/Audio/AudioTestSignals.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using audio::AudioFileType;
using sonaric::ArrayAudioSampleSource;
using sonaric::StreamingAudioError;
using sonaric::StreamingAudioSourceFactory;

namespace {

/// Points the process's temporary folder at a fresh folder for the test's lifetime.
class PrivateTemporaryFolder {
public:
    PrivateTemporaryFolder() {
        const char* old = std::getenv("TMPDIR");
        if (old != nullptr) {
            previous_ = old;
        }
        ::setenv("TMPDIR", folder_.path().c_str(), 1);
    }
    ~PrivateTemporaryFolder() {
        if (previous_) {
            ::setenv("TMPDIR", previous_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    const std::filesystem::path& path() const { return folder_.path(); }
    /// The conversion's temporary files in the folder.
    std::vector<std::filesystem::path> files() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
            if (entry.path().filename().string().rfind("sonaric-streaming-", 0) == 0) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

private:
    audiotest::TemporaryDirectory folder_;
    std::optional<std::string> previous_;
};

std::vector<float> readSource(const sonaric::StreamingAudioSampleSource& source) {
    std::vector<float> samples(static_cast<std::size_t>(source.sampleCount()));
    source.copySamples(samples.data(), 0, source.sampleCount());
    return samples;
}

std::string failureText(const std::filesystem::path& url) {
    try {
        StreamingAudioSourceFactory().makeDiskBackedSource(url, 16000);
    } catch (const StreamingAudioError& error) {
        return error.description();
    }
    ADD_FAILURE() << "made a source from " << url;
    return {};
}

}  // namespace

TEST(ArrayAudioSampleSourceTest, CopiesTheOverlapOfTheRequestAndTheSamples) {
    const ArrayAudioSampleSource source({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    struct Case {
        std::int64_t offset;
        std::int64_t count;
        std::vector<float> expected;  // first elements of a destination pre-filled with -1
    };
    for (const Case& c : {Case{-3, 4, {0, 1, 2, 3, -1}}, Case{8, 5, {8, 9, -1, -1, -1}},
                          Case{10, 3, {-1, -1, -1, -1, -1}}, Case{2, 0, {-1, -1, -1, -1, -1}},
                          Case{0, -2, {-1, -1, -1, -1, -1}}}) {
        SCOPED_TRACE(std::to_string(c.offset) + ", " + std::to_string(c.count));
        std::vector<float> destination(5, -1.0f);
        source.copySamples(destination.data(), c.offset, c.count);
        EXPECT_EQ(destination, c.expected);
    }
    std::vector<float> untouched{-1.0f};
    ArrayAudioSampleSource({}).copySamples(untouched.data(), 0, 1);
    EXPECT_EQ(untouched[0], -1.0f);
}

// A long file, converted block by block into a private headerless temporary file, holds the
// same samples as the file converted whole in memory.
TEST(StreamingAudioSourceFactoryTest, ConvertsFilesBlockByBlockIntoAPrivateRawFile) {
    const PrivateTemporaryFolder temporary;
    const audiotest::TemporaryDirectory inputs;
    const auto left = audiotest::tone(440.0, 44100, 100000);
    const auto right = audiotest::tone(2000.0, 44100, 100000, 0.2);
    audiotest::writeFile(inputs / "long.wav", AudioFileType::wavInt16, 44100, {left, right});
    audiotest::writeFile(inputs / "call.mp3", AudioFileType::mp3, 8000, {audiotest::tone(440.0, 8000, 40000)});

    for (const char* name : {"long.wav", "call.mp3"}) {
        SCOPED_TRACE(name);
        const auto [source, seconds] = StreamingAudioSourceFactory().makeDiskBackedSource(inputs / name, 16000);
        EXPECT_GE(seconds, 0.0);

        const auto file = source.fileURL();
        EXPECT_EQ(file.parent_path(), temporary.path());
        EXPECT_EQ(file.filename().string().rfind("sonaric-streaming-", 0), 0u);
        EXPECT_EQ(file.extension(), ".raw");
        EXPECT_EQ(std::filesystem::file_size(file), static_cast<std::uintmax_t>(source.sampleCount()) * 4);
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);

        const auto whole = sonaric::AudioConverter().resampleAudioFile(inputs / name);
        const auto streamed = readSource(source);
        ASSERT_EQ(streamed.size(), whole.size());
        EXPECT_LT(audiotest::maxDifference(streamed, whole, 0, whole.size()), 1e-6);
        // The file holds nothing but the samples.
        const std::string raw = audiotest::readBytes(file);
        EXPECT_EQ(std::memcmp(raw.data(), whole.data(), 64), 0);

        source.cleanup();
    }
    EXPECT_TRUE(temporary.files().empty());
}

// Copies share the mapping, which outlives the file; cleanup may be called again.
TEST(StreamingAudioSourceFactoryTest, CleanupRemovesTheFileOnceAndCopiesStayReadable) {
    const PrivateTemporaryFolder temporary;
    const audiotest::TemporaryDirectory inputs;
    audiotest::writeFile(inputs / "short.flac", AudioFileType::flacInt16, 48000, {audiotest::tone(300.0, 48000, 4800)});
    const auto [source, seconds] = StreamingAudioSourceFactory().makeDiskBackedSource(inputs / "short.flac", 16000);
    const auto copy = source;
    const auto before = readSource(copy);
    ASSERT_EQ(before.size(), 1600u);

    source.cleanup();
    EXPECT_FALSE(std::filesystem::exists(source.fileURL()));
    EXPECT_NO_THROW(source.cleanup());
    EXPECT_EQ(readSource(copy), before);
    std::vector<float> tail(4, -1.0f);
    copy.copySamples(tail.data(), 1598, 4);
    EXPECT_EQ(tail, (std::vector<float>{before[1598], before[1599], -1.0f, -1.0f}));
}

TEST(StreamingAudioSourceFactoryTest, EmptyFileGivesAnEmptySource) {
    const PrivateTemporaryFolder temporary;
    const audiotest::TemporaryDirectory inputs;
    audiotest::writeFile(inputs / "empty.wav", AudioFileType::wavInt16, 44100, {{}});
    const auto [source, seconds] = StreamingAudioSourceFactory().makeDiskBackedSource(inputs / "empty.wav", 16000);
    EXPECT_EQ(source.sampleCount(), 0);
    EXPECT_EQ(std::filesystem::file_size(source.fileURL()), 0u);
    float untouched = -1.0f;
    source.copySamples(&untouched, 0, 1);
    EXPECT_EQ(untouched, -1.0f);
    source.cleanup();
}

// Failures say what went wrong and with which file, and leave no temporary file behind.
TEST(StreamingAudioSourceFactoryTest, FailuresNameTheFileAndLeaveNothingBehind) {
    const PrivateTemporaryFolder temporary;
    const audiotest::TemporaryDirectory inputs;
    audiotest::writeBytes(inputs / "notes.wav", "not audio\n");
    audiotest::writeFile(inputs / "whole.flac", AudioFileType::flacInt16, 48000, {audiotest::tone(440, 48000, 96000)});
    const std::string flac = audiotest::readBytes(inputs / "whole.flac");
    audiotest::writeBytes(inputs / "cut.flac", flac.substr(0, flac.size() / 2));

    const std::string notAudio = failureText(inputs / "notes.wav");
    EXPECT_EQ(notAudio.rfind("Processing failed: Streaming audio source creation failed: ", 0), 0u) << notAudio;
    EXPECT_NE(notAudio.find("notes.wav"), std::string::npos);

    const std::string cut = failureText(inputs / "cut.flac");
    EXPECT_EQ(cut.rfind("Processing failed: Failed while reading audio: ", 0), 0u) << cut;
    EXPECT_NE(cut.find("cut.flac"), std::string::npos);

    EXPECT_TRUE(temporary.files().empty());
}
