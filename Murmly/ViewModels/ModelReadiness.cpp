#include "Murmly/ViewModels/ModelReadiness.hpp"

#include "Murmly/Engines/ModelManager.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Engines/STTModel.hpp"

#include <QRegularExpression>
#include <QTimer>

#include <cmath>

namespace murmly {

ModelReadiness::ModelReadiness(ModelManager& modelManager, STTEngineRegistry& registry, QObject* parent)
    : QObject(parent), modelManager_(modelManager), registry_(registry) {
    for (auto signal : {&ModelManager::availableModelsChanged, &ModelManager::activeDownloadsChanged,
                        &ModelManager::downloadProgressChanged, &ModelManager::downloadErrorChanged}) {
        connect(&modelManager_, signal, this, &ModelReadiness::changed);
    }
    connect(&registry_, &STTEngineRegistry::activeEngineTypeChanged, this, &ModelReadiness::changed);
    offlineRetry_ = new QTimer(this);
    offlineRetry_->setInterval(offlineRetryMs);
    connect(offlineRetry_, &QTimer::timeout, this, [this] {
        // Quietly: the sentence already says the model comes once the computer is online.
        const STTModel* model = activeModel();
        if (!model || state() != State::failed || !isConnectionProblem(errorText())) return;
        const STTModel copy = *model;
        modelManager_.clearDownloadError(copy.id);
        modelManager_.download(copy);
    });
    connect(this, &ModelReadiness::changed, this, &ModelReadiness::followFailures);
    followFailures();
}

const STTModel* ModelReadiness::activeModel() const {
    for (const STTModel& model : modelManager_.availableModels()) {
        if (model.engineType == registry_.activeEngineType()) return &model;
    }
    return nullptr;
}

QString ModelReadiness::errorText() const {
    const STTModel* model = activeModel();
    if (!model) return {};
    const auto found = modelManager_.downloadError().find(model->id);
    return found == modelManager_.downloadError().end() ? QString() : QString::fromStdString(found->second);
}

ModelReadiness::State ModelReadiness::state() const {
    const STTModel* model = activeModel();
    if (!model) return State::missing;
    if (model->isDownloaded) return State::ready;
    if (modelManager_.activeDownloads().count(model->id)) return State::downloading;
    if (modelManager_.downloadError().count(model->id)) return State::failed;
    return State::missing;
}

int ModelReadiness::percent() const {
    const STTModel* model = activeModel();
    if (!model) return 0;
    const auto found = modelManager_.downloadProgress().find(model->id);
    return found == modelManager_.downloadProgress().end() ? 0 : int(std::trunc(found->second * 100));
}

QString ModelReadiness::headerText() const {
    switch (state()) {
    case State::ready: return tr("Ready");
    case State::downloading: return tr("Downloading\u2026");
    case State::failed:
    case State::missing: return tr("No speech model");
    }
    return {};
}

QString ModelReadiness::sentence() const {
    const STTModel* model = activeModel();
    switch (state()) {
    case State::ready: return {};
    case State::downloading:
        return tr("Downloading the speech model (%1 %). Dictation starts once it is ready.").arg(percent());
    case State::failed: return downloadFailureSentence(errorText(), model ? model->sizeBytes : 0);
    case State::missing:
        return model ? tr("The speech model (%1) is not downloaded yet.").arg(byteCount(model->sizeBytes))
                     : tr("No speech model is available.");
    }
    return {};
}

QString ModelReadiness::details() const { return state() == State::failed ? errorText() : QString(); }

std::optional<MurmlyError> ModelReadiness::whyDictationCannotStart() const {
    const STTModel* model = activeModel();
    switch (state()) {
    case State::ready: return std::nullopt;
    case State::downloading: return MurmlyError::modelDownloading(std::to_string(percent()));
    case State::failed: return MurmlyError::modelDownloadFailed(errorText().toStdString(), model ? model->sizeBytes : 0);
    case State::missing: return MurmlyError::modelNotDownloaded(model ? model->name : std::string("speech model"));
    }
    return std::nullopt;
}

void ModelReadiness::downloadIfMissing() {
    const STTModel* model = activeModel();
    if (!model || state() != State::missing) return;
    modelManager_.download(*model);
}

void ModelReadiness::retry() {
    const STTModel* model = activeModel();
    if (!model || model->isDownloaded) return;
    const STTModel copy = *model;
    lastAttempt_ = QDateTime::currentDateTime();
    modelManager_.clearDownloadError(copy.id);
    modelManager_.download(copy);
    emit changed();
}

void ModelReadiness::followFailures() {
    const bool offline = state() == State::failed && isConnectionProblem(errorText());
    if (offline && !offlineRetry_->isActive()) offlineRetry_->start();
    if (!offline && state() != State::downloading) offlineRetry_->stop();
}

bool ModelReadiness::isConnectionProblem(const QString& error) {
    // The words of the transfer library's failures to reach a server.
    static const QRegularExpression pattern(
        "resolve host|resolve proxy|could not connect|couldn't connect|failed to connect|connection refused|"
        "network is unreachable|no route to host|timed out|timeout",
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(error).hasMatch();
}

QString ModelReadiness::downloadFailureSentence(const QString& error, std::int64_t sizeBytes) {
    // A no-break space: a wrapped sentence keeps "640 MB" on one line.
    const QString size = sizeBytes > 0 ? " (" + byteCount(sizeBytes).replace(' ', QChar(0x00a0)) + ")" : QString();
    if (isConnectionProblem(error)) {
        return tr("No connection to the model server. Murmly will download the speech model%1 when you are online.")
            .arg(size);
    }
    return tr("The speech model%1 could not be downloaded. Try again later.").arg(size);
}

QString ModelReadiness::byteCount(std::int64_t bytes) {
    static const char* units[] = {"KB", "MB", "GB", "TB"};
    if (bytes < 1000) return QString("%1 bytes").arg(bytes);
    double value = double(bytes);
    int unit = -1;
    while (value >= 1000 && unit < 3) {
        value /= 1000;
        ++unit;
    }
    const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    QString number = QString::number(value, 'f', decimals);
    if (number.contains('.')) {
        while (number.endsWith('0')) number.chop(1);
        if (number.endsWith('.')) number.chop(1);
    }
    return number + " " + units[unit];
}

}  // namespace murmly
