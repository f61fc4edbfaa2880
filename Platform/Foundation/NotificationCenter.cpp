#include "Platform/Foundation/NotificationCenter.hpp"

#include <vector>

namespace foundation {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::ObserverToken NotificationCenter::addObserver(const std::string& name, Observer observer) {
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    entry->observer = std::move(observer);
    std::lock_guard lock(mutex_);
    ObserverToken token = nextToken_++;
    entries_.emplace(token, std::move(entry));
    return token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(token);
        if (it == entries_.end()) {
            return;
        }
        entry = std::move(it->second);
        entries_.erase(it);
    }
    // Waits for calls in progress on other threads; one on this thread (the observer removing
    // itself) is not waited for.
    const auto self = std::this_thread::get_id();
    std::unique_lock calling(entry->calling);
    entry->removed = true;
    entry->finished.wait(calling, [&] { return entry->callers.size() == entry->callers.count(self); });
}

void NotificationCenter::post(const Notification& notification) const {
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, entry] : entries_) {
            if (entry->name == notification.name) {
                matching.push_back(entry);
            }
        }
    }
    // Called without the centre's lock, so observers may post, add or remove themselves.
    const auto self = std::this_thread::get_id();
    for (const auto& entry : matching) {
        {
            std::lock_guard calling(entry->calling);
            if (entry->removed) continue;
            entry->callers.insert(self);
        }
        struct Finish {
            Entry& entry;
            std::thread::id self;
            ~Finish() {
                {
                    std::lock_guard calling(entry.calling);
                    entry.callers.erase(entry.callers.find(self));
                }
                entry.finished.notify_all();
            }
        } finish{*entry, self};
        entry->observer(notification);
    }
}

void NotificationCenter::post(const std::string& name, nlohmann::json userInfo) const {
    post(Notification{name, {}, std::move(userInfo)});
}

}  // namespace foundation
