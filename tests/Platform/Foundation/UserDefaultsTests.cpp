#include "Platform/Foundation/UserDefaults.hpp"
#include "tests/support/StorageFaults.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace foundation {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("murmly-defaults-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_);
        file_ = root_ / "Murmly" / "settings.json";
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    fs::path file_;
};

TEST_F(UserDefaultsTest, ValuesKeepTheirTypesInAPrivateFile) {
    {
        UserDefaults defaults(file_);
        defaults.set("launchAtLogin", true);
        defaults.set("selectedSTTEngine", "whisper");
        defaults.set("historyLimit", 250);
        defaults.set("panelOpacity", 0.85);
        defaults.set("window", json{{"x", 10}, {"y", 20}});
        EXPECT_EQ(defaults.saveError(), std::nullopt);
    }

    json stored = json::parse(readFile(file_));
    EXPECT_TRUE(stored["launchAtLogin"].is_boolean());
    EXPECT_TRUE(stored["selectedSTTEngine"].is_string());
    EXPECT_TRUE(stored["historyLimit"].is_number_integer());
    EXPECT_EQ(modeOf(file_), 0600u);
    EXPECT_EQ(modeOf(file_.parent_path()), 0700u);
    EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(file_.parent_path()), {}),
                ::testing::ElementsAre(file_));  // no temporary file left behind

    UserDefaults reread(file_);
    EXPECT_EQ(reread.optionalBool("launchAtLogin"), true);
    EXPECT_EQ(reread.string("selectedSTTEngine"), "whisper");
    EXPECT_EQ(reread.integer("historyLimit"), 250);
    EXPECT_DOUBLE_EQ(reread.double_("panelOpacity"), 0.85);
    EXPECT_EQ(reread.object("window"), (json{{"x", 10}, {"y", 20}}));
    EXPECT_EQ(reread.loadError(), std::nullopt);
}

TEST_F(UserDefaultsTest, TypedReadersConvertLikeASettingsStore) {
    struct Case {
        json stored;
        bool asBool;
        std::int64_t asInteger;
        double asDouble;
        std::optional<std::string> asString;
    };
    const Case cases[] = {
        {true, true, 1, 1.0, std::nullopt},
        {false, false, 0, 0.0, std::nullopt},
        {42, true, 42, 42.0, "42"},
        {0, false, 0, 0.0, "0"},
        {-3.75, true, -3, -3.75, "-3.75"},
        {"YES", true, 0, 0.0, "YES"},
        {"true", true, 0, 0.0, "true"},
        {"12", true, 12, 12.0, "12"},
        {"no", false, 0, 0.0, "no"},
        {json::array({1}), false, 0, 0.0, std::nullopt},
    };
    UserDefaults defaults(file_);
    for (const auto& c : cases) {
        defaults.set("key", c.stored);
        EXPECT_EQ(defaults.bool_("key"), c.asBool) << c.stored;
        EXPECT_EQ(defaults.integer("key"), c.asInteger) << c.stored;
        EXPECT_DOUBLE_EQ(defaults.double_("key"), c.asDouble) << c.stored;
        EXPECT_EQ(defaults.string("key"), c.asString) << c.stored;
    }
    defaults.set("flag", "true");
    EXPECT_EQ(defaults.optionalBool("flag"), std::nullopt);  // a text is not a boolean
    EXPECT_EQ(defaults.optionalInteger("flag"), std::nullopt);

    EXPECT_FALSE(defaults.bool_("absent"));
    EXPECT_EQ(defaults.integer("absent"), 0);
    EXPECT_EQ(defaults.string("absent"), std::nullopt);
    EXPECT_EQ(defaults.object("absent"), std::nullopt);
    EXPECT_EQ(defaults.optionalDouble("absent"), std::nullopt);
}

TEST_F(UserDefaultsTest, RegisteredDefaultsFillAbsentKeysWithoutBeingSaved) {
    UserDefaults defaults(file_);
    defaults.registerDefaults({{"pasteDelay", 0.1}, {"playSounds", true}});
    EXPECT_TRUE(defaults.bool_("playSounds"));

    defaults.set("playSounds", false);
    EXPECT_FALSE(defaults.bool_("playSounds"));
    EXPECT_FALSE(json::parse(readFile(file_)).contains("pasteDelay"));

    defaults.remove("playSounds");
    EXPECT_TRUE(defaults.bool_("playSounds"));
    defaults.set("pasteDelay", nullptr);  // null removes, the default shows again
    EXPECT_DOUBLE_EQ(defaults.double_("pasteDelay"), 0.1);
    EXPECT_THROW(defaults.registerDefaults(json::array()), std::invalid_argument);
}

