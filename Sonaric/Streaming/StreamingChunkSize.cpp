#include "Sonaric/Streaming/StreamingChunkSize.hpp"

namespace sonaric {

const StreamingChunkGeometry& geometry(StreamingChunkSize size) {
    static const StreamingChunkGeometry ms160{2560, 17, 160, 2, 16, 1280, "160ms"};
    static const StreamingChunkGeometry ms320{10080, 64, 630, 4, 9, 5120, "320ms"};
    static const StreamingChunkGeometry ms1600{50928, 320, 3183, 20, 9, 25600, "1600ms"};
    switch (size) {
        case StreamingChunkSize::ms160: return ms160;
        case StreamingChunkSize::ms320: return ms320;
        case StreamingChunkSize::ms1600: return ms1600;
    }
    return ms160;
}

const char* chunkSizeName(StreamingChunkSize size) {
    switch (size) {
        case StreamingChunkSize::ms160: return "ms160";
        case StreamingChunkSize::ms320: return "ms320";
        case StreamingChunkSize::ms1600: return "ms1600";
    }
    return "ms160";
}

}  // namespace sonaric
