#include "Sonaric/Diagnostics/AppLogger.hpp"

#include "Platform/Foundation/LogSink.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <regex>
#include <unistd.h>

namespace sonaric {
namespace {

using foundation::LogSink;

/// Points a standard file descriptor at a temporary file (or at `replacement`) until `finish()`.
class FdCapture {
public:
    explicit FdCapture(int fd, int replacement = -1) : fd_(fd), file_(std::tmpfile()) {
        std::fflush(stdout);
        saved_ = ::dup(fd_);
        ::dup2(replacement >= 0 ? replacement : fileno(file_), fd_);
    }
    ~FdCapture() {
        finish();
        std::fclose(file_);
    }
    std::string finish() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
        }
        std::string text;
        std::rewind(file_);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
            text.append(buffer, n);
        }
        return text;
    }

private:
    int fd_;
    std::FILE* file_;
    int saved_ = -1;
};

struct Entry {
    LogSink::Type type;
    std::string subsystem;
    std::string category;
    std::string message;
};

/// Collects what reaches the system log while it lives.
class LogCapture {
public:
    LogCapture() {
        LogSink::setWriter([this](LogSink::Type type, const std::string& subsystem, const std::string& category,
                                  const std::string& message) {
            entries.push_back({type, subsystem, category, message});
        });
    }
    ~LogCapture() { LogSink::setWriter({}); }
    std::vector<Entry> entries;
};

TEST(AppLoggerTest, LevelsHaveTheirRawValuesAndWords) {
    const std::pair<AppLogger::Level, const char*> levels[] = {
        {AppLogger::Level::debug, "DEBUG"}, {AppLogger::Level::info, "INFO"},   {AppLogger::Level::notice, "NOTICE"},
        {AppLogger::Level::warning, "WARN"}, {AppLogger::Level::error, "ERROR"}, {AppLogger::Level::fault, "FAULT"},
    };
    for (int raw = 0; raw < 6; ++raw) {
        EXPECT_EQ(AppLogger::levelFromRawValue(raw), levels[raw].first);
        EXPECT_STREQ(AppLogger::levelWord(levels[raw].first), levels[raw].second);
    }
    EXPECT_EQ(AppLogger::levelFromRawValue(-1), std::nullopt);
    EXPECT_EQ(AppLogger::levelFromRawValue(6), std::nullopt);
}

TEST(AppLoggerTest, TheDefaultSubsystemIsReadWhenALoggerIsCreated) {
    const std::string original = AppLogger::defaultSubsystem();
    EXPECT_EQ(original, "com.velarion");
    AppLogger before("ASR");
    AppLogger::defaultSubsystem() = "org.example.other";
    AppLogger after("ASR");
    AppLogger explicitOne("com.sonaric.tts", "PocketTtsModelStore");
    AppLogger::defaultSubsystem() = original;

    EXPECT_EQ(before.subsystem(), "com.velarion");
    EXPECT_EQ(after.subsystem(), "org.example.other");
    EXPECT_EQ(explicitOne.subsystem(), "com.sonaric.tts");
    EXPECT_EQ(explicitOne.category(), "PocketTtsModelStore");
}

TEST(AppLoggerTest, OnlySeriousLevelsReachStandardErrorAsOneLineEach) {
    AppLogger logger("ChunkProcessor");
    LogCapture log;
    FdCapture stderrCapture(STDERR_FILENO);
    const std::time_t start = std::time(nullptr);

    logger.debug("d");
    logger.info("i");
    logger.notice("n");
    logger.warning("same text");
    logger.error("same text");
    logger.fault("");
    logger.error("first\nsecond");
    // A control from outside (a server's page, a file name) is shown, never obeyed, and cannot
    // start a line of its own.
    logger.warning("page: \x1b]0;pwned\x07\x1b[31mred\r\n[00:00:00.000] [ERROR] fake \u202e!");

    const std::string written = stderrCapture.finish();
    const std::regex line(R"(\[(\d\d):(\d\d):(\d\d)\.\d\d\d\] \[(WARN|ERROR|FAULT)\] \[Sonaric\.ChunkProcessor\] )");
    std::vector<std::string> expectedTails = {"[WARN] [Sonaric.ChunkProcessor] same text\n",
                                              "[ERROR] [Sonaric.ChunkProcessor] same text\n",
                                              "[FAULT] [Sonaric.ChunkProcessor] \n",
                                              "[ERROR] [Sonaric.ChunkProcessor] first\\nsecond\n",
                                              "[WARN] [Sonaric.ChunkProcessor] page: \\x1B]0;pwned\\x07\\x1B[31mred\\r\\n"
                                              "[00:00:00.000] [ERROR] fake \\u202E!\n"};
    std::string rest = written;
    for (const auto& tail : expectedTails) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(rest, match, line, std::regex_constants::match_continuous)) << rest;
        EXPECT_EQ(rest.substr(15, tail.size()), tail);
        // The time is local wall-clock time.
        std::tm local{};
        localtime_r(&start, &local);
        const int minutes = std::stoi(match[1]) * 60 + std::stoi(match[2]);
        EXPECT_LE(std::abs(minutes - (local.tm_hour * 60 + local.tm_min)) % (24 * 60 - 1), 1);
        rest = rest.substr(15 + tail.size());
    }
    EXPECT_EQ(rest, "");

    // Every level reaches the system log (debug only when enabled); warning carries the error type.
    std::vector<LogSink::Type> types;
    for (const auto& entry : log.entries) {
        EXPECT_EQ(entry.subsystem, "com.velarion");
        EXPECT_EQ(entry.category, "ChunkProcessor");
        types.push_back(entry.type);
    }
    std::vector<LogSink::Type> expected = {LogSink::Type::info, LogSink::Type::default_, LogSink::Type::error,
                                           LogSink::Type::error, LogSink::Type::fault, LogSink::Type::error,
                                           LogSink::Type::error};
    if (LogSink::isEnabled(LogSink::Type::debug)) {
        expected.insert(expected.begin(), LogSink::Type::debug);
    }
    EXPECT_EQ(types, expected);
    // The system log keeps an entry's line feeds: it stays one entry.
    EXPECT_EQ(log.entries.back().message, "page: \\x1B]0;pwned\\x07\\x1B[31mred\\r\n[00:00:00.000] [ERROR] fake \\u202E!");
}

TEST(AppLoggerTest, AFailedStandardErrorWriteIsReportedOnStandardOutput) {
    AppLogger logger("DownloadUtils");
    LogCapture quiet;

    // A pipe whose reader has gone: the write fails with EPIPE and must not end the process.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    {
        FdCapture stdoutCapture(STDOUT_FILENO);
        {
            FdCapture brokenStderr(STDERR_FILENO, fds[1]);
            logger.warning("lost");
        }
        EXPECT_EQ(stdoutCapture.finish(), "Failed to write to stderr: Broken pipe\n");
    }
    ::close(fds[1]);

    // A descriptor that is not open for writing.
    int readOnly = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(readOnly, 0);
    {
        FdCapture stdoutCapture(STDOUT_FILENO);
        {
            FdCapture badStderr(STDERR_FILENO, readOnly);
            logger.error("lost too");
        }
        EXPECT_THAT(stdoutCapture.finish(), ::testing::StartsWith("Failed to write to stderr: "));
    }
    ::close(readOnly);
}

}  // namespace
}  // namespace sonaric
