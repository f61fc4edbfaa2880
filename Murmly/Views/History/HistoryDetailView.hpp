#pragma once

#include "Murmly/Pipeline/TranscriptionRecord.hpp"

#include <QScrollArea>

#include <memory>

class QLabel;
class QToolButton;

namespace murmly {

// The right-hand column of the history window while a record is selected: the dictation's
// engine, language, durations and time, its raw transcript and, when there is one, its enhanced
// text. Both texts can be selected, and each copied whole with one click. Read-only.
class HistoryDetailView : public QScrollArea {
    Q_OBJECT

public:
    explicit HistoryDetailView(std::shared_ptr<TranscriptionRecord> record, QWidget* parent = nullptr);

    const std::shared_ptr<TranscriptionRecord>& record() const noexcept { return record_; }

    // One item of the metadata row: the symbol over the value over the label.
    static QWidget* metadataItem(const QString& icon, const QString& value, const QString& label);
    // Replaces the clipboard's contents with the text as plain text.
    static void copyToClipboard(const QString& text);
    // "%.1fs" and "%.2fs", with a point whatever the locale.
    static QString formatAudioDuration(double seconds);
    static QString formatTranscriptionDuration(double seconds);

private:
    // `edge`, when valid, is drawn as a 1-pixel line inside the box's outline.
    QWidget* section(const QString& title, const QString& text, const QColor& fill, const QString& name,
                     const QColor& edge = QColor());

    std::shared_ptr<TranscriptionRecord> record_;
};

}  // namespace murmly
