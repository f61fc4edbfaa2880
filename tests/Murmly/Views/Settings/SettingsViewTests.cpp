#include "Murmly/Enhancement/APIKeyCheck.hpp"
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "Murmly/Engines/ModelManager.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Sonaric/ModelStore/ModelRegistry.hpp"
#include "tests/support/LoopbackServer.hpp"
#include "tests/support/RefusingService.hpp"
#include "tests/support/QtTestEnvironment.hpp"
#include "Murmly/Core/Settings.hpp"
#include "Murmly/Enhancement/LocalLLMModelManager.hpp"
#include "tests/support/ManualViewClock.hpp"
#include "Murmly/Enhancement/KeyVerification.hpp"
#include "Murmly/Views/Settings/APIKeyField.hpp"
#include "Murmly/Views/Settings/AboutView.hpp"
#include "Murmly/Views/Settings/FormSection.hpp"
#include "Murmly/Views/Settings/GeneralSettingsView.hpp"
#include "Murmly/Views/Settings/HotkeySettingsView.hpp"
#include "Murmly/Views/Settings/LLMSettingsView.hpp"
#include "Murmly/Views/MenuBar/MenuBarView.hpp"
#include "Murmly/Views/Settings/ModeCard.hpp"
#include "Murmly/Views/Settings/ModelCard.hpp"
#include "Murmly/Views/Settings/ProviderCard.hpp"
#include "Murmly/Views/Settings/STTSettingsView.hpp"
#include "Murmly/Views/Settings/SettingsTab.hpp"
#include "Murmly/Views/Widgets/ShortcutRecorder.hpp"
#include "Murmly/Pipeline/HotkeyService.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"
#include "Platform/LoginItem/LoginItem.hpp"

#include "Murmly/Views/Widgets/SymbolIcon.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <tuple>

namespace murmly {
namespace {

using namespace std::chrono_literals;

foundation::UserDefaults& settings() { return foundation::UserDefaults::standard(); }

class SettingsViews : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* key : {"autoDetectLanguage", "selectedLanguage", "restoreClipboard", "toggleModeEnabled",
                                "pushToTalkEnabled", "llmEnabled", "llmProvider", "enhancementPromptId", "customPrompt",
                                "claudeModel", "openAIModel", "shortcut.toggleRecording", "shortcut.pushToTalk"}) {
            settings().remove(key);
        }
        testing::apiKeys()->delete_(APIKeyProvider::claude);
        testing::apiKeys()->delete_(APIKeyProvider::openai);
    }

    template <typename T>
    static T* child(QWidget* parent, const char* name) {
        T* found = parent->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
};

// A key check that answers when the test says so.
struct ScriptedChecker {
    std::vector<std::function<void(KeyCheckResult)>> pending;
    KeyChecker checker() {
        return [this](APIKeyProvider, std::function<void(KeyCheckResult)> completion) { pending.push_back(completion); };
    }
    void answer(KeyCheckResult result) {
        auto completion = pending.front();
        pending.erase(pending.begin());
        completion(result);
    }
};

TEST_F(SettingsViews, TabsListTheirRowsInOrder) {
    const std::vector<std::tuple<SettingsTab, std::string, QString, QString>> expected{
        {SettingsTab::general, "general", "General", "gear"},
        {SettingsTab::hotkeys, "hotkeys", "Hotkeys", "keyboard"},
        {SettingsTab::transcription, "transcription", "Transcription", "waveform"},
        {SettingsTab::ai, "ai", "AI Processing", "brain"},
        {SettingsTab::about, "about", "About", "info.circle"},
    };
    ASSERT_EQ(allSettingsTabs().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [tab, raw, name, symbol] = expected[i];
        EXPECT_EQ(allSettingsTabs()[i], tab);
        EXPECT_EQ(rawValue(tab), raw);
        EXPECT_EQ(settingsTabFromRawValue(raw), tab);
        EXPECT_EQ(title(tab), name);
        EXPECT_EQ(icon(tab), symbol);
    }
    EXPECT_FALSE(settingsTabFromRawValue("General").has_value());
}

