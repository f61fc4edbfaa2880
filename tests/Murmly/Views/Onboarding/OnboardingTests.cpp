#include "Murmly/Engines/ModelManager.hpp"
#include "tests/support/QtTestEnvironment.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Enhancement/APIKeyCheck.hpp"
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "Murmly/Enhancement/LocalLLMModelManager.hpp"
#include "Murmly/Pipeline/HotkeyService.hpp"
#include "Murmly/Enhancement/KeyVerification.hpp"
#include "tests/support/ManualViewClock.hpp"
#include "tests/support/DesktopSession.hpp"
#include "Murmly/Views/Onboarding/EnhanceStepView.hpp"
#include "Murmly/Views/Onboarding/MicTestStepView.hpp"
#include "Murmly/Views/Onboarding/ModelChoiceStepView.hpp"
#include "Murmly/Views/Onboarding/OnboardingView.hpp"
#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/Widgets/Motion.hpp"
#include "Murmly/Views/Widgets/SymbolIcon.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"
#include "Sonaric/ModelStore/ModelRegistry.hpp"
#include "tests/support/FakeModelHub.hpp"
#include "tests/support/ParakeetHubFiles.hpp"
#include "tests/support/ModelStoreTestSupport.hpp"
#include "OnboardingTestSupport.hpp"
#include "tests/support/RefusingService.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QGraphicsOpacityEffect>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextDocument>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

namespace murmly {
namespace {

using namespace std::chrono_literals;

// Answers only when the test says so, like a sound server or an X server slow to reply.
class SlowBackend final : public MicTestBackend {
public:
    void requestMicrophone(std::function<void(bool)> completion) override { microphone.push_back(std::move(completion)); }
    void requestAccessibility(std::function<void(input::AccessibilityTrust::Result)> completion) override {
        accessibility.push_back(std::move(completion));
    }
    void startCapture(std::function<void(bool)> completion) override { completion(true); }
    void stopCapture() override {}
    float audioLevel() const override { return 0; }

    std::vector<std::function<void(bool)>> microphone;
    std::vector<std::function<void(input::AccessibilityTrust::Result)>> accessibility;
};

class Onboarding : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* key : {"llmEnabled", "llmProvider", "selectedSTTEngine", "isOnboardingComplete"}) settings().remove(key);
        testing::apiKeys()->delete_(APIKeyProvider::claude);
        testing::apiKeys()->delete_(APIKeyProvider::openai);
    }
};

TEST_F(Onboarding, StepsFlowWithContinueOnlyWhenReadyAndGetStartedCompletes) {
    Services services;
    services.registry.setActiveEngineType(STTEngineType::whisper);  // its model is absent: not ready
    int completions = 0;
    OnboardingView view(services.view(), [&] { ++completions; });
    EXPECT_EQ(view.currentStep(), 0);
    EXPECT_TRUE(view.backButton()->isHidden());
    EXPECT_FALSE(view.continueButton()->isEnabled());
    EXPECT_EQ(view.capsuleWidth(0), 28);
    EXPECT_EQ(view.capsuleWidth(1), 10);
    view.goForward();
    EXPECT_EQ(view.currentStep(), 0);

    auto* engineStep = qobject_cast<ModelChoiceStepView*>(view.stepView());
    ASSERT_NE(engineStep, nullptr);
    EXPECT_EQ(engineStep->cardStatus(STTEngineType::whisper), ModelChoiceStepView::CardStatus::willDownload);
    EXPECT_EQ(engineStep->cardStatus(STTEngineType::parakeet), ModelChoiceStepView::CardStatus::builtIn);
    // Done is marked with the check mark; a status still to come has none.
    const auto statusOf = [&](const char* card) {
        return engineStep->findChild<QWidget*>(card)->findChild<SymbolLabel*>("statusLabel");
    };
    EXPECT_EQ(statusOf("parakeetCard")->text(), "Built-in");
    EXPECT_EQ(statusOf("parakeetCard")->symbol(), "checkmark.circle.fill");
    EXPECT_EQ(statusOf("whisperCard")->text(), "Will download on select");
    EXPECT_EQ(statusOf("whisperCard")->symbol(), "");
    EXPECT_TRUE(engineStep->findChild<QWidget*>("whisperCard")->findChild<QWidget*>("failedTitle")->isHidden());
    services.registry.setActiveEngineType(STTEngineType::parakeet);  // as a press on the Parakeet card
    EXPECT_TRUE(view.continueButton()->isEnabled());
    view.continueButton()->click();
    EXPECT_EQ(view.currentStep(), 1);
    EXPECT_EQ(view.capsuleWidth(1), 28);
    EXPECT_FALSE(view.backButton()->isHidden());
    EXPECT_TRUE(view.continueButton()->isEnabled());  // enhancement off: ready

    view.backButton()->click();
    EXPECT_EQ(view.currentStep(), 0);
    EXPECT_TRUE(view.continueButton()->isEnabled());  // the engine step reported again
    view.goForward();
    view.goForward();
    EXPECT_EQ(view.currentStep(), 2);
    EXPECT_TRUE(view.continueButton()->isHidden());
    EXPECT_FALSE(view.getStartedButton()->isHidden());
    view.getStartedButton()->click();
    EXPECT_EQ(settings().optionalBool("isOnboardingComplete"), true);
    EXPECT_EQ(completions, 1);

    if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR")) {
        OnboardingView shots(services.view(), {});
        shots.resize(700, 600);
        shots.show();
        settings().set("llmEnabled", true);
        settings().set("llmProvider", "claude");
        for (int step = 0; step < 2; ++step) {
            QApplication::processEvents();
            shots.grab().save(QDir(dir).filePath(QString("onboarding-%1.png").arg(step)));
            shots.goForward();
        }
        services.backend->microphone = false;
        services.backend->trust = {false, "Wayland session: keys can be sent to X11 programs only; paste by hand elsewhere."};
        MicTestStepView permissions(std::make_unique<FakeBackend>(services.backend), services.clock);
        permissions.resize(700, 600);  // as tall as the window grows for this step
        permissions.show();
        QApplication::processEvents();
        permissions.grab().save(QDir(dir).filePath("onboarding-2.png"));
        settings().remove("llmEnabled");
        settings().remove("llmProvider");
    }
}

