#include "Murmly/Pipeline/TextPaster.hpp"

#include "Murmly/Pipeline/CancellationError.hpp"
#include "Murmly/Pipeline/MurmlyError.hpp"
#include "Platform/Input/InputError.hpp"
#include "Platform/Input/KeyboardSynthesizer.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace murmly {
namespace {

template <typename Function>
void onGuiThread(Function&& function) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<Function>(function), Qt::BlockingQueuedConnection);
}

void wait(std::chrono::milliseconds duration, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, duration, [] { return false; });
    if (stop.stop_requested()) throw CancellationError();
}

// A deep copy of every type the clipboard offers; a type that gives no data is left out.
std::unique_ptr<QMimeData> snapshotOf(const QMimeData& contents) {
    auto copy = std::make_unique<QMimeData>();
    for (const QString& format : contents.formats()) {
        const QByteArray data = contents.data(format);
        if (!data.isEmpty()) copy->setData(format, data);
    }
    return copy;
}

}  // namespace

void TextPaster::paste(const std::string& text, bool restoreClipboard, std::stop_token stop) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        throw MurmlyError::pasteFailure("no clipboard: the application has no GUI");
    }
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
        throw std::logic_error("TextPaster::paste must not run on the GUI thread");
    }
    const QString pasted = QString::fromStdString(text);
    std::unique_ptr<QMimeData> snapshot;
    onGuiThread([&] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (restoreClipboard) {
            if (const QMimeData* contents = clipboard->mimeData(QClipboard::Clipboard)) snapshot = snapshotOf(*contents);
        }
        clipboard->setText(pasted, QClipboard::Clipboard);
    });

    wait(pasteDelay, stop);
    try {
        input::KeyboardSynthesizer synthesizer;
        synthesizer.postPaste();
    } catch (const input::InputError& error) {
        if (error.errorCase() == input::InputError::Case::keyUnavailable) throw MurmlyError::pasteFailure(error.description());
        throw MurmlyError::accessibilityPermissionDenied();
    }

    if (!snapshot) return;
    wait(restoreDelay, stop);
    onGuiThread([&] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard->text(QClipboard::Clipboard) != pasted) return;  // a newer copy wins
        if (snapshot->formats().isEmpty()) {
            clipboard->clear(QClipboard::Clipboard);
        } else {
            clipboard->setMimeData(snapshot.release(), QClipboard::Clipboard);
        }
    });
}

}  // namespace murmly
