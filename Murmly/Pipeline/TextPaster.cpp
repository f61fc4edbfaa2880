#include "Murmly/Pipeline/TextPaster.hpp"

#include "Murmly/Core/CancellationError.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Pipeline/PasteKeys.hpp"
#include "Platform/Input/FocusedWindow.hpp"
#include "Platform/Input/InputError.hpp"
#include "Platform/Input/KeyboardSynthesizer.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QThread>

#include <X11/keysym.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace murmly {
namespace {

// What a call to the GUI thread that its caller gave up does when the GUI thread gets to it.
enum class WhenGivenUp { skip, runAnyway };

// Runs `function` on the GUI thread and waits for it, or throws CancellationError as soon as stop
// is requested. A blocking queued call could not be given up: a worker joined by the GUI thread
// (at quit, after the event loop ended) would wait for it forever. A call given up is skipped, or
// still run when asked (it must then own everything it touches). While it runs it holds the lock,
// so the caller cannot give up and leave halfway through it.
template <typename Function>
void onGuiThread(Function function, const std::stop_token& stop, WhenGivenUp whenGivenUp) {
    struct Call {
        std::mutex mutex;
        std::condition_variable_any finished;
        bool done = false;
        bool givenUp = false;
        std::exception_ptr failure;
    };
    auto call = std::make_shared<Call>();
    QMetaObject::invokeMethod(QCoreApplication::instance(), [call, whenGivenUp, function = std::move(function)] {
        {
            std::lock_guard lock(call->mutex);
            if (call->givenUp && whenGivenUp == WhenGivenUp::skip) return;
            try {
                function();
            } catch (...) {
                call->failure = std::current_exception();
            }
            call->done = true;
        }
        call->finished.notify_all();
    }, Qt::QueuedConnection);
    std::unique_lock lock(call->mutex);
    if (!call->finished.wait(lock, stop, [&] { return call->done; })) {
        call->givenUp = true;
        throw CancellationError();
    }
    if (call->failure) std::rethrow_exception(call->failure);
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
    // Which window the keys would reach decides them, and whether to send any: a paste into
    // nothing would report success while the text is lost once the old clipboard comes back.
    std::optional<input::FocusedWindow> target;
    bool displayAvailable = true;
    try {
        target = input::FocusedWindow::query();
    } catch (const input::InputError&) {
        displayAvailable = false;
    }
    const PasteKeys keys = target ? pasteKeysFor(target->instanceName, target->className) : PasteKeys::controlV;
    const bool keysCanLand = displayAvailable && target;

    const QString pasted = QString::fromStdString(text);
    // Owned by the call: a paste cancelled before the GUI thread got to it still leaves the
    // dictated text on the clipboard for the user once it does.
    auto snapshot = std::make_shared<std::unique_ptr<QMimeData>>();
    onGuiThread([pasted, restoreClipboard, keysCanLand, keys, snapshot] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (restoreClipboard && keysCanLand) {
            if (const QMimeData* contents = clipboard->mimeData(QClipboard::Clipboard)) *snapshot = snapshotOf(*contents);
        }
        clipboard->setText(pasted, QClipboard::Clipboard);
        if (keys == PasteKeys::shiftInsert && clipboard->supportsSelection()) {
            clipboard->setText(pasted, QClipboard::Selection);
        }
    }, stop, WhenGivenUp::runAnyway);

    if (!displayAvailable) throw MurmlyError::accessibilityPermissionDenied();
    if (!target) throw MurmlyError::pasteFailure(std::string(unreachableFocusMessage));

    wait(pasteDelay, stop);
    try {
        input::KeyboardSynthesizer synthesizer;
        switch (keys) {
        case PasteKeys::controlV: synthesizer.postKeys({XK_Control_L}, XK_v); break;
        case PasteKeys::controlShiftV: synthesizer.postKeys({XK_Control_L, XK_Shift_L}, XK_v); break;
        case PasteKeys::shiftInsert: synthesizer.postKeys({XK_Shift_L}, XK_Insert); break;
        }
    } catch (const input::InputError& error) {
        if (error.errorCase() == input::InputError::Case::keyUnavailable) throw MurmlyError::pasteFailure(error.description());
        throw MurmlyError::accessibilityPermissionDenied();
    }

    if (!*snapshot) return;
    wait(restoreDelay, stop);
    onGuiThread([&] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard->text(QClipboard::Clipboard) != pasted) return;  // a newer copy wins
        if ((*snapshot)->formats().isEmpty()) {
            clipboard->clear(QClipboard::Clipboard);
        } else {
            clipboard->setMimeData(snapshot->release(), QClipboard::Clipboard);
        }
    }, stop, WhenGivenUp::skip);
}

}  // namespace murmly
