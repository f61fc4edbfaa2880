// The application meets a history and a settings file that cannot be written, as they were found:
// a second process holding the history's write lock, a history file whose mode forbids writing,
// and a settings folder whose mode forbids writing (the test drops the capabilities that let root
// write anyway). Nothing is set aside or lost, and the user is told, at start in the start-up
// message and while running by desktop notifications (a fake notification service listens).
#include "Murmly/App/DesktopNotifier.hpp"
#include "Murmly/MurmlyApp.hpp"
#include "Murmly/Pipeline/HistoryService.hpp"
#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Persistence/ModelContainer.hpp"
#include "tests/support/FakeDBusService.hpp"
#include "tests/support/StorageFaults.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace murmly {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> storedTexts() {
    persistence::ModelContainer history(TranscriptionRecord::defaultStorePath(), TranscriptionRecord::schema());
    std::vector<std::string> texts;
    for (const auto& record : TranscriptionRecord::fetch(history.mainContext())) texts.push_back(record->text());
    return texts;
}

int filesSetAside() {
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(TranscriptionRecord::defaultStorePath().parent_path())) {
        if (entry.path().filename().string().find(".corrupt-") != std::string::npos) ++aside;
    }
    return aside;
}

// The summaries of the notifications received so far.
QStringList summaries(const testing::FakeDBusService& server) {
    QStringList out;
    for (const auto& call : server.calls) out << call.arguments().value(3).toString();
    return out;
}

bool waitForNotice(const testing::FakeDBusService& server, const char* summary, int timeoutMs = 15000) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!summaries(server).contains(summary) && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return summaries(server).contains(summary);
}

TEST(StorageFaultsIntegrationTest, AHistoryAndSettingsThatCannotBeWrittenAreKeptAndTheUserIsTold) {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run inside tools/with-desktop.sh";
    auto& settings = foundation::UserDefaults::standard();
    (void)settings.takeLoadError();
    settings.set("isOnboardingComplete", true);
    settings.set("selectedSTTEngine", "whisper");  // no model file: the background load ends at once
    const fs::path store = TranscriptionRecord::defaultStorePath();
    fs::remove(store);
    const int asideBefore = filesSetAside();
    {
        persistence::ModelContainer history(store, TranscriptionRecord::schema());
        history.mainContext().insert(TranscriptionRecord::make({"earlier", "en", 0.1, 1.0, "Parakeet", {}}, std::nullopt));
        history.mainContext().save();
    }
    testing::FakeDBusService server(DesktopNotifier::serviceName, DesktopNotifier::objectPath);
    ASSERT_TRUE(server.registered());

    // The history file cannot be written at start: read, kept, and said.
    ASSERT_EQ(::chmod(store.c_str(), 0400), 0);
    {
        testing::WithoutFileOverride asUser;
        MurmlyApp app;
        EXPECT_TRUE(app.startupProblems().contains("The history cannot be written for now"))
            << app.startupProblems().toStdString();
    }
    ASSERT_EQ(::chmod(store.c_str(), 0600), 0);
    EXPECT_EQ(filesSetAside(), asideBefore);

    // Another program holds the write lock at start and while dictations are stored.
    testing::SqliteLockHolder locker(store);
    ASSERT_TRUE(locker.held());
    MurmlyApp app;
    EXPECT_TRUE(app.startupProblems().isEmpty()) << app.startupProblems().toStdString();
    app.start();
    app.historyService().store({"while locked", "en", 0.1, 1.0, "Parakeet", std::chrono::system_clock::now()},
                              "while locked");
    EXPECT_TRUE(waitForNotice(server, MurmlyApp::historyNotSavedNotice)) << summaries(server).join(", ").toStdString();
    locker.release();
    EXPECT_TRUE(waitForNotice(server, MurmlyApp::historySavedNotice)) << summaries(server).join(", ").toStdString();
    EXPECT_EQ(storedTexts(), (std::vector<std::string>{"while locked", "earlier"}));
    EXPECT_EQ(filesSetAside(), asideBefore);

    // The settings folder cannot be written: the change holds, is said, and is saved once it can be.
    const fs::path folder = settings.path().parent_path();
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    {
        testing::WithoutFileOverride asUser;
        settings.set("llmEnabled", true);
        EXPECT_TRUE(waitForNotice(server, MurmlyApp::settingsNotSavedNotice)) << summaries(server).join(", ").toStdString();
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    EXPECT_TRUE(waitForNotice(server, MurmlyApp::settingsSavedNotice)) << summaries(server).join(", ").toStdString();
    EXPECT_TRUE(foundation::UserDefaults(settings.path()).bool_("llmEnabled"));
    settings.set("llmEnabled", false);
}

}  // namespace
}  // namespace murmly
