#pragma once

namespace sonaric {

/// Which of the recogniser's decoder states a call uses (also the key of streaming sessions).
enum class AudioSource { microphone, system };

}  // namespace sonaric
