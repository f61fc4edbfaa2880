// The enhancement step of a dictation against fake Claude and OpenAI services on 127.0.0.1: the
// real enhancer, providers and key store, with a scripted engine and a recorded paste.
#include "DictationFakes.hpp"

#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "Murmly/Enhancement/KeyVerification.hpp"
#include "Murmly/Core/LLMProviderType.hpp"
#include "Murmly/Enhancement/LLMEnhancer.hpp"
#include "Murmly/Enhancement/ServiceEndpoint.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Pipeline/HistoryService.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Views/StatusPill/StatusBarPanel.hpp"
#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Murmly/ViewModels/ErrorMessage.hpp"
#include "Murmly/Views/StatusPill/StatusBarView.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Keychain/Keychain.hpp"
#include "Platform/Persistence/ModelContainer.hpp"
#include "tests/support/LoopbackServer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

namespace murmly {
namespace {

using nlohmann::json;
using test::runUntil;

struct Vendor {
    std::string provider;  // "llmProvider"
    APIKeyProvider key;
    const char* baseVariable;
    std::string path;
    std::function<std::string(const std::string&)> replyWith;
};

const std::vector<Vendor> vendors{
    {"claude", APIKeyProvider::claude, ServiceEndpoint::claudeOverrideVariable, "/v1/messages",
     [](const std::string& answer) { return json{{"content", {{{"type", "text"}, {"text", answer}}}}}.dump(); }},
    {"openai", APIKeyProvider::openai, ServiceEndpoint::openAIOverrideVariable, "/v1/chat/completions",
     [](const std::string& answer) {
         return json{{"choices", {{{"message", {{"role", "assistant"}, {"content", answer}}}}}}}.dump();
     }},
};

// Both services on one loopback server, answering with the current status and body.
class FakeServices {
public:
    FakeServices() {
        auto handler = [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            response.status = status_;
            response.set_content(body_, "application/json");
        };
        for (const auto& vendor : vendors) server_.http().Post(vendor.path, handler);
        server_.start();
    }
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    std::string url() const { return server_.url(""); }
    std::size_t requests() const { return server_.requests().size(); }

private:
    test::LoopbackServer server_;
    std::mutex mutex_;
    int status_ = 200;
    std::string body_;
};

class DictationEnhancementTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        services_ = new FakeServices;
        for (const auto& vendor : vendors) ::setenv(vendor.baseVariable, services_->url().c_str(), 1);
        // The real keychain of the test desktop, under a service of the tests' own.
        keys_ = new std::shared_ptr<APIKeyStore>(std::make_shared<APIKeyStore>(
            keychain::Keychain::standard(), foundation::UserDefaults::standard(), "com.murmly.tests.dictation"));
        for (const auto& vendor : vendors) (*keys_)->save("sk-test-0123456789-abcdefghij", vendor.key);
    }
    static void TearDownTestSuite() {
        for (const auto& vendor : vendors) (*keys_)->delete_(vendor.key);
        delete keys_;
        delete services_;
    }

    DictationEnhancementTest() {
        auto& defaults = foundation::UserDefaults::standard();
        defaults.set("llmEnabled", true);
        defaults.set("enhancementPromptId", "clean");
        history_.setModelContext(&container_.mainContext());
        orchestrator_.configure(&enhancer_, &history_);
        QObject::connect(&appState_, &AppState::recordingStateChanged, [this] {
            states_.push_back(appState_.recordingState());
            if (appState_.recordingState() == RecordingState::enhancing) enhancingText_ = appState_.statusText();
        });
    }
    ~DictationEnhancementTest() override {
        foundation::UserDefaults::standard().remove("llmEnabled");
        foundation::UserDefaults::standard().remove("llmProvider");
    }

    void dictate() {
        states_.clear();
        orchestrator_.startRecording();
        ASSERT_TRUE(runUntil([&] { return appState_.recordingState() == RecordingState::recording; }));
        showedEnhanceStage_ = test::pillOf(orchestrator_)->hostingView()->showEnhanceStage();
        orchestrator_.stopRecording();
        ASSERT_TRUE(runUntil([&] { return appState_.recordingState() == RecordingState::idle; }));
    }

