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

void APIKeyWriter::save(QObject* receiver, std::shared_ptr<APIKeyStore> keys, std::string key,
                        APIKeyProvider provider, std::function<void(std::optional<QString>)> completion) {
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
