#include "Murmly/Engines/ModelManager.hpp"

#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Engines/PercentProgress.hpp"
#include "Platform/Foundation/CaseError.hpp"
#include "Platform/Foundation/FileLocations.hpp"
#include "Platform/Foundation/ModelHub.hpp"
#include "Platform/Whisper/Model.hpp"
#include "Sonaric/ASR/AsrModels.hpp"
#include "Sonaric/ModelStore/DownloadUtils.hpp"
#include "Sonaric/ModelStore/ModelRegistry.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>

namespace murmly {
namespace fs = std::filesystem;

ModelManager::Locations ModelManager::defaultLocations() {
    Locations locations{foundation::FileLocations::applicationSupport(), std::nullopt};
#ifdef MURMLY_PARAKEET_MODEL_DIR
    locations.bundledParakeetModel = fs::path(MURMLY_PARAKEET_MODEL_DIR);
#else
    // An installation keeps its resources in <prefix>/share/murmly beside <prefix>/bin.
    if (QCoreApplication::instance()) {
        locations.bundledParakeetModel = fs::path(QCoreApplication::applicationDirPath().toStdString()) / ".." /
                                         "share" / "murmly" / parakeetFolderName;
    }
#endif
    return locations;
}

ModelManager::ModelManager(Locations locations, QObject* parent)
    : QObject(parent),
      locations_(std::move(locations)),
      modelsDirectory_(locations_.applicationSupport / "Murmly" / "Models"),
      sonaricModelsDirectory_(locations_.applicationSupport / "Sonaric" / "Models"),
      availableModels_(STTModel::catalogue()) {
    std::error_code ignored;
    fs::create_directories(modelsDirectory_, ignored);
    for (auto& model : availableModels_) {
        if (model.engineType == STTEngineType::parakeet) model.isBundled = shipsParakeetModel();
    }
    parakeetProgress_ = new QTimer(this);
    parakeetProgress_->setInterval(500);
    connect(parakeetProgress_, &QTimer::timeout, this, &ModelManager::pollParakeetProgress);
    // Copying the shipped model can take seconds; it must not hold up whoever made the manager.
    bundledInstall_ = std::async(std::launch::async, [this] { installBundledParakeetModel(); }).share();
    refreshDownloadState();
}

ModelManager::~ModelManager() {
    std::vector<Worker> workers;
    {
        std::lock_guard lock(workersMutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.thread.request_stop();
    workers.clear();  // joins
    if (bundledInstall_.valid()) bundledInstall_.wait();
}

void ModelManager::waitForBundledInstall() const {
    if (bundledInstall_.valid()) bundledInstall_.wait();
}

void ModelManager::installBundledParakeetModel() {
    std::lock_guard lock(installMutex_);
    if (!locations_.bundledParakeetModel) return;
    const fs::path source = *locations_.bundledParakeetModel;
    std::error_code error;
    if (!fs::exists(source, error)) return;
    const fs::path destination = sonaricModelsDirectory_ / parakeetFolderName;
    if (fs::exists(destination / "Encoder.mlmodelc", error)) return;
    const fs::path staging = sonaricModelsDirectory_ / ("." + std::string(parakeetFolderName) + ".installing-" +
                                                        std::to_string(::getpid()));
    try {
        fs::create_directories(sonaricModelsDirectory_);
        fs::remove_all(staging, error);
        fs::copy(source, staging, fs::copy_options::recursive);
        fs::remove_all(destination, error);
        fs::rename(staging, destination);
    } catch (const std::exception& failure) {
        fs::remove_all(staging, error);
        std::cout << "Failed to install bundled Parakeet model: " << failure.what() << std::endl;
    }
}

bool ModelManager::shipsParakeetModel() const {
    std::error_code error;
    return locations_.bundledParakeetModel && fs::is_directory(*locations_.bundledParakeetModel, error);
}

bool ModelManager::parakeetModelPresent() const {
    return sonaric::AsrModels::modelsExist(sonaricModelsDirectory_ / parakeetFolderName, sonaric::AsrModelVersion::v3);
}

void ModelManager::pollParakeetProgress() {
    const std::string id = STTModel::parakeetTdt().id;
    if (!activeDownloads_.count(id)) {
        parakeetProgress_->stop();
        return;
    }
    std::error_code error;
    std::uintmax_t bytes = 0;
    for (fs::recursive_directory_iterator it(sonaricModelsDirectory_ / parakeetFolderName, error), end;
         !error && it != end; it.increment(error)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError)) bytes += it->file_size(sizeError);
    }
    // Never 100 % before the files are checked and the download has really ended.
    const double fraction = std::min(0.99, double(bytes) / double(STTModel::parakeetTdt().sizeBytes));
    const double percent = std::floor(fraction * 100.0) / 100.0;
    if (percent > downloadProgress_[id]) {
        downloadProgress_[id] = percent;
        emit downloadProgressChanged();
    }
}

void ModelManager::refreshDownloadState() {
    auto models = availableModels_;
    for (auto& model : models) {
        std::error_code error;
        model.isDownloaded = model.isBundled || (model.engineType == STTEngineType::parakeet
                                                     ? parakeetModelPresent()
                                                     : fs::exists(modelPath(model), error));
    }
    if (models != availableModels_) {
        availableModels_ = std::move(models);
        emit availableModelsChanged();
    }
}

fs::path ModelManager::modelPath(const STTModel& model) const {
    if (model.engineType == STTEngineType::whisper) return modelsDirectory_ / (model.id + ".bin");
    return sonaricModelsDirectory_ / parakeetFolderName;
}

std::optional<fs::path> ModelManager::whisperModelPath(const std::string& modelId) const {
    const fs::path path = modelsDirectory_ / (modelId + ".bin");
    std::error_code error;
    if (fs::is_regular_file(path, error)) return path;
    return std::nullopt;
}

std::string ModelManager::downloadURL(const STTModel& model) const {
    if (model.id != STTModel::whisperLargeV3Turbo().id) {
        throw MurmlyError::modelDownloadFailed("No download URL for " + model.name);
    }
    const std::string url = sonaric::ModelRegistry::resolveURL(whisperRepository, "ggml-large-v3-turbo.bin");
    // A model file is parsed natively: take it only over HTTPS, or plain HTTP from this machine.
    if (!foundation::ModelHub::isSecureOrLoopback(url)) {
        throw MurmlyError::modelDownloadFailed("Refusing to download " + model.name + " over an insecure connection");
    }
    return url;
}

void ModelManager::download(const STTModel& model, Completion completion) {
    auto start = [this](std::function<void(std::stop_token)> work) {
        std::lock_guard lock(workersMutex_);
        std::erase_if(workers_, [](const Worker& worker) { return worker.done->load(); });  // joins them
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back({done, std::jthread([work = std::move(work), done](std::stop_token stop) {
                                work(stop);
                                *done = true;
                            })});
    };
    if (model.isBundled) {
        start([this, completion](std::stop_token) {
            installBundledParakeetModel();
            QMetaObject::invokeMethod(this, [this, completion] {
                refreshDownloadState();
                if (completion) completion(nullptr);
            }, Qt::QueuedConnection);
        });
        return;
    }
    if (activeDownloads_.count(model.id)) {
        if (completion) completion(nullptr);
        return;
    }
    activeDownloads_.insert(model.id);
    emit activeDownloadsChanged();
    if (downloadError_.erase(model.id)) emit downloadErrorChanged();
    downloadProgress_[model.id] = 0;
    emit downloadProgressChanged();
    if (model.engineType == STTEngineType::parakeet) parakeetProgress_->start();

    start([this, model, completion](std::stop_token stop) {
        std::exception_ptr error;
        try {
            downloadFile(model, stop);
        } catch (...) {
            error = std::current_exception();
        }
        QMetaObject::invokeMethod(this, [this, id = model.id, error, completion] {
            finishDownload(id, error, completion);
        }, Qt::QueuedConnection);
    });
}

void ModelManager::downloadFile(const STTModel& model, std::stop_token stop) {
    if (model.engineType == STTEngineType::parakeet) {
        const fs::path folder = sonaric::AsrModels::download(modelPath(model), false, sonaric::AsrModelVersion::v3, stop);
        sonaric::AsrModels::load(folder, std::nullopt, sonaric::AsrModelVersion::v3, stop);  // released at once
        return;
    }
    const std::string url = downloadURL(model);
    std::error_code ignored;
    fs::create_directories(modelsDirectory_, ignored);
    PercentProgress thinning;
    foundation::ModelHub::Transfer transfer;
    // The Whisper file is over a gigabyte: give a slow line the hours it needs, but not a line
    // that has stopped: a silence fails the download, and Retry continues from where it stopped.
    transfer.timeout = std::chrono::hours(6);
    transfer.stallTimeout = stallTimeout_;
    // A body cut short by a server that sent no length, or an error page sent as 200, must never
    // become the model: the file is taken only when it reads as a whole ggml Whisper model.
    transfer.verify = [&model](const fs::path& file) {
        try {
            whisper::Model::check(file);
        } catch (const whisper::ModelFileError& error) {
            throw MurmlyError::modelDownloadFailed("the file received is not a usable " + model.name +
                                                   " model (" + error.what() + "). Please try again.");
        }
    };
    transfer.progress = [&](std::uint64_t received, std::uint64_t expected) {
        const auto fraction = thinning.update(received, expected);
        if (!fraction) return;
        QMetaObject::invokeMethod(this, [this, id = model.id, fraction = *fraction] {
            if (!activeDownloads_.count(id)) return;
            downloadProgress_[id] = fraction;
            emit downloadProgressChanged();
        }, Qt::QueuedConnection);
    };
    sonaric::DownloadUtils::hub().fetch(url, modelPath(model), transfer, stop);
}

void ModelManager::finishDownload(const std::string& modelId, std::exception_ptr error, const Completion& completion) {
    activeDownloads_.erase(modelId);
    emit activeDownloadsChanged();
    downloadProgress_.erase(modelId);
    emit downloadProgressChanged();
    if (error) {
        downloadError_[modelId] = foundation::describe(error);
        emit downloadErrorChanged();
    } else {
        setDownloaded(modelId, true);
    }
    if (completion) completion(error);
}

void ModelManager::setDownloaded(const std::string& modelId, bool downloaded) {
    for (auto& model : availableModels_) {
        if (model.id == modelId) {
            model.isDownloaded = downloaded;
            emit availableModelsChanged();
            return;
        }
    }
}

void ModelManager::clearDownloadError(const std::string& modelId) {
    downloadError_.erase(modelId);
    emit downloadErrorChanged();
}

void ModelManager::deleteModel(const STTModel& model) {
    if (model.isBundled) {
        installBundledParakeetModel();
        refreshDownloadState();
        return;
    }
    std::error_code error;
    std::error_code ignored;
    fs::remove(foundation::ModelHub::partialPath(modelPath(model)), ignored);
    fs::remove_all(modelPath(model), error);
    if (error && error != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("cannot delete the model", modelPath(model), error);
    }
    setDownloaded(model.id, false);
}

}  // namespace murmly
