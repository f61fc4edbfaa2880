#include "Murmly/Pipeline/HistoryService.hpp"
#include "Murmly/Views/History/HistoryDetailView.hpp"
#include "Murmly/Views/History/HistoryView.hpp"
#include "Murmly/ViewModels/RelativeDateFormatter.hpp"
#include "Murmly/Views/Widgets/Appearance.hpp"
#include "Murmly/Views/Widgets/Color.hpp"
#include "ViewTestSupport.hpp"
#include "tests/support/EventLoopProgress.hpp"
#include "tests/support/SqliteWriteGate.hpp"
#include "tests/support/StorageFaults.hpp"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QLabel>
#include <QTest>
#include <QSplitter>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace murmly {
namespace {

using test::findLabel;
using test::TemporaryHistoryStore;
using test::visibleLabelTexts;

std::vector<std::string> texts(const std::vector<std::shared_ptr<TranscriptionRecord>>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record->text());
    return out;
}

using namespace std::chrono_literals;

class HistoryViewTests : public ::testing::Test {
protected:
    HistoryViewTests() { history_.setModelContext(&store_.context()); }
    ~HistoryViewTests() override {
        gate_.open();  // a test that failed with the gate closed must not leave the worker there
        history_.setModelContext(nullptr);
    }

    std::unique_ptr<HistoryView> makeView() {
        auto view = std::make_unique<HistoryView>(history_);
        view->setClock([] { return TemporaryHistoryStore::now(); });
        view->resize(700, 500);
        view->show();
        return view;
    }
    // The texts of the list's rows, top to bottom.
    static std::vector<std::string> rows(const HistoryView& view) {
        std::vector<std::string> out;
        auto* model = view.listView()->model();
        for (int row = 0; row < model->rowCount(); ++row) out.push_back(model->index(row, 0).data().toString().toStdString());
        return out;
    }

    // Before the store, so that every connection to it passes the gate.
    testing::SqliteWriteGate gate_;
    TemporaryHistoryStore store_;
    HistoryService history_;
};

TEST_F(HistoryViewTests, AnEmptyStoreShowsAnEmptyListAndThePlaceholder) {
    auto view = makeView();
    EXPECT_EQ(view->listView()->model()->rowCount(), 0);
    EXPECT_FALSE(view->clearAllButton()->isEnabled());
    EXPECT_EQ(view->searchField()->placeholderText(), "Search transcriptions");
    EXPECT_EQ(view->detailColumn()->objectName(), "detailPlaceholder");
    const QStringList shown = visibleLabelTexts(*view);
    EXPECT_TRUE(shown.contains("Select a Transcription"));
    EXPECT_TRUE(shown.contains("Choose a transcription from the list to view details."));
    EXPECT_TRUE(shown.contains("History"));
}

TEST_F(HistoryViewTests, ListsNewestFirstAndSearchesRawAndEnhancedTextWithoutCase) {
    store_.add("older note about apples", std::nullopt, 30);
    store_.add("meeting notes", std::string("Meeting notes: Budget approved."), 5);
    store_.add("newest dictation", std::nullopt, 1);
    store_.add("Ärger mit dem Zug", std::nullopt, 60);
    store_.add("nospace", std::nullopt, 90);
    auto view = makeView();
    EXPECT_EQ(rows(*view), (std::vector<std::string>{"newest dictation", "Meeting notes: Budget approved.",
                                                     "older note about apples", "Ärger mit dem Zug", "nospace"}));

    struct Case {
        QString search;
        std::vector<std::string> found;  // raw texts, newest first
    };
    const std::vector<Case> cases = {
        {"", {"newest dictation", "meeting notes", "older note about apples", "Ärger mit dem Zug", "nospace"}},
        {"APPLES", {"older note about apples"}},
        {"budget", {"meeting notes"}},           // only in the enhanced text
        {"notes", {"meeting notes"}},            // in both texts: listed once
        {"ärger", {"Ärger mit dem Zug"}},        // case folded beyond ASCII
        {" ", {"newest dictation", "meeting notes", "older note about apples", "Ärger mit dem Zug"}},  // not trimmed
        {"Whisper", {}},                         // the engine is not searched
        {"en", {}},                              // nor the language
        {"zebra", {}},
    };
    for (const auto& c : cases) {
        view->setSearchText(c.search);
        EXPECT_EQ(texts(view->filteredRecords()), c.found) << c.search.toStdString();
        EXPECT_EQ(view->listView()->model()->rowCount(), static_cast<int>(c.found.size())) << c.search.toStdString();
        // "Clear All" follows the store, not the search.
        EXPECT_TRUE(view->clearAllButton()->isEnabled()) << c.search.toStdString();
    }
}

