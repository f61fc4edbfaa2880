#include "Murmly/Pipeline/ErrorPresenter.hpp"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <thread>

namespace {

using murmly::ErrorPresenter;
using murmly::MurmlyError;

TEST(ErrorPresenterTest, PresentAndDismissNotifyAsTheInterfaceExpects) {
    ErrorPresenter presenter;
    QSignalSpy current(&presenter, &ErrorPresenter::currentErrorChanged);
    QSignalSpy showing(&presenter, &ErrorPresenter::showingErrorChanged);

    // Dismissing with nothing shown still tells the error's observers, not the flag's.
    presenter.dismiss();
    EXPECT_EQ(current.count(), 1);
    EXPECT_EQ(showing.count(), 0);
    EXPECT_FALSE(presenter.showingError());

    // The same error twice: the error's observers twice, the flag's once.
    presenter.present(MurmlyError::networkError("offline"));
    presenter.present(MurmlyError::networkError("offline"));
    EXPECT_EQ(current.count(), 3);
    EXPECT_EQ(showing.count(), 1);
    EXPECT_TRUE(presenter.showingError());
    EXPECT_EQ(presenter.currentErrorDescription(), "Network error: offline");

    // A new error replaces the shown one.
    presenter.present(MurmlyError::pasteFailure("x"));
    EXPECT_EQ(presenter.currentError(), MurmlyError::pasteFailure("x"));

    presenter.dismiss();
    EXPECT_FALSE(presenter.currentError());
    EXPECT_FALSE(presenter.showingError());
    EXPECT_EQ(showing.count(), 2);
}

TEST(ErrorPresenterTest, PresentingFromAnotherThreadTakesEffectOnTheGuiThread) {
    ErrorPresenter presenter;
    std::thread([&] { presenter.present(MurmlyError::transcriptionFailed("late")); }).join();
    EXPECT_FALSE(presenter.currentError());  // queued, not yet applied
    QCoreApplication::processEvents();
    EXPECT_EQ(presenter.currentError(), MurmlyError::transcriptionFailed("late"));
    EXPECT_TRUE(presenter.showingError());
}

}  // namespace