    static FakeServices* services_;
    static std::shared_ptr<APIKeyStore>* keys_;
    std::filesystem::path storePath_ = std::filesystem::temp_directory_path() /
                                       ("enhancement-" + std::to_string(::getpid()) + ".sqlite");
    test::RemovedDatabase removed_{storePath_};
    persistence::ModelContainer container_{storePath_, TranscriptionRecord::schema()};
    HistoryService history_;
    LLMEnhancer enhancer_{*keys_, foundation::UserDefaults::standard()};
    std::shared_ptr<test::ScriptedEngine> engine_ = std::make_shared<test::ScriptedEngine>("Parakeet", STTEngineType::parakeet);
    STTEngineRegistry registry_{engine_, engine_, foundation::UserDefaults::standard()};
    test::DesktopRecord desktop_;
    AppState appState_;
    ErrorPresenter errors_;
    DictationOrchestrator orchestrator_{appState_, errors_, registry_, test::desktopServices(), desktop_.seams()};
    std::vector<RecordingState> states_;
    std::string enhancingText_;  // the status while the last dictation was enhanced
    bool showedEnhanceStage_ = false;
};
FakeServices* DictationEnhancementTest::services_ = nullptr;
std::shared_ptr<APIKeyStore>* DictationEnhancementTest::keys_ = nullptr;

TEST_F(DictationEnhancementTest, TheEnhancedTextIsPastedAndStoredBesideTheRawTranscript) {
    engine_->text = "um so hello world";
    for (const auto& vendor : vendors) {
        SCOPED_TRACE(vendor.provider);
        foundation::UserDefaults::standard().set("llmProvider", vendor.provider);
        services_->answer(200, vendor.replyWith("Hello, world."));
        dictate();
        EXPECT_TRUE(showedEnhanceStage_);
        EXPECT_EQ(states_, (std::vector<RecordingState>{RecordingState::recording, RecordingState::transcribing,
                                                        RecordingState::enhancing, RecordingState::pasting,
                                                        RecordingState::idle}));
        EXPECT_EQ(enhancingText_, "Enhancing with " + std::string(displayName(llmProviderTypeFromRawValue(vendor.provider).value())) + "...");
        EXPECT_EQ(desktop_.pastedTexts().back(), "Hello, world.");
        EXPECT_EQ(appState_.lastEnhancedText(), "Hello, world.");
        EXPECT_EQ(appState_.lastTranscription(), "Hello, world.");
        ASSERT_TRUE(history_.flush(std::chrono::seconds(10)));
        const auto newest = TranscriptionRecord::fetch(container_.mainContext()).front();
        EXPECT_EQ(newest->text(), "um so hello world");
        EXPECT_EQ(newest->enhancedText(), "Hello, world.");
        EXPECT_FALSE(errors_.showingError());
    }
}

// An answer that would work a terminal (an end of bracketed paste then a line feed runs what
// follows; a window title; a bell) is pasted and stored as its printable text only, with the API
// key redacted in that text, and an answer of invisible characters only is no answer: the raw
// transcript is pasted.
TEST_F(DictationEnhancementTest, OnlyTheAnswersPrintableTextIsPastedAndStored) {
    engine_->text = "um so list the files";
    const struct {
        std::string answer;
        std::string pasted;
        std::optional<std::string> stored;
    } cases[] = {
        {"List the files.\x1b[201~\nrm -rf ~\x1b]0;pwned\x07\n", "List the files.\nrm -rf ~", "List the files.\nrm -rf ~"},
        {"\u200b\ufeff", "um so list the files", std::nullopt},
        // The stored key, split by controls that the filter drops, is redacted all the same.
        {"Key: sk-test-\x1b[0m0123456789-abcdefghij", "Key: [API key]", "Key: [API key]"},
        {"Key: sk-test-0123\u20664567\u206989-abc\x01" "defghij", "Key: [API key]", "Key: [API key]"},
    };
    for (const auto& vendor : vendors) {
        foundation::UserDefaults::standard().set("llmProvider", vendor.provider);
        for (const auto& c : cases) {
            SCOPED_TRACE(vendor.provider + ": " + c.pasted);
            services_->answer(200, vendor.replyWith(c.answer));
            errors_.dismiss();
            dictate();
            EXPECT_EQ(desktop_.pastedTexts().back(), c.pasted);
            ASSERT_TRUE(history_.flush(std::chrono::seconds(10)));
            const auto newest = TranscriptionRecord::fetch(container_.mainContext()).front();
            EXPECT_EQ(newest->text(), "um so list the files");
            EXPECT_EQ(newest->enhancedText(), c.stored);
            if (c.stored) {
                EXPECT_FALSE(errors_.showingError());
            } else {
                EXPECT_TRUE(runUntil([&] { return errors_.showingError(); }));
            }
        }
    }
}

