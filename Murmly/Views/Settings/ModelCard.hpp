#pragma once

#include "Murmly/Engines/STTModel.hpp"
#include "Murmly/Views/Settings/SettingsCard.hpp"

#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace murmly {

class CardHeader;

// One model of the transcription tab with its state: built in, failed (with "Retry"),
// downloading (progress bar and percentage), not downloaded, or downloaded (a delete button
// while the pointer is on it). A click on the card selects a present model or downloads an
// absent one; the buttons inside do only their own action.
class ModelCard : public SettingsCard {
    Q_OBJECT

public:
    struct State {
        STTModel model;
        bool isSelected = false;
        bool isDownloading = false;
        std::optional<double> downloadProgress;
        std::optional<std::string> downloadError;
    };
    enum class Status { builtIn, failed, downloading, notDownloaded, downloaded };

    // The first that applies: built in, failed, downloading, not downloaded, downloaded.
    static Status status(const State& state);
    // "Fastest on Apple Silicon · Built-in" and the like.
    static QString subtitle(const STTModel& model);
    // Decimal units as a file size is written: 1600000000 bytes read "1.6 GB".
    static QString byteCount(std::int64_t bytes);
    // The fraction in whole percent, cut towards zero: 0.427 reads "42%".
    static QString percentText(double fraction);

    explicit ModelCard(const State& state, QWidget* parent = nullptr);

    const State& state() const noexcept { return state_; }
    void setState(const State& state);
    void tap();

signals:
    void selectRequested();
    void downloadRequested();
    void retryRequested();
    void deleteRequested();

private:
    void refresh();

    State state_;
    CardHeader* header_;
    QLabel* builtIn_;
    QLabel* builtInActive_;
    QWidget* failed_;
    QLabel* errorText_;
    QWidget* downloading_;
    QProgressBar* progress_;
    QLabel* percent_;
    QLabel* download_;
    QLabel* active_;
    QToolButton* delete_;
};

}  // namespace murmly