TEST_F(UserDefaultsTest, ACorruptFileIsMovedAsideAndReportedOnce) {
    // The nested one parses, but copying or saving it would recurse once per level and crash
    // every launch that saves a setting.
    const std::string deeplyNested = "{\"a\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
    for (const std::string& contents : {std::string("{\"launchAtLogin\": tru"), std::string("[1, 2, 3]"),
                                        std::string("\"text\""), deeplyNested}) {
        fs::create_directories(file_.parent_path());
        std::ofstream(file_) << contents;

        UserDefaults defaults(file_);

        EXPECT_EQ(defaults.object("launchAtLogin"), std::nullopt) << contents;
        auto error = defaults.takeLoadError();
        ASSERT_TRUE(error) << contents.substr(0, 40);
        EXPECT_LT(error->size(), 1000u);
        EXPECT_THAT(*error, ::testing::HasSubstr("settings.json.corrupt"));
        EXPECT_EQ(defaults.takeLoadError(), std::nullopt);
        EXPECT_EQ(readFile(fs::path(file_) += ".corrupt"), contents);
        EXPECT_FALSE(fs::exists(file_));

        defaults.set("launchAtLogin", true);
        EXPECT_EQ(json::parse(readFile(file_)), (json{{"launchAtLogin", true}}));
        fs::remove(file_);
        fs::remove(fs::path(file_) += ".corrupt");
    }

    std::ofstream(file_) << "  \n";
    EXPECT_EQ(UserDefaults(file_).loadError(), std::nullopt);  // an empty file is simply empty
}

TEST_F(UserDefaultsTest, ASecondCorruptFileKeepsTheFirstCopy) {
    fs::create_directories(file_.parent_path());
    for (std::string contents : {"{first", "{second", "{third"}) {
        std::ofstream(file_) << contents;
        EXPECT_TRUE(UserDefaults(file_).loadError()) << contents;
    }
    EXPECT_EQ(readFile(fs::path(file_) += ".corrupt"), "{first");
    EXPECT_EQ(readFile(fs::path(file_) += ".corrupt-2"), "{second");
    EXPECT_EQ(readFile(fs::path(file_) += ".corrupt-3"), "{third");
}

TEST_F(UserDefaultsTest, AFileThatCannotBeReadStaysInPlaceAndIsNotOverwritten) {
    fs::create_directories(file_.parent_path());
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a folder", [this] { fs::create_directory(file_); }},
        {"a file without read permission",
         [this] {
             std::ofstream(file_) << R"({"launchAtLogin": true})";
             fs::permissions(file_, fs::perms::none);
         }},
    };
    for (const auto& c : cases) {
        c.make();
        if (::access(file_.c_str(), R_OK) == 0 && fs::is_regular_file(file_)) {
            fs::remove(file_);
            continue;  // root reads it anyway: nothing to show
        }
        const auto before = fs::status(file_).type();
        {
            UserDefaults defaults(file_);
            auto error = defaults.loadError();
            ASSERT_TRUE(error) << c.name;
            EXPECT_THAT(*error, ::testing::HasSubstr("cannot read")) << c.name;

            defaults.set("launchAtLogin", false);
            EXPECT_EQ(defaults.optionalBool("launchAtLogin"), false) << c.name;
            EXPECT_TRUE(defaults.saveError()) << c.name;
        }
        EXPECT_EQ(fs::status(file_).type(), before) << c.name;
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(file_.parent_path()), {}).size(), 1u) << c.name;
        fs::remove_all(file_);
    }
}

