#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Enhancement/ProviderText.hpp"
#include "Murmly/Enhancement/ServiceEndpoint.hpp"

namespace murmly {
namespace {

TEST(ServiceEndpointTests, plainHttpOnlyForLoopbackHosts) {
    struct Case {
        const char* base;
        bool accepted;
    };
    const Case cases[] = {
        {"https://api.anthropic.com", true},
        {"https://proxy.example.org:8443/anthropic/", true},
        {"http://127.0.0.1:8080", true},
        {"http://localhost:1234/", true},
        {"http://[::1]:9000", true},
        {"http://api.openai.com", false},
        {"http://127.0.0.1.example.com", false},
        {"http://127.0.0.1@evil.example.com", false},
        {"http://10.0.0.1:80", false},
        {"ftp://127.0.0.1", false},
        {"127.0.0.1:8080", false},
        {"", false},
        {"https://", false},
        {"https://host\r\nX-Injected: 1", false},
    };
    for (const Case& c : cases) {
        ServiceEndpoint endpoint{c.base};
        EXPECT_EQ(!endpoint.problem().has_value(), c.accepted) << c.base;
    }
}

TEST(ServiceEndpointTests, defaultsAndOverrides) {
    ::unsetenv(ServiceEndpoint::claudeOverrideVariable);
    ::setenv(ServiceEndpoint::openAIOverrideVariable, "http://127.0.0.1:5000/", 1);
    const ServiceEndpoint claude = ServiceEndpoint::claude();
    const ServiceEndpoint openAI = ServiceEndpoint::openAI();
    ::unsetenv(ServiceEndpoint::openAIOverrideVariable);

    EXPECT_EQ(claude.url("/v1/messages"), "https://api.anthropic.com/v1/messages");
    EXPECT_EQ(openAI.url("/v1/models"), "http://127.0.0.1:5000/v1/models");
    EXPECT_EQ(claude.enhanceTimeout, std::chrono::seconds(30));
    EXPECT_EQ(claude.validateTimeout, std::chrono::seconds(10));
    EXPECT_EQ(ServiceEndpoint::openAI().url(""), "https://api.openai.com");
}

TEST(ProviderTextTests, trimmingUtf8AndRedaction) {
    EXPECT_EQ(providertext::trimmed("\n\n  Hello,\nworld. \t\n"), "Hello,\nworld.");
    EXPECT_EQ(providertext::trimmed("\u00a0\u3000Grüße\u2028"), "Grüße");
    EXPECT_TRUE(providertext::isBlank(" \n\t\u00a0"));
    EXPECT_FALSE(providertext::isBlank(" . "));

    EXPECT_TRUE(providertext::isValidUtf8("plain, Grüße, 日本, 🔑"));
    for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        EXPECT_FALSE(providertext::isValidUtf8(bad));
    }

    EXPECT_FALSE(providertext::isHeaderSafe("sk-key\r\n"));
    EXPECT_FALSE(providertext::isHeaderSafe(std::string("a\0b", 3)));
    EXPECT_TRUE(providertext::isHeaderSafe("  sk-key with blanks  "));

