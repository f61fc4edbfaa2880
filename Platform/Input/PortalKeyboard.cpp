#include "Platform/Input/PortalKeyboard.hpp"

#include "Platform/Input/InputError.hpp"

#include <QDBusObjectPath>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace input {
namespace {

// A key to press: its keysym, and its key code in the current keymap where one gives it.
struct Key {
    unsigned long keysym = 0;
    std::optional<unsigned> code;
};

}  // namespace

struct PortalKeyboard::Impl {
    portal::DesktopPortal desktopPortal;
    TokenStore store;
    std::chrono::milliseconds consentWait;
    KeymapSource keymap;
    mutable std::mutex mutex;  // one session start at a time; guards the fields below
    QString session;
    std::string refusal;  // why the user said no, once they did
    // The restore token: none until read from the store (outside the lock); a new one the portal
    // gave waits in unsaved until it is written to the store, again outside the lock.
    std::optional<std::string> token;
    std::string unsaved;
    // The press prepare() made ready, and whether its session was started for it (a failure
    // there is the portal's, not a session the user ended).
    std::optional<std::pair<std::vector<Key>, Key>> ready;
    bool startedForIt = false;

    Impl(portal::DesktopPortal portalToUse, TokenStore tokenStore, std::chrono::milliseconds consentLimit,
         KeymapSource keymapSource)
        : desktopPortal(std::move(portalToUse)),
          store(std::move(tokenStore)),
          consentWait(consentLimit),
          keymap(std::move(keymapSource)) {}

    ~Impl() { desktopPortal.closeSession(session); }

    portal::PortalResponse ask(const QString& method, QVariantList arguments, QVariantMap options, std::stop_token stop,
                               std::chrono::milliseconds limit = portal::DesktopPortal::answerLimit) {
        return desktopPortal.requestAndWait(interfaceName, method, std::move(arguments), std::move(options), stop, limit);
    }

    [[noreturn]] void fail(const QString& step, const portal::PortalResponse& response) {
        desktopPortal.closeSession(std::exchange(session, QString()));
        throw InputError(InputError::Case::portalFailure, step.toStdString() + ": " + response.describe().toStdString());
    }

    // Caller holds the mutex. Whether the desktop asked the user.
    bool start(std::stop_token stop) {
        const auto created = ask("CreateSession", {}, {{"session_handle_token", portal::DesktopPortal::newToken()}}, stop);
        session = portal::DesktopPortal::pathOf(created.results.value("session_handle"));
        if (!created.succeeded() || session.isEmpty()) fail("no remote-control session", created);
        const QVariant sessionPath = QVariant::fromValue(QDBusObjectPath(session));

        QVariantMap selection{{"types", keyboardDevice}};
        if (desktopPortal.version(interfaceName).value_or(1) >= 2) {
            selection.insert("persist_mode", persistUntilRevoked);
            if (token && !token->empty()) selection.insert("restore_token", QString::fromStdString(*token));
        }
        const auto selected = ask("SelectDevices", {sessionPath}, selection, stop);
        if (!selected.succeeded()) fail("the keyboard could not be selected", selected);

        // The consent dialog, where the desktop shows one.
        const auto asking = std::chrono::steady_clock::now();
        const auto started = ask("Start", {sessionPath, QString()}, {}, stop, consentWait);
        const auto answeredIn = std::chrono::steady_clock::now() - asking;
        if (started.outcome == portal::PortalResponse::Outcome::cancelled ||
            (started.succeeded() && !(started.results.value("devices").toUInt() & keyboardDevice))) {
            desktopPortal.closeSession(std::exchange(session, QString()));
            refusal = started.succeeded() ? "the keyboard was not granted" : "remote control was refused";
            throw InputError(InputError::Case::consentRefused, refusal);
        }
        if (started.outcome == portal::PortalResponse::Outcome::unanswered) {
            desktopPortal.closeSession(std::exchange(session, QString()));
            throw InputError(InputError::Case::consentUnanswered,
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(consentWait).count()) + " s");
        }
        if (!started.succeeded()) fail("the remote-control session did not start", started);
        const QString given = started.results.value("restore_token").toString();
        if (!given.isEmpty()) token = unsaved = given.toStdString();
        // A restore token the desktop honours shows no dialog and is answered at once; one it no
        // longer honours (revoked, its store reset) shows the dialog as a first start does.
        return answeredIn >= quickestAnswer;
    }

    // Caller holds the mutex. The D-Bus error, or empty.
    QString send(const Key& key, bool pressed) {
        return desktopPortal.call(interfaceName, key.code ? "NotifyKeyboardKeycode" : "NotifyKeyboardKeysym",
                                  {QVariant::fromValue(QDBusObjectPath(session)), QVariantMap(),
                                   static_cast<int>(key.code ? *key.code : key.keysym), static_cast<unsigned>(pressed ? 1 : 0)});
    }

    // The D-Bus error of the first call that failed, or empty; and whether the key's press had
    // gone to the portal by then (taken before its answer, or an answer that came too late): it
    // may have pasted.
    struct Tapped {
        QString error;
        bool keyPressSent = false;
    };
    Tapped tap(const std::vector<Key>& modifiers, const Key& key) {
        std::vector<Key> down;
        QString error;
        for (const Key& modifier : modifiers) {
            error = send(modifier, true);
            if (!error.isEmpty()) break;
            down.push_back(modifier);
        }
        const bool keyPressSent = error.isEmpty();
        if (error.isEmpty()) error = send(key, true);
        if (error.isEmpty()) error = send(key, false);
        // Whatever was pressed is released, also after a failure, so that no modifier stays down.
        for (auto it = down.rbegin(); it != down.rend(); ++it) {
            const QString released = send(*it, false);
            if (error.isEmpty()) error = released;
        }
        return {error, keyPressSent};
    }
};

