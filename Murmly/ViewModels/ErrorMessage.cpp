#include "Murmly/ViewModels/ErrorMessage.hpp"

#include "Murmly/ViewModels/ModelReadiness.hpp"

#include <QStringList>
#include <QStringView>

#include <string>
#include <string_view>

namespace murmly {
namespace {

bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

/// `line` with a line break wherever it runs past `width` characters: after the last space
/// within the width when there is one in its second half, else at the width (never inside a
/// surrogate pair).
QString brokenIntoLines(const QString& line, qsizetype width) {
    QString out;
    qsizetype from = 0;
    while (line.size() - from > width) {
        qsizetype cut = from + width;
        const qsizetype space = QStringView(line).sliced(from, width).lastIndexOf(u' ');
        if (space >= width / 2) {
            cut = from + space + 1;
        } else if (line.at(cut).isLowSurrogate()) {
            --cut;
        }
        out += QStringView(line).sliced(from, cut - from);
        out += u'\n';
        from = cut;
    }
    out += QStringView(line).sliced(from);
    return out;
}

}  // namespace

QString ErrorMessage::shownDetails(std::string_view text) {
    // Counted in code points on the UTF-8 text, so that a body of megabytes is never converted whole.
    std::size_t cut = 0;
    std::size_t characters = 0;
    while (cut < text.size() && characters < detailsCharacters) {
        ++cut;
        while (cut < text.size() && isContinuationByte(text[cut])) ++cut;
        ++characters;
    }
    std::size_t more = 0;
    for (std::size_t at = cut; at < text.size(); ++at) more += isContinuationByte(text[at]) ? 0 : 1;
    QStringList lines = QString::fromUtf8(text.data(), static_cast<qsizetype>(cut)).split(u'\n');
    for (QString& line : lines) line = brokenIntoLines(line, detailsLineCharacters);
    QString shown = lines.join(u'\n');
    if (more > 0) shown += QString::fromUtf8("\n\u2026 (%1 more characters)").arg(more);
    return shown;
}

ErrorMessage ErrorMessage::from(const MurmlyError& error) {
    using Kind = MurmlyError::Kind;
    const QString description = QString::fromStdString(error.description());
    QString summary;
    switch (error.kind()) {
    case Kind::audioEngineFailure:
        summary = "The microphone could not be started. Check that a microphone is connected and the sound server "
                  "is running.";
        break;
    case Kind::modelDownloadFailed:
        summary = ModelReadiness::downloadFailureSentence(QString::fromStdString(error.detail()), error.modelSizeBytes());
        break;
    case Kind::transcriptionFailed: summary = "Transcription failed. Please try the dictation again."; break;
    case Kind::llmEnhancementFailed:
        summary = "AI enhancement failed, so the raw transcript was pasted. Check Settings \u2192 AI Processing.";
        break;
    case Kind::networkError: summary = "A network request failed. Check the connection, then try again."; break;
    case Kind::keychainError:
        summary = "The desktop keyring could not be used. Check that it is running and unlocked.";
        break;
    case Kind::pasteFailure:
    case Kind::modelDownloading:
    case Kind::modelNotDownloaded:
    case Kind::apiKeyMissing:
    case Kind::microphonePermissionDenied:
    case Kind::accessibilityPermissionDenied: {
        // These texts are already plain and say what to do; the suggestion completes them.
        summary = description;
        if (auto suggestion = error.recoverySuggestion()) summary += " " + QString::fromStdString(*suggestion);
        return {summary, {}};
    }
    }
    // The summary already says what failed: the details add only the reason.
    if (error.kind() == Kind::llmEnhancementFailed) {
        std::string_view reason = error.fullDetail().empty() ? error.detail() : error.fullDetail();
        constexpr std::string_view lead = "Enhancement failed, raw transcript used. ";
        if (reason.starts_with(lead)) reason.remove_prefix(lead.size());
        return {summary, shownDetails(reason)};
    }
    return {summary, shownDetails(error.description())};
}

}  // namespace murmly