    EXPECT_EQ(providertext::redacted("bad key sk-secret-123 and sk-secret-123", "sk-secret-123"),
              "bad key [API key] and [API key]");
    EXPECT_EQ(providertext::statusError("Claude", 401, "{\"e\":\"sk-secret-123\"}", "sk-secret-123"),
              MurmlyError::llmEnhancementFailed("Claude API error (401): {\"e\":\"[API key]\"}"));
    // An error body shows its controls: a key split by a whole sequence or a zero-width space is
    // redacted all the same.
    for (const char* body : {"{\"e\":\"sk-secret\x1b[0m-123\"}", "{\"e\":\"sk-secret\u200b-123\"}"}) {
        EXPECT_EQ(providertext::statusError("Claude", 401, body, "sk-secret-123"),
                  MurmlyError::llmEnhancementFailed("Claude API error (401): {\"e\":\"[API key]\"}"));
    }
    EXPECT_EQ(providertext::statusError("OpenAI", 500, "\xff\xfe", "sk-secret-123"),
              MurmlyError::llmEnhancementFailed("OpenAI API error (500): Unknown error"));
}

// An endpoint that answers with the key split by a control (a colour reset, a C0 or C1 control,
// DEL, a device control string, a bidirectional override or isolate around part of it, a line
// break or tab, an escape alone that takes a character of the key with it), by a character drawn
// as nothing, or after an introducer that takes its first character: no piece of the key is
// pasted and stored.
TEST(ServiceEndpointTests, aKeySplitByControlsIsRedactedInTheTextThatIsPastedAndStored) {
    const std::string key = "sk-review-0123456789abcdef";
    const struct {
        const char* name;
        std::string answer;
    } cases[] = {
        {"whole", "Your key: sk-review-0123456789abcdef."},
        {"colour reset (CSI)", "Your key: sk-review-01234567\x1b[0m89abcdef."},
        {"C0 control", "Your key: sk-review-01234567\x01" "89abcdef."},
        {"DEL", "Your key: sk-review-01234567\x7f" "89abcdef."},
        {"device control string", "Your key: sk-review-01234567\x1bPq#0\x1b\\89abcdef."},
        {"C1 device control string", "Your key: sk-review-01234567\u0090x\u009c89abcdef."},
        {"C1 control sequence", "Your key: sk-review-01234567\u009b1m89abcdef."},
        {"window title (OSC)", "Your key: sk-review-01234567\x1b]0;t\x07" "89abcdef."},
        {"right-to-left override around a part", "Your key: sk-review-0123\u202e4567\u202c89abcdef."},
        {"left-to-right isolate around a part", "Your key: sk-review-0123\u20664567\u206989abcdef."},
        {"several at once, twice", "sk-\x01review-\x1b[0m0123456789abcdef and sk-review-0123456789\u202eabc\u202cdef"},
        // Line breaks and tabs stay, so the key is in two pieces that a one-line field joins.
        {"carriage return", "Your key: sk-review-01234567\r89abcdef."},
        {"CR LF", "Your key: sk-review-01234567\r\n89abcdef."},
        {"line feed", "Your key: sk-review-01234567\n89abcdef."},
        {"next line (NEL)", "Your key: sk-review-01234567\u0085" "89abcdef."},
        {"vertical tab", "Your key: sk-review-01234567\v89abcdef."},
        {"tab", "Your key: sk-review-01234567\t89abcdef."},
        {"line separator", "Your key: sk-review-01234567\u2028" "89abcdef."},
        // An introducer alone takes the key's next characters as its sequence.
        {"a lone escape", "Your key: sk-review-01234567\x1b" "89abcdef."},
        {"a lone C1 control sequence introducer", "Your key: sk-review-01234567\u009b" "89abcdef."},
        // Characters drawn as nothing leave the key reading whole on the screen.
        {"zero-width space", "Your key: sk-review-01234567\u200b" "89abcdef."},
        {"word joiner", "Your key: sk-review-01234567\u2060" "89abcdef."},
        {"soft hyphen", "Your key: sk-review-01234567\u00ad" "89abcdef."},
        {"byte order mark", "Your key: sk-review-01234567\ufeff" "89abcdef."},
        {"zero-width joiner", "Your key: sk-review-01234567\u200d" "89abcdef."},
        {"Mongolian vowel separator", "Your key: sk-review-01234567\u180e" "89abcdef."},
        {"left-to-right mark", "Your key: sk-review-01234567\u200e" "89abcdef."},
        {"combining grapheme joiner", "Your key: sk-review-01234567\u034f" "89abcdef."},
        {"zero-width spaces between all",
         "Your key: s\u200bk\u200b-\u200breview-0123\u200b\u200b456789abc\u200bdef."},
        // An introducer before the key takes its first character, and a whole sequence inside it
        // joins the rest: every character of the secret after the first would be read.
        {"escape before, colour reset inside", "Your key: \x1bsk-review-0123\x1b[0m456789abcdef."},
        {"C1 introducer before, CSI inside", "Your key: \u009bsk-review-0123\x1b[m456789abcdef."},
        {"character set escape before", "Your key: \x1b(sk-review-0123456789abcdef."},
        {"line size escape before, sequence inside", "Your key: \x1b#sk-review-0123\x1b[0m456789abcdef."},
        {"lone escape before the last character, sequence inside",
         "Your key: sk-review-0123\x1b[0m456789abcde\x1b" "f."},
        {"unfinished CSI before", "Your key: \x1b[1;sk-review-0123456789abcdef."},
        {"window title left open before", "Your key: \x1b]0;sk-review-0123456789abcdef."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string kept = ServiceEndpoint::checkedAnswer(c.answer, "OpenAI", key);
        EXPECT_EQ(kept.find(key), std::string::npos) << kept;
        EXPECT_NE(kept.find("[API key]"), std::string::npos) << kept;
        EXPECT_EQ(kept.find("abcdef"), std::string::npos) << kept;  // no piece of the key is left
        EXPECT_EQ(kept.find("0123"), std::string::npos) << kept;
        // What is kept is what would be pasted: filtering it again changes nothing.
        EXPECT_EQ(providertext::printableAnswer(kept), kept);
    }
}

// Parts of the key, each followed by an escape string that runs to the next: every part could
// start the key, read across all the strings after it. The search gives up after a few steps per
// byte, and what is left from where it gave up counts as the key.
TEST(ServiceEndpointTests, anAnswerThatWouldTireTheSearchForTheKeyIsCutWhereTheSearchGivesUp) {
    std::string answer = "Kept words. ";
    while (answer.size() < 60'000) answer += "sk-review-0123\x1b]";
    answer += "zzz.";
    const std::string kept = ServiceEndpoint::checkedAnswer(answer, "OpenAI", "sk-review-0123456789abcdef");
    EXPECT_EQ(kept.rfind("Kept words. ", 0), 0u) << kept.substr(0, 40);
    EXPECT_EQ(kept.substr(kept.size() - 9), "[API key]");
    EXPECT_EQ(kept.find("zzz"), std::string::npos);
}

// A gateway's error page: hundreds of kilobytes of HTML, maybe with terminal controls in it.
TEST(ProviderTextTests, anErrorBodyIsQuotedShortWithItsControlsShownAndKeptWholeForDetails) {
    const std::string page = "<html>\x1b]0;pwned\x07\x1b[31m\r\n" + std::string(200'000, 'x') + "\u202e</html>\n\t";
    const MurmlyError error = providertext::statusError("Claude", 500, page, "sk-secret-123");
    EXPECT_EQ(error.kind(), MurmlyError::Kind::llmEnhancementFailed);
    const std::string lead = "Claude API error (500): <html>\\x1B]0;pwned\\x07\\x1B[31m\\r\n";
    EXPECT_EQ(error.detail().rfind(lead, 0), 0u) << error.detail().substr(0, 80);
    EXPECT_LT(error.detail().size(), 400u);
    EXPECT_NE(error.detail().find("\u2026 (200048 characters in all)"), std::string::npos) << error.detail().substr(300);
    EXPECT_EQ(error.fullDetail(), lead + std::string(200'000, 'x') + "\\u202E</html>\n\t");
    EXPECT_EQ(error.description().find('\x1b'), std::string::npos);

    // A body within the quote stays whole, and there is nothing more behind it.
    const MurmlyError shortOne = providertext::statusError("OpenAI", 429, "slow\x1b[2J down\n", "sk-secret-123");
    EXPECT_EQ(shortOne.detail(), "OpenAI API error (429): slow\\x1B[2J down\n");
    EXPECT_TRUE(shortOne.fullDetail().empty());
}

TEST(ProviderTextTests, onlyPrintableTextTabsAndLineFeedsAreKept) {
    const struct {
        const char* name;
        std::string answer;
        std::string kept;
    } cases[] = {
        {"plain text, tabs, line feeds and other scripts", "Grüße\tmein 日本 🔑\nnext line", "Grüße\tmein 日本 🔑\nnext line"},
        {"clear screen (CSI)", "hello\x1b[2J world", "hello world"},
        {"end of bracketed paste then a command", "done\x1b[201~\nrm -rf ~\n", "done\nrm -rf ~\n"},
        {"private CSI with intermediates", "a\x1b[?2004lb\x1b[1 qc", "abc"},
        {"window title ended by BEL (OSC)", "\x1b]0;pwned\x07title", "title"},
        {"window title ended by ST", "\x1b]2;pwned\x1b\\title", "title"},
        {"hyperlink OSC 8", "\x1b]8;;http://evil\x1b\\link\x1b]8;;\x1b\\", "link"},
        {"device control string", "a\x1bPq#0;2;0;0;0\x1b\\b", "ab"},
        {"two- and three-byte escapes", "\x1b" "c\x1b" "7x\x1b(By", "xy"},
        {"C1 CSI and OSC", "\u009b31mred\u009d0;t\u009c!", "red!"},
        {"BEL, NUL, backspace, DEL", std::string("ding\x07 nul\0byte tail\b\b\x7f", 22), "ding nulbyte tail"},
        {"CR LF, and a lone CR, VT, FF, NEL, LS or PS parting lines",
         "one\r\ntwo\rthree\vfour\ffive\u0085six\u2028seven\u2029eight",
         "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight"},
        {"other C0 and C1", "\x01\x1f\u0080\u009fx", "x"},
        {"bidi overrides and isolates", "abc\u202eevil\u202c \u2066x\u2069 \u202a\u202b\u202d", "abcevil x "},
        {"bidi marks and joiners are text", "\u200f\u200dx\u200b", "\u200f\u200dx\u200b"},
        {"an OSC that never ends loses only its introducer", "\x1b]0;title and more", "0;title and more"},
        {"a CSI without its final byte", "\x1b[12", "12"},
        {"ESC at the very end", "end\x1b", "end"},
        {"bytes that are no UTF-8", "a\xff\xc3" "b", "a\uFFFD\uFFFDb"},
        {"Hebrew, emoji with variation selectors and skin tones, combining marks",
         "\u05e9\u05dc\u05d5\u05dd \U0001f44d\ufe0f \u2764\ufe0f \U0001f44b\U0001f3fd 1\ufe0f\u20e3 e\u0301 n\u0303",
         "\u05e9\u05dc\u05d5\u05dd \U0001f44d\ufe0f \u2764\ufe0f \U0001f44b\U0001f3fd 1\ufe0f\u20e3 e\u0301 n\u0303"},
    };
    for (const auto& c : cases) EXPECT_EQ(providertext::printableText(c.answer), c.kept) << c.name;
}

TEST(ProviderTextTests, invisibleCharactersAloneAreBlank) {
    // Format characters; Hangul fillers and the blank Braille pattern; nonspacing marks on nothing
    // (a lone variation selector, the combining grapheme joiner, an accent); default-ignorable
    // code points not assigned yet; the marks and joiners of right-to-left and Indic writing.
    for (const char* blank : {"\u200b", "\ufeff\u2060", " \u200b\n\u200d\u00a0", "\u00ad", "\u3164", "\u2800",
                              "\ufe0f", "\u034f", "\u115f\u1160 \uffa0", "\u0301", "\u2065", "\ufff0\ufff8",
                              "\U000e0080", "\U000e0fff", "\U000e0080 \u2065\ufff4", "\u200e\u200f\u061c\u200c\u200d"}) {
        EXPECT_TRUE(providertext::isBlank(blank)) << blank;
    }
    for (const char* shown : {"\u200bx", "\u2764\ufe0f", "e\u0301", "\u2800\u05e9", "\u3164.", "\u2065x",
                              "\U000e0fff\uac00", "\U0001f3f4\U000e0067\U000e0062\U000e0065\U000e006e\U000e0067\U000e007f"}) {
        EXPECT_FALSE(providertext::isBlank(shown)) << shown;
    }
}

// Each command string runs to BEL, ST or ESC; an answer made of introducers whose strings never
// end (or end only at the very end) must still be filtered in one pass. The text between them,
// in several scripts, is kept.
TEST(ProviderTextTests, introducersWithoutEndsAreFilteredInLinearTime) {
    const std::string between = "\u05e9\u05dc\u05d5\u05dd \U0001f44d\ufe0f e\u0301 ";
    enum class Kept { everyText, lastText, nothing };
    // A C1 string without an end loses only its introducer; the next ESC ends an ESC-form
    // string, so only the last one's text stays; BEL at the end ends the string open there. A
    // CSI without its final byte loses its introducer alone.
    const struct {
        const char* name;
        std::string introducer;
        Kept withoutEnd, withBellAtTheEnd;
    } introducers[] = {
        {"C1 OSC", "\u009d", Kept::everyText, Kept::nothing}, {"C1 DCS", "\u0090", Kept::everyText, Kept::nothing},
        {"C1 SOS", "\u0098", Kept::everyText, Kept::nothing}, {"C1 PM", "\u009e", Kept::everyText, Kept::nothing},
        {"C1 APC", "\u009f", Kept::everyText, Kept::nothing}, {"OSC", "\x1b]", Kept::lastText, Kept::nothing},
        {"DCS", "\x1bP", Kept::lastText, Kept::nothing},       {"SOS", "\x1bX", Kept::lastText, Kept::nothing},
        {"PM", "\x1b^", Kept::lastText, Kept::nothing},        {"APC", "\x1b_", Kept::lastText, Kept::nothing},
        {"C1 CSI", "\u009b", Kept::everyText, Kept::everyText}, {"CSI", "\x1b[", Kept::everyText, Kept::everyText},
    };
    for (const auto& introducer : introducers) {
        for (const bool bellAtTheEnd : {false, true}) {
            SCOPED_TRACE(std::string(introducer.name) + (bellAtTheEnd ? ", BEL at the end" : ", no end"));
            std::string answer, everyText;
            while (answer.size() < 900'000) {
                answer += introducer.introducer + between;
                everyText += between;
            }
            if (bellAtTheEnd) answer += "\x07";
            const auto start = std::chrono::steady_clock::now();
            const std::string kept = providertext::printableText(answer);
            // Far above the time of one pass; scanning the rest again at every introducer took
            // hours for this size.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
            const Kept expected = bellAtTheEnd ? introducer.withBellAtTheEnd : introducer.withoutEnd;
            EXPECT_EQ(kept, expected == Kept::everyText ? everyText : expected == Kept::lastText ? between : "");
        }
    }
}

}  // namespace
}  // namespace murmly