TEST_F(Onboarding, EngineStepFetchesAnUnshippedParakeetAndRetriesAfterAFailure) {
    Services services(false);
    services.registry.setActiveEngineType(STTEngineType::whisper);
    sonaric::ModelRegistry::setBaseURL("http://127.0.0.1:1");  // nothing listens there: refused
    std::vector<bool> readiness;
    ModelChoiceStepView step(services.models, services.registry, [&](bool ready) { readiness.push_back(ready); });
    using Status = ModelChoiceStepView::CardStatus;
    EXPECT_EQ(step.cardStatus(STTEngineType::parakeet), Status::none);
    EXPECT_EQ(step.cardStatusText(STTEngineType::parakeet), "");  // not "Built-in": this build does not ship it
    QTest::mouseClick(step.findChild<QWidget*>("parakeetCard"), Qt::LeftButton);
    EXPECT_EQ(services.registry.activeEngineType(), STTEngineType::parakeet);
    EXPECT_EQ(step.cardStatus(STTEngineType::parakeet), Status::downloading);
    EXPECT_EQ(step.cardStatusText(STTEngineType::parakeet), "0%");
    ASSERT_TRUE(QTest::qWaitFor([&] { return step.cardStatus(STTEngineType::parakeet) == Status::failed; }, 60000));
    auto* retry = step.findChild<QWidget*>("parakeetCard")->findChild<QPushButton*>("retryButton");
    EXPECT_FALSE(retry->isHidden());
    // On its way or waiting for a connection, the model no longer holds the user back.
    EXPECT_EQ(readiness, (std::vector<bool>{false, true}));

    test::FakeModelHub hub;
    const std::string repo = "Velarion/parakeet-tdt-0.6b-v3-coreml";
    addParakeetModelFiles(hub, repo);
    hub.start();
    sonaric::ModelRegistry::setBaseURL(hub.baseURL());
    QTest::mouseClick(retry, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return step.cardStatus(STTEngineType::parakeet) == Status::ready; }, 60000));
    EXPECT_EQ(step.cardStatusText(STTEngineType::parakeet), "Ready");
    EXPECT_EQ(step.findChild<QWidget*>("parakeetCard")->findChild<SymbolLabel*>("statusLabel")->symbol(),
              "checkmark.circle.fill");
    EXPECT_TRUE(retry->isHidden());
    EXPECT_EQ(readiness, (std::vector<bool>{false, true}));
}

