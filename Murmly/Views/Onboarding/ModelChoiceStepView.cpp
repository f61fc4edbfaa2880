#include "Murmly/Views/Onboarding/ModelChoiceStepView.hpp"

#include "Murmly/Engines/ModelManager.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Engines/STTModel.hpp"
#include "Murmly/ViewModels/ModelReadiness.hpp"
#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/Onboarding/WarmCardWidget.hpp"
#include "Murmly/Views/Settings/ModelCard.hpp"
#include "Murmly/Views/Widgets/SymbolIcon.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"
#include "Murmly/Views/Widgets/WarmOutlinePillButtonStyle.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QTimer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace murmly {
namespace {

using T = SystemStyle::TextStyle;

// The system's red, darkened just enough to read on the warm card.
QColor failureRed() { return Color::readableOn(QColor(208, 49, 45), Color::warmSurface()); }

QFont serifTitle() {
    QFont font = SystemStyle::font(T::largeTitle);
    font.setFamily("DejaVu Serif");
    return font;
}

}  // namespace

ModelChoiceStepView::ModelChoiceStepView(ModelManager& modelManager, STTEngineRegistry& registry,
                                         std::function<void(bool)> canContinue, QWidget* parent)
    : QWidget(parent), modelManager_(modelManager), registry_(registry), canContinue_(std::move(canContinue)) {
    setObjectName("modelChoiceStep");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 0, 20, 0);
    layout->setSpacing(24);
    layout->addStretch();
    layout->addWidget(warmLabel(tr("Choose Your Engine"), Color::warmPrimaryText(), serifTitle(), this));
    layout->addWidget(warmLabel(tr("Pick the speech recognition model that fits your needs."), Color::warmSecondaryText(),
                                SystemStyle::font(T::body), this));
    auto* row = new QHBoxLayout;
    row->setContentsMargins(20, 0, 20, 0);
    row->setSpacing(16);
    for (const STTEngineType engine : {STTEngineType::parakeet, STTEngineType::whisper}) {
        const bool parakeet = engine == STTEngineType::parakeet;
        Card& card = cards_[parakeet ? 0 : 1];
        card.widget = new WarmCardWidget(this);
        card.widget->setObjectName(parakeet ? "parakeetCard" : "whisperCard");
        auto* column = new QVBoxLayout(card.widget);
        column->setContentsMargins(16, 16, 16, 16);
        column->setSpacing(8);
        // The registry's name, so the model is called the same here, in Settings and in the history.
        const QString title = entry(engine) ? QString::fromStdString(entry(engine)->name)
                                            : QString::fromStdString(parakeet ? STTModel::parakeetTdt().name
                                                                              : STTModel::whisperLargeV3Turbo().name);
        column->addWidget(card.widget->makeSymbol(parakeet ? "bolt.fill" : "globe", 24), 0, Qt::AlignHCenter);
        column->addWidget(warmLabel(title, Color::warmPrimaryText(),
                                    SystemStyle::font(T::headline), card.widget));
        // The size of the model; whether it ships with the application is the status line's to say.
        const QString size = entry(engine) ? ModelCard::byteCount(entry(engine)->sizeBytes)
                                           : QString(parakeet ? "640 MB" : "1.6 GB");
        for (const QString& line : {QString(parakeet ? "~0.2s" : "~1-2s"),
                                    parakeet ? tr("25 languages") : tr("99+ languages"), size}) {
            auto* fact = warmLabel(line, Color::warmSecondaryText(), SystemStyle::font(T::caption), card.widget);
            // A figure such as "1.6 GB" reads as one; a narrow card must not split it over two lines.
            fact->setWordWrap(false);
            column->addWidget(fact);
        }
        card.tagline = warmLabel((parakeet ? tr("Best for speed") : tr("Best for language coverage")).toUpper(),
                                 Color::warmSecondaryText(), SystemStyle::font(T::caption2, QFont::DemiBold), card.widget);
        card.tagline->setObjectName("tagline");
        column->addWidget(card.tagline);
        // A failure is headed by a warning in red; the sentence under it says what happens now.
        card.failedTitle = symbolLabel("exclamationmark.triangle.fill", tr("Download failed"), failureRed(),
                                       SystemStyle::font(T::caption, QFont::Medium), card.widget);
        card.failedTitle->setObjectName("failedTitle");
        column->addWidget(card.failedTitle);
        card.status = symbolLabel("", "", Color::warmAccent(), SystemStyle::font(T::caption, QFont::Medium), card.widget);
        card.status->setObjectName("statusLabel");
        card.status->setWordWrap(true);
        column->addWidget(card.status);
        card.progress = new QProgressBar(card.widget);
        card.progress->setRange(0, 1000);
        card.progress->setMaximumWidth(120);
        card.progress->setTextVisible(false);
        card.progress->setFixedHeight(6);
        column->addWidget(card.progress, 0, Qt::AlignHCenter);
        // The technical text of a failure waits behind "Show Details".
        card.details = warmLabel("", Color::warmSecondaryText(), SystemStyle::font(T::caption2), card.widget);
        card.details->setObjectName("detailsLabel");
        card.details->setTextFormat(Qt::PlainText);  // a server's words may look like markup
        card.details->setTextInteractionFlags(Qt::TextSelectableByMouse);
        card.details->hide();
        column->addWidget(card.details);
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        card.retry = new QPushButton(tr("Retry"), card.widget);
        card.retry->setObjectName("retryButton");
        WarmOutlinePillButtonStyle::apply(card.retry);
        buttons->addStretch(1);
        buttons->addWidget(card.retry);
        card.showDetails = new QPushButton(tr("Show Details"), card.widget);
        card.showDetails->setObjectName("showDetailsButton");
        card.showDetails->setFlat(true);
        buttons->addWidget(card.showDetails);
        buttons->addStretch(1);
        column->addLayout(buttons);
        // A card beside a taller one keeps its lines together at the top.
        column->addStretch(1);
        connect(card.showDetails, &QPushButton::clicked, this, [&card] {
            card.details->setVisible(!card.details->isVisible());
            card.showDetails->setText(card.details->isVisible() ? tr("Hide Details") : tr("Show Details"));
        });
        row->addWidget(card.widget, 1);
        connect(card.widget, &WarmCardWidget::clicked, this, [this, engine] { selectEngine(engine); });
        connect(card.retry, &QPushButton::clicked, this, [this, engine] { retryDownload(engine); });
    }
    layout->addLayout(row);
    layout->addStretch();

    for (auto signal : {&ModelManager::availableModelsChanged, &ModelManager::activeDownloadsChanged,
                        &ModelManager::downloadProgressChanged, &ModelManager::downloadErrorChanged}) {
        connect(&modelManager_, signal, this, &ModelChoiceStepView::refresh);
    }
    connect(&registry_, &STTEngineRegistry::activeEngineTypeChanged, this, &ModelChoiceStepView::refresh);
    lastCanContinue_ = this->canContinue();
    canContinue_(lastCanContinue_);  // reported each time the step is shown
    refresh();
}