TEST_F(HistoryViewTests, TheDetailPaneShowsTheSelectedRecord) {
    auto plain = store_.add("just the raw words", std::nullopt, 10, 0.0, 0.0);
    auto enhanced = store_.add("um so the raw words", std::string("The enhanced words."), 5, 2.04, 0.456);
    auto view = makeView();

    view->listView()->setCurrentIndex(view->listView()->model()->index(0, 0));  // as a click would
    ASSERT_EQ(view->selectedRecord(), enhanced);
    auto* pane = qobject_cast<HistoryDetailView*>(view->detailColumn());
    ASSERT_NE(pane, nullptr);
    QStringList shown = visibleLabelTexts(*pane);
    for (QString expected : {"Whisper", "Engine", "en", "Language", "2.0s", "Audio", "0.46s", "Transcription",
                             "Raw Transcript", "um so the raw words", "Enhanced Text", "The enhanced words."}) {
        EXPECT_TRUE(shown.contains(expected)) << expected.toStdString();
    }
    // The raw section's copy button copies the raw text even though an enhanced text exists.
    QTest::mouseClick(pane->findChild<QToolButton*>("rawCopyButton"), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), "um so the raw words");
    QTest::mouseClick(pane->findChild<QToolButton*>("enhancedCopyButton"), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), "The enhanced words.");
    EXPECT_TRUE(pane->findChild<QLabel*>("rawText")->textInteractionFlags() & Qt::TextSelectableByMouse);

    view->selectRecord(plain);
    pane = qobject_cast<HistoryDetailView*>(view->detailColumn());
    ASSERT_NE(pane, nullptr);
    shown = visibleLabelTexts(*pane);
    EXPECT_TRUE(shown.contains("0.0s"));
    EXPECT_TRUE(shown.contains("0.00s"));
    EXPECT_FALSE(shown.contains("Enhanced Text"));
    EXPECT_EQ(pane->findChild<QToolButton*>("enhancedCopyButton"), nullptr);
}

// A tiling window manager gives the window its tile whatever its minimum size (Sway: 427 px for
// one of three columns on a 1280 px screen, 320 px for one of four): both columns, the detail of
// an enhanced record included, still fit whole, side by side or the list above the detail.
TEST_F(HistoryViewTests, BothColumnsFitATileNarrowerThanTheWindowsMinimum) {
    store_.add("um so the raw words of a longer dictation", std::string("The enhanced words."), 5, 2.04, 0.456);
    for (const int width : {427, 320}) {
        SCOPED_TRACE(width);
        auto view = makeView();
        // What shows in the tile, where the window manager, not the window's minimum, sets the
        // width (as a tiling one does, on the window itself): the empty column's heading is
        // whole, and every part of a record's detail lies inside the window, the Copy buttons
        // included.
        view->windowHandle()->resize(width, 600);
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->width() == width; }, 5000)) << view->width();
        const QRect window = view->rect();
        auto shown = [&](const QWidget* part) { return QRect(part->mapTo(view.get(), QPoint()), part->size()); };
        const auto* heading = view->findChild<QLabel*>("placeholderTitle");
        ASSERT_NE(heading, nullptr);
        ASSERT_TRUE(heading->isVisible());
        EXPECT_TRUE(window.contains(shown(heading)));
        EXPECT_LE(heading->minimumSizeHint().width(), heading->width()) << heading->text().toStdString();

        view->listView()->setCurrentIndex(view->listView()->model()->index(0, 0));
        ASSERT_NE(qobject_cast<HistoryDetailView*>(view->detailColumn()), nullptr);
        QApplication::processEvents();
        const auto* split = view->findChild<QSplitter*>("historySplit");
        ASSERT_NE(split, nullptr);
        EXPECT_LE(split->minimumSizeHint().width(), width);
        EXPECT_TRUE(window.contains(shown(view->listView())));
        for (const char* name : {"rawCopyButton", "enhancedCopyButton", "timestamp", "metadata_Engine", "metadata_Language",
                                 "metadata_Audio", "metadata_Transcription", "rawText", "enhancedText"}) {
            const auto* part = view->detailColumn()->findChild<QWidget*>(name);
            ASSERT_NE(part, nullptr) << name;
            EXPECT_TRUE(part->isVisible()) << name;
            EXPECT_TRUE(window.contains(shown(part))) << name << " at " << shown(part).x() << ".." << shown(part).right()
                                                       << " in a window " << window.width() << " wide";
        }
        if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR")) {
            view->grab().save(QString("%1/history-tile-%2.png").arg(dir).arg(width));
        }
    }
}

