#include "Murmly/App/SingleInstance.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace murmly {
namespace {

using namespace std::chrono_literals;

// A later start sends from its own process; here a thread of its own stands for it while this
// thread serves the running copy.
bool sendServing(SingleInstance& later, const QByteArray& request, std::chrono::milliseconds wait = 2s) {
    std::atomic<bool> done{false};
    bool delivered = false;
    std::thread sender([&] {
        delivered = later.send(request, wait);
        done = true;
    });
    const QDeadlineTimer deadline(10000);
    while (!done && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    sender.join();
    QCoreApplication::processEvents();
    return delivered;
}

TEST(SingleInstanceTest, ALaterStartHandsItsRequestToTheRunningCopy) {
    QTemporaryDir folder;
    const QString directory = folder.path() + "/murmly";
    SingleInstance running(directory);
    ASSERT_TRUE(running.claim());
    EXPECT_EQ(QFile::permissions(directory) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
    std::vector<QByteArray> received;
    QObject::connect(&running, &SingleInstance::requestReceived, [&](const QByteArray& request) { received.push_back(request); });

    SingleInstance later(directory);
    EXPECT_FALSE(later.claim());
    EXPECT_TRUE(sendServing(later, SingleInstance::showRequest));
    EXPECT_TRUE(sendServing(later, SingleInstance::toggleRequest));
    EXPECT_TRUE(sendServing(later, "quit-and-delete-everything"));  // not a request: ignored
    EXPECT_EQ(received, (std::vector<QByteArray>{"show", "toggle"}));
}

TEST(SingleInstanceTest, NoRunningCopyMeansNoAnswer) {
    QTemporaryDir folder;
    SingleInstance alone(folder.path() + "/murmly");
    EXPECT_FALSE(alone.send(SingleInstance::showRequest, 200ms));
}

TEST(SingleInstanceTest, TheLockAndSocketOfACrashedCopyAreTakenOver) {
    QTemporaryDir folder;
    const QString directory = folder.path() + "/murmly";
    QDir().mkpath(directory);
    const pid_t crashed = ::fork();
    if (crashed == 0) {
        QLockFile lock(directory + "/murmly.lock");
        lock.tryLock(0);
        QFile(directory + "/murmly.socket").open(QIODevice::WriteOnly);
        ::_exit(0);  // no unlock: the lock file stays behind
    }
    ::waitpid(crashed, nullptr, 0);
    ASSERT_TRUE(QFile::exists(directory + "/murmly.lock"));

    SingleInstance next(directory);
    ASSERT_TRUE(next.claim());
    SingleInstance later(directory);
    EXPECT_TRUE(sendServing(later, SingleInstance::showRequest));
}

// A copy that holds the lock as `directory`'s running copy, in a process of its own, without
// listening (as one that is quitting): it ends after `holding`, or when the test ends.
class QuittingCopy {
public:
    QuittingCopy(const QString& directory, std::chrono::milliseconds holding) {
        QDir().mkpath(directory);
        int ready[2];
        if (::pipe(ready) != 0) return;
        if (::pipe(lettingGo_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(lettingGo_[0]);
            QLockFile lock(directory + "/murmly.lock");
            const char locked = lock.tryLock(0) ? 1 : 0;
            (void)!::write(ready[1], &locked, 1);
            ::usleep(static_cast<useconds_t>(std::chrono::microseconds(holding).count()));
            (void)!::write(lettingGo_[1], &locked, 1);  // said before the lock goes
            lock.unlock();
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(lettingGo_[1]);
        char locked = 0;
        holds_ = ::read(ready[0], &locked, 1) == 1 && locked == 1;
        ::close(ready[0]);
    }
    ~QuittingCopy() {
        if (lettingGo_[0] >= 0) ::close(lettingGo_[0]);
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool holds() const { return holds_; }
    // Whether the copy has begun to let go of the lock (it may still hold it).
    bool lettingGo() const {
        pollfd said{lettingGo_[0], POLLIN, 0};
        return ::poll(&said, 1, 0) == 1;
    }

private:
    pid_t pid_ = -1;
    int lettingGo_[2] = {-1, -1};
    bool holds_ = false;
};

// From the start of its quit the running copy acts on no request (it would be lost with it) and
// keeps the lock until it is gone: while the quit finishes the dictation, each start is told to
// wait for the end, except the stop of a recording the quit ends, the first toggle, taken there
// once; after that, nothing answers.
TEST(SingleInstanceTest, AQuittingCopyTakesNoRequestButTheStopOfTheRecordingItEndsAndKeepsTheLock) {
    enum class Quit { endingARecording, endingNone, listeningNoMore };
    const struct {
        const char* name;
        Quit quit;
        std::vector<QByteArray> requests;
        std::vector<bool> taken;
    } cases[] = {
        {"ending a recording", Quit::endingARecording, {"show", "toggle", "toggle"}, {false, true, false}},
        {"ending none", Quit::endingNone, {"toggle", "show"}, {false, false}},
        {"listening no more", Quit::listeningNoMore, {"show", "toggle"}, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        const QString directory = folder.path() + "/murmly";
        SingleInstance running(directory);
        ASSERT_TRUE(running.claim());
        std::vector<QByteArray> received;
        QObject::connect(&running, &SingleInstance::requestReceived, [&](const QByteArray& request) { received.push_back(request); });
        if (c.quit == Quit::listeningNoMore) {
            running.stopListening();
        } else {
            running.beginQuit(c.quit == Quit::endingARecording);
        }

        SingleInstance later(directory);
        EXPECT_FALSE(later.claim());
        std::vector<bool> taken;
        for (const QByteArray& request : c.requests) taken.push_back(sendServing(later, request, 300ms));
        EXPECT_EQ(taken, c.taken);
        EXPECT_TRUE(received.empty());
    }
}

// A start in a process of its own, forked now (so that its program starts now), that does `what`
// with its own SingleInstance once told to go. Serves this process's copy while it waits.
class ForkedStart {
public:
    ForkedStart(const QString& directory, const std::function<int(SingleInstance&)>& what) {
        if (::pipe(go_) != 0 || ::pipe(answer_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            char byte = 0;
            (void)!::read(go_[0], &byte, 1);
            char result = 0;
            {
                SingleInstance start(directory);
                result = static_cast<char>(what(start));
            }
            (void)!::write(answer_[1], &result, 1);
            ::_exit(0);
        }
    }
    ForkedStart(const ForkedStart&) = delete;
    ForkedStart& operator=(const ForkedStart&) = delete;
    ~ForkedStart() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int end : {go_[0], go_[1], answer_[0], answer_[1]}) {
            if (end >= 0) ::close(end);
        }
    }
    // What `what` gave; nothing when it did not answer.
    std::optional<int> ask() {
        (void)!::write(go_[1], "g", 1);
        pollfd answer{answer_[0], POLLIN, 0};
        const QDeadlineTimer deadline(10000);
        while (::poll(&answer, 1, 10) == 0 && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        char result = 0;
        const bool read = (answer.revents & POLLIN) && ::read(answer_[0], &result, 1) == 1;
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return read ? std::optional<int>(result) : std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int go_[2] = {-1, -1};
    int answer_[2] = {-1, -1};
};

// Whether the start took itself for the stop of a recording a quit ended.
int stopOfAQuit(SingleInstance& start) { return start.startedDuringAQuitAwaitingItsStop() ? 1 : 0; }

// A toggle whose program started while a quit ended a recording, or earlier during that recording
// (after its start, by a toggle or not), and that came to run only once that quit was over, is the
// stop of that recording: a start that began before, or after the quit, or after a quit that ended
// none, is not. The stop is taken once.
TEST(SingleInstanceTest, ATogglePressedDuringAQuitThatEndedARecordingIsItsStopAfterTheEnd) {
    enum class Began {
        untold,      // the copy was told of no recording's start
        byToggle,    // a toggle the copy took began it
        byShortcut,  // its own shortcut, the window's button or the tray began it: no toggle
    };
    const struct {
        const char* name;
        Began began;
        bool startDuringQuit; // the start's program began during the quit, else before it
        bool endsRecording;
    } cases[] = {
        {"pressed during a quit ending a recording", Began::untold, true, true},
        {"pressed during a quit ending none", Began::untold, true, false},
        {"pressed during the recording a toggle began, before the quit ending it", Began::byToggle, false, true},
        {"pressed during the recording a toggle began, before a quit ending none", Began::byToggle, false, false},
        {"pressed during the recording a shortcut began, before the quit ending it", Began::byShortcut, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        const QString directory = folder.path() + "/murmly";
        std::optional<ForkedStart> start;
        std::optional<ForkedStart> second;  // a second press as the first, after it
        {
            SingleInstance quitting(directory);
            ASSERT_TRUE(quitting.claim());
            // A toggle starts a recording in the running copy.
            QObject::connect(&quitting, &SingleInstance::requestReceived, &quitting, &SingleInstance::recordingBegan);
            // A clock tick or more between each step: process starts are told apart by ticks.
            QThread::msleep(30);
            if (c.began == Began::byToggle) {
                SingleInstance toggle(directory);
                ASSERT_TRUE(sendServing(toggle, SingleInstance::toggleRequest));
                QThread::msleep(30);
            } else if (c.began == Began::byShortcut) {
                quitting.recordingBegan();
                QThread::msleep(30);
            }
            if (!c.startDuringQuit) {
                start.emplace(directory, stopOfAQuit);
                second.emplace(directory, stopOfAQuit);
                QThread::msleep(30);
            }
            quitting.beginQuit(c.endsRecording);
            QThread::msleep(30);
            if (c.startDuringQuit) {
                start.emplace(directory, stopOfAQuit);
                second.emplace(directory, stopOfAQuit);
                QThread::msleep(30);
            }
        }
        ForkedStart after(directory, stopOfAQuit);
        EXPECT_EQ(start->ask(), std::optional<int>(c.endsRecording));
        EXPECT_EQ(second->ask(), std::optional<int>(false)) << "the stop was taken twice";
        EXPECT_EQ(after.ask(), std::optional<int>(false));
    }
    // A start older than the quit, and than the recording's start (this test's process), is not
    // its stop.
    for (const bool toggleTaken : {false, true}) {
        SCOPED_TRACE(toggleTaken ? "a toggle taken" : "no toggle taken");
        QTemporaryDir folder;
        const QString directory = folder.path() + "/murmly";
        {
            SingleInstance quitting(directory);
            ASSERT_TRUE(quitting.claim());
            QObject::connect(&quitting, &SingleInstance::requestReceived, &quitting, &SingleInstance::recordingBegan);
            QThread::msleep(30);
            if (toggleTaken) {
                SingleInstance toggle(directory);
                ASSERT_TRUE(sendServing(toggle, SingleInstance::toggleRequest));
            }
            quitting.beginQuit(true);
        }
        EXPECT_FALSE(SingleInstance(directory).startedDuringAQuitAwaitingItsStop());
    }
}

// The stop of a recording a quit ended, whose program runs only once another start has become the
// running copy (a launcher's, the user's next toggle), goes to no copy: it neither opens the
// microphone in that copy nor ends the recording the user began there. A start that only shows the
// window leaves the quit's record alone, and so does a toggle that is not that stop. The stop is
// taken once: a second press of that time reaches the copy.
TEST(SingleInstanceTest, TheLateStopOfARecordingAQuitEndedGoesToNoCopyStartedAfterIt) {
    const struct {
        const char* name;
        const char* between;  // the request of a start that became the running copy after the quit
    } cases[] = {
        {"nothing started between", nullptr},
        {"a start showing the window between", SingleInstance::showRequest},
        {"the user's next toggle between", SingleInstance::toggleRequest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        const QString directory = folder.path() + "/murmly";
        auto arrive = [](const char* request) {
            return [request](SingleInstance& start) { return static_cast<int>(start.claimOrHandOver(request, 2s, 2s)); };
        };
        std::optional<ForkedStart> stop;
        std::optional<ForkedStart> second;
        {
            SingleInstance quitting(directory);
            ASSERT_TRUE(quitting.claim());
            quitting.recordingBegan();  // by its shortcut
            QThread::msleep(30);
            stop.emplace(directory, arrive(SingleInstance::toggleRequest));
            second.emplace(directory, arrive(SingleInstance::toggleRequest));
            QThread::msleep(30);
            quitting.beginQuit(true);
        }
        // The start between is this process, older than the recording.
        std::optional<SingleInstance> running;
        std::vector<QByteArray> received;
        if (c.between) {
            running.emplace(directory);
            ASSERT_EQ(running->claimOrHandOver(c.between), SingleInstance::Arrival::claimed);
            QObject::connect(&*running, &SingleInstance::requestReceived, [&](const QByteArray& request) { received.push_back(request); });
        }
        EXPECT_EQ(stop->ask(), std::optional<int>(static_cast<int>(SingleInstance::Arrival::stopDoneByAQuit)));
        EXPECT_TRUE(received.empty()) << "the stop reached the copy started after the quit";
        const auto secondArrival = c.between ? SingleInstance::Arrival::handedOver : SingleInstance::Arrival::claimed;
        EXPECT_EQ(second->ask(), std::optional<int>(static_cast<int>(secondArrival)));
    }
}

// A start during the seconds a quit takes waits for the quitting copy to end, then is the running
// copy itself: a Murmly runs afterwards, and takes the next start's request.
TEST(SingleInstanceTest, AStartDuringAQuitRunsOnceTheQuittingCopyHasEnded) {
    QTemporaryDir folder;
    const QString directory = folder.path() + "/murmly";
    QuittingCopy quitting(directory, 600ms);
    ASSERT_TRUE(quitting.holds());

    SingleInstance next(directory);
    EXPECT_EQ(next.claimOrHandOver(SingleInstance::showRequest, 1s, 20s), SingleInstance::Arrival::claimed);
    EXPECT_TRUE(quitting.lettingGo()) << "ran beside the quitting copy";
    std::vector<QByteArray> received;
    QObject::connect(&next, &SingleInstance::requestReceived, [&](const QByteArray& request) { received.push_back(request); });
    SingleInstance later(directory);
    EXPECT_FALSE(later.claim());
    EXPECT_TRUE(sendServing(later, SingleInstance::toggleRequest));
    EXPECT_EQ(received, std::vector<QByteArray>{"toggle"});
}

// A copy that keeps the lock and never ends is not waited for without end: the start gives up
// and says so.
TEST(SingleInstanceTest, AStartWaitsForAQuitOnlyUpToItsLimit) {
    QTemporaryDir folder;
    const QString directory = folder.path() + "/murmly";
    QuittingCopy stuck(directory, 60s);
    ASSERT_TRUE(stuck.holds());
    SingleInstance next(directory);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(next.claimOrHandOver(SingleInstance::showRequest, 200ms, 500ms), SingleInstance::Arrival::noAnswer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace murmly
