#include "Murmly/ViewModels/CheckForUpdatesViewModel.hpp"
#include "Murmly/Core/Settings.hpp"
#include "Murmly/Engines/ModelManager.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Sonaric/ModelStore/ModelRegistry.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/DictationOrchestrator.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Views/Widgets/AudioLevelBar.hpp"
#include "Murmly/Views/MenuBar/MenuBarView.hpp"
#include "Murmly/Enhancement/KeyVerification.hpp"
#include "Murmly/ViewModels/ErrorMessage.hpp"
#include "Murmly/ViewModels/ModelReadiness.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"
#include "ViewTestSupport.hpp"

#include <QAbstractButton>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace murmly {
namespace {

class MenuBarViewTests : public ::testing::Test {
protected:
    MenuBarViewTests()
        : path_(std::filesystem::temp_directory_path() / ("murmly-menubar-" + std::to_string(::getpid()) + ".json")),
          defaults_(path_),
          registry_(std::make_shared<test::SilentEngine>(), std::make_shared<test::SilentEngine>(), defaults_),
          orchestrator_(state_, presenter_, registry_,
                        DictationOrchestrator::standardServices(hotkeys::GlobalHotkeys::shared(), defaults_),
                        DictationOrchestrator::Seams{[] {}, [] { return std::vector<float>(); },
                                                     [](const std::string&, bool, std::stop_token) {}}),
          updater_(defaults_, std::make_unique<test::NoUpdateDriver>()),
          view_(orchestrator_, updater_, state_, presenter_, defaults_) {
        view_.show();
    }
    ~MenuBarViewTests() override { std::filesystem::remove(path_); }

    QStringList shown() const { return test::visibleLabelTexts(view_); }

