// The window KWin has active, asked of a stand-in KWin on the test desktop's private session bus:
// it reads the script it is handed for the bus name and path to call back, and calls back as
// KWin's scripting does, from its own bus name.
#include <gtest/gtest.h>

#include "Platform/Portal/KWinActiveWindow.hpp"
#include "tests/support/FakeDBusService.hpp"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using murmly::testing::FakeDBusService;
using portal::KWinActiveWindow;

class CoreApplication : public ::testing::Environment {
public:
    void SetUp() override { application_ = std::make_unique<QCoreApplication>(argc_, argv_); }
    void TearDown() override { application_.reset(); }

private:
    int argc_ = 1;
    char name_[32] = "platform-portal-tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> application_;
};
const auto* const registered = ::testing::AddGlobalTestEnvironment(new CoreApplication);

// KWin's scripting on a thread of its own, as in another process. Each script it loads calls back
// at `start` with the active window. Another program's scripts may be loaded beside ours: under
// the names `taken` (KWin then refuses ours of that name), and calling first at each start.
class FakeKWin {
public:
    struct Script {
        QString caller;  // the bus name the script calls
        QString path;    // and the object path
        QString plugin;
    };

    // Where `holdLoading`, loadScript answers only once released.
    explicit FakeKWin(bool holdLoading = false) : holdLoading_(holdLoading), service_("org.kde.KWin", "/Scripting") {
        service_.respond = [this](const QDBusMessage& call) { return respond(call); };
        service_.serveOnOwnThread();
    }
    ~FakeKWin() { releaseLoading(); }

    // Calls made from KWin's own bus name, as every script's callDBus is.
    void report(const QString& caller, const QString& path, const QString& windowClass) {
        QDBusMessage report = QDBusMessage::createMethodCall(caller, path, "com.murmly.ActiveWindow", "Report");
        report.setArguments({true, windowClass, windowClass});
        service_.connection().send(report);
    }

    void anotherProgram(std::vector<QString> taken, std::function<void(const Script& ours)> beforeAnswer) {
        std::lock_guard lock(mutex_);
        taken_ = std::move(taken);
        beforeAnswer_ = std::move(beforeAnswer);
    }

    // Each start's script calls back a second time, on the same path, with `windowClass`.
    void answerTwice(const QString& windowClass) {
        std::lock_guard lock(mutex_);
        secondAnswer_ = windowClass;
    }

    void releaseLoading() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<Script> scripts() {
        std::lock_guard lock(mutex_);
        return scripts_;
    }
    bool unloaded(const QString& plugin, std::chrono::seconds within) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return std::find(unloaded_.begin(), unloaded_.end(), plugin) != unloaded_.end(); });
    }

private:
    QDBusMessage respond(const QDBusMessage& call) {
        const QVariantList arguments = call.arguments();
        if (call.member() == "loadScript") {
            QFile file(arguments.value(0).toString());
            file.open(QIODevice::ReadOnly);
            const auto match = QRegularExpression(R"re(callDBus\("([^"]*)", "([^"]*)")re").match(QString::fromUtf8(file.readAll()));
            std::unique_lock lock(mutex_);
            const QString plugin = arguments.value(1).toString();
            if (std::find(taken_.begin(), taken_.end(), plugin) != taken_.end()) return call.createReply(-1);
            scripts_.push_back({match.captured(1), match.captured(2), plugin});
            started_ = false;
            if (holdLoading_) changed_.wait_for(lock, 30s, [&] { return released_; });
            return call.createReply(static_cast<int>(scripts_.size()));
        }
        if (call.member() == "start") {
            Script script;
            std::function<void(const Script&)> beforeAnswer;
            std::optional<QString> secondAnswer;
            {
                std::lock_guard lock(mutex_);
                if (started_ || scripts_.empty()) return call.createReply();
                started_ = true;
                script = scripts_.back();
                beforeAnswer = beforeAnswer_;
                secondAnswer = secondAnswer_;
            }
            if (beforeAnswer) beforeAnswer(script);
            report(script.caller, script.path, "org.example.active");
            if (secondAnswer) report(script.caller, script.path, *secondAnswer);
            return call.createReply();
        }
        if (call.member() == "unloadScript") {
            std::lock_guard lock(mutex_);
            unloaded_.push_back(arguments.value(0).toString());
            changed_.notify_all();
            return call.createReply(true);
        }
        return call.createErrorReply(QDBusError::UnknownMethod, call.member());
    }

    const bool holdLoading_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Script> scripts_;
    std::vector<QString> unloaded_;
    std::vector<QString> taken_;
    std::function<void(const Script&)> beforeAnswer_;
    std::optional<QString> secondAnswer_;
    bool started_ = false;
    bool released_ = false;
    FakeDBusService service_;  // last: its thread ends before what it uses goes
};

// Another program's script, run by KWin beside ours, expects the names ours will have next,
// counting on from those it saw: it calls those paths first with a class of its own, and took
// those script names before ours. Neither its class nor its names are ours.
TEST(KWinActiveWindow, AnotherProgramsScriptCannotAnswerForTheNextQueries) {
    FakeKWin kwin;
    ASSERT_EQ(KWinActiveWindow::query(5s)->resourceClass, "org.example.active");
    const FakeKWin::Script seen = kwin.scripts().front();
    const auto countedOn = [](const QString& name) {
        std::vector<QString> next;
        const auto counted = QRegularExpression(R"((\d+)$)").match(name);
        for (int step = 1; counted.hasMatch() && step <= 3; ++step) {
            next.push_back(name.left(counted.capturedStart(1)) + QString::number(counted.captured(1).toLongLong() + step));
        }
        return next;
    };
    kwin.anotherProgram(countedOn(seen.plugin), [&](const FakeKWin::Script& ours) {
        for (const QString& path : countedOn(seen.path)) kwin.report(ours.caller, path, "org.example.claimed");
    });
    for (int query = 0; query < 3; ++query) {
        const auto window = KWinActiveWindow::query(5s);
        ASSERT_TRUE(window);
        EXPECT_EQ(window->resourceClass, "org.example.active");
    }
}

// A second answer to the same path (a script of another program that learned it, or KWin's
// running ours twice) never replaces the first.
TEST(KWinActiveWindow, ASecondAnswerToTheSamePathIsNotTaken) {
    FakeKWin kwin;
    kwin.answerTwice("org.example.second");
    for (int query = 0; query < 5; ++query) {
        const auto window = KWinActiveWindow::query(5s);
        ASSERT_TRUE(window);
        EXPECT_EQ(window->resourceClass, "org.example.active");
    }
}

// KWin busy past the limit loads the script when it gets to it: it is unloaded then too.
TEST(KWinActiveWindow, AScriptLoadedAfterTheLimitIsUnloaded) {
    FakeKWin kwin(true);
    EXPECT_EQ(KWinActiveWindow::query(200ms), std::nullopt);
    kwin.releaseLoading();
    const auto scripts = kwin.scripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_TRUE(kwin.unloaded(scripts.front().plugin, 30s)) << "the script stays loaded in KWin";
}

}  // namespace