// A first start without a network: one sentence a person can act on, the technical text behind
// "Show Details", a Retry that visibly tries, and onboarding that can still be finished.
TEST_F(Onboarding, OfflineTheEngineStepSaysSoPlainlyAndTheUserCanFinish) {
    Services services(false);
    sonaric::ModelRegistry::setBaseURL("http://127.0.0.1:1");  // nothing listens there: refused
    int completions = 0;
    OnboardingView view(services.view(), [&] { ++completions; });
    view.resize(700, 600);
    view.show();
    auto* card = view.findChild<QWidget*>("parakeetCard");
    ASSERT_NE(card, nullptr);
    QTest::mouseClick(card, Qt::LeftButton);
    auto* status = card->findChild<QLabel*>("statusLabel");
    const QString sentence = QString::fromUtf8(
        "No connection to the model server. Murmly will download the speech model (640\u00a0MB) when you are online.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == sentence; }, 60000)) << status->text().toStdString();
    EXPECT_TRUE(view.continueButton()->isEnabled());
    // Headed by the warning: the triangle and "Download failed".
    auto* failedTitle = card->findChild<SymbolLabel*>("failedTitle");
    ASSERT_NE(failedTitle, nullptr);
    EXPECT_TRUE(failedTitle->isVisible());
    EXPECT_EQ(failedTitle->text(), "Download failed");
    EXPECT_EQ(failedTitle->symbol(), "exclamationmark.triangle.fill");
    EXPECT_LT(failedTitle->mapTo(card, QPoint()).y(), status->mapTo(card, QPoint()).y());
    // The shorter Whisper card keeps its lines as close as the failed card's, at the top.
    QApplication::processEvents();
    const auto lineGap = [](QWidget* of, const char* first, const char* second) {
        QLabel* a = nullptr;
        QLabel* b = nullptr;
        for (auto* label : of->findChildren<QLabel*>()) {
            if (label->text() == first) a = label;
            if (label->text() == second) b = label;
        }
        return a && b ? b->y() - a->y() : -1;
    };
    auto* whisperCard = view.findChild<QWidget*>("whisperCard");
    EXPECT_GT(card->height(), whisperCard->height() - 1);  // the failed card is the taller one
    const int parakeetGap = lineGap(card, "~0.2s", "25 languages");
    EXPECT_GT(parakeetGap, 0);
    EXPECT_EQ(lineGap(whisperCard, "~1-2s", "99+ languages"), parakeetGap);

    auto* details = card->findChild<QLabel*>("detailsLabel");
    auto* showDetails = card->findChild<QPushButton*>("showDetailsButton");
    EXPECT_FALSE(details->isVisible());
    QTest::mouseClick(showDetails, Qt::LeftButton);
    EXPECT_TRUE(details->isVisible());
    EXPECT_TRUE(details->text().contains("127.0.0.1")) << details->text().toStdString();
    EXPECT_EQ(details->textFormat(), Qt::PlainText);  // a server's words are never laid out as markup
    EXPECT_EQ(showDetails->text(), "Hide Details");
    const auto screenshot = [&view](const char* name) {
        if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR")) {
            QApplication::processEvents();
            view.grab().save(QDir(dir).filePath(name));
        }
    };
    screenshot("onboarding-offline.png");

    // Retry fails as fast as before, and says that it tried.
    QTest::mouseClick(card->findChild<QPushButton*>("retryButton"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().startsWith(sentence + " Last tried at "); }, 60000))
        << status->text().toStdString();

    view.continueButton()->click();
    view.continueButton()->click();
    ASSERT_EQ(view.currentStep(), 2);
    // The last step says where Murmly is found afterwards and which keys dictate.
    auto* where = view.findChild<QLabel*>("whereItLivesLabel");
    ASSERT_NE(where, nullptr);
    EXPECT_TRUE(where->isVisible());
    EXPECT_EQ(where->text(), OnboardingView::whereMurmlyLives(settings(), QSystemTrayIcon::isSystemTrayAvailable()));
    EXPECT_TRUE(where->text().contains("Press Alt+D")) << where->text().toStdString();
    EXPECT_TRUE(OnboardingView::whereMurmlyLives(settings(), true).startsWith("Murmly lives in the tray"));
    EXPECT_TRUE(OnboardingView::whereMurmlyLives(settings(), false).contains("application menu"));
    screenshot("onboarding-last.png");
    if (std::getenv("MURMLY_SCREENSHOT_DIR")) {  // the same step as a desktop with a tray shows it
        const QString shown = where->text();
        where->setText(OnboardingView::whereMurmlyLives(settings(), !QSystemTrayIcon::isSystemTrayAvailable()));
        screenshot(QSystemTrayIcon::isSystemTrayAvailable() ? "onboarding-last-no-tray.png" : "onboarding-last-tray.png");
        where->setText(shown);
    }
    view.getStartedButton()->click();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(settings().optionalBool("isOnboardingComplete"), true);
}

// A Wayland session whose shortcuts are X11 grabs, where the desktop asks for consent at the first
// paste: the last step says the keys work in X11 windows only and how to dictate anywhere, and
// the keyboard row claims nothing the user has not granted yet.
TEST_F(Onboarding, TheLastStepSaysWhereTheKeysWorkAndTicksNoConsentNotYetGiven) {
    Services services;
    services.registry.setActiveEngineType(STTEngineType::parakeet);
    services.backend->trust = {true, "", true};
    ViewServices wiring = services.view();
    wiring.shortcutsOnlyInX11Windows = [](const std::string&) { return true; };
    // Plasma 5's Shortcuts page lists only commands the user adds there: its advice names that.
    for (const bool plasma : {false, true}) {
        SCOPED_TRACE(plasma ? "Plasma 5" : "another desktop");
        std::optional<test::PlasmaSession> session;
        if (plasma) session.emplace();
        // Plasma 5 lets Murmly type without asking (AccessibilityTrust).
        services.backend->trust = {true, "", !plasma};
        OnboardingView view(wiring, {});
        view.resize(700, 600);
        view.show();
        view.goForward();
        view.goForward();
        ASSERT_EQ(view.currentStep(), 2);
        QApplication::processEvents();
        const QString where = view.findChild<QLabel*>("whereItLivesLabel")->text();
        EXPECT_TRUE(where.contains("Press Alt+D")) << where.toStdString();
        const char* advice = plasma ? HotkeyService::onlyX11WindowsOnPlasmaNotice : HotkeyService::onlyX11WindowsNotice;
        EXPECT_TRUE(where.contains(QString::fromUtf8(advice))) << where.toStdString();
        if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR"); dir && plasma) {
            view.grab().save(QDir(dir).filePath("onboarding-last-plasma.png"));
        }
    }

    struct Case {
        const char* what;
        input::AccessibilityTrust::Result trust;
        bool ticked;
        QString note;
    };
    const Case cases[] = {
        {"X11", {true, ""}, true, ""},
        {"consent asked at the first paste", {true, "", true}, false, MicTestStepView::consentAtFirstPasteNote},
        {"X11 programs only", {false, "Keys reach X11 programs only."}, false, "Keys reach X11 programs only."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        services.backend->trust = c.trust;
        MicTestStepView step(std::make_unique<FakeBackend>(services.backend), services.clock);
        step.show();
        QApplication::processEvents();
        auto* row = step.findChild<QWidget*>("accessibilityRow");
        EXPECT_EQ(row->findChild<QLabel*>("grantedMark")->isVisible(), c.ticked);
        auto* note = row->findChild<QLabel*>("accessibilityNote");
        EXPECT_EQ(note->isVisible(), !c.note.isEmpty());
        if (!c.note.isEmpty()) EXPECT_EQ(note->text(), c.note);
        if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR"); dir && !c.ticked && c.trust.trusted) {
            step.resize(700, 600);
            QApplication::processEvents();
            step.grab().save(QDir(dir).filePath("onboarding-consent-at-first-paste.png"));
        }
    }
}

