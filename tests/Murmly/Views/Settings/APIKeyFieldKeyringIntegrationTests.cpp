// The key field's Save and Remove with a keyring that never answers (a locked collection whose
// unlock prompt nobody answers): the keychain call waits for its time limit off the GUI thread,
// the interface keeps running, and the field then says the key was not stored.
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "Murmly/Enhancement/APIKeyCheck.hpp"
#include "tests/support/ManualViewClock.hpp"
#include "Murmly/Views/Settings/APIKeyField.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Keychain/SecretServiceKeychain.hpp"
#include "tests/support/EventLoopProgress.hpp"
#include "tests/support/QtTestEnvironment.hpp"
#include "tests/support/SilentSecretService.hpp"

#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace murmly {
namespace {

using namespace std::chrono_literals;

TEST(APIKeyFieldKeyring, ALockedKeyringNeverFreezesTheInterface) {
    testing::SilentSecretService service;
    ASSERT_TRUE(service.ready()) << service.problem();
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::optional<std::string> oldBus = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", service.address().c_str(), 1);
    // A shorter limit than the application's 15 s, so that the test waits less; long enough that
    // the event loop of a loaded machine runs within it.
    constexpr auto limit = 4s;
    auto keys = std::make_shared<APIKeyStore>(std::make_shared<keychain::SecretServiceKeychain>(limit),
                                              foundation::UserDefaults::standard(), "com.murmly.tests.locked");

    ManualViewClock clock;
    APIKeyField field(APIKeyProvider::openai, foundation::UserDefaults::standard(), clock,
                      [](APIKeyProvider, std::function<void(KeyCheckResult)>) {}, keys);
    field.startEditing();
    field.findChild<QLineEdit*>("keyInput")->setText("sk-0123456789abcdefghijklmn");
    const auto begun = std::chrono::steady_clock::now();
    field.saveKey();
    EXPECT_TRUE(testing::eventLoopRunsWhile([&] { return field.isSaving(); }))
        << "the save held up the event loop";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !field.isSaving(); }, 30000));
    EXPECT_GE(std::chrono::steady_clock::now() - begun, limit - 100ms);  // the keychain call did wait
    ASSERT_TRUE(field.statusMessage());
    EXPECT_TRUE(field.statusMessage()->isError) << field.statusMessage()->text.toStdString();
    EXPECT_TRUE(field.isEditing());  // what was typed stays
    EXPECT_FALSE(field.hasKey());

    if (oldBus) ::setenv("DBUS_SESSION_BUS_ADDRESS", oldBus->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace murmly
