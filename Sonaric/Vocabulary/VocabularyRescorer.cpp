#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

#include "Platform/Foundation/UnicodeText.hpp"
#include "Platform/Tokenizers/PieceVocabulary.hpp"
#include "Sonaric/Support/StringUtils.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

namespace sonaric {

namespace {

constexpr std::string_view wordMarker = tokenizers::PieceVocabulary::wordMarker;

/// ASCII without carriage returns: every byte is one user-perceived character, so the byte-wise
/// fast paths below give the same answers as the Unicode ones at a fraction of the cost.
bool isSimpleAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
}

int characterCount(const std::string& text) {
    if (isSimpleAscii(text)) return static_cast<int>(text.size());
    return static_cast<int>(foundation::UnicodeText::characters(text).size());
}

bool startsWithBoundary(const std::string& text) {
    return text.rfind(wordMarker, 0) == 0 || (!text.empty() && text[0] == ' ');
}

std::vector<std::string> splitOnWhitespace(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!current.empty()) out.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

std::string joinRange(const std::vector<std::string>& parts, std::size_t from, std::size_t count, const std::string& sep) {
    std::string out;
    for (std::size_t i = from; i < from + count && i < parts.size(); ++i) out += (i > from ? sep : "") + parts[i];
    return out;
}

std::string scoreText(float value) {
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(value));
    return buffer;
}

float lengthFactor(const std::string& a, const std::string& b) {
    const float la = static_cast<float>(characterCount(a));
    const float lb = static_cast<float>(characterCount(b));
    const float longer = std::max(la, lb);
    return longer <= 0 ? 1.0f : std::sqrt(std::min(la, lb) / longer);
}

/// Frame index of a time, truncated toward zero and kept inside int range, so absurd times
/// cannot overflow the window arithmetic.
int frameOf(double seconds, double frameDuration) {
    if (!(frameDuration > 0) || !std::isfinite(seconds)) return 0;
    const double frames = std::trunc(seconds / frameDuration);
    constexpr double limit = static_cast<double>(std::numeric_limits<int>::max() / 2);
    return static_cast<int>(std::clamp(frames, -limit, limit));
}

}  // namespace

std::string stripWordBoundaryPrefix(const std::string& text) {
    if (text.rfind(wordMarker, 0) == 0) return text.substr(wordMarker.size());
    if (!text.empty() && text[0] == ' ') return text.substr(1);
    return text;
}

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, int tokenCount) const {
    if (!useAdaptiveThresholds || referenceTokenCount >= tokenCount || referenceTokenCount <= 0) return baseCbw;
    const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
    return baseCbw * (1.0f + 0.3f * std::log2(ratio));
}

VocabularyRescorer VocabularyRescorer::create(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                              CustomVocabularyContext vocabulary, Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    const auto folder = ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::defaultModelDirectory();
    return create(std::move(spotter), std::move(vocabulary), config, CtcTokenizer::load(folder));
}

VocabularyRescorer VocabularyRescorer::create(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                              CustomVocabularyContext vocabulary, Config config,
                                              std::shared_ptr<const CtcTokenizer> tokenizer) {
    VocabularyRescorer rescorer;
    rescorer.spotter = std::move(spotter);
    rescorer.vocabulary = std::move(vocabulary);
    rescorer.config = config;
    rescorer.ctcTokenizer = std::move(tokenizer);
    return rescorer;
}

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    std::string current;
    double start = 0, end = 0;
    auto finish = [&] {
        auto word = tokenizers::PieceVocabulary::trimmed(current);
        if (!word.empty()) words.push_back({std::move(word), start, end});
    };
    for (const auto& token : tokenTimings) {
        if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") continue;
        const bool boundary = startsWithBoundary(token.token);
        if (boundary || current.empty()) {
            finish();
            current = boundary ? stripWordBoundaryPrefix(token.token) : token.token;
            start = token.startTime;
            end = token.endTime;
        } else {
            current += token.token;
            end = token.endTime;
        }
    }
    finish();
    return words;
}

