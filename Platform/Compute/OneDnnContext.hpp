#pragma once

#include <oneapi/dnnl/dnnl.hpp>

#include <map>
#include <mutex>
#include <utility>

namespace compute {

/// The one CPU engine every oneDNN primitive of the process runs on.
dnnl::engine& oneDnnEngine();

/// oneDNN as Debian builds it runs its loops on OpenMP: each thread that calls it is held to
/// one, since the pool decides the parallelism and oneDNN's own threads would compete with it
/// for the same cores.
void holdOneDnnToOneThread();

/// The process's one `Value` for `key`, made by `make()` the first time any thread asks: a
/// primitive costs far more to create than to run, and a model has only a handful of shapes.
/// Entries are never removed, so the reference stays valid; callers keep their own per-thread
/// index in front of this so that its lock is taken once per thread and key.
template <class Value, class Key, class Make>
const Value& sharedOneDnnValue(const Key& key, Make&& make) {
    static std::mutex mutex;
    static std::map<Key, Value> shared;
    {
        std::lock_guard lock(mutex);
        if (auto it = shared.find(key); it != shared.end()) return it->second;
    }
    Value made = make();
    std::lock_guard lock(mutex);
    return shared.emplace(key, std::move(made)).first->second;
}

}  // namespace compute
