// The start-up tests run the real application object in private settings and data folders. A
// settings file and a history store (with its write-ahead log) that cannot be read are put there
// before anything reads them, so that the first start of the process meets both.
#include "tests/support/QtTestEnvironment.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace {

class AppTestEnvironment : public murmly::testing::QtTestEnvironment {
public:
    AppTestEnvironment()
        : QtTestEnvironment({.name = "murmly-app-tests",
                             .display = Display::desktopWhenPresent,
                             .keepRunningWithoutWindows = true}) {}

    void TearDown() override {
        QtTestEnvironment::TearDown();
        if (holder_ > 0) {
            ::close(release_);  // the holder's read ends: it leaves
            ::waitpid(holder_, nullptr, 0);
        }
    }

protected:
    void prepareFolders(const std::filesystem::path& root) override {
        for (const char* name : {"config/Murmly", "data/Murmly"}) std::filesystem::create_directories(root / name);
        std::ofstream(root / "config/Murmly/settings.json") << "{ not json";
        std::ofstream(root / "data/Murmly/history.sqlite") << "this is not a database, just some text long enough";
        std::ofstream(root / "data/Murmly/history.sqlite-wal") << "the write-ahead log of that store";
        holdOpenElsewhere(root / "data/Murmly/history.sqlite");
    }

private:
    // Another program reading the store (a second instance, a backup) holds a shared lock on it:
    // SQLite then cannot fold the write-ahead log into the file when it gives up on it, and
    // leaves the log in place. A child process takes the lock SQLite's shared readers take.
    void holdOpenElsewhere(const std::filesystem::path& store) {
        int ready[2];
        int release[2];
        // Closed on exec: a program the tests start (Murmly, and the clipboard keeper it leaves
        // behind) must not hold the release end, or the holder would never see it close.
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        holder_ = ::fork();
        if (holder_ == 0) {
            const int file = ::open(store.c_str(), O_RDONLY);
            struct flock lock = {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = 0x40000002;  // SQLite's shared-lock bytes
            lock.l_len = 510;
            const char answer = file >= 0 && ::fcntl(file, F_SETLK, &lock) == 0 ? 1 : 0;
            ::close(release[1]);
            (void)!::write(ready[1], &answer, 1);
            char ignored;
            (void)!::read(release[0], &ignored, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char answer = 0;
        (void)!::read(ready[0], &answer, 1);
        ::close(ready[0]);
    }

    pid_t holder_ = -1;
    int release_ = -1;
};

[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new AppTestEnvironment);

}  // namespace
