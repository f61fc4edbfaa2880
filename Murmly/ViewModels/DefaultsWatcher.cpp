#include "Murmly/ViewModels/DefaultsWatcher.hpp"

#include "Platform/Foundation/UserDefaults.hpp"

#include <QMetaObject>

namespace murmly {

DefaultsWatcher::DefaultsWatcher(foundation::UserDefaults& defaults, const std::vector<std::string>& keys,
                                 QObject* parent)
    : QObject(parent), defaults_(defaults), alive_(std::make_shared<bool>(true)) {
    for (const auto& key : keys) {
        std::weak_ptr<bool> alive = alive_;
        tokens_.push_back(defaults_.observe(key, [this, alive](const std::string& changedKey) {
            if (alive.expired()) return;
            const QString name = QString::fromStdString(changedKey);
            // Observers run on the changing thread; the signal is emitted on the watcher's own
            // (at once when that is the same thread).
            QMetaObject::invokeMethod(
                this, [this, alive, name] { if (!alive.expired()) emit changed(name); }, Qt::AutoConnection);
        }));
    }
}

DefaultsWatcher::~DefaultsWatcher() {
    alive_.reset();
    for (const auto token : tokens_) defaults_.removeObserver(token);
}

bool readBool(const foundation::UserDefaults& defaults, const std::string& key, bool defaultValue) {
    return defaults.optionalBool(key).value_or(defaultValue);
}

std::string readString(const foundation::UserDefaults& defaults, const std::string& key,
                       const std::string& defaultValue) {
    return defaults.string(key).value_or(defaultValue);
}

}  // namespace murmly