const STTModel* ModelChoiceStepView::entry(STTEngineType engine) const {
    const std::string id = engine == STTEngineType::parakeet ? "parakeet-tdt-v2" : "whisper-large-v3-turbo";
    for (const auto& model : modelManager_.availableModels()) {
        if (model.id == id) return &model;
    }
    return nullptr;
}

bool ModelChoiceStepView::readiness() const {
    const STTModel* selected = entry(registry_.activeEngineType());
    return selected && selected->isDownloaded;
}

bool ModelChoiceStepView::canContinue() const {
    switch (cardStatus(registry_.activeEngineType())) {
    case CardStatus::builtIn:
    case CardStatus::ready:
    case CardStatus::downloading:
    case CardStatus::failed: return true;
    case CardStatus::willDownload:
    case CardStatus::none: return false;
    }
    return false;
}

ModelChoiceStepView::CardStatus ModelChoiceStepView::cardStatus(STTEngineType engine) const {
    const STTModel* model = entry(engine);
    if (model && model->isBundled) return CardStatus::builtIn;
    if (model && modelManager_.downloadError().count(model->id)) return CardStatus::failed;
    if (model && modelManager_.activeDownloads().count(model->id)) return CardStatus::downloading;
    if (model && model->isDownloaded) return CardStatus::ready;
    if (registry_.activeEngineType() == engine) return CardStatus::willDownload;
    return CardStatus::none;
}

