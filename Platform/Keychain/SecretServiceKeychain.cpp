#include "Platform/Keychain/SecretServiceKeychain.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>
#include <filesystem>

#include "Platform/Foundation/LogSink.hpp"

namespace keychain {
namespace {

const SecretSchema& schema() {
    static const SecretSchema value = {
        SecretServiceKeychain::schemaName,
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return value;
}

/// Owns a GError and frees it.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error != nullptr) g_error_free(error);
    }
};

void logFailure(const char* operation, const std::string& account, const GError* error) {
    // The message comes from the bus or the keyring daemon and never holds the secret.
    foundation::LogSink::write(foundation::LogSink::Type::error, "com.murmly.app", "Keychain",
                               std::string(operation) + " of " + account + " failed: " +
                                   (error != nullptr ? error->message : "unknown error"));
}

Status statusFor(const GError* error) {
    if (error == nullptr) return status::notAvailable;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return status::interactionNotAllowed;
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) return status::userCanceled;
    return status::notAvailable;
}

/// A cancellable that cancels itself when the time limit passes before the call it guards ends.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit)
        : cancellable_(g_cancellable_new()), watcher_([this, limit](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              if (!changed_.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
                  expired_ = true;
                  g_cancellable_cancel(cancellable_);
              }
          }) {}
    ~Deadline() {
        watcher_.request_stop();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    GCancellable* cancellable() const { return cancellable_; }
    /// Whether the limit passed; read after the guarded call returned.
    bool expired() {
        std::lock_guard lock(mutex_);
        return expired_;
    }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool expired_ = false;
    std::jthread watcher_;
};

Status statusAfter(Deadline& deadline, const char* operation, const std::string& account, const GError* error) {
    if (deadline.expired()) {
        foundation::LogSink::write(foundation::LogSink::Type::error, "com.murmly.app", "Keychain",
                                   std::string(operation) + " of " + account +
                                       " gave up: the keyring did not answer in time (is it locked?)");
        return status::interactionNotAllowed;
    }
    logFailure(operation, account, error);
    return statusFor(error);
}

bool validNames(const std::string& service, const std::string& account) {
    return !service.empty() && !account.empty();
}

}  // namespace

bool SecretServiceKeychain::sessionBusConfigured() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return true;
    // Without an address GLib would try to launch a bus of its own; only a running user bus counts.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored);
}

Status SecretServiceKeychain::add(const GenericPassword& item) {
    if (!validNames(item.service, item.account)) return status::param;
    if (!sessionBusConfigured()) return status::notAvailable;
    std::lock_guard lock(mutex_);
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(item.data.data()),
                                          static_cast<gssize>(item.data.size()), "text/plain");
    const std::string label = item.service + " (" + item.account + ")";
    ErrorHolder failure;
    Deadline deadline(timeLimit_);
    const gboolean stored = secret_password_store_binary_sync(
        &schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, deadline.cancellable(), &failure.error,
        "service", item.service.c_str(), "account", item.account.c_str(), nullptr);
    secret_value_unref(value);
    if (stored) return status::success;
    return statusAfter(deadline, "Storing", item.account, failure.error);
}

Status SecretServiceKeychain::remove(const std::string& service, const std::string& account) {
    if (!validNames(service, account)) return status::param;
    if (!sessionBusConfigured()) return status::notAvailable;
    std::lock_guard lock(mutex_);
    ErrorHolder failure;
    Deadline deadline(timeLimit_);
    const gboolean removed = secret_password_clear_sync(&schema(), deadline.cancellable(), &failure.error, "service",
                                                        service.c_str(), "account", account.c_str(), nullptr);
    if (removed) return status::success;
    if (failure.error == nullptr && !deadline.expired()) return status::itemNotFound;
    return statusAfter(deadline, "Deleting", account, failure.error);
}

Status SecretServiceKeychain::copy(const std::string& service, const std::string& account,
                                   std::vector<std::uint8_t>& data) {
    if (!validNames(service, account)) return status::param;
    if (!sessionBusConfigured()) return status::notAvailable;
    std::lock_guard lock(mutex_);
    ErrorHolder failure;
    Deadline deadline(timeLimit_);
    SecretValue* value = secret_password_lookup_binary_sync(&schema(), deadline.cancellable(), &failure.error,
                                                            "service", service.c_str(), "account", account.c_str(),
                                                            nullptr);
    if (value == nullptr) {
        if (failure.error == nullptr && !deadline.expired()) return status::itemNotFound;
        return statusAfter(deadline, "Reading", account, failure.error);
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    data.assign(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return status::success;
}

}  // namespace keychain