TEST_F(Onboarding, EnhanceStepSwitchedToTheLocalModelStartsItsDownloadAndShowsItsFailure) {
    Services services;
    int loads = 0;
    std::string failure = "Could not resolve host: huggingface.co";
    LocalLLMModelManager local(settings(), [&](const languagemodel::ModelConfiguration&) -> std::shared_ptr<languagemodel::ModelContainer> {
                                   ++loads;
                                   throw std::runtime_error(failure);
                               },
                               [&] { return std::optional(services.root / "llm"); });
    std::vector<bool> ready;
    EnhanceStepView step(settings(), local, services.view().keyChecker, testing::apiKeys(), [&](bool r) { ready.push_back(r); });
    step.findChild<QCheckBox*>()->click();  // "Enable AI": the on-device model is the first choice
    EXPECT_EQ(settings().string("llmProvider"), "local");
    EXPECT_TRUE(local.isDownloading());
    EXPECT_TRUE(ready.back());  // on its way
    auto* status = step.findChild<SymbolLabel*>("localStatus");
    EXPECT_EQ(status->text(), QString::fromUtf8("Downloading\u2026 0%"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !local.isDownloading(); }, 5000));
    EXPECT_EQ(loads, 1);
    // Offline, the card says so in the Settings card's plain sentence; the technical text in the tip.
    EXPECT_EQ(status->text(), "No connection to the model server. Click the card to download the on-device "
                              "model once you are online.");
    EXPECT_EQ(status->toolTip(), "Could not resolve host: huggingface.co");
    // Enhancement on with no model to run it: not finished until the user retries or turns it off.
    EXPECT_FALSE(ready.back());
    step.findChild<QCheckBox*>()->click();
    EXPECT_TRUE(ready.back());
    step.findChild<QCheckBox*>()->click();  // on again: the download starts again, and fails again
    EXPECT_EQ(settings().string("llmProvider"), "local");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !local.isDownloading(); }, 5000));
    EXPECT_EQ(loads, 2);
    // Changed only while no download runs: the loader reads it on the download's worker.
    failure = "<h1>502 Bad Gateway</h1>";  // a server's words, shown as they are
    QTest::mouseClick(step.findChild<QWidget*>("localCard"), Qt::LeftButton);
    EXPECT_TRUE(local.isDownloading());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !local.isDownloading(); }, 5000));
    EXPECT_EQ(loads, 3);
    EXPECT_EQ(status->text(), "The on-device model could not be downloaded. Click the card to try again.");
    QTextDocument tip;
    tip.setHtml(status->toolTip());
    EXPECT_EQ(tip.toPlainText(), "<h1>502 Bad Gateway</h1>");
}

TEST_F(Onboarding, CapsulesAndTheNextStepGlideInUnlessInstant) {
    Services services;
    services.registry.setActiveEngineType(STTEngineType::parakeet);  // shipped here: ready
    OnboardingView view(services.view(), [] {});
    view.resize(700, 600);
    view.show();
    QApplication::processEvents();
    EXPECT_EQ(view.stepEntrance(), 1.0);  // the first step is simply there
    EXPECT_EQ(view.leavingStep(), nullptr);
    Motion::setInstant(false);
    QWidget* engineStep = view.stepView();
    const QPoint engineStepAt = engineStep->pos();
    QPointer<QWidget> left(engineStep);
    view.goForward();
    EXPECT_TRUE(left.isNull());  // the step itself goes at once: what it started ends
    // The targets at once, and every motion starting from where it was (checked before the event
    // loop runs: on a loaded machine the whole motion can pass within one wait).
    EXPECT_EQ(view.capsuleWidth(1), 28);
    EXPECT_LT(view.shownCapsuleWidth(1), 28.0);
    EXPECT_GT(view.shownCapsuleWidth(0), 10.0);
    EXPECT_LT(view.stepEntrance(), 1.0);
    EXPECT_NE(view.stepView()->graphicsEffect(), nullptr);  // fading in
    // Its picture leaves towards the leading edge, fading out, as the next one comes in.
    QWidget* leaving = view.leavingStep();
    ASSERT_NE(leaving, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.stepEntrance() > 0.3 || view.leavingStep() == nullptr; }, 3000));
    if (view.leavingStep()) {
        EXPECT_LT(leaving->x(), engineStepAt.x());
        auto* fade = qobject_cast<QGraphicsOpacityEffect*>(leaving->graphicsEffect());
        ASSERT_NE(fade, nullptr);
        EXPECT_LT(fade->opacity(), 1.0);
        EXPECT_GT(fade->opacity(), 0.0);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.stepEntrance() == 1.0 && view.shownCapsuleWidth(1) == 28.0; }, 3000));
    EXPECT_EQ(view.shownCapsuleWidth(0), 10.0);
    EXPECT_EQ(view.stepView()->graphicsEffect(), nullptr);  // nothing left on the step at rest
    EXPECT_EQ(view.leavingStep(), nullptr);  // and nothing of the step before
    Motion::setInstant(true);
    view.goBack();
    EXPECT_EQ(view.shownCapsuleWidth(0), 28.0);
    EXPECT_EQ(view.stepEntrance(), 1.0);
}

