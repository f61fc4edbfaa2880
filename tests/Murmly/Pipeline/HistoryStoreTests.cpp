#include "Murmly/Pipeline/HistoryService.hpp"
#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Platform/Persistence/Database.hpp"
#include "Platform/Persistence/ModelContainer.hpp"
#include "Platform/Persistence/PersistenceError.hpp"

#include "tests/support/EventLoopProgress.hpp"
#include "tests/support/SqliteWriteGate.hpp"
#include "tests/support/StorageFaults.hpp"

#include <QSignalSpy>
#include <QTimer>
#include <QTest>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using murmly::HistoryService;
using murmly::TranscriptionRecord;
using murmly::TranscriptionResult;
using persistence::ModelContainer;
using namespace std::chrono_literals;

const auto baseTime = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789));

TranscriptionResult result(std::string text, std::chrono::seconds offset = 0s) {
    return {std::move(text), "en", 0.25, 3.5, "Whisper", baseTime + offset};
}

std::vector<std::string> texts(const std::vector<std::shared_ptr<TranscriptionRecord>>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record->text());
    return out;
}

class HistoryStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("history-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        const char* old = std::getenv("XDG_DATA_HOME");
        oldDataHome_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    }
    void TearDown() override {
        if (oldDataHome_) ::setenv("XDG_DATA_HOME", oldDataHome_->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path root_;
    std::optional<std::string> oldDataHome_;
};

TEST_F(HistoryStoreTest, RecordsRoundTripThroughThePrivateStoreAtTheDefaultPlace) {
    const auto path = TranscriptionRecord::defaultStorePath();
    EXPECT_EQ(path, root_ / "data" / "Murmly" / "history.sqlite");
    std::string firstId;
    {
        ModelContainer container(path, TranscriptionRecord::schema());
        HistoryService history;
        history.setModelContext(&container.mainContext());
        auto plain = history.store(result("hello world"), "hello world");
        auto enhanced = history.store(result("um hello", 5s), "Hello.");
        firstId = plain->id().toString();
        EXPECT_FALSE(plain->enhancedText());
        EXPECT_EQ(enhanced->enhancedText(), "Hello.");
        EXPECT_EQ(container.storedSchemaVersion(), "1.0.0");
        EXPECT_TRUE(history.flush(10s));
        history.setModelContext(nullptr);
    }
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    ModelContainer reopened(path, TranscriptionRecord::schema());
    const auto records = TranscriptionRecord::fetch(reopened.mainContext());
    ASSERT_EQ(texts(records), (std::vector<std::string>{"um hello", "hello world"}));  // newest first
    const auto& stored = *records[1];
    EXPECT_EQ(stored.id().toString(), firstId);
    EXPECT_FALSE(stored.enhancedText());
    EXPECT_EQ(stored.language(), "en");
    EXPECT_EQ(stored.engineName(), "Whisper");
    EXPECT_EQ(stored.transcriptionDuration(), 0.25);
    EXPECT_EQ(stored.audioDuration(), 3.5);
    EXPECT_EQ(stored.timestamp(), baseTime);  // the result's time, to the nanosecond
    EXPECT_EQ(records[0]->displayText(), "Hello.");
    EXPECT_EQ(stored.displayText(), "hello world");
    // A row read twice is one object.
    EXPECT_EQ(TranscriptionRecord::fetch(reopened.mainContext())[1], records[1]);
}

TEST_F(HistoryStoreTest, TheEnhancedTextIsKeptOnlyWhenEnhancementChangedTheText) {
    ModelContainer container(root_ / "h.sqlite", TranscriptionRecord::schema());
    HistoryService history;
    history.setModelContext(&container.mainContext());
    struct Case {
        const char* raw;
        const char* pasted;
        std::optional<std::string> enhanced;
        const char* display;
    };
    const Case cases[] = {
        {"same words", "same words", std::nullopt, "same words"},
        {"raw", "Raw.", "Raw.", "Raw."},
        {"raw", "", "", ""},  // an empty enhancement is kept as such
        {"  ", "  ", std::nullopt, "  "},
    };
    for (const auto& c : cases) {
        const auto record = history.store(result(c.raw), c.pasted);
        EXPECT_EQ(record->enhancedText(), c.enhanced) << c.pasted;
        EXPECT_EQ(record->displayText(), c.display) << c.pasted;
    }
    // Two dictations of the same words are two records.
    const auto a = history.store(result("again"), "again");
    const auto b = history.store(result("again"), "again");
    EXPECT_NE(a, b);
    EXPECT_NE(a->id(), b->id());
    EXPECT_TRUE(history.flush(10s));
    EXPECT_EQ(TranscriptionRecord::fetch(container.mainContext(), "again").size(), 2u);
    history.setModelContext(nullptr);
}

TEST_F(HistoryStoreTest, SearchTreatsSqlCharactersAsPlainText) {
    ModelContainer container(root_ / "h.sqlite", TranscriptionRecord::schema());
    auto& context = container.mainContext();
    const std::vector<std::string> stored = {"100% sure", "100 percent", "a_b", "axb", "back\\slash", "it's 'quoted'", "DROP TABLE"};
    int offset = 0;
    for (const auto& text : stored) context.insert(TranscriptionRecord::make(result(text, std::chrono::seconds(offset++)), std::nullopt));
    context.insert(TranscriptionRecord::make(result("plain", 100s), "enhanced 50%"));
    context.save();
    struct Case {
        const char* search;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"%", {"plain", "100% sure"}},
        {"_", {"a_b"}},
        {"\\", {"back\\slash"}},
        {"'", {"it's 'quoted'"}},
        {"'; DELETE FROM transcription_record; --", {}},
        {"100", {"100 percent", "100% sure"}},
        {"drop", {"DROP TABLE"}},
        {"", {"plain", "DROP TABLE", "it's 'quoted'", "back\\slash", "axb", "a_b", "100 percent", "100% sure"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(texts(TranscriptionRecord::fetch(context, c.search)), c.found) << c.search;
    }
}

TEST_F(HistoryStoreTest, TheServiceTellsObserversOfNewContextsAndSavedChanges) {
    ModelContainer first(root_ / "a.sqlite", TranscriptionRecord::schema());
    ModelContainer second(root_ / "b.sqlite", TranscriptionRecord::schema());
    HistoryService history;
    QSignalSpy contextChanged(&history, &HistoryService::modelContextChanged);
    QSignalSpy recordsChanged(&history, &HistoryService::recordsChanged);

    EXPECT_FALSE(history.store(result("lost"), "lost"));  // no context: nothing stored
    history.setModelContext(nullptr);
    history.setModelContext(&first.mainContext());
    history.setModelContext(&first.mainContext());
    EXPECT_EQ(contextChanged.count(), 1);

    const auto record = history.store(result("x"), "x");
    ASSERT_TRUE(QTest::qWaitFor([&] { return recordsChanged.count() == 1; }, 10000));
    EXPECT_TRUE(record->isPersisted());
    // The written record is the one the main context hands out for its row.
    EXPECT_EQ(TranscriptionRecord::fetch(first.mainContext()).front(), record);
    first.mainContext().remove(record);
    first.mainContext().save();
    EXPECT_EQ(recordsChanged.count(), 2);
    EXPECT_TRUE(TranscriptionRecord::fetch(first.mainContext()).empty());

    history.setModelContext(&second.mainContext());
    EXPECT_EQ(contextChanged.count(), 2);
    first.mainContext().insert(TranscriptionRecord::make(result("elsewhere"), std::nullopt));
    first.mainContext().save();
    EXPECT_EQ(recordsChanged.count(), 2);  // the old context is no longer watched
    history.setModelContext(nullptr);
}

// Another program (a backup, a sync tool) holds the history's write lock while dictations are
// stored: the user is told once, nothing is lost, and a retry writes them once the lock goes.
TEST_F(HistoryStoreTest, ADictationWhoseSaveFailedIsToldOnceAndWrittenByARetry) {
    const auto path = root_ / "h.sqlite";
    ModelContainer container(path, TranscriptionRecord::schema());
    HistoryService history;
    history.setModelContext(&container.mainContext());
    QSignalSpy failed(&history, &HistoryService::saveFailed);
    QSignalSpy saved(&history, &HistoryService::saved);
    {
        murmly::testing::SqliteLockHolder locker(path);
        ASSERT_TRUE(locker.held());
        EXPECT_TRUE(history.store(result("first"), "first"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return failed.count() == 1; }, 10000));
        EXPECT_NE(failed.at(0).at(0).toString().indexOf("locked"), -1) << failed.at(0).at(0).toString().toStdString();
        history.store(result("second", 1s), "second");
        EXPECT_EQ(failed.count(), 1);  // not again while it keeps failing
        EXPECT_TRUE(history.hasUnsavedRecords());
    }
    // No further dictation: the retry alone writes both.
    ASSERT_TRUE(QTest::qWaitFor([&] { return saved.count() == 1; }, 15000));
    EXPECT_FALSE(history.hasUnsavedRecords());
    ModelContainer other(path, TranscriptionRecord::schema());
    EXPECT_EQ(texts(TranscriptionRecord::fetch(other.mainContext())), (std::vector<std::string>{"second", "first"}));
    history.setModelContext(nullptr);
}

// The application ends while the lock is still held: the save is tried until it goes through,
// within the limit, and gives up without a hang when it cannot.
TEST_F(HistoryStoreTest, WhatWaitsIsWrittenBeforeTheEnd) {
    const auto path = root_ / "h.sqlite";
    ModelContainer container(path, TranscriptionRecord::schema());
    HistoryService history;
    history.setModelContext(&container.mainContext());
    auto locker = std::make_unique<murmly::testing::SqliteLockHolder>(path);
    ASSERT_TRUE(locker->held());
    history.store(result("at the end"), "at the end");
    ASSERT_TRUE(history.hasUnsavedRecords());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(history.flush(2500ms));  // the lock stays: given up
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    std::thread release([&] {
        std::this_thread::sleep_for(500ms);
        locker->release();
    });
    EXPECT_TRUE(history.flush(5000ms));
    release.join();
    ModelContainer other(path, TranscriptionRecord::schema());
    EXPECT_EQ(texts(TranscriptionRecord::fetch(other.mainContext())), std::vector<std::string>{"at the end"});
    history.setModelContext(nullptr);
}

// Another program holds the history's lock while dictations are stored, one of them while a
// save already waits: each save waits out SQLite's busy timeout (2 s) on the history's worker,
// never on the GUI thread, and once the lock goes every record is written in the order stored.
TEST_F(HistoryStoreTest, AHeldLockNeverStallsTheEventLoop) {
    const auto path = root_ / "h.sqlite";
    murmly::testing::SqliteWriteGate gate;  // before the history's connections, which it must see
    ModelContainer container(path, TranscriptionRecord::schema());
    HistoryService history;
    history.setModelContext(&container.mainContext());
    QSignalSpy failed(&history, &HistoryService::saveFailed);
    QSignalSpy saved(&history, &HistoryService::saved);
    auto locker = std::make_unique<murmly::testing::SqliteLockHolder>(path);
    ASSERT_TRUE(locker->held());
    // The first save waits at the gate as long as the test wants: the interface goes on meanwhile,
    // a dictation stored then waits for it, and the GUI thread never asks for the lock itself.
    gate.close();
    // Timestamps out of order, so that only the order of writing shows which came first.
    history.store(result("one", 30s), "one");
    history.store(result("two", 10s), "two");
    EXPECT_TRUE(QTest::qWaitFor([&] { return gate.waiting() == 1; }, 20000))
        << "the save never reached the worker";
    EXPECT_TRUE(murmly::testing::eventLoopRunsWhile([&] { return gate.waiting() == 1 && failed.isEmpty(); }));
    history.store(result("three", 20s), "three");
    gate.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.count() == 1; }, 20000));
    EXPECT_EQ(gate.writesOfClosingThread(), 0u) << "the GUI thread wrote to the history";
    EXPECT_EQ(failed.count(), 1);
    EXPECT_TRUE(history.hasUnsavedRecords());
    locker.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return saved.count() == 1; }, 15000));
    EXPECT_FALSE(history.hasUnsavedRecords());
    persistence::Database reading(path, persistence::Database::Access::readOnly);
    auto query = reading.prepare("SELECT text FROM transcription_record ORDER BY rowid");
    std::vector<std::string> written;
    while (query.step()) written.push_back(query.text(0));
    EXPECT_EQ(written, (std::vector<std::string>{"one", "two", "three"}));
    // The interface's context reads them, newest first.
    EXPECT_EQ(texts(TranscriptionRecord::fetch(container.mainContext())), (std::vector<std::string>{"one", "three", "two"}));
    history.setModelContext(nullptr);
}

}  // namespace
