// Audio files, as every reader of audio takes them.

#include "../Format.hpp"

#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/AudioFile.hpp"

#include <stdexcept>

namespace hostilefiles {
namespace {

const FormatRegistration registration("audio", [](std::vector<Format>& formats, const Seeds& seeds) {
    formats.push_back({"audio", seeds.fixtures / "whisper" / "tone-3s.wav", {}, false, [](const std::filesystem::path& file) {
                           // Read block by block and converted to 16 kHz mono, as every reader of audio does.
                           audio::AudioFile audioFile(file);
                           auto block = audio::AudioPCMBuffer::make(audioFile.processingFormat(), 16384);
                           auto converter = audio::AudioConverter::make(audioFile.processingFormat(), *audio::AudioFormat::makeStandard(16000, 1));
                           if (!block || !converter) throw std::runtime_error("no conversion for " + audioFile.processingFormat().description());
                           std::size_t frames = 0;
                           converter->convertAvailable(
                               [&](audio::AudioFrameCount, audio::AudioConverter::InputStatus& status) {
                                   audioFile.read(*block);
                                   status = block->frameLength() > 0 ? audio::AudioConverter::InputStatus::haveData
                                                                     : audio::AudioConverter::InputStatus::endOfStream;
                                   return &*block;
                               },
                               [&](const audio::AudioPCMBuffer& converted) { frames += converted.frameLength(); });
                       }});
});

}  // namespace
}  // namespace hostilefiles
