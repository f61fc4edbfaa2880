#pragma once

#include <string>

namespace persistence {

class Database;

// An object that a ModelContext can store. Each stored type knows its own table: it writes and
// deletes its row with prepared statements, and supplies an identifier that is unique within
// its entity. Objects are shared (std::shared_ptr); their identity is the object itself.
class PersistentModel {
public:
    virtual ~PersistentModel() = default;

    virtual std::string entityName() const = 0;
    virtual std::string persistentIdentifier() const = 0;
    virtual void insertRow(Database& database) const = 0;
    virtual void deleteRow(Database& database) const = 0;

    // True once a save has written the object and no save has deleted it since.
    bool isPersisted() const noexcept { return persisted_; }

private:
    friend class ModelContext;
    bool persisted_ = false;
};

}  // namespace persistence