    std::filesystem::path path_;
    foundation::UserDefaults defaults_;
    AppState state_;
    ErrorPresenter presenter_;
    STTEngineRegistry registry_;
    DictationOrchestrator orchestrator_;
    CheckForUpdatesViewModel updater_;
    MenuBarView view_;
};

TEST_F(MenuBarViewTests, FollowsTheDictationState) {
    struct Case {
        RecordingState state;
        std::string last;
        MenuBarView::MiddleArea area;
        QString button;
        bool enabled;
        QString text;  // a text the middle area shows
    };
    const std::vector<Case> cases = {
        {RecordingState::idle, "", MenuBarView::MiddleArea::hint, "Start Recording", true,
         "Press Alt+D or click above to start"},
        {RecordingState::idle, "Hello there.", MenuBarView::MiddleArea::lastTranscription, "Start Recording", true,
         "Hello there."},
        {RecordingState::recording, "Hello there.", MenuBarView::MiddleArea::recording, "Stop Recording", true,
         "Recording..."},
        {RecordingState::transcribing, "", MenuBarView::MiddleArea::processing, "Start Recording", false,
         "Transcribing..."},
        {RecordingState::enhancing, "", MenuBarView::MiddleArea::processing, "Start Recording", false,
         "Enhancing with None (Raw Transcript)..."},
        {RecordingState::pasting, "", MenuBarView::MiddleArea::processing, "Start Recording", false, "Pasting..."},
    };
    for (const auto& c : cases) {
        state_.setLastTranscription(c.last);
        state_.setRecordingState(c.state);
        const std::string where = std::string(toString(c.state)) + " / " + c.last;
        EXPECT_EQ(view_.middleArea(), c.area) << where;
        EXPECT_EQ(view_.recordButton()->text(), c.button) << where;
        EXPECT_EQ(view_.recordButton()->isEnabled(), c.enabled) << where;
        EXPECT_TRUE(shown().contains(c.text)) << where << " lacks " << c.text.toStdString();
        EXPECT_TRUE(shown().contains(QString::fromStdString(state_.statusText()))) << where;
        if (c.state == RecordingState::recording) EXPECT_EQ(shown().count("Recording..."), 1) << "said once";
    }
    state_.setRecordingState(RecordingState::idle);

    // The provider named is the one the dictation enhances with, whatever the shared store says.
    foundation::UserDefaults::standard().set("llmProvider", "claude");
    state_.setEnhancingProvider(LLMProviderType::openai);
    state_.setRecordingState(RecordingState::enhancing);
    EXPECT_EQ(state_.statusText(), "Enhancing with OpenAI API...");
    EXPECT_TRUE(shown().contains("Enhancing with OpenAI API..."));
    state_.setRecordingState(RecordingState::idle);
    foundation::UserDefaults::standard().remove("llmProvider");
}

TEST_F(MenuBarViewTests, TheRecordButtonStartsAndStopsADictation) {
    QTest::mouseClick(view_.recordButton(), Qt::LeftButton);
    // The microphone starts on a worker: the state turns to recording once it runs.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state_.recordingState() == RecordingState::recording; }, 5000));
    EXPECT_EQ(view_.middleArea(), MenuBarView::MiddleArea::recording);
    QTest::mouseClick(view_.recordButton(), Qt::LeftButton);  // no samples: straight back to idle
    EXPECT_TRUE(QTest::qWaitFor([&] { return state_.recordingState() == RecordingState::idle; }, 5000));
}

TEST_F(MenuBarViewTests, ShowsTheAIRowOnlyForAnEnabledProvider) {
    struct Case {
        std::optional<bool> enabled;
        std::optional<std::string> provider;
        std::optional<QString> name;
    };
    const std::vector<Case> cases = {
        {true, "claude", "Claude API"}, {true, "openai", "OpenAI API"}, {true, "local", "Local (on-device)"},
        {true, "none", {}},             {true, {}, {}},                 {true, "Claude", {}},
        {false, "claude", {}},          {{}, "claude", {}},
    };
    defaults_.set("claude_api_key_exists", true);
    defaults_.set("openai_api_key_exists", true);
    for (const auto& c : cases) {
        c.enabled ? defaults_.set("llmEnabled", *c.enabled) : defaults_.remove("llmEnabled");
        c.provider ? defaults_.set("llmProvider", *c.provider) : defaults_.remove("llmProvider");
        // No refresh: the row follows the settings as they change.
        auto* row = view_.findChild<QWidget*>("aiRow");
        EXPECT_EQ(row->isVisibleTo(&view_), c.name.has_value()) << c.provider.value_or("-");
        if (c.name) {
            EXPECT_TRUE(shown().contains(*c.name));
            EXPECT_TRUE(shown().contains("AI On"));
        }
    }
    // A cloud provider without its key: the menu says what Settings says.
    defaults_.set("llmEnabled", true);
    defaults_.set("llmProvider", "claude");
    defaults_.remove("claude_api_key_exists");
    EXPECT_EQ(view_.findChild<QLabel*>("aiState")->text(), "Key needed");
    // A stored key whose last check failed: the same.
    defaults_.set("claude_api_key_exists", true);
    defaults_.set("claude_api_key_preview", std::string("sk-...6789"));
    defaults_.set("claude_api_key_fingerprint", std::string("5f0c4b52"));
    KeyVerification::record(defaults_, APIKeyProvider::claude, KeyCheckResult::invalid);
    EXPECT_EQ(view_.findChild<QLabel*>("aiState")->text(), "Key needed");
    KeyVerification::record(defaults_, APIKeyProvider::claude, KeyCheckResult::valid);
    EXPECT_EQ(view_.findChild<QLabel*>("aiState")->text(), "AI On");
}

TEST_F(MenuBarViewTests, AnErrorIsShownAsAnAlertThatDismissesIt) {
    for (bool viaOK : {true, false}) {
        presenter_.present(MurmlyError::transcriptionFailed("the model is missing"));
        QMessageBox* alert = view_.errorAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->windowTitle(), "Murmly");
        EXPECT_TRUE(alert->windowFlags().testFlag(Qt::WindowStaysOnTopHint));  // not beneath the tray window
        EXPECT_TRUE(alert->button(QMessageBox::Ok)->icon().isNull());
        // One plain sentence; the technical text behind "Details".
        EXPECT_EQ(alert->text(), "Transcription failed. Please try the dictation again.");
        EXPECT_EQ(alert->detailedText(), "Transcription failed: the model is missing");
        EXPECT_TRUE(alert->testAttribute(Qt::WA_ShowWithoutActivating));
        if (viaOK) {
            QTest::mouseClick(alert->button(QMessageBox::Ok), Qt::LeftButton);
        } else {
            alert->reject();  // Escape or the close button
        }
        EXPECT_FALSE(presenter_.showingError());
        EXPECT_FALSE(presenter_.currentError().has_value());
        EXPECT_EQ(view_.errorAlert(), nullptr);
    }
}

