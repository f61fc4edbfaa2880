#pragma once

namespace sonaric {

/// The public name of the Core ML diarizer beside DiarizerModels; it has no members.
enum class CoreMLDiarizer {};

}  // namespace sonaric
