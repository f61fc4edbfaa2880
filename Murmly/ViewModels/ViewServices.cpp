#include "Murmly/ViewModels/ViewServices.hpp"

#include "Murmly/Engines/ModelManager.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Enhancement/LocalLLMModelManager.hpp"
#include "Murmly/ViewModels/MicTestBackend.hpp"
#include "Murmly/ViewModels/ViewClock.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"
#include "Platform/LoginItem/LoginItem.hpp"

namespace murmly {

ViewServices ViewServices::standard() {
    ViewServices services;
    services.defaults = &foundation::UserDefaults::standard();
    services.clock = &ViewClock::system();
    services.keyChecker = APIKeyCheck::standard();
    services.hotkeys = &hotkeys::GlobalHotkeys::shared();
    services.modelManager = &ModelManager::shared();
    services.registry = &STTEngineRegistry::shared();
    services.localModelManager = &LocalLLMModelManager::shared();
    services.loginItem = std::make_shared<loginitem::LoginItem>();
    services.micTestBackend = [] { return MicTestBackend::system(); };
    return services;
}

}  // namespace murmly
