#pragma once

#include "Murmly/Core/TranscriptionResult.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Platform/Persistence/PersistentModel.hpp"
#include "Platform/Persistence/Schema.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace persistence {
class ModelContext;
}

namespace murmly {

// One dictation in the history. Records are shared objects whose identity is the object: two
// records with the same texts are different records. A record is never changed once stored.
class TranscriptionRecord : public persistence::PersistentModel {
public:
    // A new record with a new random id, not yet inserted into any context. The timestamp is the
    // result's, not the time of storing.
    TranscriptionRecord(const TranscriptionResult& result, std::optional<std::string> enhancedText);

    static std::shared_ptr<TranscriptionRecord> make(const TranscriptionResult& result,
                                                     std::optional<std::string> enhancedText);

    const foundation::Uuid& id() const noexcept { return id_; }
    const std::string& text() const noexcept { return text_; }
    const std::optional<std::string>& enhancedText() const noexcept { return enhancedText_; }
    const std::string& language() const noexcept { return language_; }
    const std::string& engineName() const noexcept { return engineName_; }
    double transcriptionDuration() const noexcept { return transcriptionDuration_; }
    double audioDuration() const noexcept { return audioDuration_; }
    std::chrono::system_clock::time_point timestamp() const noexcept { return timestamp_; }
    // The enhanced text when there is one (even an empty one), else the raw text.
    const std::string& displayText() const noexcept { return enhancedText_ ? *enhancedText_ : text_; }

    // The history store: its schema (version 1.0.0) and where it lives by default
    // (Application Support, that is $XDG_DATA_HOME, then Murmly/history.sqlite).
    static persistence::Schema schema();
    static std::filesystem::path defaultStorePath();

    // The stored records, newest first; with a search text, those whose raw or enhanced text
    // contains it (letters compared without case for ASCII). The search text is matched as
    // plain text: % _ and \ have no special meaning.
    static std::vector<std::shared_ptr<TranscriptionRecord>> fetch(persistence::ModelContext& context,
                                                                   std::string_view searchText = {});

    std::string entityName() const override;
    std::string persistentIdentifier() const override;
    void insertRow(persistence::Database& database) const override;
    void deleteRow(persistence::Database& database) const override;

private:
    struct Row {};
    TranscriptionRecord(Row, foundation::Uuid id, std::string text, std::optional<std::string> enhancedText,
                        std::string language, std::string engineName, double transcriptionDuration,
                        double audioDuration, std::chrono::system_clock::time_point timestamp);

    foundation::Uuid id_;
    std::string text_;
    std::optional<std::string> enhancedText_;
    std::string language_;
    std::string engineName_;
    double transcriptionDuration_ = 0;
    double audioDuration_ = 0;
    std::chrono::system_clock::time_point timestamp_;
};

}  // namespace murmly
