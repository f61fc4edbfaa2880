#pragma once

#include "Platform/Persistence/PersistentModel.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace persistence {

class Database;

// Stages inserts and deletes of models and writes them in one transaction at save(). A save that
// fails rolls back and keeps every staged change, so nothing is lost and the next save writes it.
// A context hands out one object per stored row (an identity map), so a row fetched twice is the
// same object. Used from one thread (the main context lives on the GUI thread).
class ModelContext {
public:
    using ObserverToken = int;

    explicit ModelContext(Database& database);

    void insert(const std::shared_ptr<PersistentModel>& model);
    void remove(const std::shared_ptr<PersistentModel>& model);
    bool hasChanges() const noexcept { return !inserted_.empty() || !deleted_.empty(); }
    // Writes the staged changes; throws PersistenceError and keeps them on failure. Observers are
    // told after every save that wrote something.
    void save();
    // Runs before every save that has something to write; a throw fails the save. The container
    // uses it to open a file for writing that it could only read before.
    void setPrepareForWriting(std::function<void()> prepare) { prepareForWriting_ = std::move(prepare); }
    // Runs that preparation now, as a save would; throws PersistenceError as it does.
    void prepareForWriting();
    // Takes in models that another connection to the same file has written (a context on a
    // worker thread): each becomes the object that stands for its row, unless one does already,
    // and the observers are told as after a save.
    void adoptSavedElsewhere(const std::vector<std::shared_ptr<PersistentModel>>& models);
    // Takes in that another connection to the same file has deleted the rows of these models:
    // they stop standing for stored rows (a staged change to them is dropped), and the observers
    // are told as after a save.
    void adoptDeletedElsewhere(const std::vector<std::shared_ptr<PersistentModel>>& models);

    // Queries of the stored types read here, with prepared statements.
    Database& database() noexcept { return database_; }

    // The object already standing for a row, or none.
    std::shared_ptr<PersistentModel> registeredModel(const std::string& entity, const std::string& identifier) const;
    // Makes a freshly read object the one that stands for its row and marks it stored.
    void registerFetched(const std::shared_ptr<PersistentModel>& model);

    ObserverToken addChangeObserver(std::function<void()> observer);
    void removeChangeObserver(ObserverToken token);

private:
    void tellObservers();

    using Key = std::pair<std::string, std::string>;

    Database& database_;
    std::vector<std::shared_ptr<PersistentModel>> inserted_;
    std::vector<std::shared_ptr<PersistentModel>> deleted_;
    std::map<Key, std::weak_ptr<PersistentModel>> identityMap_;
    std::map<ObserverToken, std::function<void()>> observers_;
    ObserverToken nextToken_ = 1;
    std::function<void()> prepareForWriting_;
};

}  // namespace persistence