// A stored key is "saved and verified" only when this very key passed its last check, whichever
// view checked it and however long ago; a key that failed or was never checked is entered again.
TEST_F(Onboarding, AStoredKeyIsShownVerifiedOnlyAfterItPassedItsCheck) {
    Services services;
    settings().set("llmEnabled", true);
    settings().set("llmProvider", "claude");
    testing::apiKeys()->save(std::string("sk-ant-0123456789abcdefghij"), APIKeyProvider::claude);
    const struct {
        std::optional<KeyCheckResult> lastCheck;
        bool verified;
    } cases[] = {{std::nullopt, false}, {KeyCheckResult::invalid, false}, {KeyCheckResult::valid, true}};
    for (const auto& c : cases) {
        settings().remove("claude_api_key_last_check");
        if (c.lastCheck) KeyVerification::record(settings(), APIKeyProvider::claude, *c.lastCheck);
        std::vector<bool> ready;
        EnhanceStepView step(settings(), services.local, services.view().keyChecker, testing::apiKeys(), [&](bool r) { ready.push_back(r); });
        step.show();
        ASSERT_FALSE(ready.empty());
        EXPECT_EQ(ready.back(), c.verified);
        EXPECT_EQ(step.findChild<QWidget*>("changeButton")->isVisible(), c.verified);
        EXPECT_EQ(step.keyInput()->isVisible(), !c.verified);
    }
    // A key saved anew is unchecked again.
    testing::apiKeys()->save(std::string("sk-ant-9999999999abcdefzzzz"), APIKeyProvider::claude);
    EXPECT_EQ(KeyVerification::lastResult(settings(), APIKeyProvider::claude), std::nullopt);
    settings().remove("claude_api_key_last_check");
}

TEST_F(Onboarding, CardsAndTheKeyEntryShowTheirState) {
    Services services;
    services.registry.setActiveEngineType(STTEngineType::parakeet);
    ModelChoiceStepView engines(services.models, services.registry, [](bool) {});
    const auto taglineColour = [&](const char* card) {
        return engines.findChild<QWidget*>(card)->findChild<QLabel*>("tagline")->styleSheet();
    };
    EXPECT_TRUE(taglineColour("parakeetCard").contains(Color::warmAccent().name()));
    EXPECT_TRUE(taglineColour("whisperCard").contains(Color::warmSecondaryText().name()));

    settings().set("llmEnabled", true);
    EnhanceStepView step(settings(), services.local, services.view().keyChecker, testing::apiKeys(), [](bool) {});
    step.selectProvider(LLMProviderType::claude);
    auto* verify = step.findChild<QPushButton*>("verifyButton");
    EXPECT_FALSE(verify->isEnabled());  // drawn dimmed by the pill style while the field is empty
    // "Get your key at …" opens the vendor's key page in the browser.
    std::vector<QUrl> opened;
    step.setURLOpener([&](const QUrl& url) { opened.push_back(url); });
    auto* link = step.findChild<QLabel*>("keyLink");
    EXPECT_TRUE(link->text().contains("Get your key at console.anthropic.com"));
    emit link->linkActivated("https://console.anthropic.com/settings/keys");
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl("https://console.anthropic.com/settings/keys")});
    EXPECT_EQ(EnhanceStepView::keyPage(LLMProviderType::openai).host(), "platform.openai.com");
    step.keyInput()->setText("sk-ant-0123456789abcdefghij");
    EXPECT_TRUE(verify->isEnabled());
    step.verifyKey();
    auto* status = step.findChild<SymbolLabel*>("statusLine");
    ASSERT_NE(status, nullptr);
    const std::vector<std::tuple<KeyCheckResult, QString, QString>> cases{
        {KeyCheckResult::invalid, "xmark.circle.fill", QString::fromUtf8("Invalid key \u2014 please check and try again")},
        {KeyCheckResult::unavailable, "exclamationmark.triangle.fill", ""},
    };
    for (const auto& [answer, symbol, text] : cases) {
        step.keyInput()->setText("sk-ant-0123456789abcdefghij");
        const auto asked = services.checks.size();
        step.verifyKey();
        // The key is stored off the GUI thread first, then checked.
        ASSERT_TRUE(QTest::qWaitFor([&] { return services.checks.size() == asked + 1; }, 10000));
        services.checks.back()(answer);
        EXPECT_EQ(status->symbol(), symbol);
        EXPECT_FALSE(status->text().isEmpty());
        if (!text.isEmpty()) EXPECT_EQ(status->text(), text);  // the words alone, the mark is drawn
    }
}