PortalKeyboard::PortalKeyboard(portal::DesktopPortal desktopPortal, TokenStore store, std::chrono::milliseconds consentWait,
                               KeymapSource keymap)
    : impl_(std::make_unique<Impl>(std::move(desktopPortal), std::move(store), consentWait, std::move(keymap))) {}

PortalKeyboard::~PortalKeyboard() = default;

bool PortalKeyboard::isOffered(const portal::DesktopPortal& desktopPortal) {
    if (!desktopPortal.version(interfaceName)) return false;
    const auto types = desktopPortal.property(interfaceName, "AvailableDeviceTypes");
    return types && (types->toUInt() & keyboardDevice);
}

bool PortalKeyboard::refused() const {
    std::lock_guard lock(impl_->mutex);
    return !impl_->refusal.empty();
}

PortalKeyboard::Readiness PortalKeyboard::prepare(const std::vector<unsigned long>& modifiers, unsigned long key,
                                                  std::stop_token stop) {
    // The keymap as it is now, read without the session's lock (a round trip to the compositor).
    const std::optional<Keymap> keymap = impl_->keymap ? impl_->keymap() : std::nullopt;
    const auto resolve = [&keymap](unsigned long keysym) {
        return Key{keysym, keymap ? keymap->evdevCodeOf(keysym) : std::nullopt};
    };
    std::vector<Key> modifierKeys;
    for (const unsigned long modifier : modifiers) modifierKeys.push_back(resolve(modifier));
    const Key tapped = resolve(key);

    // The token store (the user's keyring) is called without the session's lock.
    bool tokenKnown;
    {
        std::lock_guard lock(impl_->mutex);
        tokenKnown = impl_->token.has_value();
        impl_->ready.reset();
    }
    if (!tokenKnown) {
        std::string stored = impl_->store.load ? impl_->store.load() : std::string();
        std::lock_guard lock(impl_->mutex);
        if (!impl_->token) impl_->token = std::move(stored);
    }
    struct SaveToken {
        Impl& impl;
        ~SaveToken() {
            std::string token;
            {
                std::lock_guard lock(impl.mutex);
                token = std::exchange(impl.unsaved, std::string());
            }
            try {
                if (!token.empty() && impl.store.save) impl.store.save(token);
            } catch (...) {
                // Not kept: the next start asks the user again.
            }
        }
    } saveToken{*impl_};
    std::lock_guard lock(impl_->mutex);
    if (!impl_->refusal.empty()) throw InputError(InputError::Case::consentRefused, impl_->refusal);
    impl_->startedForIt = impl_->session.isEmpty();
    if (impl_->startedForIt && impl_->start(stop)) return Readiness::askedFirst;
    impl_->ready.emplace(std::move(modifierKeys), tapped);
    return Readiness::ready;
}

PortalKeyboard::Delivery PortalKeyboard::send() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->ready || impl_->session.isEmpty()) return Delivery::sessionEnded;
    const auto [modifierKeys, tapped] = *std::exchange(impl_->ready, std::nullopt);
    const auto [error, keyPressSent] = impl_->tap(modifierKeys, tapped);
    if (!error.isEmpty()) {
        impl_->desktopPortal.closeSession(std::exchange(impl_->session, QString()));
        // The key's press went, and may have pasted: sent again, it could paste twice. Only the
        // window's read says whether it arrived.
        if (keyPressSent) return Delivery::unverified;
        // The user may have ended the session from the desktop's indicator: the caller starts anew.
        if (!impl_->startedForIt) return Delivery::sessionEnded;
        throw InputError(InputError::Case::portalFailure, "the keys were not accepted: " + error.toStdString());
    }
    const bool allByCode =
        tapped.code && std::all_of(modifierKeys.begin(), modifierKeys.end(), [](const Key& k) { return k.code.has_value(); });
    return allByCode ? Delivery::delivered : Delivery::unverified;
}

PortalKeyboard::Delivery PortalKeyboard::postKeys(const std::vector<unsigned long>& modifiers, unsigned long key,
                                                  std::stop_token stop) {
    for (int start = 0;; ++start) {
        if (prepare(modifiers, key, stop) == Readiness::askedFirst) return Delivery::askedFirst;
        const Delivery delivery = send();
        if (delivery != Delivery::sessionEnded) return delivery;
        if (start > 0) throw InputError(InputError::Case::portalFailure, "the keys were not accepted: the session ended");
    }
}

}  // namespace input