TEST_F(MenuBarViewTests, TheQuestionAndTheErrorAlertWearOneWarningSymbol) {
    presenter_.present(MurmlyError::transcriptionFailed("the model is missing"));
    QMessageBox* alert = view_.errorAlert();
    ASSERT_NE(alert, nullptr);
    // Made as the application asks whether to keep a recording the microphone cut short.
    auto* question = new QMessageBox(QMessageBox::Warning, "Murmly", "The microphone stopped after 2.0 s.");
    question->setAttribute(Qt::WA_DeleteOnClose);
    view_.presentAlert(question);
    const QImage errorSymbol = alert->iconPixmap().toImage();
    ASSERT_FALSE(errorSymbol.isNull());
    EXPECT_EQ(question->iconPixmap().toImage(), errorSymbol);
    question->close();
    alert->accept();
}

TEST_F(MenuBarViewTests, AFailedEnhancementSaysFailedOnce) {
    presenter_.present(MurmlyError::llmEnhancementFailed(
        "Enhancement failed, raw transcript used. Could not resolve host: api.anthropic.com"));
    QMessageBox* alert = view_.errorAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->detailedText(), "Could not resolve host: api.anthropic.com");
    EXPECT_EQ((alert->text() + " " + alert->detailedText()).count("failed"), 1);
    alert->accept();
}

// A gateway's error page can be a megabyte on one line, which Qt takes minutes to lay out on the
// GUI thread: "Show Details…" shows its start in lines, and says how much is left out.
TEST_F(MenuBarViewTests, ALongErrorPageShowsItsStartInLinesBehindDetails) {
    const std::string page = "Claude API error (502): <html>" + std::string(1'000'000, 'x') + "</html>";
    presenter_.present(MurmlyError::llmEnhancementFailed("Enhancement failed, raw transcript used. Claude API error "
                                                         "(502): <html>xxx\u2026 (1000037 characters in all)")
                           .withFullDetail(page));
    QMessageBox* alert = view_.errorAlert();
    ASSERT_NE(alert, nullptr);
    const QStringList lines = alert->detailedText().split('\n');
    EXPECT_TRUE(lines.front().startsWith("Claude API error (502): <html>xxx")) << lines.front().left(60).toStdString();
    EXPECT_EQ(lines.back(), QString::fromUtf8("\u2026 (%1 more characters)").arg(page.size() - ErrorMessage::detailsCharacters));
    EXPECT_EQ(lines.size(), qsizetype(ErrorMessage::detailsCharacters / ErrorMessage::detailsLineCharacters + 1));
    EXPECT_TRUE(std::all_of(lines.begin(), lines.end(),
                            [](const QString& line) { return line.size() <= ErrorMessage::detailsLineCharacters; }));
    QAbstractButton* showDetails = nullptr;
    for (QAbstractButton* button : alert->buttons()) {
        if (alert->buttonRole(button) == QMessageBox::ActionRole) showDetails = button;
    }
    ASSERT_NE(showDetails, nullptr);
    const auto start = std::chrono::steady_clock::now();
    QTest::mouseClick(showDetails, Qt::LeftButton);
    const QPixmap shown = alert->grab();  // laid out and painted
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // it took minutes
    if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR")) shown.save(QDir(dir).filePath("error-details.png"));
    alert->accept();
}