TEST_F(SettingsViews, ApiKeyFieldSavesVerifiesChangesAndRemoves) {
    ManualViewClock clock;
    ScriptedChecker checks;
    APIKeyField field(APIKeyProvider::claude, settings(), clock, checks.checker(), testing::apiKeys());
    auto* input = child<QLineEdit>(&field, "keyInput");
    EXPECT_EQ(input->echoMode(), QLineEdit::Password);  // never shown in clear
    EXPECT_FALSE(field.hasKey());
    EXPECT_FALSE(child<QWidget>(&field, "setKeyButton")->isHidden());

    field.startEditing();
    EXPECT_FALSE(child<QPushButton>(&field, "saveButton")->isEnabled());
    QTest::keyClick(input, Qt::Key_Return);  // empty: nothing happens
    EXPECT_TRUE(field.isEditing());
    input->setText(" sk-ant-0123456789abcdefghijkl ");
    EXPECT_TRUE(child<QPushButton>(&field, "saveButton")->isEnabled());
    QTest::keyClick(input, Qt::Key_Return);
    // Stored off the GUI thread: the form waits, with Save off.
    EXPECT_EQ(field.statusMessage()->text, "Saving...");
    EXPECT_FALSE(child<QPushButton>(&field, "saveButton")->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !field.isSaving(); }, 10000));
    EXPECT_FALSE(field.isEditing());
    EXPECT_EQ(testing::apiKeys()->load(APIKeyProvider::claude), " sk-ant-0123456789abcdefghijkl ");  // as typed
    EXPECT_TRUE(field.hasKey());
    EXPECT_EQ(child<QLabel>(&field, "previewLabel")->text(), field.preview());
    EXPECT_FALSE(field.preview().contains("0123456789"));
    ASSERT_TRUE(field.statusMessage());
    EXPECT_EQ(*field.statusMessage(), (APIKeyField::StatusMessage{"Saved!", false}));

    // A message shown 2 s after another keeps its own full 3 s.
    clock.advance(2s);
    field.verifyKey();
    EXPECT_EQ(field.statusMessage()->text, "Verifying...");
    clock.advance(5s);  // "Verifying..." has no timer
    EXPECT_EQ(field.statusMessage()->text, "Verifying...");
    checks.answer(KeyCheckResult::valid);
    EXPECT_EQ(*field.statusMessage(), (APIKeyField::StatusMessage{"Valid", false}));
    clock.advance(2999ms);
    EXPECT_TRUE(field.statusMessage());
    clock.advance(1ms);
    EXPECT_FALSE(field.statusMessage());

    // Change opens an empty form; Cancel returns to the stored key.
    field.startEditing();
    EXPECT_TRUE(input->text().isEmpty());
    child<QPushButton>(&field, "cancelButton")->click();
    EXPECT_FALSE(field.isEditing());
    EXPECT_FALSE(child<QWidget>(&field, "previewLabel")->isHidden());

    // Remove while a check runs: the line clears at once, the late answer is still shown.
    field.verifyKey();
    field.removeKey();
    EXPECT_FALSE(field.statusMessage());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !field.hasKey(); }, 10000));
    checks.answer(KeyCheckResult::invalid);
    EXPECT_EQ(*field.statusMessage(), (APIKeyField::StatusMessage{"Invalid key", true}));
}

// Text that cannot be an API key is refused at Save, with the reason, and nothing is stored:
// spaces inside, control characters, letters outside ASCII, a length no key has.
TEST_F(SettingsViews, ApiKeyFieldRefusesTextThatCannotBeAKey) {
    ManualViewClock clock;
    ScriptedChecker checks;
    APIKeyField field(APIKeyProvider::openai, settings(), clock, checks.checker(), testing::apiKeys());
    auto* input = child<QLineEdit>(&field, "keyInput");
    const std::vector<std::pair<QString, QString>> cases{
        {"sk proj 0123456789 abcdefghij", "has no spaces"},
        {QString::fromUtf8("sk-projé0123456789abcdefghij"), "only letters, digits and signs"},
        {"sk-proj-0123456789\x01" "abcdefghij", "control character"},
        {"sk-short", "it has 8 characters, and a key has 20 to 400"},
        {QString(200000, QChar('A')), "characters, and a key has 20 to 400"},  // the field keeps its first 32767
    };
    for (const auto& [text, reason] : cases) {
        field.startEditing();
        input->setText(text);
        QTest::keyClick(input, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !field.isSaving(); }, 10000));
        ASSERT_TRUE(field.statusMessage()) << reason.toStdString();
        EXPECT_TRUE(field.statusMessage()->text.contains(reason)) << field.statusMessage()->text.toStdString();
        EXPECT_TRUE(field.statusMessage()->text.startsWith("This is not an API key")) << field.statusMessage()->text.toStdString();
        EXPECT_TRUE(field.isEditing()) << "the form stays open with what was typed";
        EXPECT_FALSE(field.hasKey()) << reason.toStdString();
        EXPECT_FALSE(testing::apiKeys()->load(APIKeyProvider::openai).has_value()) << reason.toStdString();
    }
}

TEST_F(SettingsViews, ApiKeyFieldNeverDeletesAKeyOnAFailedCheck) {
    ManualViewClock clock;
    ScriptedChecker checks;
    testing::apiKeys()->save(std::string("sk-0123456789abcdefghijklmn"), APIKeyProvider::openai);
    APIKeyField field(APIKeyProvider::openai, settings(), clock, checks.checker(), testing::apiKeys());
    const std::vector<std::pair<KeyCheckResult, APIKeyField::StatusMessage>> cases{
        {KeyCheckResult::invalid, {"Invalid key", true}},
        {KeyCheckResult::unavailable, {"Verification failed", true}},
        {KeyCheckResult::unreachable,
         {"Verification failed: no connection to the service. Verify again once you are online.", true}},
        {KeyCheckResult::valid, {"Valid", false}},
    };
    for (const auto& [result, message] : cases) {
        field.verifyKey();
        checks.answer(result);
        EXPECT_EQ(*field.statusMessage(), message);
        EXPECT_TRUE(testing::apiKeys()->load(APIKeyProvider::openai).has_value());
    }
    // A key stored or removed elsewhere switches the rows with no action of the field.
    testing::apiKeys()->delete_(APIKeyProvider::openai);
    EXPECT_FALSE(child<QWidget>(&field, "noKeyLabel")->isHidden());
}

