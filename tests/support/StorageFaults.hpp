#pragma once
// Storage faults as they happen to a user, for the tests of the history and the settings:
// - SqliteLockHolder: a second process that holds a write transaction on an SQLite file (as a
//   backup or sync tool, or an SQLite browser, does) until it is released;
// - FullDisk: a small tmpfs mounted on a folder that a filler file can fill and free; where
//   mounting is not allowed (no CAP_SYS_ADMIN), the process's file-size limit (RLIMIT_FSIZE)
//   stands in, which makes growing a file fail with EFBIG as a full disk fails with ENOSPC;
// - WithoutFileOverride: this thread loses the capabilities that let root write any file, so that
//   file modes bind the tests as they bind a normal user.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace murmly::testing {

class SqliteLockHolder {
public:
    // Forks a process that opens `path`, begins an immediate transaction, inserts `statement`
    // (when given) and waits; true from held() once the lock is taken.
    explicit SqliteLockHolder(const std::filesystem::path& path, std::string statement = {}) {
        int ready[2];
        int release[2];
        // Close-on-exec: a program the test starts meanwhile must not hold the release pipe open.
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            sqlite3* db = nullptr;
            char answer = 0;
            if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
                (statement.empty() || sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)) {
                answer = 1;
            }
            (void)!::write(ready[1], &answer, 1);
            char ignored;
            (void)!::read(release[0], &ignored, 1);
            if (answer) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char answer = 0;
        held_ = ::read(ready[0], &answer, 1) == 1 && answer == 1;
        ::close(ready[0]);
    }
    ~SqliteLockHolder() { release(); }
    SqliteLockHolder(const SqliteLockHolder&) = delete;
    SqliteLockHolder& operator=(const SqliteLockHolder&) = delete;

    bool held() const { return held_; }
    // Commits and ends the holder.
    void release() {
        if (pid_ <= 0) return;
        ::close(release_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

class FullDisk {
public:
    // Makes `folder` (created if missing) a 1 MB tmpfs where possible.
    explicit FullDisk(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
    }
    ~FullDisk() {
        free();
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool mounted() const { return mounted_; }
    // What stands for the full disk, for the test's log.
    std::string kind() const { return mounted_ ? "a full 1 MB tmpfs" : "the file-size limit (RLIMIT_FSIZE)"; }

    // No file in the folder can grow any more.
    void fill() {
        if (mounted_) {
            std::ofstream filler(folder_ / "filler", std::ios::binary);
            const std::string block(4096, 'x');
            while (filler.write(block.data(), block.size())) {
            }
        } else {
            std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
            ::getrlimit(RLIMIT_FSIZE, &saved_);
            rlimit limit = saved_;
            limit.rlim_cur = 0;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            limited_ = true;
        }
    }
    void free() {
        std::error_code ignored;
        if (mounted_) std::filesystem::remove(folder_ / "filler", ignored);
        if (limited_) {
            ::setrlimit(RLIMIT_FSIZE, &saved_);
            limited_ = false;
        }
    }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    bool limited_ = false;
    rlimit saved_{};
};

class WithoutFileOverride {
public:
    WithoutFileOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            reduced[capability / 32].effective &= ~(1u << (capability % 32));
        }
        changed_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutFileOverride() {
        if (changed_) ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutFileOverride(const WithoutFileOverride&) = delete;
    WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool changed_ = false;
};

}  // namespace murmly::testing
