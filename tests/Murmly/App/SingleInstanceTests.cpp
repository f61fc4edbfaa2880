#include "Murmly/App/SingleInstance.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            QLockFile lock(directory + "/murmly.lock");
            const char locked = lock.tryLock(0) ? 1 : 0;
            (void)!::write(ready[1], &locked, 1);
            ::usleep(static_cast<useconds_t>(std::chrono::microseconds(holding).count()));
            lock.unlock();
            ::_exit(0);
        }
        ::close(ready[1]);
        char locked = 0;
        holds_ = ::read(ready[0], &locked, 1) == 1 && locked == 1;
        ::close(ready[0]);
    }
    ~QuittingCopy() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool holds() const { return holds_; }

private:
    pid_t pid_ = -1;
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

// A start during the seconds a quit takes waits for the quitting copy to end, then is the running
// copy itself: a Murmly runs afterwards, and takes the next start's request.
TEST(SingleInstanceTest, AStartDuringAQuitRunsOnceTheQuittingCopyHasEnded) {
    QTemporaryDir folder;
    const QString directory = folder.path() + "/murmly";
    QuittingCopy quitting(directory, 600ms);
    ASSERT_TRUE(quitting.holds());

    SingleInstance next(directory);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(next.claimOrHandOver(SingleInstance::showRequest, 1s, 20s), SingleInstance::Arrival::claimed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms) << "ran beside the quitting copy";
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