// The rule of a dictation: a 401 refuses the key unless its body says that the key may not do
// what was asked (a scope or permission it lacks); a 403 only where its body says the key is wrong.
TEST_F(SettingsViews, KeyCheckClassifiesOnlyRefusalsAsInvalid) {
    const std::string wrongKey = R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";
    const std::string wrongOpenAIKey = R"({"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}})";
    const std::string notThisModel = R"({"type":"error","error":{"type":"permission_error","message":"no access to the model"}})";
    const std::string notPermitted = R"({"error":{"message":"You have insufficient permissions for this operation.","type":"invalid_request_error"}})";
    const std::string withoutScope = test::RefusingService::withoutScope;
    const std::vector<std::tuple<long, std::string, KeyCheckResult>> cases{
        {200, "{}", KeyCheckResult::valid},
        {401, "Unauthorized", KeyCheckResult::invalid},
        {401, "", KeyCheckResult::invalid},
        {401, wrongKey, KeyCheckResult::invalid},
        {401, wrongOpenAIKey, KeyCheckResult::invalid},
        {401, R"({"error":{"message":"Missing bearer authentication in header","code":null}})",
         KeyCheckResult::invalid},
        {401, withoutScope, KeyCheckResult::unavailable},
        {401, notPermitted, KeyCheckResult::unavailable},
        {401, notThisModel, KeyCheckResult::unavailable},
        {403, wrongKey, KeyCheckResult::invalid},
        {403, wrongOpenAIKey, KeyCheckResult::invalid},
        {403, notThisModel, KeyCheckResult::unavailable},
        {403, notPermitted, KeyCheckResult::unavailable},
        {403, "<html>Forbidden</html>", KeyCheckResult::unavailable},
        {429, "{}", KeyCheckResult::unavailable},
        {500, "{}", KeyCheckResult::unavailable},
        {529, "{}", KeyCheckResult::unavailable},
        {404, "{}", KeyCheckResult::unavailable},
        {0, "", KeyCheckResult::unavailable},
    };
    for (const auto& [status, body, result] : cases) EXPECT_EQ(APIKeyCheck::classify(status, body), result) << status << body;
}

// Verify with the real check: a key the service refuses only a model or a scope keeps being used,
// and the service's words say why; an answer that says the key is wrong refuses it.
TEST_F(SettingsViews, VerifyRefusesTheKeyOnlyWhereTheServiceSaysItIsWrong) {
    test::RefusingService service;
    ManualViewClock clock;
    LocalLLMModelManager manager(
        settings(), [](const languagemodel::ModelConfiguration&) -> std::shared_ptr<languagemodel::ModelContainer> {
            throw std::runtime_error("offline");
        },
        [] { return std::optional(std::filesystem::temp_directory_path() / "murmly-llm-verify"); });
    settings().set("llmEnabled", true);
    using Service = test::RefusingService;
    const std::string notThisModel = Service::notThisModel, withoutScope = Service::withoutScope;
    const std::string failed = "Verification failed: ";
    const struct {
        LLMProviderType provider;
        int status;
        std::string body, message, word;
    } cases[] = {
        {LLMProviderType::claude, 403, notThisModel, failed + "Claude API error (403): " + notThisModel,
         "Active"},
        {LLMProviderType::claude, 403, Service::wrongKey, "Invalid key", "Key needed"},
        {LLMProviderType::claude, 401, Service::wrongKey, "Invalid key", "Key needed"},
        // A key restricted to what a dictation asks lacks the scope of the model listing.
        {LLMProviderType::openai, 401, withoutScope, failed + "OpenAI API error (401): " + withoutScope,
         "Active"},
        {LLMProviderType::openai, 401, Service::wrongOpenAIKey, "Invalid key", "Key needed"},
        {LLMProviderType::openai, 401, "", "Invalid key", "Key needed"},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        const APIKeyProvider keyProvider = *apiKeyProvider(c.provider);
        settings().set("llmProvider", std::string(rawValue(c.provider)));
        // A key of its own for each row: no answer about an earlier one counts for it.
        testing::apiKeys()->save("sk-proj-verify-0123456789abcd-" + std::to_string(++row), keyProvider);
        LLMSettingsView view(settings(), manager, clock,
                             APIKeyCheck::standard(testing::apiKeys(), settings()), testing::apiKeys());
        ASSERT_EQ(view.card(c.provider)->statusText(), "Active");
        auto* field = view.card(c.provider)->findChild<APIKeyField*>();
        service.refuseWith(c.status, c.body);
        field->verifyKey();
        ASSERT_TRUE(QTest::qWaitFor([&] { return field->statusMessage()->text != "Verifying..."; }, 10000));
        EXPECT_EQ(field->statusMessage()->text.toStdString(), c.message);
        EXPECT_TRUE(field->statusMessage()->isError);
        EXPECT_EQ(view.card(c.provider)->statusText().toStdString(), c.word);
        EXPECT_EQ(KeyVerification::isUsable(settings(), keyProvider), c.word == "Active");
        EXPECT_TRUE(testing::apiKeys()->hasKey(keyProvider));  // Verify never removes it
    }
}

