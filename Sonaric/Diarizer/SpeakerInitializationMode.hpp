#pragma once

namespace sonaric {

/// How SpeakerManager::initializeKnownSpeakers treats the database and identifiers already in it.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

}  // namespace sonaric
