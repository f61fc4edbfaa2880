#include "Murmly/Views/Settings/ModelCard.hpp"

#include "Murmly/ViewModels/ModelReadiness.hpp"

#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/Settings/CardHeader.hpp"
#include "Murmly/Views/Widgets/SymbolIcon.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"
#include "Murmly/Views/Widgets/PlainToolTip.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace murmly {
namespace {

QString secondaryStyle(const QWidget* widget) {
    return QString("color: %1;").arg(SystemStyle::secondary(widget->palette()).name(QColor::HexArgb));
}

QWidget* symbolLabelPair(const QString& symbol, const QString& text, QWidget* parent) {
    auto* pair = new QWidget(parent);
    auto* layout = new QHBoxLayout(pair);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    const QColor tertiary = SystemStyle::tertiary(pair->palette());
    layout->addWidget(SymbolIcon::label(symbol, 10, tertiary, pair));
    auto* label = new QLabel(text, pair);
    label->setFont(SystemStyle::font(SystemStyle::TextStyle::caption2));
    label->setStyleSheet(QString("color: %1;").arg(tertiary.name(QColor::HexArgb)));
    layout->addWidget(label);
    return pair;
}

}  // namespace

ModelCard::Status ModelCard::status(const State& state) {
    if (state.model.isBundled) return Status::builtIn;
    if (state.downloadError) return Status::failed;
    if (state.isDownloading) return Status::downloading;
    if (!state.model.isDownloaded) return Status::notDownloaded;
    return Status::downloaded;
}

QString ModelCard::byteCount(std::int64_t bytes) { return ModelReadiness::byteCount(bytes); }

QString ModelCard::subtitle(const STTModel& model) {
    const QString dot = QString::fromUtf8(" \u00b7 ");
    if (model.engineType == STTEngineType::parakeet) {
        return tr("Fastest on your CPU") + dot + (model.isBundled ? tr("Built-in") : byteCount(model.sizeBytes));
    }
    return tr("Best language coverage") + dot + byteCount(model.sizeBytes);
}

QString ModelCard::percentText(double fraction) { return QString::number(int(std::trunc(fraction * 100))) + "%"; }

