#include "Sonaric/Diarizer/SendableSpeaker.hpp"

namespace sonaric {

std::string SendableSpeaker::displayName() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

}  // namespace sonaric
