#include "Platform/Audio/AudioInputEngine.hpp"

#include "Platform/Audio/AudioInputError.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <cstring>
#include <string>
#include <vector>

namespace audio {
namespace {

// Asks the server for fragments well below one tap block, so that little audio can still be on
// its way when a recording stops.
constexpr std::uint32_t fragmentFrames = 1024;
constexpr pa_usec_t connectTimeLimit = 5 * PA_USEC_PER_SEC;

}  // namespace

struct AudioInputEngine::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    AudioFrameCount bufferSize = 0;
    TapBlock tap;
    FailureBlock onFailure;
    bool failureReported = false;
    std::optional<AudioFormat> tapFormat;
    std::vector<float> pending;  // recorded, not yet handed to the tap; interleaved
    bool recording = false;      // a stream reached the ready state and was not released since

    class Lock {
    public:
        explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    ~Impl() {
        if (!loop) return;
        stopStream();
        {
            Lock lock(loop);
            if (context) {
                pa_context_disconnect(context);
                pa_context_unref(context);
                context = nullptr;
            }
        }
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    static void signal(void* userdata) {
        pa_threaded_mainloop_signal(static_cast<Impl*>(userdata)->loop, 0);
    }

    // Caller holds the lock.
    std::string contextError() const {
        return context ? pa_strerror(pa_context_errno(context)) : "no context";
    }

    void connect() {
        if (!loop) {
            loop = pa_threaded_mainloop_new();
            if (!loop || pa_threaded_mainloop_start(loop) < 0) {
                throw AudioInputError(AudioInputError::Code::serverUnavailable, "cannot start the sound thread");
            }
        }
        Lock lock(loop);
        if (context && pa_context_get_state(context) == PA_CONTEXT_READY) return;
        if (context) {
            pa_context_unref(context);
            context = nullptr;
        }
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Murmly");
        if (!context) throw AudioInputError(AudioInputError::Code::serverUnavailable, "cannot create a context");
        pa_context_set_state_callback(context, [](pa_context*, void* userdata) {
            auto* impl = static_cast<Impl*>(userdata);
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(impl->context))) impl->reportFailure("the sound server went away");
            signal(userdata);
        }, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            throw AudioInputError(AudioInputError::Code::serverUnavailable, contextError());
        }
        // A server that accepts the connection and then never answers (stopped, hung) is given
        // up on after a while instead of libpulse's half minute.
        const pa_usec_t deadline = pa_rtclock_now() + connectTimeLimit;
        pa_time_event* wake = pa_context_rttime_new(context, deadline, [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
            signal(userdata);
        }, this);
        struct FreeWake {
            pa_threaded_mainloop* loop;
            pa_time_event* event;
            ~FreeWake() {
                if (event) pa_threaded_mainloop_get_api(loop)->time_free(event);
            }
        } freeWake{loop, wake};
        while (true) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) return;
            if (!PA_CONTEXT_IS_GOOD(state)) throw AudioInputError(AudioInputError::Code::serverUnavailable, contextError());
            if (pa_rtclock_now() >= deadline) {
                pa_context_disconnect(context);
                throw AudioInputError(AudioInputError::Code::serverUnavailable, "the sound server does not answer");
            }
            pa_threaded_mainloop_wait(loop);
        }
    }

    // Caller holds the lock.
    void await(pa_operation* operation) {
        if (!operation) return;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
        pa_operation_unref(operation);
    }

    std::optional<AudioFormat> defaultSourceFormat() {
        connect();
        Lock lock(loop);
        struct Query {
            Impl* impl;
            std::optional<pa_sample_spec> spec;
        } query{this, std::nullopt};
        await(pa_context_get_source_info_by_name(
            context, "@DEFAULT_SOURCE@",
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* q = static_cast<Query*>(userdata);
                if (eol == 0 && info) q->spec = info->sample_spec;
                signal(q->impl);
            },
            &query));
        if (!query.spec) return std::nullopt;
        return AudioFormat::makeStandard(query.spec->rate, query.spec->channels);
    }

    // Caller holds the lock. Moves everything the server has for us into pending.
    void readAvailable() {
        if (!stream) return;
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
            const std::size_t samples = bytes / sizeof(float);
            if (data) {
                const auto* floats = static_cast<const float*>(data);
                pending.insert(pending.end(), floats, floats + samples);
            } else {
                pending.insert(pending.end(), samples, 0.0f);  // a gap in the stream is silence
            }
            pa_stream_drop(stream);
        }
    }

    // Caller holds the lock. Hands pending audio to the tap in blocks; with flush, also the rest.
    void deliver(bool flush) {
        if (!tap || !tapFormat) {
            pending.clear();
            return;
        }
        const std::uint32_t channels = tapFormat->channelCount();
        std::size_t offset = 0;
        while (true) {
            const std::size_t frames = (pending.size() - offset) / channels;
            if (frames == 0 || (frames < bufferSize && !flush)) break;
            const auto count = static_cast<AudioFrameCount>(std::min<std::size_t>(frames, bufferSize));
            auto buffer = AudioPCMBuffer::make(*tapFormat, count);
            if (!buffer) break;
            float* const* blocks = buffer->floatChannelData();
            for (std::uint32_t c = 0; c < channels; ++c) {
                for (AudioFrameCount f = 0; f < count; ++f) blocks[c][f] = pending[offset + f * channels + c];
            }
            buffer->setFrameLength(count);
            offset += static_cast<std::size_t>(count) * channels;
            tap(*buffer);
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
        if (flush) pending.clear();
    }

    void startStream() {
        if (!tap || !tapFormat || bufferSize == 0) {
            throw AudioInputError(AudioInputError::Code::streamFailed, "no tap is installed");
        }
        connect();
        Lock lock(loop);
        if (stream) return;
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(tapFormat->sampleRate()),
                            static_cast<std::uint8_t>(tapFormat->channelCount())};
        if (!pa_sample_spec_valid(&spec)) {
            throw AudioInputError(AudioInputError::Code::streamFailed, "unsupported format " + tapFormat->description());
        }
        stream = pa_stream_new(context, "Murmly dictation", &spec, nullptr);
        if (!stream) throw AudioInputError(AudioInputError::Code::streamFailed, contextError());
        pa_stream_set_state_callback(stream, [](pa_stream* failed, void* userdata) {
            auto* impl = static_cast<Impl*>(userdata);
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(failed))) {
                const bool serverGone = impl->context && !PA_CONTEXT_IS_GOOD(pa_context_get_state(impl->context));
                impl->reportFailure(serverGone ? "the sound server went away" : "the input device was removed");
            }
            signal(userdata);
        }, this);
        pa_stream_set_read_callback(
            stream,
            [](pa_stream*, std::size_t, void* userdata) {
                auto* impl = static_cast<Impl*>(userdata);
                impl->readAvailable();
                impl->deliver(false);
            },
            this);
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(-1);
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(pa_frame_size(&spec) * fragmentFrames);
        if (pa_stream_connect_record(stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
            const std::string error = contextError();
            releaseStream();
            throw AudioInputError(AudioInputError::Code::streamFailed, error);
        }
        while (true) {
            const pa_stream_state_t state = pa_stream_get_state(stream);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) {
                const std::string error = contextError();
                releaseStream();
                throw AudioInputError(AudioInputError::Code::streamFailed, error);
            }
            pa_threaded_mainloop_wait(loop);
        }
        pending.clear();
        recording = true;
        failureReported = false;
    }

    // Caller holds the lock (or is the sound thread). Only a recording that was running fails;
    // a stream that never started is reported by startStream itself.
    void reportFailure(const std::string& reason) {
        if (!recording || failureReported) return;
        failureReported = true;
        // What arrived before the failure goes to the tap now, while it is still the recording's.
        readAvailable();
        deliver(false);
        if (onFailure) onFailure(reason);
    }

    // Caller holds the lock.
    void releaseStream() {
        recording = false;
        if (!stream) return;
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }

    void stopStream() {
        if (!loop) return;
        Lock lock(loop);
        if (!stream) return;
        readAvailable();
        deliver(true);
        releaseStream();
    }
};

