// The onboarding window on the test desktop (tools/with-desktop.sh), under its window manager.
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "tests/support/QtTestEnvironment.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Views/Onboarding/OnboardingView.hpp"
#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/Widgets/SymbolIcon.hpp"
#include "Sonaric/ModelStore/ModelRegistry.hpp"
#include "OnboardingTestSupport.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace murmly {
namespace {

// Every test of this program draws on the desktop's X server, not offscreen.
[[maybe_unused]] const bool onTheDesktop = [] {
    if (const char* display = std::getenv("DISPLAY"); display && *display) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}();

TEST(OnboardingWindow, FitsEachStepAndShrinksBackWhenTheStepNeedsLessRoom) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display: run the desktop tests inside tools/with-desktop.sh";
    for (const char* key : {"llmEnabled", "llmProvider", "selectedSTTEngine", "isOnboardingComplete"}) settings().remove(key);
    testing::apiKeys()->delete_(APIKeyProvider::claude);
    Services services(false);  // the speech model must be fetched, and the fetch fails
    sonaric::ModelRegistry::setBaseURL("http://127.0.0.1:1");  // nothing listens there: refused
    AppState state;
    ErrorPresenter presenter;
    std::unique_ptr<QWidget> window(makeOnboardingWindow(services.view(), state, presenter));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto* view = window->findChild<OnboardingView*>();
    ASSERT_NE(view, nullptr);
    // The layout's requests and the window manager's answer to a resize arrive as events.
    const auto settlesAt = [&](QSize expected) {
        return QTest::qWaitFor([&] { return window->size() == expected; }, 3000);
    };
    // Fitted: nothing of the step is cut off, and the window is no taller than the resting size
    // unless the step needs it.
    const auto stepFits = [&] {
        for (auto* label : window->findChildren<QLabel*>()) {
            if (!label->isVisible() || label->text().isEmpty()) continue;
            const int needed = label->hasHeightForWidth() ? label->heightForWidth(label->width()) : label->minimumSizeHint().height();
            if (label->height() < needed) return false;
            if (label->mapTo(window.get(), QPoint(0, label->height())).y() > window->height()) return false;
        }
        for (auto* button : window->findChildren<QPushButton*>()) {
            if (button->isVisible() && button->mapTo(window.get(), QPoint(0, button->height())).y() > window->height()) return false;
        }
        return true;
    };
    const auto fitsSnugly = [&] {
        return QTest::qWaitFor([&] {
            const int needed = window->heightForWidth(window->width());
            return stepFits() && window->height() == std::max(OnboardingView::windowSize.height(), needed);
        }, 3000);
    };
    const int resting = OnboardingView::windowSize.height();
    EXPECT_TRUE(settlesAt(OnboardingView::windowSize)) << window->height();

    // The engine step with a failed download fits the resting size.
    auto* card = window->findChild<QWidget*>("parakeetCard");
    QTest::mouseClick(card, Qt::LeftButton);
    auto* retry = card->findChild<QPushButton*>("retryButton");
    ASSERT_TRUE(QTest::qWaitFor([&] { return retry->isVisible(); }, 60000));
    EXPECT_TRUE(fitsSnugly()) << window->height();

    // The next step fits the resting size, and the window returns to it.
    view->goForward();
    ASSERT_EQ(view->currentStep(), 1);
    EXPECT_TRUE(settlesAt(OnboardingView::windowSize)) << window->height();
    // A cloud provider's key card with a failed check: as much room as it needs, then back.
    settings().set("llmEnabled", true);
    settings().set("llmProvider", "claude");
    auto* keyInput = window->findChild<QLineEdit*>("keyInput");
    ASSERT_NE(keyInput, nullptr);
    keyInput->setText("sk-ant-test-0123456789abcdef");
    window->findChild<QPushButton*>("verifyButton")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return services.checks.size() == 1u; }, 10000));
    services.checks[0](KeyCheckResult::unavailable);
    EXPECT_TRUE(fitsSnugly()) << window->height();
    settings().set("llmProvider", "none");
    settings().set("llmEnabled", false);
    EXPECT_TRUE(settlesAt(OnboardingView::windowSize)) << window->height();

    // No microphone and no way to send keys: both rows explain, and the last step needs more
    // than the resting height. The window grows to show it all, and shrinks again on the way back.
    services.backend->microphone = false;
    services.backend->trust = {false, "Wayland session: keys can be sent to X11 programs only; paste by hand in "
                                      "other programs, or start them under XWayland."};
    view->goForward();
    ASSERT_EQ(view->currentStep(), 2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->height() > resting; }, 3000)) << window->height();
    EXPECT_TRUE(fitsSnugly()) << window->height();
    view->goBack();
    EXPECT_TRUE(settlesAt(OnboardingView::windowSize)) << window->height();
    EXPECT_EQ(window->width(), OnboardingView::windowSize.width());
    window.reset();
    testing::apiKeys()->delete_(APIKeyProvider::claude);
    for (const char* key : {"llmEnabled", "llmProvider", "selectedSTTEngine"}) settings().remove(key);
}

