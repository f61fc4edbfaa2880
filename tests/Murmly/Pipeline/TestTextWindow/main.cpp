// A text window for the paste tests, run as its own X11 client:
//   murmly_test_text_window [--clipboard TEXT]
// With --clipboard it first owns the clipboard with TEXT as plain text and a few bytes of
// "image/png", as a program the user copied from would. It prints "window <id>" and "ready"
// once it has the keyboard focus, and "text <content>" (newlines as \n) after every change.
#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTimer>

#include <cstdio>

namespace {

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const int clipboardAt = arguments.indexOf("--clipboard");
    if (clipboardAt >= 0 && clipboardAt + 1 < arguments.size()) {
        auto* contents = new QMimeData;
        contents->setText(arguments.at(clipboardAt + 1));
        contents->setData("image/png", QByteArray("\x89PNG\r\n\x1a\nfake-image-bytes", 24));
        QGuiApplication::clipboard()->setMimeData(contents, QClipboard::Clipboard);
    }

    QPlainTextEdit editor;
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