TEST_F(Onboarding, EnhanceStepVerifiesTheKeyAndKeepsItWhenTheServiceCannotAnswer) {
    Services services;
    std::vector<bool> reports;
    EnhanceStepView step(settings(), services.local, services.view().keyChecker, testing::apiKeys(), [&](bool ready) { reports.push_back(ready); });
    EXPECT_TRUE(step.stepIsReady());
    EXPECT_EQ(step.keyInput()->echoMode(), QLineEdit::Password);
    settings().set("llmEnabled", true);
    step.selectProvider(LLMProviderType::claude);
    EXPECT_FALSE(step.stepIsReady());
    EXPECT_FALSE(reports.back());

    const std::vector<std::tuple<KeyCheckResult, EnhanceStepView::ValidationState, bool>> cases{
        {KeyCheckResult::invalid, EnhanceStepView::ValidationState::invalid, false},     // refused: removed
        {KeyCheckResult::unavailable, EnhanceStepView::ValidationState::error, true},    // 429, 5xx: kept
        {KeyCheckResult::unreachable, EnhanceStepView::ValidationState::error, true},    // offline: kept
        {KeyCheckResult::valid, EnhanceStepView::ValidationState::valid, true},
    };
    for (const auto& [answer, state, kept] : cases) {
        step.keyInput()->setText("sk-ant-0123456789abcdefghij");
        const auto asked = services.checks.size();
        step.verifyKey();
        EXPECT_EQ(step.validationState(), EnhanceStepView::ValidationState::validating);
        ASSERT_TRUE(QTest::qWaitFor([&] { return services.checks.size() == asked + 1; }, 10000));
        EXPECT_TRUE(testing::apiKeys()->hasKey(APIKeyProvider::claude));  // saved before the check
        services.checks.back()(answer);
        EXPECT_EQ(step.validationState(), state);
        EXPECT_TRUE(QTest::qWaitFor([&] { return testing::apiKeys()->hasKey(APIKeyProvider::claude) == kept; }, 10000));
    }
    EXPECT_TRUE(step.stepIsReady());
    EXPECT_TRUE(reports.back());

    // A check still running when the provider changes applies nothing.
    step.changeKey();
    step.keyInput()->setText("sk-ant-other-0123456789abc");
    const auto asked = services.checks.size();
    step.verifyKey();
    ASSERT_TRUE(QTest::qWaitFor([&] { return services.checks.size() == asked + 1; }, 10000));
    step.selectProvider(LLMProviderType::openai);
    services.checks.back()(KeyCheckResult::invalid);
    EXPECT_TRUE(testing::apiKeys()->hasKey(APIKeyProvider::claude));
    EXPECT_EQ(step.validationState(), EnhanceStepView::ValidationState::idle);
    step.enhancementToggled(false);
    settings().set("llmEnabled", false);
    EXPECT_EQ(settings().string("llmProvider"), "none");
    EXPECT_TRUE(step.stepIsReady());
}

// "Save & Verify" with the real check: a key the service refuses only a model or a scope stays
// stored and unrefused, and the service's words say why; an answer that says the key is wrong
// removes it.
TEST_F(Onboarding, EnhanceStepRefusesTheKeyOnlyWhereTheServiceSaysItIsWrong) {
    test::RefusingService service;
    Services services;
    settings().set("llmEnabled", true);
    EnhanceStepView step(settings(), services.local, APIKeyCheck::standard(testing::apiKeys(), settings()),
                         testing::apiKeys(), [](bool) {});
    using Service = test::RefusingService;
    const std::string notThisModel = Service::notThisModel, withoutScope = Service::withoutScope;
    using State = EnhanceStepView::ValidationState;
    const struct {
        LLMProviderType provider;
        int status;
        std::string body;
        State state;
        std::string message;
        bool kept;
    } cases[] = {
        {LLMProviderType::claude, 403, notThisModel, State::error, "Claude API error (403): " + notThisModel,
         true},
        {LLMProviderType::claude, 403, Service::wrongKey, State::invalid, "", false},
        {LLMProviderType::claude, 401, Service::wrongKey, State::invalid, "", false},
        // A key restricted to what a dictation asks lacks the scope of the model listing.
        {LLMProviderType::openai, 401, withoutScope, State::error, "OpenAI API error (401): " + withoutScope,
         true},
        {LLMProviderType::openai, 401, Service::wrongOpenAIKey, State::invalid, "", false},
        {LLMProviderType::openai, 401, "", State::invalid, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        const APIKeyProvider keyProvider = *apiKeyProvider(c.provider);
        step.selectProvider(c.provider);
        service.refuseWith(c.status, c.body);
        step.keyInput()->setText("sk-proj-onboarding-0123456789abcd");
        step.verifyKey();
        ASSERT_TRUE(QTest::qWaitFor([&] { return step.validationState() != State::validating; }, 10000));
        EXPECT_EQ(step.validationState(), c.state);
        EXPECT_EQ(step.errorMessage().toStdString(), c.message);
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return testing::apiKeys()->hasKey(keyProvider) == c.kept; }, 10000));
        EXPECT_EQ(KeyVerification::isUsable(settings(), keyProvider), c.kept);
    }
}