// The key status line after a failed check leads its words with a symbol: a warning triangle when
// the service could not answer, a cross for a refused key. Read back from the X server's pixels:
// the column left of the text holds the symbol's colour, not the card's plain background.
TEST(OnboardingWindow, TheKeyStatusLineDrawsItsSymbolLeftOfItsWords) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display: run the desktop tests inside tools/with-desktop.sh";
    for (const char* key : {"llmEnabled", "llmProvider", "selectedSTTEngine", "isOnboardingComplete"}) settings().remove(key);
    testing::apiKeys()->delete_(APIKeyProvider::claude);
    Services services;
    AppState state;
    ErrorPresenter presenter;
    std::unique_ptr<QWidget> window(makeOnboardingWindow(services.view(), state, presenter));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto* view = window->findChild<OnboardingView*>();
    ASSERT_NE(view, nullptr);
    view->goForward();
    ASSERT_EQ(view->currentStep(), 1);
    settings().set("llmEnabled", true);
    settings().set("llmProvider", "claude");
    auto* status = window->findChild<SymbolLabel*>("statusLine");
    ASSERT_NE(status, nullptr);
    const struct {
        KeyCheckResult answer;
        QString symbol;
        const char* screenshot;
    } cases[] = {{KeyCheckResult::unavailable, "exclamationmark.triangle.fill", "onboarding-key-unavailable.png"},
                 {KeyCheckResult::invalid, "xmark.circle.fill", "onboarding-key-invalid.png"}};
    for (const auto& c : cases) {
        window->findChild<QLineEdit*>("keyInput")->setText("sk-ant-test-0123456789abcdef");
        const std::size_t checksBefore = services.checks.size();
        window->findChild<QPushButton*>("verifyButton")->click();
        // The key is saved on a worker first; the check starts once it is.
        ASSERT_TRUE(QTest::qWaitFor([&] { return services.checks.size() > checksBefore; }, 5000));
        services.checks.back()(c.answer);
        ASSERT_TRUE(QTest::qWaitFor([&] { return status->isVisible() && status->symbol() == c.symbol; }, 3000));
        // The symbol is drawn in the column the contents margin keeps free, left of the words.
        const int column = status->contentsRect().left();
        ASSERT_GT(column, 0) << "no room left of the words for the symbol";
        const QColor symbol = status->symbolColor();
        const auto symbolPixelsIn = [&](const QImage& pixels) {
            int count = 0;
            for (int y = 0; y < pixels.height(); ++y) {
                for (int x = 0; x < column; ++x) {
                    const QColor pixel = pixels.pixelColor(x, y);
                    if (std::abs(pixel.red() - symbol.red()) < 40 && std::abs(pixel.green() - symbol.green()) < 40 &&
                        std::abs(pixel.blue() - symbol.blue()) < 40) {
                        ++count;
                    }
                }
            }
            return count;
        };
        // The status line as the screen shows it, once the resized window is drawn there.
        const auto shown = [&] {
            const QPoint origin = status->mapToGlobal(QPoint(0, 0));
            return window->screen()->grabWindow(0, origin.x(), origin.y(), status->width(), status->height()).toImage();
        };
        QImage pixels;
        QTest::qWaitFor([&] {
            pixels = shown();
            return symbolPixelsIn(pixels) > status->fontMetrics().height();
        }, 5000);
        ASSERT_FALSE(pixels.isNull());
        if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR")) {
            window->screen()->grabWindow(window->winId()).save(QDir(dir).filePath(c.screenshot));
        }
        EXPECT_GT(symbolPixelsIn(pixels), status->fontMetrics().height()) << c.screenshot << ": the symbol is not drawn";
        // The words read on the card behind them.
        const QColor card = pixels.pixelColor(pixels.width() - 1, 0);
        EXPECT_GE(Color::contrastRatio(status->palette().color(QPalette::WindowText), card), Color::textContrast)
            << c.screenshot << ": " << status->palette().color(QPalette::WindowText).name().toStdString() << " on "
            << card.name().toStdString();
    }
    window.reset();
    testing::apiKeys()->delete_(APIKeyProvider::claude);
    for (const char* key : {"llmEnabled", "llmProvider", "selectedSTTEngine"}) settings().remove(key);
}

}  // namespace
}  // namespace murmly