std::string VocabularyRescorer::normalizeForMatching(const std::string& text) {
    const icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot());
    icu::UnicodeString out;
    for (std::int32_t i = 0; i < lowered.length();) {
        const UChar32 c = lowered.char32At(i);
        i += U16_LENGTH(c);
        const auto mask = U_GET_GC_MASK(c);
        if ((mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0 || c == '\'' || c == '-') {
            out.append(c);
        } else if (c == '\t' || c == '\n' || c == ' ') {
            if (out.length() > 0 && out.charAt(out.length() - 1) != u' ') out.append(static_cast<UChar32>(' '));
        }
    }
    std::string utf8;
    out.trim().toUTF8String(utf8);
    return utf8;
}

float VocabularyRescorer::stringSimilarity(const std::string& a, const std::string& b) {
    if (isSimpleAscii(a) && isSimpleAscii(b)) {
        // Rescoring compares every term with every word: keep this path free of allocations.
        const int m = static_cast<int>(std::max(a.size(), b.size()));
        if (m <= 0) return 1.0f;
        if (a.empty() || b.empty()) return 0.0f;
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; };
        thread_local std::vector<int> previous, current;
        thread_local std::string lowerB;
        lowerB.resize(b.size());
        std::transform(b.begin(), b.end(), lowerB.begin(), lower);
        previous.resize(b.size() + 1);
        current.resize(b.size() + 1);
        for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<int>(j);
        for (std::size_t i = 1; i <= a.size(); ++i) {
            current[0] = static_cast<int>(i);
            const char ca = lower(a[i - 1]);
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const int cost = ca == lowerB[j - 1] ? 0 : 1;
                current[j] = std::min({previous[j - 1] + cost, current[j - 1] + 1, previous[j] + 1});
            }
            std::swap(previous, current);
        }
        return 1.0f - static_cast<float>(previous[b.size()]) / static_cast<float>(m);
    }
    const std::string la = lowercasedText(a);
    const std::string lb = lowercasedText(b);
    const int m = std::max(characterCount(la), characterCount(lb));
    if (m <= 0) return 1.0f;
    const int d = StringUtils::levenshteinDistance(la, lb);
    return 1.0f - static_cast<float>(d) / static_cast<float>(m);
}

// Values below the floor never change a result, so their exact computation is skipped: the
// length gap alone rules most pairs out, and the edit distance stops once every path is too long.
float VocabularyRescorer::similarityAtLeast(const std::string& a, const std::string& b, float floor) {
    if (!isSimpleAscii(a) || !isSimpleAscii(b)) return stringSimilarity(a, b);
    const int m = static_cast<int>(std::max(a.size(), b.size()));
    if (m <= 0 || a.empty() || b.empty()) return stringSimilarity(a, b);
    auto similarity = [m](int distance) { return 1.0f - static_cast<float>(distance) / static_cast<float>(m); };
    const int gap = static_cast<int>(a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
    if (similarity(gap) < floor) return similarity(gap);
    // The largest distance that still reaches the floor, with the same arithmetic as the result.
    int allowed = gap;
    while (allowed < m && similarity(allowed + 1) >= floor) ++allowed;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; };
    // Characters one string has more of than the other each need an edit of their own.
    std::array<int, 128> counts{};
    for (char c : a) ++counts[static_cast<unsigned char>(lower(c))];
    for (char c : b) --counts[static_cast<unsigned char>(lower(c))];
    int surplus = 0, shortfall = 0;
    for (int count : counts) (count > 0 ? surplus : shortfall) += count > 0 ? count : -count;
    if (std::max(surplus, shortfall) > allowed) return similarity(std::max(surplus, shortfall));
    thread_local std::vector<int> previous, current;
    previous.resize(b.size() + 1);
    current.resize(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = static_cast<int>(i);
        int rowMinimum = current[0];
        const char ca = lower(a[i - 1]);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const int cost = ca == lower(b[j - 1]) ? 0 : 1;
            current[j] = std::min({previous[j - 1] + cost, current[j - 1] + 1, previous[j] + 1});
            rowMinimum = std::min(rowMinimum, current[j]);
        }
        // Distances never shrink from one row to the next: no path can come back under the bar.
        if (rowMinimum > allowed) return similarity(rowMinimum);
        std::swap(previous, current);
    }
    return similarity(previous[b.size()]);
}