TEST(ErrorMessageTests, DetailsKeepShortTextsAndBreakLongLines) {
    const qsizetype width = ErrorMessage::detailsLineCharacters;
    const QString words = QString("abcdefghijk ").repeated(width / 12 + 10);  // the last space before the width: 491
    const QString emoji = QString::fromUtf8("\U0001f600").repeated(width / 2);  // pairs of UTF-16 units
    const struct {
        const char* name;
        QString text;
        QString shown;
    } cases[] = {
        {"a short text", "Could not resolve host: api.anthropic.com", "Could not resolve host: api.anthropic.com"},
        {"its own lines", "first line\n\n  third line\n", "first line\n\n  third line\n"},
        {"a line of words breaks after a space", words, words.left(492) + "\n" + words.mid(492)},
        {"no space: broken at the width", QString(width + 7, 'x'), QString(width, 'x') + "\n" + QString(7, 'x')},
        {"never inside a surrogate pair", "a" + emoji, "a" + emoji.left(width - 2) + "\n" + emoji.mid(width - 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorMessage::shownDetails(c.text.toStdString()), c.shown) << c.name;
}

TEST_F(MenuBarViewTests, AnErrorWaitsForTheHiddenWindowAndPlainTextsHaveNoDetails) {
    view_.hide();
    presenter_.present(MurmlyError::apiKeyMissing("Claude"));
    EXPECT_EQ(view_.errorAlert(), nullptr);  // the tray or a notification tells, not a stray dialog
    view_.show();
    // Once the window is on screen, so that the alert is centred over it and stacked above it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view_.errorAlert() != nullptr; }, 3000));
    QMessageBox* alert = view_.errorAlert();
    EXPECT_EQ(alert->text(), "API key for Claude is not set. Please add it in Settings. Go to Settings \u2192 AI "
                             "Processing to add your API key.");
    EXPECT_TRUE(alert->detailedText().isEmpty());
    alert->accept();
}

TEST_F(MenuBarViewTests, TheHintNamesTheShortcutInForce) {
    auto* hint = view_.findChild<QLabel*>("hintLabel");
    EXPECT_EQ(hint->text(), "Press Alt+D or click above to start");
    defaults_.set("shortcut.toggleRecording", std::string("Ctrl+Shift+F5"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return hint->text() == "Press Ctrl+Shift+F5 or click above to start"; }, 2000));
    defaults_.set("toggleModeEnabled", false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return hint->text() == "Hold Alt+Space or click above to start"; }, 2000));
    defaults_.set("pushToTalkEnabled", false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return hint->text() == "Click above to start"; }, 2000));
}

// In a Wayland session the desktop says whether it carries the shortcuts only after the window is
// drawn: once it answered (here: no shortcut portal), the window says where the shortcuts work,
// before any dictation, with one full stop after each notice.
TEST_F(MenuBarViewTests, SaysWhereTheShortcutsWorkAsSoonAsTheDesktopAnswered) {
    const QByteArray session = qgetenv("XDG_SESSION_TYPE");
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_SESSION_TYPE", "wayland");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");  // no portal answers
    // A shortcut component of its own: the shared one keeps what setup() registers.
    hotkeys::GlobalHotkeys shortcuts;
    DictationOrchestrator orchestrator(state_, presenter_, registry_, DictationOrchestrator::standardServices(shortcuts, defaults_),
                                       DictationOrchestrator::Seams{[] {}, [] { return std::vector<float>(); },
                                                                    [](const std::string&, bool, std::stop_token) {}});
    MenuBarView view(orchestrator, updater_, state_, presenter_, defaults_);
    view.show();
    auto* notices = view.findChild<QLabel*>("inactiveShortcutsLabel");
    ASSERT_NE(notices, nullptr);
    orchestrator.hotkeyService().setup();
    EXPECT_TRUE(QTest::qWaitFor([&] { return notices->isVisible() && notices->text().startsWith("Shortcuts work only in X11 windows"); }, 15000))
        << notices->text().toStdString();
    EXPECT_FALSE(notices->text().contains("..")) << notices->text().toStdString();
    qputenv("XDG_SESSION_TYPE", session);
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
}

