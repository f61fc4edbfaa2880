// A text window for the paste tests, run as its own X11 client:
//   murmly_test_text_window [--clipboard TEXT] [--terminal CLASS] [--busy MS] [--read-apart]
// With --clipboard it first owns the clipboard with TEXT as plain text and a few bytes of
// "image/png", as a program the user copied from would, and again at each Ctrl+C. It prints
// "window <id>" and "ready" once it has the keyboard focus, and "text <content>" (newlines as
// \n) after every change.
// With --terminal it names itself CLASS in WM_CLASS and takes keys as a terminal emulator does:
// Ctrl+Shift+V pastes the clipboard (except for xterm and rxvt, where it does nothing), Shift+Insert
// the primary selection, and Ctrl+V goes to the program in the terminal (shown as "^V").
// With --busy the program is busy for MS milliseconds when Ctrl+V comes, and reads the clipboard
// only then (a program saving a file, or slow under load). With --read-apart Ctrl+V reads the
// clipboard on an X11 connection of its own, not Qt's. With --reads-each-clipboard MS it reads
// every new clipboard another program sets, MS milliseconds after the change (on a connection of
// its own), as an X11 clipboard manager beside the desktop's does, and prints "read <text>".
// With --window-manager-selection it owns the default screen's window manager selection (WM_S0)
// on a connection of its own, as a window manager started under XWayland does.
#include "ReadApart.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QClipboard>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <utility>

namespace {

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

class TerminalKeys : public QObject {
public:
    TerminalKeys(QPlainTextEdit& editor, bool pastesClipboard) : editor_(editor), pastesClipboard_(pastesClipboard) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        const auto modifiers = key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
        QString inserted;
        if (key->key() == Qt::Key_V && modifiers == (Qt::ControlModifier | Qt::ShiftModifier)) {
            if (pastesClipboard_) inserted = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
        } else if (key->key() == Qt::Key_Insert && modifiers == Qt::ShiftModifier) {
            inserted = QGuiApplication::clipboard()->text(QClipboard::Selection);
        } else if (key->key() == Qt::Key_V && modifiers == Qt::ControlModifier) {
            inserted = "^V";
        } else {
            return false;
        }
        event->accept();
        if (event->type() == QEvent::KeyPress) editor_.insertPlainText(inserted);
        return true;
    }

private:
    QPlainTextEdit& editor_;
    bool pastesClipboard_;
};

// Ctrl+V: busy first, then the editor's own paste.
class BusyPaste : public QObject {
public:
    explicit BusyPaste(unsigned long milliseconds) : milliseconds_(milliseconds) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_V && key->modifiers() == Qt::ControlModifier) QThread::msleep(milliseconds_);
        return false;
    }

private:
    unsigned long milliseconds_;
};

// Ctrl+V: the clipboard read apart, instead of the editor's own paste.
class PasteApart : public QObject {
public:
    explicit PasteApart(QPlainTextEdit& editor) : editor_(editor) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_V || key->modifiers() != Qt::ControlModifier) return false;
        event->accept();
        if (event->type() == QEvent::KeyPress) editor_.insertPlainText(QString::fromStdString(readClipboardApart()));
        return true;
    }

private:
    QPlainTextEdit& editor_;
};

// Ctrl+C: `copy` instead of the editor's own copy.
class CopyKey : public QObject {
public:
    explicit CopyKey(std::function<void()> copy) : copy_(std::move(copy)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_C || (key->modifiers() & Qt::ControlModifier) == 0) return false;
        event->accept();
        if (event->type() == QEvent::KeyPress) copy_();
        return true;
    }

private:
    std::function<void()> copy_;
};

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    for (int i = 1; i + 1 < argc; ++i) {
        // Qt names the window's WM_CLASS instance after this.
        if (QByteArray(argv[i]) == "--terminal") qputenv("RESOURCE_NAME", argv[i + 1]);
    }
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    QPlainTextEdit editor;
    const int clipboardAt = arguments.indexOf("--clipboard");
    const auto copy = [&] {
        if (clipboardAt < 0 || clipboardAt + 1 >= arguments.size()) return;
        auto* contents = new QMimeData;
        contents->setText(arguments.at(clipboardAt + 1));
        contents->setData("image/png", QByteArray("\x89PNG\r\n\x1a\nfake-image-bytes", 24));
        QGuiApplication::clipboard()->setMimeData(contents, QClipboard::Clipboard);
    };
    // The user's Ctrl+C copies it again: KWin's XWayland bridge passes on to native windows only
    // what an X11 program copies once KWin has made its window the active one, later than the
    // window gets the focus.
    copy();
    CopyKey copyKey(copy);
    if (clipboardAt >= 0) editor.installEventFilter(&copyKey);

    const int terminalAt = arguments.indexOf("--terminal");
    const QString terminalClass = terminalAt >= 0 ? arguments.value(terminalAt + 1) : QString();
    TerminalKeys terminalKeys(editor, !terminalClass.contains("xterm") && !terminalClass.contains("rxvt"));
    if (terminalAt >= 0) editor.installEventFilter(&terminalKeys);
    const int busyAt = arguments.indexOf("--busy");
    BusyPaste busyPaste(busyAt >= 0 ? arguments.value(busyAt + 1).toULong() : 0);
    if (busyAt >= 0) editor.installEventFilter(&busyPaste);
    PasteApart pasteApart(editor);
    if (arguments.contains("--read-apart")) editor.installEventFilter(&pasteApart);
    const int readsEachAt = arguments.indexOf("--reads-each-clipboard");
    if (readsEachAt >= 0) {
        const int after = arguments.value(readsEachAt + 1).toInt();
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, &editor, [after, &editor](QClipboard::Mode mode) {
            if (mode != QClipboard::Clipboard || QGuiApplication::clipboard()->ownsClipboard()) return;
            QTimer::singleShot(after, &editor, [] { say("read " + QString::fromStdString(readClipboardApart())); });
        });
    }
    if (arguments.contains("--window-manager-selection")) ownWindowManagerSelectionApart();
    editor.setWindowTitle("Murmly test text window");
    editor.resize(400, 200);
    QObject::connect(&editor, &QPlainTextEdit::textChanged, [&] {
        say("text " + editor.toPlainText().replace("\\", "\\\\").replace("\n", "\\n"));
    });
    editor.show();
    editor.activateWindow();
    editor.setFocus();
    say("window " + QString::number(editor.winId()));
    // Ready once the window is mapped and has the keyboard focus.
    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
        if (editor.hasFocus() && QApplication::focusWindow() == editor.windowHandle()) {
            poll->stop();
            say("ready");
        } else {
            editor.activateWindow();
        }
    });
    poll->start(20);
    return app.exec();
}