TEST_F(SettingsViews, GeneralTabWritesLanguageAndClipboardSettings) {
    const auto dir = std::filesystem::temp_directory_path() / ("murmly-autostart-" + std::to_string(::getpid()));
    auto loginItem = std::make_shared<loginitem::LoginItem>(dir, "/usr/bin/murmly");
    GeneralSettingsView view(settings(), loginItem);
    auto* autoDetect = child<QCheckBox>(&view, "autoDetectLanguage");
    auto* picker = child<QComboBox>(&view, "dictationLanguage");
    auto* section = autoDetect->parentWidget()->parentWidget();
    auto* footer = section->findChild<QLabel*>("sectionFooter");
    EXPECT_TRUE(autoDetect->isChecked());
    EXPECT_TRUE(picker->parentWidget()->isHidden());
    EXPECT_EQ(footer->text(), "Murmly will detect the spoken language automatically.");

    autoDetect->click();
    EXPECT_EQ(settings().optionalBool("autoDetectLanguage"), false);
    EXPECT_FALSE(picker->parentWidget()->isHidden());
    EXPECT_EQ(picker->currentText(), "Auto-detect");
    EXPECT_EQ(footer->text(), "Transcriptions will use Auto-detect.");
    picker->setCurrentIndex(picker->findText("German"));
    emit picker->activated(picker->currentIndex());
    EXPECT_EQ(settings().string("selectedLanguage"), "de");  // the code, never the name
    EXPECT_EQ(footer->text(), "Transcriptions will use German.");
    settings().set("selectedLanguage", "xx");
    EXPECT_TRUE(footer->isHidden());
    autoDetect->click();
    EXPECT_EQ(settings().string("selectedLanguage"), "xx");  // kept while hidden
    EXPECT_EQ(GeneralSettingsView::languages().size(), 31u);

    auto* clipboard = child<QCheckBox>(&view, "restoreClipboard");
    EXPECT_TRUE(clipboard->isChecked());
    clipboard->click();
    EXPECT_EQ(settings().optionalBool("restoreClipboard"), false);

    auto* login = child<QCheckBox>(&view, "launchAtLogin");
    EXPECT_FALSE(login->isChecked());
    login->click();
    EXPECT_TRUE(loginItem->isEnabled());
    EXPECT_TRUE(std::filesystem::exists(dir / "murmly.desktop"));
    login->click();
    EXPECT_FALSE(loginItem->isEnabled());
    std::filesystem::remove_all(dir);
}