// The raw and the enhanced boxes must be told apart at a glance, in light and dark: the fills of
// a faint tint are nearly the same grey, so the enhanced box carries an edge that stands out
// from its own fill and from the raw box's.
TEST_F(HistoryViewTests, TheEnhancedBoxStandsApartFromTheRawOneInLightAndDark) {
    auto record = store_.add("um so the raw words", std::string("The enhanced words."), 5);
    for (const bool dark : {false, true}) {
        Appearance::apply(dark ? Appearance::Scheme::dark : Appearance::Scheme::light);
        {
            HistoryDetailView pane(record);
            pane.resize(520, 420);
            pane.show();
            QApplication::processEvents();
            const QImage image = pane.grab().toImage();
            if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR")) {
                image.save(QString("%1/history-detail-%2.png").arg(dir, dark ? "dark" : "light"));
            }
            const auto box = [&](const char* name) {
                auto* label = pane.findChild<QLabel*>(name);
                return QRect(label->mapTo(&pane, QPoint()), label->size());
            };
            const QRect raw = box("rawText");
            const QRect enhanced = box("enhancedText");
            // Pixels away from the rounded corners and the text: the top edge row and the fill below it.
            const QColor rawFill = image.pixelColor(raw.center().x(), raw.top() + 4);
            const QColor enhancedEdge = image.pixelColor(enhanced.center().x(), enhanced.top());
            const QColor enhancedFill = image.pixelColor(enhanced.center().x(), enhanced.top() + 4);
            const QColor window = image.pixelColor(enhanced.center().x(), enhanced.top() - 3);
            const std::string where = dark ? "dark" : "light";
            const double fills = Color::contrastRatio(rawFill, enhancedFill);
            const double edge = std::min({Color::contrastRatio(enhancedEdge, enhancedFill),
                                          Color::contrastRatio(enhancedEdge, rawFill),
                                          Color::contrastRatio(enhancedEdge, window)});
            EXPECT_TRUE(fills >= 1.2 || edge >= 1.5) << where << ": fills " << fills << ", edge " << edge;
            // The raw box has no such edge: its outline is its fill.
            EXPECT_LT(Color::contrastRatio(image.pixelColor(raw.center().x(), raw.top()), rawFill), 1.1) << where;
        }
    }
    Appearance::apply(Appearance::Scheme::noPreference);
}

TEST_F(HistoryViewTests, ASearchWithoutMatchesSaysSoAndClearsTheDetail) {
    auto record = store_.add("the meeting notes", std::nullopt, 10, 1.0, 0.1);
    auto view = makeView();
    view->selectRecord(record);
    ASSERT_NE(qobject_cast<HistoryDetailView*>(view->detailColumn()), nullptr);
    const auto title = [&] { return view->detailColumn()->findChild<QLabel*>("placeholderTitle"); };

    view->setSearchText("zzz");
    EXPECT_EQ(view->selectedRecord(), nullptr);
    ASSERT_NE(title(), nullptr);  // the placeholder, not the stale detail
    EXPECT_EQ(title()->text(), "No Results");
    EXPECT_TRUE(view->detailColumn()->findChild<QLabel*>("placeholderDescription")->text().contains("zzz"));

    view->setSearchText("meeting");  // matches again: the usual invitation to pick one
    EXPECT_EQ(title()->text(), "Select a Transcription");
}

TEST_F(HistoryViewTests, AnEmptyEnhancedTextIsShownAndCopiedAsSuch) {
    auto record = store_.add("raw", std::string(), 1);
    auto view = makeView();
    view->selectRecord(record);
    auto* pane = qobject_cast<HistoryDetailView*>(view->detailColumn());
    ASSERT_NE(pane, nullptr);
    EXPECT_NE(findLabel(*pane, "Enhanced Text"), nullptr);
    QApplication::clipboard()->setText("before");
    HistoryView::copyToClipboard(*record);
    EXPECT_EQ(QApplication::clipboard()->text(), "");
}