TEST_F(Onboarding, MicrophoneTestPassesAboveTheThresholdAndStopsAfterThreeHundredPolls) {
    Services services;
    auto& state = *services.backend;
    state.trust = {false, "Wayland session: pasting reaches X11 programs only."};
    MicTestStepView step(std::make_unique<FakeBackend>(services.backend), services.clock);
    EXPECT_TRUE(step.microphoneGranted());
    EXPECT_FALSE(step.accessibilityGranted());
    EXPECT_TRUE(step.findChild<QWidget*>("accessibilityRow")->findChild<QPushButton*>("grantButton")->isHidden());
    EXPECT_EQ(step.findChild<QLabel*>("accessibilityNote")->text(), "Wayland session: pasting reaches X11 programs only.");

    state.trust = {true, ""};
    services.clock.advance(2s);
    EXPECT_TRUE(step.accessibilityGranted());
    EXPECT_TRUE(step.allPermissionsGranted());

    step.toggleTest();
    EXPECT_TRUE(step.isTesting());
    state.level = 0.25f;  // exactly the threshold does not pass
    services.clock.advance(100ms);
    EXPECT_FALSE(step.micTestPassed());
    EXPECT_DOUBLE_EQ(step.currentBarHeight(3), 12.5);
    state.level = 0.26f;
    services.clock.advance(100ms);
    EXPECT_TRUE(step.micTestPassed());
    EXPECT_FALSE(state.capturing);
    EXPECT_FALSE(step.findChild<QLabel*>("passedLabel")->isHidden());
    EXPECT_EQ(step.findChild<QPushButton*>("testButton")->text(), "Test Again");
    EXPECT_EQ(step.findChild<QPushButton*>("testButton")->property("symbolName"), "mic.fill");

    // Run again, the test starts a new capture and decides afresh.
    step.toggleTest();
    EXPECT_TRUE(step.isTesting());
    EXPECT_FALSE(step.micTestPassed());
    EXPECT_EQ(state.starts, 2);
    EXPECT_EQ(step.findChild<QPushButton*>("testButton")->property("symbolName"), "stop.fill");
    state.level = 0.5f;
    services.clock.advance(100ms);
    EXPECT_TRUE(step.micTestPassed());

    MicTestStepView silent(std::make_unique<FakeBackend>(services.backend), services.clock);
    state.level = 0;
    silent.toggleTest();
    services.clock.advance(29900ms);
    EXPECT_TRUE(silent.isTesting());
    services.clock.advance(100ms);
    EXPECT_FALSE(silent.isTesting());
    EXPECT_FALSE(state.capturing);

    state.captureFails = true;
    silent.toggleTest();
    EXPECT_FALSE(silent.isTesting());

    const double full[] = {25, 35, 45, 50, 42.5, 32.5, 22.5};
    for (int i = 0; i < 7; ++i) {
        EXPECT_DOUBLE_EQ(MicTestStepView::barHeight(i, true, 1.0f), full[i]);
        EXPECT_DOUBLE_EQ(MicTestStepView::barHeight(i, true, 0.1f), 8);
        EXPECT_DOUBLE_EQ(MicTestStepView::barHeight(i, false, 1.0f), 8);
    }
}

TEST_F(Onboarding, PermissionChecksAreAnsweredLaterAndDoNotPileUp) {
    Services services;
    auto backend = std::make_unique<SlowBackend>();
    SlowBackend& slow = *backend;
    MicTestStepView step(std::move(backend), services.clock);
    services.clock.advance(6s);  // three polls while the first round is unanswered
    ASSERT_EQ(slow.microphone.size(), 1u);
    ASSERT_EQ(slow.accessibility.size(), 1u);
    EXPECT_FALSE(step.microphoneGranted());
    slow.microphone[0](true);
    slow.accessibility[0]({true, ""});
    EXPECT_TRUE(step.microphoneGranted());
    EXPECT_TRUE(step.accessibilityGranted());
    EXPECT_TRUE(step.allPermissionsGranted());
    services.clock.advance(2s);  // seen granted: no more polling
    EXPECT_EQ(slow.microphone.size(), 1u);
}

}  // namespace
}  // namespace murmly