ModelCard::ModelCard(const State& state, QWidget* parent) : SettingsCard(parent), state_(state) {
    setObjectName(QString::fromStdString(state.model.id) + "Card");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    const bool parakeet = state.model.engineType == STTEngineType::parakeet;
    header_ = new CardHeader(parakeet ? "bolt.fill" : "globe", QString::fromStdString(state.model.name),
                             subtitle(state.model), this);
    // The speed and language labels sit under the subtitle.
    auto* facts = new QWidget(header_);
    auto* factsLayout = new QHBoxLayout(facts);
    factsLayout->setContentsMargins(0, 0, 0, 0);
    factsLayout->setSpacing(8);
    factsLayout->addWidget(symbolLabelPair("timer", parakeet ? "~0.2s" : "~1-2s", facts));
    factsLayout->addWidget(symbolLabelPair("character.bubble", parakeet ? tr("25 languages") : tr("99+ languages"), facts));
    factsLayout->addStretch();
    header_->addUnderDescription(facts);

    auto* status = header_->statusArea();
    builtIn_ = CardHeader::accentCaption(tr("Built-in"), "builtInLabel", header_);
    builtInActive_ = CardHeader::accentCaption(QString::fromUtf8("\u00b7 Active"), "builtInActiveLabel", header_);
    status->addWidget(builtIn_);
    status->addWidget(builtInActive_);

    // "Failed" and "Retry" side by side: a column of them would make the header taller than the
    // title rows and spread those apart.
    failed_ = new QWidget(header_);
    auto* failedLayout = new QHBoxLayout(failed_);
    failedLayout->setContentsMargins(0, 0, 0, 0);
    failedLayout->setSpacing(8);
    auto* failedTitle = new SymbolLabel(failed_);
    failedTitle->setText(tr("Failed"));
    failedTitle->setObjectName("failedLabel");
    failedTitle->setFont(SystemStyle::font(SystemStyle::TextStyle::caption, QFont::Medium));
    const QColor failure = SystemStyle::failure(palette());
    failedTitle->setStyleSheet(QString("color: %1;").arg(failure.name()));
    failedTitle->setSymbol("exclamationmark.triangle.fill", failure);
    failedLayout->addWidget(failedTitle, 0, Qt::AlignVCenter);
    auto* retry = new QPushButton(tr("Retry"), failed_);
    retry->setObjectName("retryButton");
    retry->setFont(SystemStyle::font(SystemStyle::TextStyle::caption, QFont::Medium));
    // A small button, as wide as its word: the style's wide default would push the card past the tab.
    retry->setFixedWidth(retry->fontMetrics().horizontalAdvance(retry->text()) + 24);
    failedLayout->addWidget(retry, 0, Qt::AlignVCenter);
    status->addWidget(failed_);
    connect(retry, &QPushButton::clicked, this, &ModelCard::retryRequested);

    downloading_ = new QWidget(header_);
    auto* downloadingLayout = new QVBoxLayout(downloading_);
    downloadingLayout->setContentsMargins(0, 0, 0, 0);
    downloadingLayout->setSpacing(4);
    progress_ = new QProgressBar(downloading_);
    progress_->setObjectName("progressBar");
    progress_->setRange(0, 1000);
    progress_->setFixedWidth(80);
    progress_->setFixedHeight(6);
    progress_->setTextVisible(false);
    progress_->setStyleSheet(QString("QProgressBar { border: none; background: rgba(128,128,128,50); border-radius: 3px; }"
                                     "QProgressBar::chunk { background: %1; border-radius: 3px; }")
                                 .arg(Color::warmAccent().name()));
    downloadingLayout->addWidget(progress_, 0, Qt::AlignRight);
    percent_ = new QLabel(downloading_);
    percent_->setObjectName("percentLabel");
    percent_->setFont(SystemStyle::font(SystemStyle::TextStyle::caption2));
    percent_->setStyleSheet(secondaryStyle(percent_));
    downloadingLayout->addWidget(percent_, 0, Qt::AlignRight);
    status->addWidget(downloading_);

    download_ = CardHeader::accentCaption(tr("Download"), "downloadLabel", header_);
    status->addWidget(download_);
    active_ = CardHeader::accentCaption(tr("Active"), "activeLabel", header_);
    status->addWidget(active_);
    delete_ = new QToolButton(header_);
    delete_->setObjectName("deleteButton");
    delete_->setAutoRaise(true);
    delete_->setIcon(SymbolIcon::icon("trash", SystemStyle::secondary(palette())));
    delete_->setToolTip(tr("Delete model"));
    status->addWidget(delete_);
    connect(delete_, &QToolButton::clicked, this, &ModelCard::deleteRequested);

    layout->addWidget(header_);
    // The failure's plain sentence runs under the title row across the card, so that it neither
    // squeezes into the status column nor pushes the rows above apart; the technical text is its
    // tooltip.
    errorText_ = new QLabel(this);
    errorText_->setObjectName("errorText");
    errorText_->setFont(SystemStyle::font(SystemStyle::TextStyle::caption2));
    errorText_->setStyleSheet(secondaryStyle(errorText_));
    errorText_->setWordWrap(true);
    errorText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    errorText_->setContentsMargins(CardHeader::textIndent, 0, 12, 8);
    layout->addWidget(errorText_);
    connect(this, &SettingsCard::clicked, this, &ModelCard::tap);
    connect(this, &SettingsCard::hoveringChanged, this, &ModelCard::refresh);
    refresh();
}

void ModelCard::setState(const State& state) {
    state_ = state;
    refresh();
}

void ModelCard::tap() {
    if (state_.model.isDownloaded) {
        emit selectRequested();
    } else if (!state_.isDownloading && !state_.downloadError) {
        emit downloadRequested();
    }
}

void ModelCard::refresh() {
    setSelected(state_.isSelected);
    header_->setSelected(state_.isSelected);
    header_->setDescription(subtitle(state_.model));
    const Status current = status(state_);
    builtIn_->setVisible(current == Status::builtIn);
    builtInActive_->setVisible(current == Status::builtIn && state_.isSelected);
    failed_->setVisible(current == Status::failed);
    errorText_->setVisible(current == Status::failed);
    if (state_.downloadError) {
        const QString details = QString::fromStdString(*state_.downloadError);
        errorText_->setText(ModelReadiness::downloadFailureSentence(details, state_.model.sizeBytes));
        errorText_->setToolTip(plainToolTip(details));
    }
    downloading_->setVisible(current == Status::downloading);
    const double fraction = state_.downloadProgress.value_or(0);
    progress_->setValue(int(fraction * 1000));
    percent_->setText(percentText(fraction));
    download_->setVisible(current == Status::notDownloaded);
    active_->setVisible(current == Status::downloaded && state_.isSelected);
    delete_->setVisible(current == Status::downloaded && isHovering());
}

}  // namespace murmly
