#pragma once

#include "Platform/Foundation/HubAddress.hpp"

namespace sonaric {

/// The model store decides proxies and where a token may travel by the one hub client's rules.
using HubAddress = foundation::HubAddress;

}  // namespace sonaric
