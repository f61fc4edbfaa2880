#include "Murmly/Views/Settings/ProviderCard.hpp"

#include "Murmly/ViewModels/ModelReadiness.hpp"
#include "Murmly/Views/Settings/CardHeader.hpp"
#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"
#include "Murmly/Views/Widgets/PlainToolTip.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace murmly {

QString ProviderCard::symbol(LLMProviderType provider) {
    switch (provider) {
    case LLMProviderType::none: return "text.quote";
    case LLMProviderType::local: return "desktopcomputer";
    case LLMProviderType::claude: return "brain.head.profile";
    case LLMProviderType::openai: return "globe";
    }
    return {};
}

QString ProviderCard::description(LLMProviderType provider) {
    switch (provider) {
    case LLMProviderType::none: return tr("Paste transcription as spoken");
    // A no-break space: a narrow card must not split the size over two lines.
    case LLMProviderType::local: return QString::fromUtf8("On-device, private \u00b7 ~1.8\u00a0GB");
    case LLMProviderType::claude: return QString::fromUtf8("Anthropic cloud \u00b7 API key required");
    case LLMProviderType::openai: return QString::fromUtf8("OpenAI cloud \u00b7 API key required");
    }
    return {};
}

ProviderCard::ProviderCard(LLMProviderType provider, QWidget* inlineContent, QWidget* parent)
    : SettingsCard(parent), provider_(provider) {
    setObjectName(QString::fromUtf8(rawValue(provider).data(), int(rawValue(provider).size())) + "Card");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    header_ = new CardHeader(symbol(provider), QString::fromUtf8(displayName(provider).data(), int(displayName(provider).size())),
                             description(provider), this);
    downloading_ = new QWidget(header_);
    auto* busy = new QHBoxLayout(downloading_);
    busy->setContentsMargins(0, 0, 0, 0);
    busy->setSpacing(6);
    auto* bar = new QProgressBar(downloading_);
    bar->setObjectName("downloadProgress");
    bar->setRange(0, 100);
    bar->setFixedSize(40, 8);
    bar->setTextVisible(false);
    busy->addWidget(bar);
    downloadingText_ = new QLabel(downloading_);
    downloadingText_->setObjectName("downloadingLabel");
    downloadingText_->setFont(SystemStyle::font(SystemStyle::TextStyle::caption));
    downloadingText_->setStyleSheet(QString("color: %1;").arg(SystemStyle::secondary(palette()).name(QColor::HexArgb)));
    busy->addWidget(downloadingText_);
    header_->statusArea()->addWidget(downloading_);
    download_ = CardHeader::accentCaption(tr("Download"), "downloadLabel", header_);
    header_->statusArea()->addWidget(download_);
    active_ = CardHeader::accentCaption(tr("Active"), "activeLabel", header_);
    header_->statusArea()->addWidget(active_);
    keyNeeded_ = new QLabel(tr("Key needed"), header_);
    keyNeeded_->setObjectName("keyNeededLabel");
    keyNeeded_->setFont(SystemStyle::font(SystemStyle::TextStyle::caption, QFont::Medium));
    // Orange darkened on a light window just enough to read (4.5:1).
    keyNeeded_->setStyleSheet(
        QString("color: %1;").arg(Color::readableOn(QColor("#e67e22"), keyNeeded_->palette().color(QPalette::Window)).name()));
    header_->statusArea()->addWidget(keyNeeded_);
    layout->addWidget(header_);
    // Why the last download of the local model failed: a plain sentence across the card under its
    // title row, and the technical text behind "Show Details".
    failure_ = new QWidget(this);
    failure_->setObjectName("downloadFailure");
    auto* failureLayout = new QVBoxLayout(failure_);
    failureLayout->setContentsMargins(CardHeader::textIndent, 0, 12, 8);
    failureLayout->setSpacing(2);
    const QString secondary = QString("color: %1;").arg(SystemStyle::secondary(palette()).name(QColor::HexArgb));
    errorText_ = new QLabel(failure_);
    errorText_->setObjectName("downloadErrorText");
    errorText_->setTextFormat(Qt::PlainText);
    errorText_->setWordWrap(true);
    errorText_->setFont(SystemStyle::font(SystemStyle::TextStyle::caption2));
    errorText_->setStyleSheet(secondary);
    failureLayout->addWidget(errorText_);
    details_ = new QLabel(failure_);
    details_->setObjectName("detailsLabel");
    details_->setTextFormat(Qt::PlainText);  // a server's words may look like markup
    details_->setWordWrap(true);
    details_->setFont(SystemStyle::font(SystemStyle::TextStyle::caption2));
    details_->setStyleSheet(secondary);
    details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    details_->hide();
    failureLayout->addWidget(details_);
    showDetails_ = new QPushButton(tr("Show Details"), failure_);
    showDetails_->setObjectName("showDetailsButton");
    showDetails_->setFlat(true);
    showDetails_->setFont(SystemStyle::font(SystemStyle::TextStyle::caption));
    showDetails_->setCursor(Qt::PointingHandCursor);
    failureLayout->addWidget(showDetails_, 0, Qt::AlignLeft);
    connect(showDetails_, &QPushButton::clicked, this, [this] {
        details_->setVisible(details_->isHidden());
        showDetails_->setText(details_->isHidden() ? tr("Show Details") : tr("Hide Details"));
    });
    layout->addWidget(failure_);

    inlineArea_ = new QWidget(this);
    inlineArea_->setObjectName("inlineArea");
    auto* inlineLayout = new QVBoxLayout(inlineArea_);
    inlineLayout->setContentsMargins(12, 4, 12, 10);
    inlineLayout->setSpacing(8);
    auto* divider = new QFrame(inlineArea_);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);  // a fine rule, not a bar in the text colour
    inlineLayout->addWidget(divider);
    if (inlineContent) {
        inlineContent->setParent(inlineArea_);
        inlineLayout->addWidget(inlineContent);
    }
    layout->addWidget(inlineArea_);
    setState({});
}

