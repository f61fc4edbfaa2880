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
    std::unique_lock calling(calling_);
    entry->removed = true;
    waiting_[self] = entry.get();
    finished_.wait(calling, [&] {
        return entry->callers.size() == entry->callers.count(self) || waitWouldNeverEnd(*entry, self);
    });
    waiting_.erase(self);
}

bool NotificationCenter::waitWouldNeverEnd(const Entry& entry, std::thread::id self) const {
    std::vector<const Entry*> pending{&entry};
    std::set<const Entry*> seen{&entry};
    while (!pending.empty()) {
        const Entry* current = pending.back();
        pending.pop_back();
        for (const std::thread::id caller : current->callers) {
            if (caller == self) {
                if (current != &entry) return true;
                continue;
            }
            const auto waited = waiting_.find(caller);
            if (waited != waiting_.end() && seen.insert(waited->second).second) pending.push_back(waited->second);
        }
    }
    return false;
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
            std::lock_guard calling(calling_);
            if (entry->removed) continue;
            entry->callers.insert(self);
        }
        struct Finish {
            const NotificationCenter& center;
            Entry& entry;
            std::thread::id self;
            ~Finish() {
                {
                    std::lock_guard calling(center.calling_);
                    entry.callers.erase(entry.callers.find(self));
                }
                center.finished_.notify_all();
            }
        } finish{*this, *entry, self};
        entry->observer(notification);
    }
}

void NotificationCenter::post(const std::string& name, nlohmann::json userInfo) const {
    post(Notification{name, {}, std::move(userInfo)});
}

}  // namespace foundation
