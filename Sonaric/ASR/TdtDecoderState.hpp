#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <memory>
#include <optional>

namespace sonaric {

/// The recurrent state of the transducer's prediction network, kept between decode calls so
/// that one recording can be decoded in pieces.
///
/// The two state arrays are held by reference: copies of a state share the same buffers, and
/// the decoder writes each new recurrent state into them in place.
struct TdtDecoderState {
    /// [2, 1, 640] float32: hidden and cell state of the two recurrent layers.
    std::shared_ptr<coreml::MLMultiArray> hiddenState;
    std::shared_ptr<coreml::MLMultiArray> cellState;
    /// The last non-blank token emitted.
    std::optional<int> lastToken;
    /// The prediction network's projection for the current token, cached so that steps without
    /// a new token need not run the network (null when absent).
    std::shared_ptr<coreml::MLMultiArray> predictorOutput;
    /// Encoder frames the last decode call ran past its valid frames (negative when it stopped
    /// early); absent before the first call and after the final piece of an audio.
    std::optional<int> timeJump;

    static constexpr std::int64_t layers = 2;
    static constexpr std::int64_t hiddenSize = 640;

    /// Zero-filled arrays, nothing else set. Throws what the allocation throws.
    TdtDecoderState();

    /// A new state; stops the process with "Failed to allocate decoder state: " when the
    /// arrays cannot be made.
    static TdtDecoderState makeZeroed();

    /// Zeroes both arrays in place (the same objects stay) and clears the three optionals.
    void reset();

    /// Takes "h_out" and "c_out" of a prediction-network result by reference, where present.
    void update(const coreml::MLFeatureProvider& output);
};

/// Copies the source's elements into the destination by row-major linear index (the source
/// must have at least as many).
void copyElements(coreml::MLMultiArray& destination, const coreml::MLMultiArray& source);

}  // namespace sonaric