QString ModelChoiceStepView::cardStatusText(STTEngineType engine) const {
    const STTModel* model = entry(engine);
    switch (cardStatus(engine)) {
    case CardStatus::builtIn: return tr("Built-in");
    case CardStatus::failed: {
        QString text = ModelReadiness::downloadFailureSentence(
            QString::fromStdString(modelManager_.downloadError().at(model->id)), model->sizeBytes);
        // A retry that fails as fast as the first try must still show that it happened.
        const QDateTime& tried = cards_[engine == STTEngineType::parakeet ? 0 : 1].lastAttempt;
        if (tried.isValid()) text += " " + tr("Last tried at %1.").arg(QLocale().toString(tried.time(), QLocale::ShortFormat));
        return text;
    }
    case CardStatus::downloading: {
        const auto progress = modelManager_.downloadProgress().find(model->id);
        return ModelCard::percentText(progress == modelManager_.downloadProgress().end() ? 0 : progress->second);
    }
    case CardStatus::ready: return tr("Ready");
    case CardStatus::willDownload: return tr("Will download on select");
    case CardStatus::none: return {};
    }
    return {};
}

void ModelChoiceStepView::selectEngine(STTEngineType engine) {
    registry_.setActiveEngineType(engine);
    const STTModel* model = entry(engine);
    if (!model) return;
    const CardStatus status = cardStatus(engine);
    if (model->isDownloaded || status == CardStatus::failed || status == CardStatus::downloading) return;
    modelManager_.download(*model);  // a failure is recorded by the manager and shown on the card
}

void ModelChoiceStepView::retryDownload(STTEngineType engine) {
    const STTModel* model = entry(engine);
    if (!model) return;
    const STTModel copy = *model;
    cards_[engine == STTEngineType::parakeet ? 0 : 1].lastAttempt = QDateTime::currentDateTime();
    modelManager_.clearDownloadError(copy.id);
    modelManager_.download(copy);
}

void ModelChoiceStepView::refresh() {
    for (const STTEngineType engine : {STTEngineType::parakeet, STTEngineType::whisper}) {
        Card& card = cards_[engine == STTEngineType::parakeet ? 0 : 1];
        const bool selected = registry_.activeEngineType() == engine;
        card.widget->setSelected(selected);
        card.tagline->setStyleSheet(QString("color: %1; background: transparent;")
                                        .arg((selected ? Color::warmAccent() : Color::warmSecondaryText()).name()));
        const CardStatus status = cardStatus(engine);
        const bool done = status == CardStatus::builtIn || status == CardStatus::ready;
        // Done is said with a check mark in the accent; the rest is plain secondary text.
        const QColor color = done ? Color::warmAccent() : Color::warmSecondaryText();
        card.status->setSymbol(done ? "checkmark.circle.fill" : "", color);
        card.status->setText(cardStatusText(engine));
        card.status->setFont(SystemStyle::font(done ? T::caption : T::caption2, done ? QFont::Medium : QFont::Normal));
        card.status->setStyleSheet(QString("color: %1; background: transparent;").arg(color.name()));
        card.status->setVisible(!card.status->text().isEmpty());
        card.failedTitle->setVisible(status == CardStatus::failed);
        card.progress->setVisible(status == CardStatus::downloading);
        if (const STTModel* model = entry(engine); model && modelManager_.downloadProgress().count(model->id)) {
            card.progress->setValue(int(modelManager_.downloadProgress().at(model->id) * 1000));
        } else {
            card.progress->setValue(0);
        }
        card.retry->setVisible(status == CardStatus::failed);
        card.showDetails->setVisible(status == CardStatus::failed);
        if (const STTModel* model = entry(engine); model && status == CardStatus::failed) {
            // Break long addresses at their slashes rather than widen the card.
            card.details->setText(QString::fromStdString(modelManager_.downloadError().at(model->id)).replace("/", "/\u200b"));
        } else {
            card.details->hide();
            card.showDetails->setText(tr("Show Details"));
        }
    }
    const bool can = canContinue();
    if (can != lastCanContinue_) {
        // A download that just ended has left the active list but not yet recorded its failure:
        // look again once it has, rather than hold the user back for that moment.
        if (!can && cardStatus(registry_.activeEngineType()) == CardStatus::willDownload && !rechecking_) {
            QTimer::singleShot(0, this, [this] {
                rechecking_ = true;
                refresh();
                rechecking_ = false;
            });
            return;
        }
        lastCanContinue_ = can;
        canContinue_(can);
    }
}

}  // namespace murmly