TEST_F(HistoryViewTests, CopyPutsTheDisplayedTextOnTheClipboard) {
    auto plain = store_.add("raw only", std::nullopt, 2);
    auto enhanced = store_.add("raw text", std::string("Enhanced text."), 1);
    HistoryView::copyToClipboard(*enhanced);
    EXPECT_EQ(QApplication::clipboard()->text(), "Enhanced text.");
    HistoryView::copyToClipboard(*plain);
    EXPECT_EQ(QApplication::clipboard()->text(), "raw only");
}

TEST_F(HistoryViewTests, DeletingTheSelectedRecordRemovesItAndClearsTheDetail) {
    store_.add("keep me", std::nullopt, 10);
    auto doomed = store_.add("delete me", std::nullopt, 5);
    auto view = makeView();
    view->selectRecord(doomed);
    ASSERT_NE(qobject_cast<HistoryDetailView*>(view->detailColumn()), nullptr);

    view->deleteRecord(doomed);
    // Deleted by the history's worker; the list follows once it is done.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rows(*view).size() == 1; }, 10000));
    EXPECT_EQ(rows(*view), std::vector<std::string>{"keep me"});
    EXPECT_EQ(texts(TranscriptionRecord::fetch(store_.context())), std::vector<std::string>{"keep me"});
    EXPECT_EQ(view->selectedRecord(), nullptr);
    EXPECT_EQ(view->detailColumn()->objectName(), "detailPlaceholder");
}

TEST_F(HistoryViewTests, ClearAllAsksFirstThenDeletesEveryRecordWhateverTheSearch) {
    store_.add("alpha", std::nullopt, 3);
    auto selected = store_.add("beta", std::nullopt, 2);
    auto view = makeView();
    view->selectRecord(selected);
    view->setSearchText("zzz");  // matches nothing: the list is empty, the button still enabled
    ASSERT_TRUE(view->clearAllButton()->isEnabled());

    int asked = 0;
    view->setClearAllConfirmation([&](QWidget*) { return ++asked, false; });
    QTest::mouseClick(view->clearAllButton(), Qt::LeftButton);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(TranscriptionRecord::fetch(store_.context()).size(), 2u);  // declined: nothing lost

    view->setClearAllConfirmation([&](QWidget*) { return ++asked, true; });
    QTest::mouseClick(view->clearAllButton(), Qt::LeftButton);
    EXPECT_EQ(asked, 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->records().empty(); }, 10000));
    EXPECT_TRUE(TranscriptionRecord::fetch(store_.context()).empty());
    EXPECT_EQ(view->listView()->model()->rowCount(), 0);
    EXPECT_FALSE(view->clearAllButton()->isEnabled());
    EXPECT_EQ(view->searchText(), "zzz");
    EXPECT_EQ(view->selectedRecord(), nullptr);
    EXPECT_EQ(view->detailColumn()->objectName(), "detailPlaceholder");
}

TEST_F(HistoryViewTests, ADictationStoredWhileOpenAppearsAtTheTop) {
    store_.add("earlier", std::nullopt, 10);
    auto view = makeView();
    history_.store({"just dictated", "en", 0.1, 1.0, "Parakeet", TemporaryHistoryStore::now()}, "just dictated");
    // Written by the history's worker; the view follows once the record is in.
    EXPECT_TRUE(QTest::qWaitFor([&] { return rows(*view).size() == 2; }, 10000));
    EXPECT_EQ(rows(*view), (std::vector<std::string>{"just dictated", "earlier"}));
}