void ProviderCard::setState(const State& state) {
    state_ = state;
    setSelected(state.isSelected);
    header_->setSelected(state.isSelected);
    const bool isLocal = provider_ == LLMProviderType::local;
    const QString status = statusText();
    downloading_->setVisible(isLocal && state.isDownloading);
    downloadingText_->setText(status);
    downloading_->findChild<QProgressBar*>("downloadProgress")->setValue(int(state.downloadProgress * 100));
    download_->setVisible(status == tr("Download"));
    const bool failed = isLocal && !state.isDownloading && !state.isModelDownloaded && !state.downloadError.isEmpty();
    failure_->setVisible(failed);
    if (failed && details_->text() != state.downloadError) {
        errorText_->setText(failureSentence(state.downloadError));
        errorText_->setToolTip(plainToolTip(state.downloadError));
        details_->setText(state.downloadError);
        details_->hide();
        showDetails_->setText(tr("Show Details"));
    }
    active_->setVisible(status == tr("Active"));
    keyNeeded_->setVisible(status == tr("Key needed"));
    const bool isCloud = provider_ == LLMProviderType::claude || provider_ == LLMProviderType::openai;
    inlineArea_->setVisible(state.isSelected && (isCloud || (isLocal && !state.isModelDownloaded)));
}

QString ProviderCard::statusText() const {
    const bool isLocal = provider_ == LLMProviderType::local;
    if (isLocal && state_.isDownloading) {
        return QString::fromUtf8("Downloading\u2026 %1%").arg(int(state_.downloadProgress * 100));
    }
    // A failed download offers the download again; the sentence under the title says why.
    if (isLocal && !state_.isModelDownloaded) return tr("Download");
    const bool isCloud = provider_ == LLMProviderType::claude || provider_ == LLMProviderType::openai;
    if (state_.isSelected && isCloud && !state_.isKeyUsable) return tr("Key needed");
    if (state_.isSelected) return tr("Active");
    return {};
}

QString ProviderCard::failureSentence(const QString& error) {
    if (ModelReadiness::isConnectionProblem(error)) {
        return tr("No connection to the model server. Click the card to download the on-device model once you are online.");
    }
    return tr("The on-device model could not be downloaded. Click the card to try again.");
}

bool ProviderCard::isInlineAreaOpen() const { return !inlineArea_->isHidden(); }

}  // namespace murmly
