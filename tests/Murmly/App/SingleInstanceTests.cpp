#include "Murmly/App/SingleInstance.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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
bool sendServing(SingleInstance& later, const QByteArray& request) {
    std::atomic<bool> done{false};
    bool delivered = false;
    std::thread sender([&] {
        delivered = later.send(request, 2s);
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

}  // namespace
}  // namespace murmly