TEST_F(MenuBarViewTests, AMissingSpeechModelShowsItsDownloadFailureAndRetryAndNeverSaysReady) {
    const auto root = std::filesystem::temp_directory_path() / ("murmly-menubar-models-" + std::to_string(::getpid()));
    {
        ModelManager models({root, std::nullopt});  // a build without the shipped model
        ModelReadiness readiness(models, registry_);
        sonaric::ModelRegistry::setBaseURL("http://127.0.0.1:1");  // nothing listens: refused
        view_.setModelReadiness(readiness);
        auto* row = view_.findChild<QWidget*>("modelRow");
        auto* text = view_.findChild<QLabel*>("modelText");
        auto* button = view_.findChild<QPushButton*>("modelButton");
        auto* status = view_.findChild<QLabel*>("statusLabel");
        ASSERT_TRUE(row->isVisibleTo(&view_));
        EXPECT_EQ(text->text(), "The speech model (640 MB) is not downloaded yet.");
        EXPECT_EQ(status->text(), "No speech model");
        EXPECT_FALSE(view_.recordButton()->isEnabled());
        EXPECT_EQ(view_.recordButton()->toolTip(), text->text());
        EXPECT_FALSE(view_.findChild<QLabel*>("hintLabel")->isVisibleTo(&view_)) << "no 'click above to start'";
        EXPECT_EQ(button->text(), "Download");
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(text->text(), "Downloading the speech model (0 %). Dictation starts once it is ready.");
        EXPECT_EQ(status->text(), QString::fromUtf8("Downloading\u2026"));
        EXPECT_TRUE(view_.findChild<QProgressBar*>("modelProgress")->isVisibleTo(&view_));
        EXPECT_FALSE(button->isVisibleTo(&view_));
        ASSERT_TRUE(QTest::qWaitFor([&] { return button->isVisibleTo(&view_); }, 60000));
        const QString offline = QString::fromUtf8(
            "No connection to the model server. Murmly will download the speech model (640\u00a0MB) when you are online.");
        EXPECT_EQ(text->text(), offline);
        EXPECT_TRUE(text->toolTip().contains("127.0.0.1")) << text->toolTip().toStdString();  // the details
        EXPECT_EQ(button->text(), "Retry");
        EXPECT_EQ(status->text(), "No speech model");
        EXPECT_TRUE(text->wordWrap());
        // A dictation tried now is refused with the same sentence, the size included.
        const auto refusal = readiness.whyDictationCannotStart();
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(ErrorMessage::from(*refusal).summary, offline);
        // Retry fails as fast as the first try and says that it tried.
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return text->text().startsWith(offline + " Last tried at "); }, 60000))
            << text->text().toStdString();
    }
    std::filesystem::remove_all(root);
}

TEST_F(MenuBarViewTests, BottomButtonsAskForTheirWindowsAndFollowTheUpdater) {
    std::vector<std::string> asked;
    QObject receiver;
    QObject::connect(&view_, &MenuBarView::openHistoryRequested, &receiver, [&] { asked.push_back("history"); });
    QObject::connect(&view_, &MenuBarView::openSettingsRequested, &receiver, [&] { asked.push_back("settings"); });
    QTest::mouseClick(view_.findChild<QPushButton*>("historyButton"), Qt::LeftButton);
    QTest::mouseClick(view_.findChild<QToolButton*>("settingsButton"), Qt::LeftButton);
    EXPECT_EQ(asked, (std::vector<std::string>{"history", "settings"}));

    auto* update = view_.findChild<QToolButton*>("updateButton");
    EXPECT_EQ(update->toolTip(), "Check for Updates (no update feed is set)");  // says why it is grey
    EXPECT_FALSE(update->isEnabled());  // no feed address
    defaults_.set(Settings::updateFeedURL.key(), "https://example.org/murmly/feed.json");
    EXPECT_TRUE(QTest::qWaitFor([&] { return update->isEnabled(); }));
    EXPECT_EQ(update->toolTip(), "Check for Updates");
}

TEST(AudioLevelBarTests, ColoursAndWidthFollowTheLevel) {
    const QPalette palette;
    struct Case {
        float level;
        QColor colour;
    };
    for (const auto& c : std::vector<Case>{{0.0f, SystemStyle::accent(palette)},
                                           {0.5f, SystemStyle::accent(palette)},
                                           {0.51f, SystemStyle::secondary(palette)},
                                           {0.8f, SystemStyle::secondary(palette)},
                                           {0.81f, SystemStyle::primary(palette)}}) {
        EXPECT_EQ(AudioLevelBar::fillColor(c.level, palette), c.colour) << c.level;
    }
    EXPECT_EQ(AudioLevelBar::fillWidth(0.0f, 200), 0);
    EXPECT_EQ(AudioLevelBar::fillWidth(0.25f, 200), 50);
    EXPECT_EQ(AudioLevelBar::fillWidth(-0.5f, 200), 0);
}

}  // namespace
}  // namespace murmly
