#include "Murmly/Pipeline/TranscriptionRecord.hpp"

#include "Platform/Foundation/FileLocations.hpp"
#include "Platform/Persistence/Database.hpp"
#include "Platform/Persistence/ModelContext.hpp"

namespace murmly {
namespace {

constexpr const char* entity = "TranscriptionRecord";

// Timestamps are kept as whole nanoseconds since 1970, so a stored time reads back exactly.
std::int64_t toNanoseconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromNanoseconds(std::int64_t nanoseconds) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanoseconds)));
}

// A LIKE pattern that matches the text literally anywhere: the wildcards and the escape
// character itself are escaped.
std::string containsPattern(std::string_view text) {
    std::string pattern = "%";
    for (const char c : text) {
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

}  // namespace

TranscriptionRecord::TranscriptionRecord(const TranscriptionResult& result, std::optional<std::string> enhancedText)
    : id_(foundation::Uuid::random()),
      text_(result.text),
      enhancedText_(std::move(enhancedText)),
      language_(result.language),
      engineName_(result.engineName),
      transcriptionDuration_(result.transcriptionDuration),
      audioDuration_(result.audioDuration),
      timestamp_(result.timestamp) {}

TranscriptionRecord::TranscriptionRecord(Row, foundation::Uuid id, std::string text, std::optional<std::string> enhancedText,
                                         std::string language, std::string engineName, double transcriptionDuration,
                                         double audioDuration, std::chrono::system_clock::time_point timestamp)
    : id_(id),
      text_(std::move(text)),
      enhancedText_(std::move(enhancedText)),
      language_(std::move(language)),
      engineName_(std::move(engineName)),
      transcriptionDuration_(transcriptionDuration),
      audioDuration_(audioDuration),
      timestamp_(timestamp) {}

std::shared_ptr<TranscriptionRecord> TranscriptionRecord::make(const TranscriptionResult& result,
                                                               std::optional<std::string> enhancedText) {
    return std::make_shared<TranscriptionRecord>(result, std::move(enhancedText));
}

persistence::Schema TranscriptionRecord::schema() {
    return {"1.0.0",
            {"CREATE TABLE transcription_record ("
             " id TEXT PRIMARY KEY NOT NULL,"
             " text TEXT NOT NULL,"
             " enhanced_text TEXT,"
             " language TEXT NOT NULL,"
             " engine_name TEXT NOT NULL,"
             " transcription_duration REAL NOT NULL,"
             " audio_duration REAL NOT NULL,"
             " timestamp INTEGER NOT NULL)"}};
}

std::filesystem::path TranscriptionRecord::defaultStorePath() {
    return foundation::FileLocations::applicationSupport() / "Murmly" / "history.sqlite";
}

std::vector<std::shared_ptr<TranscriptionRecord>> TranscriptionRecord::fetch(persistence::ModelContext& context,
                                                                             std::string_view searchText) {
    const std::string columns =
        "SELECT id, text, enhanced_text, language, engine_name, transcription_duration, audio_duration, timestamp "
        "FROM transcription_record ";
    auto query = searchText.empty()
                     ? context.database().prepare(columns + "ORDER BY timestamp DESC")
                     : context.database().prepare(columns +
                                                  "WHERE text LIKE ?1 ESCAPE '\\' OR enhanced_text LIKE ?1 ESCAPE '\\' "
                                                  "ORDER BY timestamp DESC");
    if (!searchText.empty()) query.bind(1, containsPattern(searchText));
    std::vector<std::shared_ptr<TranscriptionRecord>> records;
    while (query.step()) {
        const std::string identifier = query.text(0);
        if (auto known = std::dynamic_pointer_cast<TranscriptionRecord>(context.registeredModel(entity, identifier))) {
            records.push_back(std::move(known));
            continue;
        }
        auto record = std::shared_ptr<TranscriptionRecord>(new TranscriptionRecord(
            Row{}, foundation::Uuid::fromString(identifier).value_or(foundation::Uuid()), query.text(1),
            query.optionalText(2), query.text(3), query.text(4), query.real(5), query.real(6),
            fromNanoseconds(query.integer(7))));
        context.registerFetched(record);
        records.push_back(std::move(record));
    }
    return records;
}

std::string TranscriptionRecord::entityName() const {
    return entity;
}

std::string TranscriptionRecord::persistentIdentifier() const {
    return id_.toString();
}

void TranscriptionRecord::insertRow(persistence::Database& database) const {
    database
        .prepare("INSERT INTO transcription_record (id, text, enhanced_text, language, engine_name, "
                 "transcription_duration, audio_duration, timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
        .bind(1, id_.toString())
        .bind(2, text_)
        .bind(3, enhancedText_)
        .bind(4, language_)
        .bind(5, engineName_)
        .bind(6, transcriptionDuration_)
        .bind(7, audioDuration_)
        .bind(8, toNanoseconds(timestamp_))
        .run();
}

void TranscriptionRecord::deleteRow(persistence::Database& database) const {
    database.prepare("DELETE FROM transcription_record WHERE id = ?1").bind(1, id_.toString()).run();
}

}  // namespace murmly