bool VocabularyRescorer::isStopword(const std::string& word) {
    static const std::unordered_set<std::string> stopwords = {
        "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then",
        "than", "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about",
        "into", "over", "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being",
        "am", "have", "has", "had", "do", "does", "did", "will", "would", "can", "could", "go", "goes", "went",
        "come", "comes", "came", "get", "got", "take", "took", "make", "made", "say", "said", "see", "saw", "know",
        "knew", "think", "thought", "i", "you", "he", "she", "it", "we", "they", "me", "him", "her", "us", "them",
        "my", "your", "his", "its", "our", "their", "this", "that", "these", "those", "who", "what", "which",
        "where", "when", "how", "why", "just", "also", "only", "even", "still", "now", "here", "there", "very",
        "well", "back", "way", "own", "new", "old", "good", "great", "first", "last"};
    return stopwords.contains(word);
}

float VocabularyRescorer::lengthAdjustedThreshold(const std::string& word, const std::string& term, float /*similarity*/,
                                                  float base) {
    const int wordLength = characterCount(word);
    const int termLength = characterCount(term);
    if (termLength == 0) return base;
    const float ratio = static_cast<float>(wordLength) / static_cast<float>(termLength);
    if (ratio < ContextBiasingConstants::lengthRatioThreshold && wordLength <= ContextBiasingConstants::shortWordMaxLength) {
        return std::max(base, ContextBiasingConstants::shortWordSimilarity);
    }
    return base;
}

std::string VocabularyRescorer::matchLeadingCase(const std::string& word, const std::string& term) {
    if (word.empty() || term.empty()) return term;
    UChar32 first = 0;
    std::int32_t i = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(word.data()), i, static_cast<std::int32_t>(word.size()), first);
    UChar32 termFirst = 0;
    std::int32_t j = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(term.data()), j, static_cast<std::int32_t>(term.size()), termFirst);
    if (first < 0 || termFirst < 0 || !u_isupper(first) || !u_islower(termFirst)) return term;
    std::string head;
    icu::UnicodeString(termFirst).toUpper(icu::Locale::getRoot()).toUTF8String(head);
    return head + term.substr(static_cast<std::size_t>(j));
}