TEST_F(SettingsViews, HotkeyCardsToggleTheirModesAndWarnWhenBothAreOff) {
    hotkeys::GlobalHotkeys component(":99999");  // no such display
    HotkeyService::defineShortcuts(component, settings());
    HotkeySettingsView view(settings(), component);
    ModeCard* toggle = view.toggleModeCard();
    ModeCard* push = view.pushToTalkCard();
    EXPECT_TRUE(toggle->isSelected());
    EXPECT_FALSE(toggle->recorder()->isHidden());
    EXPECT_EQ(toggle->recorder()->shortcutText(), "Alt+D");
    EXPECT_EQ(push->recorder()->shortcutText(), "Alt+Space");
    EXPECT_TRUE(view.section()->footer().isEmpty());

    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(settings().optionalBool("toggleModeEnabled"), false);
    EXPECT_TRUE(toggle->recorder()->parentWidget()->isHidden());
    QTest::mouseClick(push, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(view.section()->footer(), "No recording modes are active. Enable at least one mode to use dictation.");
    QTest::mouseClick(push, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(settings().optionalBool("pushToTalkEnabled"), true);
    EXPECT_TRUE(view.section()->footer().isEmpty());
}

TEST_F(SettingsViews, RecorderRefusesACombinationThatCannotBeGrabbed) {
    hotkeys::GlobalHotkeys component(":99999");
    HotkeyService::defineShortcuts(component, settings());
    component.onKeyDown(HotkeyService::toggleRecordingName, [] {});  // a handler makes the shortcut grabbed
    ShortcutRecorder recorder(component, HotkeyService::toggleRecordingName);
    recorder.startRecording();
    QTest::keyClick(&recorder, Qt::Key_F, Qt::NoModifier);  // a plain key is not taken
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_FALSE(recorder.errorMessage().isEmpty());
    QTest::keyClick(&recorder, Qt::Key_F, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(recorder.shortcutText(), "Alt+D");  // the old one stays in force
    EXPECT_FALSE(recorder.errorMessage().isEmpty());
    recorder.startRecording();
    QTest::keyClick(&recorder, Qt::Key_Escape);
    EXPECT_FALSE(recorder.isRecording());
}

TEST_F(SettingsViews, AiTabShowsCardsAndStyleByTheSettings) {
    ManualViewClock clock;
    ScriptedChecker checks;
    int downloads = 0;
    auto cache = std::filesystem::temp_directory_path() / ("murmly-llm-" + std::to_string(::getpid()));
    LocalLLMModelManager manager(
        settings(), [&downloads](const languagemodel::ModelConfiguration&) -> std::shared_ptr<languagemodel::ModelContainer> {
            ++downloads;
            throw std::runtime_error("offline");
        },
        [cache] { return std::optional(cache); });
    LLMSettingsView view(settings(), manager, clock, checks.checker(), testing::apiKeys());
    auto* enabled = child<QCheckBox>(&view, "llmEnabled");
    EXPECT_TRUE(view.card(LLMProviderType::none)->isHidden());
    EXPECT_TRUE(view.styleSection()->isHidden());

    // Turned on while the raw transcript is the choice: nothing enhances yet, so no card says
    // "Active", the section asks for a provider, and the menu window shows no "AI On".
    enabled->click();
    EXPECT_EQ(settings().optionalBool("llmEnabled"), true);
    EXPECT_EQ(view.card(LLMProviderType::none)->statusText(), "");
    EXPECT_EQ(view.card(LLMProviderType::local)->statusText(), "Download");  // absent model, not selected
    EXPECT_EQ(view.mainSection()->footer(), "Choose a provider to enhance your dictations.");
    EXPECT_FALSE(MenuBarView::aiRowProvider(settings()).has_value());
    EXPECT_TRUE(view.styleSection()->isHidden());

    QTest::mouseClick(view.card(LLMProviderType::claude), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(settings().string("llmProvider"), "claude");
    EXPECT_TRUE(view.card(LLMProviderType::claude)->isInlineAreaOpen());
    // Not "Active" without a usable key: none stored, or one that a check refused. A check that
    // could not reach the service (offline) says nothing about the key: the word stays what the
    // menu window says, and what a view made afresh (after a restart) says.
    const std::string claudeExists = Settings::apiKeyExists(rawValue(APIKeyProvider::claude));
    EXPECT_EQ(view.card(LLMProviderType::claude)->statusText(), "Key needed");
    settings().set(claudeExists, true);
    settings().set(Settings::apiKeyPreview(rawValue(APIKeyProvider::claude)), "sk-...AAAA");
    settings().set(Settings::apiKeyFingerprint(rawValue(APIKeyProvider::claude)), "5f0c4b52");
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.card(LLMProviderType::claude)->statusText() == "Active"; }, 2000));
    auto* field = view.card(LLMProviderType::claude)->findChild<APIKeyField*>();
    const auto afresh = [&] {
        LLMSettingsView again(settings(), manager, clock, checks.checker(), testing::apiKeys());
        return again.card(LLMProviderType::claude)->statusText();
    };
    const std::vector<std::pair<KeyCheckResult, QString>> checksInTurn{
        {KeyCheckResult::unavailable, "Active"}, {KeyCheckResult::unreachable, "Active"},  // offline likewise
        {KeyCheckResult::invalid, "Key needed"},
        {KeyCheckResult::unavailable, "Key needed"},  // still the key the service refused
        {KeyCheckResult::valid, "Active"}};
    for (const auto& [result, word] : checksInTurn) {
        field->verifyKey();
        checks.answer(result);
        EXPECT_EQ(view.card(LLMProviderType::claude)->statusText(), word) << int(result);
        EXPECT_EQ(KeyVerification::isUsable(settings(), APIKeyProvider::claude), word == "Active") << int(result);
        EXPECT_EQ(afresh(), word) << int(result);
    }
    // A refusal found elsewhere (a dictation's enhancement, on its worker thread) reaches the open card.
    std::thread([&] { KeyVerification::record(settings(), APIKeyProvider::claude, KeyCheckResult::invalid); }).join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.card(LLMProviderType::claude)->statusText() == "Key needed"; }, 2000));
    settings().remove(claudeExists);
    EXPECT_EQ(child<QComboBox>(&view, "claudeModel")->currentText(), "Claude Sonnet 4");
    EXPECT_FALSE(view.styleSection()->isHidden());
    EXPECT_EQ(child<QComboBox>(&view, "enhancementStyle")->currentText(), "Clean & Format");
    EXPECT_EQ(view.styleSection()->footer(), "Fixes grammar, punctuation, and removes filler words.");

    auto* style = child<QComboBox>(&view, "enhancementStyle");
    style->setCurrentIndex(style->findData("custom"));
    emit style->activated(style->currentIndex());
    EXPECT_EQ(settings().string("enhancementPromptId"), "custom");
    auto* editor = child<QPlainTextEdit>(&view, "customPrompt");
    EXPECT_FALSE(editor->isHidden());
    EXPECT_EQ(editor->toPlainText().toStdString(), Settings::customPrompt.defaultValue);
    editor->setPlainText("");
    EXPECT_EQ(settings().string("customPrompt"), "");  // an emptied editor stores the empty text
    settings().set("enhancementPromptId", "unknown");
    EXPECT_TRUE(view.styleSection()->footer().isEmpty());

    auto* openAIModel = child<QComboBox>(&view, "openAIModel");
    QTest::mouseClick(view.card(LLMProviderType::openai), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(openAIModel->currentText(), "GPT-4o Mini");
    openAIModel->setCurrentIndex(1);
    emit openAIModel->activated(1);
    EXPECT_EQ(settings().string("openAIModel"), "gpt-4o");

    EXPECT_TRUE(view.mainSection()->footer().isEmpty());
    // Choosing the raw transcript turns enhancement off: the toggle and the menu agree.
    QTest::mouseClick(view.card(LLMProviderType::none), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(settings().string("llmProvider"), "none");
    EXPECT_EQ(settings().optionalBool("llmEnabled"), false);
    EXPECT_FALSE(enabled->isChecked());
    EXPECT_TRUE(view.card(LLMProviderType::none)->isHidden());
    EXPECT_FALSE(MenuBarView::aiRowProvider(settings()).has_value());
    EXPECT_TRUE(view.styleSection()->isHidden());
    EXPECT_EQ(settings().string("enhancementPromptId"), "unknown");  // kept
    std::filesystem::remove_all(cache);
}

TEST_F(SettingsViews, TheLocalCardDownloadsWithProgressAndShowsAFailureUntilARetry) {
    ManualViewClock clock;
    ScriptedChecker checks;
    bool fails = true;
    std::function<void(double)> report;
    std::atomic<bool> release{false};
    auto cache = std::filesystem::temp_directory_path() / ("murmly-llm-card-" + std::to_string(::getpid()));
    LocalLLMModelManager manager(
        settings(), LocalLLMModelManager::ProgressLoader(
            [&](const languagemodel::ModelConfiguration&,
                const std::function<void(double)>& progress) -> std::shared_ptr<languagemodel::ModelContainer> {
                progress(0.25);
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (fails) throw std::runtime_error("offline");
                return nullptr;
            }),
        [cache] { return std::optional(cache); });
    settings().set("llmEnabled", true);
    LLMSettingsView view(settings(), manager, clock, checks.checker(), testing::apiKeys());
    ProviderCard* local = view.card(LLMProviderType::local);
    QTest::mouseClick(local, Qt::LeftButton, {}, QPoint(5, 5));  // choosing it starts the download
    EXPECT_EQ(settings().string("llmProvider"), "local");
    ASSERT_TRUE(QTest::qWaitFor([&] { return local->statusText() == QString::fromUtf8("Downloading\u2026 25%"); }, 5000));
    EXPECT_FALSE(local->findChild<QWidget*>("downloadingLabel")->isHidden());
    release = true;
    // A failed download offers "Download" again, says so in one plain sentence, and keeps the
    // technical text behind "Show Details".
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager.isDownloading(); }, 5000));
    EXPECT_EQ(local->statusText(), "Download");
    EXPECT_FALSE(local->findChild<QWidget*>("downloadLabel")->isHidden());
    auto* error = local->findChild<QLabel*>("downloadErrorText");
    EXPECT_TRUE(error->isVisibleTo(local));
    EXPECT_EQ(error->text(), "The on-device model could not be downloaded. Click the card to try again.");
    auto* details = local->findChild<QLabel*>("detailsLabel");
    auto* showDetails = local->findChild<QPushButton*>("showDetailsButton");
    EXPECT_FALSE(details->isVisibleTo(local));
    QTest::mouseClick(showDetails, Qt::LeftButton);
    EXPECT_TRUE(details->isVisibleTo(local));
    EXPECT_EQ(details->text(), "offline");
    EXPECT_EQ(showDetails->text(), "Hide Details");
    EXPECT_EQ(manager.downloadError(), "offline");  // the button did only its own work: no new download
    EXPECT_EQ(ProviderCard::failureSentence("Could not connect to 127.0.0.1:1 (Couldn't connect to server)"),
              "No connection to the model server. Click the card to download the on-device model once you are online.");
    fails = false;
    release = false;
    QTest::mouseClick(local, Qt::LeftButton, {}, QPoint(5, 5));  // a tap downloads again
    EXPECT_FALSE(error->isVisibleTo(local));
    release = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return local->statusText() == "Active"; }, 5000));
    std::filesystem::remove_all(cache);
}

