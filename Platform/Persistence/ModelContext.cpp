#include "Platform/Persistence/ModelContext.hpp"

#include "Platform/Persistence/Database.hpp"

#include <algorithm>

namespace persistence {
namespace {

bool contains(const std::vector<std::shared_ptr<PersistentModel>>& models, const std::shared_ptr<PersistentModel>& model) {
    return std::find(models.begin(), models.end(), model) != models.end();
}

void erase(std::vector<std::shared_ptr<PersistentModel>>& models, const std::shared_ptr<PersistentModel>& model) {
    models.erase(std::remove(models.begin(), models.end(), model), models.end());
}

}  // namespace

ModelContext::ModelContext(Database& database) : database_(database) {}

void ModelContext::insert(const std::shared_ptr<PersistentModel>& model) {
    if (!model) return;
    if (contains(deleted_, model)) {
        erase(deleted_, model);  // undoes a staged delete
        return;
    }
    if (model->isPersisted() || contains(inserted_, model)) return;
    inserted_.push_back(model);
    identityMap_[{model->entityName(), model->persistentIdentifier()}] = model;
}

void ModelContext::remove(const std::shared_ptr<PersistentModel>& model) {
    if (!model) return;
    if (contains(inserted_, model)) {
        erase(inserted_, model);  // never written: nothing to delete
        identityMap_.erase({model->entityName(), model->persistentIdentifier()});
        return;
    }
    if (model->isPersisted() && !contains(deleted_, model)) deleted_.push_back(model);
}

void ModelContext::save() {
    if (!hasChanges()) return;
    prepareForWriting();
    database_.execute("BEGIN IMMEDIATE");
    try {
        for (const auto& model : inserted_) model->insertRow(database_);
        for (const auto& model : deleted_) model->deleteRow(database_);
        database_.execute("COMMIT");
    } catch (...) {
        try {
            database_.execute("ROLLBACK");
        } catch (...) {
            // The transaction is gone already; the staged changes are what matters.
        }
        throw;
    }
    for (const auto& model : inserted_) model->persisted_ = true;
    for (const auto& model : deleted_) {
        model->persisted_ = false;
        identityMap_.erase({model->entityName(), model->persistentIdentifier()});
    }
    inserted_.clear();
    deleted_.clear();
    tellObservers();
}

void ModelContext::prepareForWriting() {
    if (prepareForWriting_) prepareForWriting_();
}

void ModelContext::adoptSavedElsewhere(const std::vector<std::shared_ptr<PersistentModel>>& models) {
    for (const auto& model : models) {
        if (!model || registeredModel(model->entityName(), model->persistentIdentifier())) continue;
        registerFetched(model);
    }
    tellObservers();
}

void ModelContext::adoptDeletedElsewhere(const std::vector<std::shared_ptr<PersistentModel>>& models) {
    for (const auto& model : models) {
        if (!model) continue;
        erase(inserted_, model);
        erase(deleted_, model);
        model->persisted_ = false;
        const Key key{model->entityName(), model->persistentIdentifier()};
        const auto found = identityMap_.find(key);
        if (found != identityMap_.end() && (found->second.expired() || found->second.lock() == model)) {
            identityMap_.erase(found);
        }
    }
    tellObservers();
}

void ModelContext::tellObservers() {
    // Copied, so that an observer may add or remove observers.
    const auto observers = observers_;
    for (const auto& [token, observer] : observers) observer();
}

std::shared_ptr<PersistentModel> ModelContext::registeredModel(const std::string& entity, const std::string& identifier) const {
    const auto found = identityMap_.find({entity, identifier});
    return found == identityMap_.end() ? nullptr : found->second.lock();
}

void ModelContext::registerFetched(const std::shared_ptr<PersistentModel>& model) {
    model->persisted_ = true;
    identityMap_[{model->entityName(), model->persistentIdentifier()}] = model;
}

ModelContext::ObserverToken ModelContext::addChangeObserver(std::function<void()> observer) {
    const ObserverToken token = nextToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void ModelContext::removeChangeObserver(ObserverToken token) {
    observers_.erase(token);
}

}  // namespace persistence