AudioInputEngine::AudioInputEngine() : impl_(std::make_unique<Impl>()) {}

AudioInputEngine::~AudioInputEngine() = default;

std::optional<AudioFormat> AudioInputEngine::inputFormat() {
    try {
        return impl_->defaultSourceFormat();
    } catch (const AudioInputError&) {
        return std::nullopt;
    }
}

void AudioInputEngine::installTap(AudioFrameCount bufferSize, const AudioFormat& format, TapBlock block) {
    auto install = [&] {
        impl_->bufferSize = bufferSize;
        impl_->tapFormat = AudioFormat::makeStandard(format.sampleRate(), format.channelCount());
        impl_->tap = std::move(block);
    };
    if (impl_->loop) {
        Impl::Lock lock(impl_->loop);
        install();
    } else {
        install();
    }
}

void AudioInputEngine::removeTap() {
    auto remove = [&] {
        impl_->tap = nullptr;
        impl_->pending.clear();
    };
    if (impl_->loop) {
        Impl::Lock lock(impl_->loop);
        remove();
    } else {
        remove();
    }
}

void AudioInputEngine::setFailureHandler(FailureBlock block) {
    if (impl_->loop) {
        Impl::Lock lock(impl_->loop);
        impl_->onFailure = std::move(block);
    } else {
        impl_->onFailure = std::move(block);
    }
}

void AudioInputEngine::start() {
    impl_->startStream();
}

void AudioInputEngine::stop() {
    impl_->stopStream();
}

bool AudioInputEngine::isRunning() const {
    if (!impl_->loop) return false;
    Impl::Lock lock(impl_->loop);
    return impl_->stream != nullptr;
}

bool AudioInputEngine::isInputAvailable() {
    AudioInputEngine engine;
    return engine.inputFormat().has_value();
}

}  // namespace audio