// Another program holds the history's write lock (a backup, a sync tool, an SQLite browser):
// Delete and Clear All wait for it on the history's worker, never on the GUI thread, and each
// gives up after SQLite's busy timeout (2 s). The user is told, the list still shows what was not
// deleted, and once the lock goes the same actions delete, after a dictation stored just before.
TEST_F(HistoryViewTests, DeleteAndClearAllUnderAHeldLockNeverStallTheEventLoop) {
    store_.add("keep me", std::nullopt, 10);
    auto doomed = store_.add("delete me", std::nullopt, 5);
    auto view = makeView();
    view->selectRecord(doomed);
    view->setClearAllConfirmation([](QWidget*) { return true; });
    QSignalSpy failed(&history_, &HistoryService::deleteFailed);
    auto locker = std::make_unique<testing::SqliteLockHolder>(store_.path());
    ASSERT_TRUE(locker->held());
    // Held at the gate, the deletes wait as long as the test wants: the interface must go on
    // meanwhile, and must not have asked for the lock itself (it would wait 2 s for it).
    gate_.close();
    view->deleteRecord(doomed);
    QTest::mouseClick(view->clearAllButton(), Qt::LeftButton);
    EXPECT_EQ(gate_.writesOfClosingThread(), 0u) << "the GUI thread wrote to the history";
    EXPECT_TRUE(QTest::qWaitFor([&] { return gate_.waiting() == 1; }, 20000))
        << "the delete never reached the worker";
    EXPECT_TRUE(testing::eventLoopRunsWhile([&] { return gate_.waiting() == 1 && failed.isEmpty(); }));
    gate_.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.count() == 2; }, 20000)) << failed.count();
    EXPECT_EQ(gate_.writesOfClosingThread(), 0u) << "the GUI thread wrote to the history";
    EXPECT_NE(failed.at(0).at(0).toString().indexOf("locked"), -1) << failed.at(0).at(0).toString().toStdString();
    QCoreApplication::sendPostedEvents();  // what the failed deletes might have queued for the list
    EXPECT_EQ(rows(*view), (std::vector<std::string>{"delete me", "keep me"}));
    EXPECT_EQ(view->selectedRecord(), doomed);
    EXPECT_EQ(texts(TranscriptionRecord::fetch(store_.context())), (std::vector<std::string>{"delete me", "keep me"}));

    locker.reset();
    view->deleteRecord(doomed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rows(*view) == std::vector<std::string>{"keep me"}; }, 10000));
    EXPECT_EQ(view->selectedRecord(), nullptr);
    // A dictation stored just before Clear All is written first (one worker, in order); Clear All
    // deletes what the list showed when the user confirmed it.
    history_.store({"stored at once", "en", 0.1, 1.0, "Parakeet", TemporaryHistoryStore::now()}, "stored at once");
    EXPECT_TRUE(view->clearAll());
    ASSERT_TRUE(QTest::qWaitFor([&] { return rows(*view) == std::vector<std::string>{"stored at once"}; }, 10000))
        << ::testing::PrintToString(rows(*view));
    EXPECT_EQ(texts(TranscriptionRecord::fetch(store_.context())), std::vector<std::string>{"stored at once"});
    EXPECT_EQ(failed.count(), 2);
}

// A dictation made while another program locks the history is shown by the menu window at once;
// History says that the newest dictations wait to be saved until the row arrives.
TEST_F(HistoryViewTests, SaysWhileDictationsWaitToBeSaved) {
    auto view = makeView();
    auto* notice = view->findChild<QLabel*>("unsavedNotice");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isHidden());
    auto locker = std::make_unique<testing::SqliteLockHolder>(store_.path());
    ASSERT_TRUE(locker->held());
    history_.store({"said while locked", "en", 0.1, 1.0, "Parakeet", TemporaryHistoryStore::now()}, "said while locked");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notice->isHidden(); }, 20000)) << "nothing says the dictation waits";
    EXPECT_EQ(notice->text(), HistoryView::unsavedNoticeText);
    EXPECT_TRUE(rows(*view).empty());
    locker.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rows(*view) == std::vector<std::string>{"said while locked"}; }, 20000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return notice->isHidden(); }, 2000));
}

TEST(RelativeDateFormatterTests, ShowsTheTwoLargestUnits) {
    using namespace std::chrono;
    const auto now = TemporaryHistoryStore::now();
    const std::vector<std::pair<seconds, QString>> cases = {
        {0s, "0 sec"},          {-5s, "0 sec"},          {42s, "42 sec"},        {60s, "1 min"},
        {185s, "3 min, 5 sec"}, {3600s, "1 hr"},         {7260s, "2 hr, 1 min"}, {86400s, "1 day"},
        {97200s, "1 day, 3 hr"}, {3 * 86400s, "3 days"}, {8 * 86400s, "1 wk, 1 day"},
    };
    for (const auto& [elapsed, expected] : cases) {
        EXPECT_EQ(RelativeDateFormatter::format(now - elapsed, now), expected) << elapsed.count();
    }
}

}  // namespace
}  // namespace murmly