// The reason a person reads names the failure once, and a long error page is quoted short, the
// whole of it behind the alert's Details.
TEST_F(DictationEnhancementTest, AFailureSaysItFailedOnceAndQuotesALongPageShort) {
    engine_->text = "um so hello world";
    foundation::UserDefaults::standard().set("llmProvider", "claude");
    const std::string page = "<html>" + std::string(5000, 'x') + "</html>";
    services_->answer(503, page);
    errors_.dismiss();
    dictate();
    ASSERT_TRUE(runUntil([&] { return errors_.showingError(); }));
    const MurmlyError& error = *errors_.currentError();
    EXPECT_EQ(error.detail().rfind("Enhancement failed, raw transcript used. Claude API error (503): <html>xxx", 0), 0u)
        << error.detail().substr(0, 120);
    EXPECT_LT(error.description().size(), 500u);
    EXPECT_EQ(error.fullDetail(), "Claude API error (503): " + page);
    // In lines short enough to lay out at once.
    EXPECT_EQ(ErrorMessage::from(error).details.remove('\n'), QString::fromStdString("Claude API error (503): " + page));
    EXPECT_EQ(desktop_.pastedTexts().back(), "um so hello world");
}

TEST_F(DictationEnhancementTest, AFailedEnhancementShowsWhyAndPastesTheRawTranscript) {
    engine_->text = "um so hello world";
    for (const auto& vendor : vendors) {
        SCOPED_TRACE(vendor.provider);
        foundation::UserDefaults::standard().set("llmProvider", vendor.provider);
        services_->answer(500, R"({"error":{"message":"overloaded"}})");
        errors_.dismiss();
        // The report comes after the paste, so no alert can stand in front of the target window.
        std::size_t pastesWhenReported = 0;
        QObject watcher;
        QObject::connect(&errors_, &ErrorPresenter::showingErrorChanged, &watcher, [&] {
            if (errors_.showingError()) pastesWhenReported = desktop_.pastedTexts().size();
        });
        const std::size_t pastesBefore = desktop_.pastedTexts().size();
        dictate();
        ASSERT_TRUE(runUntil([&] { return errors_.showingError(); }));
        EXPECT_EQ(pastesWhenReported, pastesBefore + 1);
        const MurmlyError& error = *errors_.currentError();
        EXPECT_EQ(error.kind(), MurmlyError::Kind::llmEnhancementFailed);
        EXPECT_EQ(error.description().rfind("LLM enhancement failed: Enhancement failed, raw transcript used. ", 0), 0u)
            << error.description();
        // Not "...raw transcript used. LLM enhancement failed: ..." again.
        EXPECT_EQ(error.detail(), "Enhancement failed, raw transcript used. " +
                                      std::string(vendor.provider == "claude" ? "Claude" : "OpenAI") +
                                      R"( API error (500): {"error":{"message":"overloaded"}})");
        EXPECT_GT(error.detail().size(), std::string("Enhancement failed, raw transcript used. ").size());
        EXPECT_EQ(desktop_.pastedTexts().back(), "um so hello world");
        ASSERT_TRUE(history_.flush(std::chrono::seconds(10)));
        const auto newest = TranscriptionRecord::fetch(container_.mainContext()).front();
        EXPECT_EQ(newest->text(), "um so hello world");
        EXPECT_FALSE(newest->enhancedText());
        EXPECT_EQ(states_.back(), RecordingState::idle);
        // The pill, still fading, shows the enhancement as failed and the paste as done.
        const StatusBarView* pill = test::pillOf(orchestrator_)->hostingView();
        ASSERT_NE(pill, nullptr);
        EXPECT_EQ(pill->status(StatusBarView::Stage::enhance), StatusBarView::StageStatus::failed);
        EXPECT_EQ(pill->status(StatusBarView::Stage::paste), StatusBarView::StageStatus::completed);
    }
}

