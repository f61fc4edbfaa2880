#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace foundation {
class UserDefaults;
}

namespace murmly {

// Tells a view on the GUI thread when one of the settings it shows changes, whoever changed it
// (another window, the onboarding, a worker thread). Stops listening when it is destroyed.
class DefaultsWatcher : public QObject {
    Q_OBJECT

public:
    DefaultsWatcher(foundation::UserDefaults& defaults, const std::vector<std::string>& keys, QObject* parent);
    ~DefaultsWatcher() override;

signals:
    void changed(const QString& key);

private:
    foundation::UserDefaults& defaults_;
    std::vector<std::uint64_t> tokens_;
    std::shared_ptr<bool> alive_;
};

// Reading settings with the default of the reader that uses them. A stored value of another
// type reads as the default.
bool readBool(const foundation::UserDefaults& defaults, const std::string& key, bool defaultValue);
std::string readString(const foundation::UserDefaults& defaults, const std::string& key,
                       const std::string& defaultValue);

}  // namespace murmly