std::unordered_set<std::string> VocabularyRescorer::normalizedVocabularyForms() const {
    std::unordered_set<std::string> forms;
    for (const auto& term : vocabulary.terms) {
        if (auto n = normalizeForMatching(term.text); !n.empty()) forms.insert(std::move(n));
        if (term.aliases) {
            for (const auto& alias : *term.aliases) {
                if (auto n = normalizeForMatching(alias); !n.empty()) forms.insert(std::move(n));
            }
        }
    }
    return forms;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(const CustomVocabularyTerm& term) const {
    std::vector<std::string> written{term.text};
    for (const auto& other : vocabulary.terms) {
        if (other.textLowercased == term.textLowercased && other.aliases) {
            written.insert(written.end(), other.aliases->begin(), other.aliases->end());
        }
    }
    if (term.aliases) written.insert(written.end(), term.aliases->begin(), term.aliases->end());
    std::vector<NormalizedForm> forms;
    std::unordered_set<std::string> seen;
    for (const auto& text : written) {
        auto n = normalizeForMatching(text);
        if (n.empty() || !seen.insert(n).second) continue;
        const int count = static_cast<int>(splitOnWhitespace(n).size());
        forms.push_back({std::move(n), count});
    }
    return forms;
}

VocabularyRescorer::CTCMatchResult VocabularyRescorer::compareCtcScores(const CTCMatchCandidate& c,
                                                                        const std::vector<std::vector<float>>& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double marginSeconds) const {
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    const int T = static_cast<int>(logProbs.size());
    const int marginFrames = frameOf(marginSeconds, frameDuration);
    const int start = std::max(0, frameOf(c.spanStartTime, frameDuration) - marginFrames);
    const int end = std::min(T, frameOf(c.spanEndTime, frameDuration) + marginFrames);
    const float vocabScore = CtcKeywordSpotter::scoreWindow(logProbs, c.vocabTokens, start, end).score;
    if (!ctcTokenizer) return {false, minusInfinity, vocabScore, c.vocabTerm, "No tokenizer available"};
    const auto originalTokens = ctcTokenizer->encode(c.originalPhrase);
    if (originalTokens.empty()) return {false, minusInfinity, vocabScore, c.vocabTerm, "Empty tokens for original phrase"};
    const float originalScore = CtcKeywordSpotter::scoreWindow(logProbs, originalTokens, start, end).score;
    const float boost = config.adaptiveCbw(cbw, static_cast<int>(c.vocabTokens.size()));
    const float boosted = vocabScore + boost;
    const bool shouldReplace = originalScore < boosted;
    const auto words = splitOnWhitespace(c.originalPhrase);
    const std::string replacement = matchLeadingCase(words.empty() ? c.originalPhrase : words.front(), c.vocabTerm);
    const std::string label = c.spanLength <= 1 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)";
    std::string reason = label + ": '" + c.vocabTerm + "'=" + scoreText(boosted) + " > '" + c.originalPhrase +
                         "'=" + scoreText(originalScore);
    if (debugMode) logger.debug(reason + (shouldReplace ? " (replace)" : " (keep)"));
    return {shouldReplace, originalScore, boosted, replacement, std::move(reason)};
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::applyPendingReplacements(std::vector<PendingReplacement> pending,
                                                                               std::vector<WordTiming>& words,
                                                                               std::set<int>& usedIndices,
                                                                               std::vector<RescoringResult>& replacements) const {
    std::stable_sort(pending.begin(), pending.end(), [](const PendingReplacement& a, const PendingReplacement& b) {
        if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
        return a.similarity > b.similarity;
    });
    for (const auto& p : pending) {
        const auto& span = p.candidate.spanIndices;
        const bool overlaps = std::any_of(span.begin(), span.end(), [&](int i) { return usedIndices.contains(i); });
        const bool outside = std::any_of(span.begin(), span.end(),
                                         [&](int i) { return i < 0 || static_cast<std::size_t>(i) >= words.size(); });
        if (span.empty() || overlaps || outside) continue;
        words[static_cast<std::size_t>(span.front())].word = p.result.replacement;
        for (std::size_t k = 1; k < span.size(); ++k) words[static_cast<std::size_t>(span[k])].word.clear();
        usedIndices.insert(span.begin(), span.end());
        replacements.push_back({p.candidate.originalPhrase, p.result.originalScore, p.result.replacement,
                                p.result.boostedVocabScore, true, p.result.reason});
        if (debugMode) logger.debug("Replaced '" + p.candidate.originalPhrase + "' with '" + p.result.replacement + "'");
    }
    std::string text;
    for (const auto& w : words) {
        if (w.word.empty()) continue;
        if (!text.empty()) text += ' ';
        text += w.word;
    }
    return {text, replacements, !replacements.empty()};
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const std::vector<std::vector<float>>& logProbs,
                                                                      double frameDuration, float cbw,
                                                                      double marginSeconds, float minSimilarity) const {
    if (useBKTree) return rescoreWordCentric(transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity);
    return rescoreTermCentric(transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreTermCentric(const std::string& transcript,
                                                                         const std::vector<TokenTiming>& tokenTimings,
                                                                         const std::vector<std::vector<float>>& logProbs,
                                                                         double frameDuration, float cbw,
                                                                         double marginSeconds, float minSimilarity) const {
    auto words = buildWordTimings(tokenTimings);
    if (words.empty() || logProbs.empty()) return {transcript, {}, false};
    std::set<int> used;
    std::vector<RescoringResult> results;
    std::vector<PendingReplacement> pending;
    const auto vocabForms = normalizedVocabularyForms();
    const int W = static_cast<int>(words.size());
    std::vector<std::string> transcribed, normWords;
    for (const auto& w : words) {
        transcribed.push_back(w.word);
        normWords.push_back(normalizeForMatching(w.word));
    }
    const float multiWordFloor = std::max(minSimilarity, 0.55f);
    // What does not depend on the term is worked out once for all terms.
    std::vector<char> isOtherForm(static_cast<std::size_t>(W));
    for (int w = 0; w < W; ++w) isOtherForm[static_cast<std::size_t>(w)] = vocabForms.contains(normWords[static_cast<std::size_t>(w)]);
    std::map<std::pair<int, int>, std::pair<std::string, std::string>> phrases;  // (start, length) -> text, normalised
    auto phraseAt = [&](int start, int length) -> const std::pair<std::string, std::string>& {
        auto [it, added] = phrases.try_emplace({start, length});
        if (added) {
            it->second.first = joinRange(transcribed, static_cast<std::size_t>(start), static_cast<std::size_t>(length), " ");
            it->second.second = normalizeForMatching(it->second.first);
        }
        return it->second;
    };
    std::string joined;

    auto compare = [&](CTCMatchCandidate candidate) {
        auto result = compareCtcScores(candidate, logProbs, frameDuration, cbw, marginSeconds);
        if (result.shouldReplace) {
            const float similarity = candidate.similarity;
            pending.push_back({std::move(candidate), std::move(result), similarity});
        }
    };
    auto span = [](int from, int length) {
        std::vector<int> indices;
        for (int k = 0; k < length; ++k) indices.push_back(from + k);
        return indices;
    };

    for (const auto& term : vocabulary.terms) {
        if (characterCount(term.text) < vocabulary.minTermLength) continue;
        const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
        if (!tokens || tokens->empty()) continue;
        const auto forms = normalizedForms(term);
        if (forms.empty()) continue;
        const std::string normTerm = normalizeForMatching(term.text);
        std::vector<std::string> multi, single;
        std::unordered_set<std::string> formSet;
        int minWords = std::numeric_limits<int>::max(), maxWords = 0;
        for (const auto& f : forms) {
            formSet.insert(f.normalized);
            if (f.wordCount >= 2) {
                multi.push_back(f.normalized);
                minWords = std::min(minWords, f.wordCount);
                maxWords = std::max(maxWords, f.wordCount);
            } else if (f.wordCount == 1) {
                single.push_back(f.normalized);
            }
        }
        if (!multi.empty()) {
            const int lo = std::max(2, minWords);
            const int hi = std::min(4, maxWords + 1);
            for (int L = lo; L <= std::min(hi, W); ++L) {
                for (int s = 0; s + L <= W; ++s) {
                    const auto& [phrase, normPhrase] = phraseAt(s, L);
                    if (normPhrase.empty()) continue;
                    float best = 0;
                    for (const auto& f : multi) best = std::max(best, similarityAtLeast(normPhrase, f, multiWordFloor));
                    if (normPhrase == normTerm) continue;
                    if (vocabForms.contains(normPhrase) && !formSet.contains(normPhrase)) continue;
                    if (best < multiWordFloor) continue;
                    compare({phrase, term.text, *tokens, best, L, span(s, L), words[s].startTime, words[s + L - 1].endTime});
                }
            }
        }
        if (single.empty()) continue;
        const int termLength = characterCount(term.text);
        auto readsAsTerm = [&](const std::string& word) {
            return std::any_of(single.begin(), single.end(), [&](const auto& f) { return similarityAtLeast(word, f, 0.9f) >= 0.9f; });
        };
        for (int w = 0; w < W; ++w) {
            const std::string& normWord = normWords[w];
            if (normWord.empty() || normWord == normTerm) continue;
            if (isOtherForm[static_cast<std::size_t>(w)] && !formSet.contains(normWord)) continue;
            float best = 0;
            int length = 1;
            for (const auto& f : single) best = std::max(best, similarityAtLeast(normWord, f, minSimilarity));
            static const std::string none;
            const std::string& next1 = w + 1 < W ? normWords[static_cast<std::size_t>(w) + 1] : none;
            const std::string& next2 = w + 2 < W ? normWords[static_cast<std::size_t>(w) + 2] : none;
            if (!next1.empty() && termLength >= 4 && !readsAsTerm(next1)) {
                joined = normWord;
                joined += next1;
                for (const auto& f : single) {
                    const float v = similarityAtLeast(joined, f, minSimilarity);
                    if (v > best) {
                        best = v;
                        length = 2;
                    }
                }
            }
            if (!next1.empty() && !next2.empty() && termLength >= 8 && !readsAsTerm(next1) && !readsAsTerm(next2)) {
                joined = normWord;
                joined += next1;
                joined += next2;
                for (const auto& f : single) {
                    const float v = similarityAtLeast(joined, f, minSimilarity);
                    if (v > best) {
                        best = v;
                        length = 3;
                    }
                }
            }
            float threshold;
            if (length == 1) {
                threshold = lengthAdjustedThreshold(normWord, term.text, best, minSimilarity);
                if (isStopword(normWord)) continue;
            } else {
                threshold = multiWordFloor;
                for (int k = w; k < w + length; ++k) {
                    if (isStopword(normWords[k])) threshold = std::max(threshold, ContextBiasingConstants::stopwordSpanSimilarity);
                }
            }
            if (best < threshold) continue;
            const std::string phrase = joinRange(transcribed, static_cast<std::size_t>(w), static_cast<std::size_t>(length), " ");
            compare({phrase, term.text, *tokens, best, length, span(w, length), words[w].startTime,
                     words[w + length - 1].endTime});
        }
    }
    return applyPendingReplacements(std::move(pending), words, used, results);
}

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateMatches(const std::string& w,
                                                                                         const std::vector<std::string>& n,
                                                                                         float m) const {
    std::vector<CandidateMatch> candidates;
    if (w.empty()) return candidates;
    const bool hasNext1 = !n.empty() && !n[0].empty();
    const bool hasNext2 = n.size() >= 2 && hasNext1 && !n[1].empty();
    const int phraseMax = std::min(static_cast<int>(n.size()), 3) + 1;
    auto phraseOf = [&](int L) {
        std::string phrase = w;
        for (int k = 0; k < L - 1; ++k) phrase += " " + n[static_cast<std::size_t>(k)];
        return phrase;
    };
    if (useBKTree && bkTree) {
        const float q = 1.0f - m;
        auto bound = [&](int length) { return static_cast<int>(q * static_cast<float>(length)); };
        for (const auto& r : bkTree->search(w, std::min(bkTreeMaxDistance, bound(std::max(characterCount(w), 3))))) {
            const float s = stringSimilarity(w, r.normalizedText);
            if (s >= m) candidates.push_back({r.term, s, 1});
        }
        if (hasNext1) {
            const std::string c = w + n[0];
            for (const auto& r : bkTree->search(c, std::min(bkTreeMaxDistance, bound(std::max(characterCount(c), 3))))) {
                const float s = stringSimilarity(c, r.normalizedText) * lengthFactor(c, r.normalizedText);
                if (s >= m) candidates.push_back({r.term, s, 2});
            }
        }
        if (hasNext2) {
            const std::string c = w + n[0] + n[1];
            if (characterCount(c) > 5) {
                for (const auto& r : bkTree->search(c, std::min(bkTreeMaxDistance, bound(characterCount(c))))) {
                    const float s = stringSimilarity(c, r.normalizedText) * lengthFactor(c, r.normalizedText);
                    if (s >= m) candidates.push_back({r.term, s, 3});
                }
            }
        }
        for (int L = 2; !n.empty() && L <= phraseMax; ++L) {
            const std::string phrase = phraseOf(L);
            for (const auto& r : bkTree->search(phrase, std::min(bkTreeMaxDistance + 1, bound(std::max(characterCount(phrase), 3))))) {
                const float s = stringSimilarity(phrase, r.normalizedText);
                if (s >= m) candidates.push_back({r.term, s, L});
            }
        }
    } else {
        for (const auto& term : vocabulary.terms) {
            const std::string t = normalizeForMatching(term.text);
            if (t.empty()) continue;
            if (splitOnWhitespace(t).size() == 1) {
                if (const float s = stringSimilarity(w, t); s >= m) candidates.push_back({term, s, 1});
                if (hasNext1) {
                    const std::string c = w + n[0];
                    if (const float s = stringSimilarity(c, t) * lengthFactor(c, t); s >= m) candidates.push_back({term, s, 2});
                }
                if (hasNext2) {
                    const std::string c = w + n[0] + n[1];
                    if (characterCount(c) > 5) {
                        if (const float s = stringSimilarity(c, t) * lengthFactor(c, t); s >= m) candidates.push_back({term, s, 3});
                    }
                }
            } else if (!n.empty()) {
                for (int L = 2; L <= phraseMax; ++L) {
                    if (const float s = stringSimilarity(phraseOf(L), t); s >= m) candidates.push_back({term, s, L});
                }
            }
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
    return candidates;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWordCentric(const std::string& transcript,
                                                                         const std::vector<TokenTiming>& tokenTimings,
                                                                         const std::vector<std::vector<float>>& logProbs,
                                                                         double frameDuration, float cbw,
                                                                         double marginSeconds, float minSimilarity) const {
    auto words = buildWordTimings(tokenTimings);
    if (words.empty() || logProbs.empty()) return {transcript, {}, false};
    std::set<int> used;
    std::vector<RescoringResult> results;
    std::vector<PendingReplacement> pending;
    const auto vocabForms = normalizedVocabularyForms();
    const int W = static_cast<int>(words.size());
    std::vector<std::string> normWords;
    for (const auto& w : words) normWords.push_back(normalizeForMatching(w.word));
    for (int i = 0; i < W; ++i) {
        if (normWords[i].empty()) continue;
        std::vector<std::string> next;
        for (int k = i + 1; k <= i + 3 && k < W && !normWords[k].empty(); ++k) next.push_back(normWords[k]);
        for (const auto& candidate : findCandidateMatches(normWords[i], next, minSimilarity)) {
            const auto& term = candidate.term;
            if (characterCount(term.text) < vocabulary.minTermLength) continue;
            const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
            if (!tokens || tokens->empty()) continue;
            const int L = candidate.spanLength;
            if (L < 1 || i + L > W) continue;
            std::vector<int> indices;
            std::string phrase, normPhrase;
            for (int k = i; k < i + L; ++k) {
                indices.push_back(k);
                phrase += (k > i ? " " : "") + words[k].word;
                normPhrase += (k > i ? " " : "") + normWords[k];
            }
            if (normalizeForMatching(term.text) == normPhrase) continue;
            if (vocabForms.contains(normPhrase)) {
                const auto own = normalizedForms(term);
                if (std::none_of(own.begin(), own.end(), [&](const auto& f) { return f.normalized == normPhrase; })) continue;
            }
            float threshold;
            if (L == 1) {
                threshold = lengthAdjustedThreshold(normWords[i], term.text, candidate.similarity, minSimilarity);
                if (isStopword(normWords[i])) continue;
            } else {
                threshold = std::max(minSimilarity, 0.55f);
                for (int k = i; k < i + L; ++k) {
                    if (isStopword(normWords[k])) threshold = std::max(threshold, ContextBiasingConstants::stopwordSpanSimilarity);
                }
            }
            if (candidate.similarity < threshold) continue;
            CTCMatchCandidate match{phrase, term.text, *tokens, candidate.similarity, L, indices, words[i].startTime,
                                    words[i + L - 1].endTime};
            auto result = compareCtcScores(match, logProbs, frameDuration, cbw, marginSeconds);
            if (result.shouldReplace) pending.push_back({std::move(match), std::move(result), candidate.similarity});
        }
    }
    return applyPendingReplacements(std::move(pending), words, used, results);
}

}  // namespace sonaric