// A key the service refuses during a dictation is what "Verify" would have refused: the alert
// says so once, the AI card and the menu window's row read "Key needed" from the key's last
// check, and the dictations after it paste the raw transcript at once, without asking the
// service again, until the key is verified again or replaced.
TEST_F(DictationEnhancementTest, AKeyRefusedDuringADictationIsNotSentAgainUntilItIsVerified) {
    engine_->text = "um so hello world";
    auto& defaults = foundation::UserDefaults::standard();
    for (const auto& vendor : vendors) {
        SCOPED_TRACE(vendor.provider);
        defaults.set("llmProvider", vendor.provider);
        services_->answer(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid key"}})");
        errors_.dismiss();
        dictate();
        ASSERT_TRUE(runUntil([&] { return errors_.showingError(); }));
        EXPECT_EQ(KeyVerification::lastResult(defaults, vendor.key), KeyCheckResult::invalid);
        EXPECT_FALSE(KeyVerification::isUsable(defaults, vendor.key));
        errors_.dismiss();

        const std::size_t sent = services_->requests();
        dictate();
        EXPECT_EQ(services_->requests(), sent);
        EXPECT_FALSE(showedEnhanceStage_);
        EXPECT_EQ(states_, (std::vector<RecordingState>{RecordingState::recording, RecordingState::transcribing,
                                                        RecordingState::pasting, RecordingState::idle}));
        EXPECT_EQ(desktop_.pastedTexts().back(), "um so hello world");
        EXPECT_FALSE(errors_.showingError());

        // Verified again and accepted: the next dictation is enhanced.
        KeyVerification::record(defaults, vendor.key, KeyCheckResult::valid);
        services_->answer(200, vendor.replyWith("Hello, world."));
        dictate();
        EXPECT_EQ(services_->requests(), sent + 1);
        EXPECT_EQ(desktop_.pastedTexts().back(), "Hello, world.");
    }
}

// Services also answer 403 for what the key may not do (a model, a region): that is told as the
// service says it, and the key stays as it was, so the next dictation asks again.
TEST_F(DictationEnhancementTest, AForbiddenRequestIsToldAsItIsAndKeepsTheKey) {
    engine_->text = "um so hello world";
    auto& defaults = foundation::UserDefaults::standard();
    const std::string forbidden =
        R"({"type":"error","error":{"type":"permission_error","message":"Your API key does not have permission to use the specified resource."}})";
    for (const auto& vendor : vendors) {
        SCOPED_TRACE(vendor.provider);
        defaults.set("llmProvider", vendor.provider);
        KeyVerification::record(defaults, vendor.key, KeyCheckResult::valid);
        services_->answer(403, forbidden);
        errors_.dismiss();
        dictate();
        ASSERT_TRUE(runUntil([&] { return errors_.showingError(); }));
        EXPECT_EQ(errors_.currentError()->detail(),
                  "Enhancement failed, raw transcript used. " +
                      std::string(vendor.provider == "claude" ? "Claude" : "OpenAI") + " API error (403): " + forbidden);
        EXPECT_EQ(desktop_.pastedTexts().back(), "um so hello world");
        EXPECT_EQ(KeyVerification::lastResult(defaults, vendor.key), KeyCheckResult::valid);
        errors_.dismiss();

        const std::size_t sent = services_->requests();
        services_->answer(200, vendor.replyWith("Hello, world."));
        dictate();
        EXPECT_EQ(services_->requests(), sent + 1);
        EXPECT_EQ(desktop_.pastedTexts().back(), "Hello, world.");
    }
}

}  // namespace
}  // namespace murmly