TEST_F(UserDefaultsTest, ATextThatIsNotUtf8DoesNotStopLaterSaves) {
    {
        UserDefaults defaults(file_);
        defaults.set("prompt", std::string("caf\xE9"));
        EXPECT_EQ(defaults.saveError(), std::nullopt);
        defaults.set("selectedSTTEngine", "whisper");
        EXPECT_EQ(defaults.saveError(), std::nullopt);
    }
    UserDefaults reread(file_);
    EXPECT_EQ(reread.string("selectedSTTEngine"), "whisper");
    EXPECT_EQ(reread.string("prompt"), "caf\xEF\xBF\xBD");  // U+FFFD for the stray byte
}

TEST_F(UserDefaultsTest, AFailedWriteKeepsTheValueAndSaysWhy) {
    std::ofstream(root_ / "not-a-folder") << "x";
    UserDefaults defaults(root_ / "not-a-folder" / "settings.json");

    defaults.set("selectedSTTEngine", "whisper");

    EXPECT_EQ(defaults.string("selectedSTTEngine"), "whisper");
    EXPECT_TRUE(defaults.saveError());
}

// The settings folder cannot be written (its mode, as a normal user meets it): the change holds,
// the user is told once, and it reaches the file as soon as the folder can be written again.
TEST_F(UserDefaultsTest, ASettingsFolderThatCannotBeWrittenIsToldAndSavedOnceItCan) {
    UserDefaults defaults(file_);
    defaults.set("selectedSTTEngine", "parakeet");
    std::vector<std::optional<std::string>> told;
    defaults.observeSaveError([&](const std::optional<std::string>& error) { told.push_back(error); });
    const fs::path folder = file_.parent_path();
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    {
        murmly::testing::WithoutFileOverride asUser;
        defaults.set("llmEnabled", true);
        ASSERT_EQ(told.size(), 1u);
        ASSERT_TRUE(told[0]);
        EXPECT_THAT(*told[0], ::testing::HasSubstr("Permission denied"));
        defaults.set("restoreClipboard", false);
        EXPECT_EQ(told.size(), 1u);  // once, not at every change
        EXPECT_TRUE(defaults.bool_("llmEnabled"));  // holds for the session
        EXPECT_FALSE(defaults.synchronize());
        EXPECT_FALSE(UserDefaults(file_).bool_("llmEnabled"));
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        EXPECT_TRUE(defaults.synchronize());
    }
    ASSERT_EQ(told.size(), 2u);
    EXPECT_FALSE(told[1]);  // saved again
    EXPECT_FALSE(defaults.saveError());
    UserDefaults reread(file_);
    EXPECT_TRUE(reread.bool_("llmEnabled"));
    EXPECT_EQ(reread.optionalBool("restoreClipboard"), false);
    EXPECT_EQ(reread.string("selectedSTTEngine"), "parakeet");
    EXPECT_TRUE(reread.synchronize());  // nothing waits
}

TEST_F(UserDefaultsTest, ObserversHearRealChangesOfTheirKey) {
    UserDefaults defaults(file_);
    std::vector<std::string> heard;
    auto token = defaults.observe("selectedSTTEngine", [&](const std::string& key) {
        heard.push_back(key + "=" + defaults.string(key).value_or("(none)"));
    });
    defaults.observe("other", [&](const std::string& key) { heard.push_back("other"); });

    defaults.set("selectedSTTEngine", "whisper");
    defaults.set("selectedSTTEngine", "whisper");  // unchanged: no call
    defaults.remove("selectedSTTEngine");
    defaults.remove("selectedSTTEngine");  // nothing to remove: no call
    defaults.removeObserver(token);
    defaults.set("selectedSTTEngine", "parakeet");

    EXPECT_EQ(heard, (std::vector<std::string>{"selectedSTTEngine=whisper", "selectedSTTEngine=(none)"}));
}

TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
    {
        UserDefaults defaults(file_);
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&defaults, t] {
                for (int i = 0; i < 10; ++i) {
                    defaults.set("key" + std::to_string(t) + "_" + std::to_string(i), i);
                }
            });
        }
        for (auto& writer : writers) {
            writer.join();
        }
    }
    EXPECT_EQ(json::parse(readFile(file_)).size(), 40u);
}

TEST_F(UserDefaultsTest, StandardFileLivesInTheConfigFolder) {
    EXPECT_EQ(UserDefaults::standardPath().filename(), "settings.json");
    EXPECT_EQ(UserDefaults::standardPath().parent_path().filename(), "Murmly");
}

}  // namespace
}  // namespace foundation
