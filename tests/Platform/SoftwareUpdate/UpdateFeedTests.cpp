#include "Platform/SoftwareUpdate/FeedReader.hpp"
#include "Platform/SoftwareUpdate/UpdateError.hpp"
#include "Platform/SoftwareUpdate/UpdateFeed.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace softwareupdate {
namespace {

TEST(UpdateFeedTests, ReadsTheAnnouncedRelease) {
    UpdateItem item = UpdateFeed::parse(
        R"({"version":"1.2.0","title":"Murmly 1.2.0","releaseNotes":"Faster.","link":"https://example.org/1.2.0","extra":[1]})");
    EXPECT_EQ(item.version, "1.2.0");
    EXPECT_EQ(item.title, "Murmly 1.2.0");
    EXPECT_EQ(item.releaseNotes, "Faster.");
    EXPECT_EQ(item.link, "https://example.org/1.2.0");

    UpdateItem bare = UpdateFeed::parse(R"({"version":"2.0","title":"","releaseNotes":null})");
    EXPECT_EQ(bare.version, "2.0");
    EXPECT_FALSE(bare.title || bare.releaseNotes || bare.link);
}

TEST(UpdateFeedTests, LeavesOutLinksThatAreNotPlainHttpsAddresses) {
    for (std::string link : {"http://example.org/", "javascript:alert(1)", "file:///etc/passwd", "https://",
                             "https://example.org/a b", "https://example.org/\n", "ftp://example.org/x"}) {
        nlohmann::json feed = {{"version", "1.0.1"}, {"link", link}};
        EXPECT_FALSE(UpdateFeed::parse(feed.dump()).link) << link;
    }
}

TEST(UpdateFeedTests, CutsLongTextsAtACharacterBoundary) {
    std::string notes;
    while (notes.size() < UpdateFeed::maximumReleaseNotesLength + 10) notes += "é";  // two bytes each
    nlohmann::json feed = {{"version", "1.0"}, {"releaseNotes", "x" + notes}};
    std::string shown = *UpdateFeed::parse(feed.dump()).releaseNotes;
    EXPECT_LE(shown.size(), UpdateFeed::maximumReleaseNotesLength + std::string("…").size());
    EXPECT_EQ(shown.substr(shown.size() - 3), "…");
    // Valid UTF-8 through the end: the byte before the ellipsis ends a complete "é".
    EXPECT_EQ(static_cast<unsigned char>(shown[shown.size() - 4]), 0xA9);
}

TEST(UpdateFeedTests, RefusesAnswersThatAreNoFeed) {
    for (std::string body : {"", "<rss/>", "[]", R"("1.0")", R"({})", R"({"version":1.2})", R"({"version":"soon"})",
                             R"({"version":"1.0","title":5})", R"({"version":"1.0","link":{}})"}) {
        try {
            UpdateFeed::parse(body);
            ADD_FAILURE() << "accepted " << body;
        } catch (const UpdateError& error) {
            EXPECT_EQ(error.kind(), UpdateError::Kind::invalidFeed) << body;
        }
    }
}

TEST(UpdateFeedTests, ReadsOnlyHttpsAddressesOrPlainHttpOnThisMachine) {
    struct Case {
        std::string url;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://example.org/murmly/feed.json", true}, {"HTTPS://example.org/feed", true},
        {"http://127.0.0.1:8080/feed", true},            {"http://localhost/feed", true},
        {"http://[::1]:9/feed", true},                   {"http://example.org/feed", false},
        {"http://127.0.0.1.example.org/feed", false},    {"file:///etc/passwd", false},
        {"ftp://example.org/feed", false},               {"example.org/feed", false},
        {"", false},                                     {"https://", false},
    };
    for (const auto& c : cases) EXPECT_EQ(FeedReader::isAllowedURL(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace softwareupdate
