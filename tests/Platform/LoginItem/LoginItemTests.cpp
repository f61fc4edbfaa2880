#include "Platform/LoginItem/LoginItem.hpp"

#include "tests/support/StorageFaults.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;

class LoginItemTests : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("loginitem-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void write(const std::string& text) {
        fs::create_directories(root_ / "autostart");
        std::ofstream(root_ / "autostart" / "murmly.desktop") << text;
    }

    fs::path root_;
};

TEST_F(LoginItemTests, EnablingWritesTheEntryAndDisablingRemovesIt) {
    loginitem::LoginItem item(root_ / "autostart", "/usr/bin/murmly");
    EXPECT_FALSE(item.isEnabled());  // no folder yet

    item.setEnabled(true);
    EXPECT_TRUE(item.isEnabled());
    EXPECT_EQ(item.entryPath(), root_ / "autostart" / "murmly.desktop");
    const std::string text = read(item.entryPath());
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/usr/bin/murmly\"\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "autostart" / ".murmly.desktop.tmp"));

    item.setEnabled(true);  // again: still one entry
    EXPECT_TRUE(item.isEnabled());
    item.setEnabled(false);
    EXPECT_FALSE(item.isEnabled());
    EXPECT_FALSE(fs::exists(item.entryPath()));
    EXPECT_NO_THROW(item.setEnabled(false));  // nothing to remove is no failure
}

TEST_F(LoginItemTests, StateIsReadFromTheFileEachTime) {
    loginitem::LoginItem item(root_ / "autostart", "/usr/bin/murmly");
    const struct {
        const char* text;
        bool enabled;
    } cases[] = {
        {"[Desktop Entry]\nExec=murmly\n", true},
        {"[Desktop Entry]\nExec=murmly\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden = true\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Desktop Entry]\n[Other]\nHidden=true\n", true},  // another group's key does not count
    };
    for (const auto& c : cases) {
        write(c.text);
        EXPECT_EQ(item.isEnabled(), c.enabled) << c.text;
    }
    fs::remove(item.entryPath());
    fs::create_directory(item.entryPath());  // a folder of that name is no entry
    EXPECT_FALSE(item.isEnabled());
}

TEST_F(LoginItemTests, ExecQuotesPathsWithReservedCharacters) {
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/opt/My Apps/murmly", "Exec=\"/opt/My Apps/murmly\""},
        {"/opt/a$b/murmly", "Exec=\"/opt/a\\\\$b/murmly\""},
        {"/opt/a\"b/murmly", "Exec=\"/opt/a\\\\\"b/murmly\""},
        {"/opt/a\\b/murmly", "Exec=\"/opt/a\\\\\\\\b/murmly\""},
        {"/opt/100%/murmly", "Exec=\"/opt/100%%/murmly\""},
    };
    for (const auto& c : cases) {
        const std::string entry = loginitem::LoginItem::desktopEntry(c.path);
        EXPECT_NE(entry.find(std::string("\n") + c.exec + "\n"), std::string::npos) << entry;
    }
    try {
        loginitem::LoginItem::desktopEntry("/opt/a\nExec=evil");
        ADD_FAILURE() << "a path with a line break was written";
    } catch (const loginitem::LoginItemError& e) {
        EXPECT_EQ(e.errorCase(), loginitem::LoginItemError::Case::unnamableProgramPath);
    }
}

TEST_F(LoginItemTests, UnwritableFolderIsReportedAndChangesNothing) {
    fs::create_directories(root_ / "locked");
    fs::permissions(root_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    loginitem::LoginItem item(root_ / "locked" / "autostart", "/usr/bin/murmly");
    {
        // The folder's mode binds root too (as in CI) while this lasts.
        murmly::testing::WithoutFileOverride asAUser;
        EXPECT_THROW(item.setEnabled(true), loginitem::LoginItemError);
    }
    EXPECT_FALSE(item.isEnabled());
    EXPECT_FALSE(fs::exists(root_ / "locked" / "autostart"));
    fs::permissions(root_ / "locked", fs::perms::owner_all);
}

TEST_F(LoginItemTests, EachFailureSaysWhatCouldNotBeDone) {
    using Case = loginitem::LoginItemError::Case;
    std::ofstream(root_ / "plain") << "x";
    fs::create_directories(root_ / "autostart" / "murmly.desktop" / "kept");
    struct Row {
        const char* name;
        fs::path folder;
        bool enable;
        Case errorCase;
    };
    // Faults that hold for root as well as for a user.
    const Row rows[] = {
        {"a file where the folder should be", root_ / "plain" / "autostart", true, Case::writeFailed},
        {"a folder where the entry should be", root_ / "autostart", true, Case::writeFailed},
        {"a folder that is not empty where the entry is", root_ / "autostart", false, Case::removeFailed},
    };
    for (const auto& row : rows) {
        loginitem::LoginItem item(row.folder, "/usr/bin/murmly");
        try {
            item.setEnabled(row.enable);
            ADD_FAILURE() << row.name;
        } catch (const loginitem::LoginItemError& e) {
            EXPECT_EQ(e.errorCase(), row.errorCase) << row.name << ": " << e.what();
        }
    }
    EXPECT_TRUE(fs::exists(root_ / "autostart" / "murmly.desktop" / "kept"));
}

TEST_F(LoginItemTests, DefaultFolderFollowsXdgConfigHome) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::string old = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    EXPECT_EQ(loginitem::LoginItem::defaultAutostartDirectory(), root_ / "autostart");
    if (saved) ::setenv("XDG_CONFIG_HOME", old.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
