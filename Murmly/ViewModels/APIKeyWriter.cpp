#include "Murmly/ViewModels/APIKeyWriter.hpp"

#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Enhancement/APIKeyStore.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <thread>

namespace murmly {
namespace {

// Runs `work` on a thread of its own and hands its answer to `then` on the GUI thread while
// `receiver` exists. The thread is not waited for: one still in a keychain call when the
// application ends ends with it.
template <typename Answer>
void offTheGuiThread(QObject* receiver, std::function<Answer()> work, std::function<void(Answer)> then) {
    QPointer<QObject> guard(receiver);
    std::thread([guard, work = std::move(work), then = std::move(then)]() mutable {
        Answer answer = work();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, then = std::move(then), answer = std::move(answer)]() mutable {
                if (guard) then(std::move(answer));
            },
            Qt::QueuedConnection);
    }).detach();
}

}  // namespace

std::optional<QString> APIKeyWriter::refusal(const std::string& key) {
    constexpr std::size_t shortest = 20;
    constexpr std::size_t longest = 400;
    const auto first = key.find_first_not_of(" \t\r\n");
    const std::string word = first == std::string::npos ? std::string() : key.substr(first, key.find_last_not_of(" \t\r\n") - first + 1);
    for (const char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == ' ' || byte == '\t') return QCoreApplication::translate("APIKeyWriter", "This is not an API key: a key has no spaces. Copy the key again from your account page.");
        if (byte < 0x20 || byte == 0x7f) return QCoreApplication::translate("APIKeyWriter", "This is not an API key: it holds a line break or another control character. Copy the key again from your account page.");
        if (byte > 0x7e) return QCoreApplication::translate("APIKeyWriter", "This is not an API key: a key has only letters, digits and signs such as - and _. Copy the key again from your account page.");
    }
    if (word.size() < shortest || word.size() > longest) {
        return QCoreApplication::translate("APIKeyWriter", "This is not an API key: it has %1 characters, and a key has %2 to %3. Copy the key again from your account page.")
            .arg(word.size())
            .arg(shortest)
            .arg(longest);
    }
    return std::nullopt;
}

void APIKeyWriter::save(QObject* receiver, std::shared_ptr<APIKeyStore> keys, std::string key,
                        APIKeyProvider provider, std::function<void(std::optional<QString>)> completion) {
    if (auto reason = refusal(key)) {
        // Answered as a store would, on the GUI thread after this call.
        QPointer<QObject> guard(receiver);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, completion = std::move(completion), reason = std::move(reason)] {
                if (guard) completion(reason);
            },
            Qt::QueuedConnection);
        return;
    }
    offTheGuiThread<std::optional<QString>>(
        receiver,
        [keys = std::move(keys), key = std::move(key), provider]() -> std::optional<QString> {
            try {
                keys->save(key, provider);
                return std::nullopt;
            } catch (const MurmlyError& error) {
                return QString::fromStdString(error.description());
            }
        },
        std::move(completion));
}

void APIKeyWriter::remove(QObject* receiver, std::shared_ptr<APIKeyStore> keys, APIKeyProvider provider,
                          std::function<void()> completion) {
    offTheGuiThread<bool>(
        receiver,
        [keys = std::move(keys), provider] {
            keys->delete_(provider);
            return true;
        },
        [completion = std::move(completion)](bool) {
            if (completion) completion();
        });
}

}  // namespace murmly