// A download's failure can carry a server's words (a file name from its listing, a quoted
// reply): whatever they look like, the cards show them as they are, never laid out as markup.
TEST_F(SettingsViews, AFailureThatLooksLikeMarkupIsShownAsItIs) {
    const QString failure = "<h1>502 Bad Gateway</h1><a href=\"https://evil.example\">update here</a>";
    // What a tooltip or an automatic label shows of its text.
    const auto shownText = [](const QString& text) {
        QTextDocument document;
        if (Qt::mightBeRichText(text)) document.setHtml(text); else document.setPlainText(text);
        return document.toPlainText();
    };
    ProviderCard local(LLMProviderType::local, nullptr);
    local.setState({true, false, false, 0, failure, true});
    auto* details = local.findChild<QLabel*>("detailsLabel");
    EXPECT_EQ(details->text(), failure);
    EXPECT_EQ(details->textFormat(), Qt::PlainText);
    EXPECT_EQ(shownText(local.findChild<QLabel*>("downloadErrorText")->toolTip()), failure);
    ModelCard model({STTModel::whisperLargeV3Turbo(), false, false, {}, failure.toStdString()});
    EXPECT_EQ(shownText(model.findChild<QLabel*>("errorText")->toolTip()), failure);
}

TEST_F(SettingsViews, ModelCardStatesFollowTheirTable) {
    STTModel whisper = STTModel::whisperLargeV3Turbo();
    STTModel parakeet = STTModel::parakeetTdt();
    parakeet.isDownloaded = true;
    parakeet.isBundled = true;  // as in a build that ships it
    STTModel fetchedParakeet = STTModel::parakeetTdt();  // a build without it
    using S = ModelCard::Status;
    struct Case {
        ModelCard::State state;
        S status;
        const char* visible;
    };
    STTModel present = whisper;
    present.isDownloaded = true;
    const std::vector<Case> cases{
        {{parakeet, true, false, {}, {}}, S::builtIn, "builtInActiveLabel"},
        {{parakeet, false, false, {}, std::string("boom")}, S::builtIn, "builtInLabel"},
        {{whisper, false, true, 0.427, std::string("Network down")}, S::failed, "retryButton"},
        {{whisper, true, true, 0.427, {}}, S::downloading, "percentLabel"},
        {{whisper, true, false, {}, {}}, S::notDownloaded, "downloadLabel"},
        {{present, true, false, {}, {}}, S::downloaded, "activeLabel"},
        {{fetchedParakeet, true, false, {}, {}}, S::notDownloaded, "downloadLabel"},
        {{fetchedParakeet, true, true, 0.1, std::string("Could not connect to 127.0.0.1:1 (Couldn't connect to server, "
                                                          "code 7) while listing the model's files")},
         S::failed, "errorText"},
    };
    for (const auto& c : cases) {
        ModelCard card(c.state);
        EXPECT_EQ(ModelCard::status(c.state), c.status);
        EXPECT_FALSE(card.findChild<QWidget*>(c.visible)->isHidden()) << c.visible;
    }
    ModelCard downloading(cases[3].state);
    EXPECT_EQ(downloading.findChild<QLabel*>("percentLabel")->text(), "42%");
    EXPECT_EQ(ModelCard::percentText(0.999), "99%");
    EXPECT_EQ(ModelCard::percentText(1.0), "100%");
    EXPECT_EQ(ModelCard::subtitle(parakeet), QString::fromUtf8("Fastest on your CPU \u00b7 Built-in"));
    EXPECT_EQ(ModelCard::subtitle(whisper), QString::fromUtf8("Best language coverage \u00b7 1.6 GB"));
    EXPECT_EQ(ModelCard::subtitle(fetchedParakeet), QString::fromUtf8("Fastest on your CPU \u00b7 640 MB"));
    // A long failure is wrapped inside the card, whole, not cut off.
    ModelCard longFailure(cases.back().state);
    longFailure.resize(460, longFailure.sizeHint().height());
    auto* errorText = longFailure.findChild<QLabel*>("errorText");
    EXPECT_TRUE(errorText->wordWrap());
    EXPECT_EQ(errorText->text(), QString::fromUtf8("No connection to the model server. Murmly will download the speech "
                                                   "model (640\u00a0MB) when you are online."));
    EXPECT_TRUE(errorText->toolTip().endsWith("while listing the model's files"));  // the details
    EXPECT_EQ(longFailure.findChild<SymbolLabel*>("failedLabel")->symbol(), "exclamationmark.triangle.fill");
    EXPECT_LE(longFailure.sizeHint().width(), 460);

    // Taps: failed and downloading cards do nothing; Retry does only its own action.
    ModelCard failed(cases[2].state);
    int taps = 0, retries = 0;
    QObject::connect(&failed, &ModelCard::downloadRequested, [&] { ++taps; });
    QObject::connect(&failed, &ModelCard::retryRequested, [&] { ++retries; });
    failed.tap();
    failed.findChild<QPushButton*>("retryButton")->click();
    EXPECT_EQ(taps, 0);
    EXPECT_EQ(retries, 1);
    // The delete button shows only while the pointer is on a downloaded card.
    ModelCard downloaded(cases[5].state);
    EXPECT_TRUE(downloaded.findChild<QWidget*>("deleteButton")->isHidden());
}