namespace murmly {
namespace {

// The enhancement step in the real window: the three provider cards share the row equally,
// whatever the local card's status line says (downloading, failed, ready).
TEST_F(Onboarding, TheProviderCardsShareTheRowEquallyWhateverTheLocalStatusSays) {
    Services services;
    services.registry.setActiveEngineType(STTEngineType::parakeet);
    OnboardingView view(services.view(), [] {});
    view.resize(700, 600);
    view.show();
    view.goForward();
    auto* step = qobject_cast<EnhanceStepView*>(view.stepView());
    ASSERT_NE(step, nullptr);
    step->findChild<QCheckBox*>()->click();  // on: the local model is chosen and fetched
    const auto widths = [&] {
        QApplication::processEvents();
        std::vector<int> out;
        for (const char* name : {"localCard", "claudeCard", "openaiCard"}) out.push_back(step->findChild<QWidget*>(name)->width());
        return out;
    };
    auto* status = step->findChild<SymbolLabel*>("localStatus");
    EXPECT_TRUE(status->text().startsWith(QString::fromUtf8("Downloading\u2026")));
    std::vector<int> shown = widths();
    EXPECT_LE(*std::max_element(shown.begin(), shown.end()) - *std::min_element(shown.begin(), shown.end()), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !services.local.isDownloading(); }, 5000));
    EXPECT_EQ(status->text(), "The on-device model could not be downloaded. Click the card to try again.");
    shown = widths();
    EXPECT_LE(*std::max_element(shown.begin(), shown.end()) - *std::min_element(shown.begin(), shown.end()), 1)
        << shown[0] << " " << shown[1] << " " << shown[2];
    EXPECT_TRUE(status->isVisible());
    // Once the layouts have settled, the wrapped status fits inside its card.
    const QWidget* card = step->findChild<QWidget*>("localCard");
    const auto bottom = [&](const QWidget* widget) { return widget->mapTo(step, QPoint(0, widget->height())).y(); };
    QTest::qWaitFor([&] { return bottom(status) <= bottom(card); }, 5000);
    EXPECT_LE(bottom(status), bottom(card));
    if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR")) {
        view.grab().save(QDir(dir).filePath("onboarding-enhance-local-failed.png"));
    }
}

// The meter eases: quickly towards the level while listening, slowly back to rest; "Microphone
// works!" grows from its centre and fades in; the step's parts stand 28 points apart.
TEST_F(Onboarding, TheMicrophoneMeterEasesAndThePassedLineScalesIn) {
    Services services;
    auto& state = *services.backend;
    MicTestStepView step(std::make_unique<FakeBackend>(services.backend), services.clock);
    step.resize(700, 560);
    step.show();
    QApplication::processEvents();
    // Title, subtitle, permission rows and test section, 28 apart.
    const auto label = [&](const QString& text) -> QLabel* {
        for (auto* each : step.findChildren<QLabel*>()) {
            if (each->text() == text) return each;
        }
        return nullptr;
    };
    QLabel* title = label("Permissions");
    QLabel* subtitle = label("Murmly needs these permissions to work properly.");
    ASSERT_TRUE(title && subtitle);
    EXPECT_EQ(subtitle->y() - (title->y() + title->height()), 28);
    auto* microphoneRow = step.findChild<QWidget*>("microphoneRow");
    EXPECT_EQ(microphoneRow->y() - (subtitle->y() + subtitle->height()), 28);
    EXPECT_EQ(step.findChild<QWidget*>("accessibilityRow")->y() - (microphoneRow->y() + microphoneRow->height()), 10);

    struct InstantAgain {
        ~InstantAgain() { Motion::setInstant(true); }
    } instantAgain;
    Motion::setInstant(false);
    step.toggleTest();
    ASSERT_TRUE(step.isTesting());
    state.level = 0.25f;  // the threshold itself: the test goes on
    services.clock.advance(100ms);
    EXPECT_DOUBLE_EQ(step.currentBarHeight(3), 12.5);
    EXPECT_LT(step.shownBarHeight(3), 12.5);  // on its way
    ASSERT_TRUE(QTest::qWaitFor([&] { return step.shownBarHeight(3) == 12.5; }, 2000));
    state.level = 0.1875f;
    services.clock.advance(100ms);
    // Down again from where it stood, not at once (checked before the event loop runs: on a
    // loaded machine the whole glide can pass within one wait).
    EXPECT_DOUBLE_EQ(step.currentBarHeight(3), 9.375);
    const double leaving = step.shownBarHeight(3);
    EXPECT_GT(leaving, 9.375);
    EXPECT_LE(leaving, 12.5);
    if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR")) {
        state.level = 0.24f;  // a voice: the bars of the picture stand at different heights
        services.clock.advance(100ms);
        QTest::qWait(200);
        step.grab().save(QDir(dir).filePath("onboarding-mic-meter.png"));
        state.level = 0.1875f;
        services.clock.advance(100ms);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return step.shownBarHeight(3) == 9.375; }, 2000));

    // Back to rest over 0.3 s: still on its way well after the 0.08 s of the listening glide.
    QElapsedTimer clock;
    clock.start();
    step.stopTest();
    EXPECT_GT(step.shownBarHeight(3), 8.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return step.shownBarHeight(3) == 8.0; }, 2000));
    EXPECT_GE(clock.elapsed(), Motion::meterRest - 20);

    step.toggleTest();
    state.level = 0.5f;
    services.clock.advance(100ms);
    ASSERT_TRUE(step.micTestPassed());
    auto* passed = step.findChild<QLabel*>("passedLabel");
    EXPECT_TRUE(passed->isVisible());
    EXPECT_LT(step.passedLineShown(), 1.0);  // growing and fading in
    ASSERT_TRUE(QTest::qWaitFor([&] { return step.passedLineShown() == 1.0; }, 2000));
    EXPECT_TRUE(passed->isVisible());
    Motion::setInstant(true);
    step.toggleTest();  // again: the line goes, the meter is back
    EXPECT_EQ(step.passedLineShown(), 0.0);
    EXPECT_FALSE(passed->isVisible());
    EXPECT_TRUE(step.findChild<QWidget*>("levelMeter")->isVisible());
}

}  // namespace
}  // namespace murmly