// The tab's own download path against a model hub on 127.0.0.1: a finished download makes its
// engine the active one; a failed one is handed to the window's presenter once, and its card
// shows the failure.
TEST_F(SettingsViews, TheTabsDownloadActivatesItsEngineOrPresentsTheFailureOnce) {
    std::ifstream in(std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "whisper" / "tiny-80-f16.bin", std::ios::binary);
    const std::string model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(model.empty());
    std::atomic<bool> serves{true};
    test::LoopbackServer hub;
    hub.http().Get("/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin",
                   [&](const httplib::Request&, httplib::Response& response) {
                       if (serves) {
                           response.set_content(model, "application/octet-stream");
                       } else {
                           response.status = 404;
                           response.set_content("Entry not found", "text/plain");
                       }
                   });
    hub.start();
    const std::string hubBefore = sonaric::ModelRegistry::baseURL();
    sonaric::ModelRegistry::setBaseURL(hub.url(""));
    struct Case {
        const char* what;
        bool serves;
        STTEngineType activeAfter;
        int presentations;
        ModelCard::Status cardAfter;
    };
    const std::vector<Case> cases{
        {"success", true, STTEngineType::whisper, 0, ModelCard::Status::downloaded},
        {"failure", false, STTEngineType::parakeet, 1, ModelCard::Status::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serves = c.serves;
        const auto root = std::filesystem::temp_directory_path() / ("murmly-tab-download-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        {
            ModelManager models({root, std::nullopt});
            STTEngineRegistry registry(nullptr, nullptr, settings());
            registry.setActiveEngineType(STTEngineType::parakeet);
            ErrorPresenter presenter;
            int presentations = 0;
            QObject::connect(&presenter, &ErrorPresenter::currentErrorChanged, [&] { ++presentations; });
            STTSettingsView tab(settings(), models, registry, presenter);
            const STTModel whisper = models.availableModels()[1];
            ASSERT_EQ(whisper.engineType, STTEngineType::whisper);
            tab.onDownload(whisper);
            EXPECT_EQ(ModelCard::status(tab.card(whisper.id)->state()), ModelCard::Status::downloading);
            ASSERT_TRUE(QTest::qWaitFor([&] { return models.activeDownloads().empty(); }, 30000));
            QTest::qWait(50);  // anything queued behind the end is delivered too
            EXPECT_EQ(registry.activeEngineType(), c.activeAfter);
            EXPECT_EQ(presentations, c.presentations);
            if (c.presentations) {
                ASSERT_TRUE(presenter.currentError());
                EXPECT_EQ(presenter.currentError()->kind(), MurmlyError::Kind::modelDownloadFailed);
                EXPECT_NE(presenter.currentError()->detail().find("404"), std::string::npos)
                    << presenter.currentError()->detail();
            }
            EXPECT_EQ(ModelCard::status(tab.card(whisper.id)->state()), c.cardAfter);
        }
        std::filesystem::remove_all(root);
    }
    sonaric::ModelRegistry::setBaseURL(hubBefore);
    settings().remove("selectedSTTEngine");
}

TEST_F(SettingsViews, LanguageAdviceIgnoresTheActiveEngine) {
    const std::vector<std::tuple<bool, std::string, QString>> cases{
        {true, "ja", "Parakeet is recommended for European languages. Switch to Whisper for Asian, Arabic, or other scripts."},
        {false, "auto", "Parakeet is recommended for European languages. Switch to Whisper for Asian, Arabic, or other scripts."},
        {false, "de", QString::fromUtf8("Both models support your language \u2014 Parakeet is faster.")},
        {false, "ja", "Your selected language requires Whisper."},
    };
    for (const auto& [autoDetect, language, advice] : cases) {
        EXPECT_EQ(STTSettingsView::languageAdvice(autoDetect, language), advice) << language;
    }
}

class FakeUpdater : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
public:
    bool canCheckForUpdates() const { return can; }
    void set(bool value) {
        can = value;
        emit canCheckForUpdatesChanged();
    }
    Q_INVOKABLE void checkForUpdates() { ++checks; }
    bool can = false;
    int checks = 0;
signals:
    void canCheckForUpdatesChanged();
};

TEST_F(SettingsViews, AboutButtonFollowsTheUpdaterLive) {
    FakeUpdater updater;
    AboutView view(&updater);
    EXPECT_FALSE(view.checkForUpdatesButton()->isEnabled());
    EXPECT_FALSE(view.checkForUpdatesButton()->toolTip().isEmpty());  // says why it is grey
    updater.set(true);
    EXPECT_TRUE(view.checkForUpdatesButton()->isEnabled());
    EXPECT_TRUE(view.checkForUpdatesButton()->toolTip().isEmpty());
    view.checkForUpdatesButton()->click();
    EXPECT_EQ(updater.checks, 1);
    EXPECT_EQ(child<QLabel>(&view, "versionLabel")->text(), "Version 1.0.0");
    for (auto* label : view.findChildren<QLabel*>("creditLabel")) EXPECT_EQ(label->width(), 120);
}

}  // namespace
}  // namespace murmly

#include "SettingsViewTests.moc"
