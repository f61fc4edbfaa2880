#include "Murmly/Pipeline/KeptClipboard.hpp"

#include "Platform/Input/SelectionTargets.hpp"
#include "Platform/Input/WaylandSelection.hpp"
#include "Platform/Input/X11Selection.hpp"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <X11/Xlib.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmly {
namespace {

using Types = std::vector<std::pair<std::string, QByteArray>>;

const QByteArray* find(const Types& types, std::string_view type) {
    const auto it = std::find_if(types.begin(), types.end(), [&](const auto& kept) { return kept.first == type; });
    return it == types.end() ? nullptr : &it->second;
}

// The text as UTF-8, from the surest of the types that hold it (STRING is Latin-1).
std::optional<QByteArray> utf8Text(const Types& types) {
    for (const std::string_view type : input::textTypes()) {
        const QByteArray* bytes = find(types, type);
        if (!bytes) continue;
        if (type == "STRING" || type == "TEXT" || type == "COMPOUND_TEXT") return QString::fromLatin1(*bytes).toUtf8();
        return *bytes;
    }
    return std::nullopt;
}

// Which of X11's text targets another program asked the clipboard for, in the request Qt is
// about to answer: Qt serves UTF8_STRING, STRING, TEXT and "text/plain" all from one format of
// the QMimeData ("text/plain"), and a program serves them with bytes of their own (GTK gives its
// text/plain with CRLF, its UTF8_STRING with LF, its STRING in Latin-1). A native event filter
// sees each request right before Qt answers it on the same thread; what it saw is forgotten once
// the events at hand are handled, so that a read of the clipboard's text by this process itself
// is not taken for one.
class RequestedTarget : public QAbstractNativeEventFilter {
public:
    enum class Target { none, utf8String, string, text, textPlain };

    // The request being answered, on the GUI thread; none outside an answer.
    static Target now() { return instance ? instance->now_ : Target::none; }

    // Follows the requests from now on (once, on the GUI thread, where Qt serves X11's clipboard).
    static void follow() {
        if (instance) return;
        auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        auto* x11 = application ? application->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        Display* display = x11 ? x11->display() : nullptr;
        if (!display) return;
        instance = new RequestedTarget;  // for the life of the process, as the event filter must be
        char utf8[] = "UTF8_STRING", string[] = "STRING", text[] = "TEXT", plain[] = "text/plain";
        char* names[] = {utf8, string, text, plain};
        Atom atoms[4];
        XInternAtoms(display, names, 4, False, atoms);
        instance->atoms_ = {{atoms[0], Target::utf8String}, {atoms[1], Target::string}, {atoms[2], Target::text},
                            {atoms[3], Target::textPlain}};
        QCoreApplication::instance()->installNativeEventFilter(instance);
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
        const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
        const auto it = atoms_.find(request->target);
        now_ = it == atoms_.end() ? Target::none : it->second;
        if (!forgetting_) {
            forgetting_ = true;
            QMetaObject::invokeMethod(QCoreApplication::instance(), [this] {
                now_ = Target::none;
                forgetting_ = false;
            }, Qt::QueuedConnection);
        }
        return false;  // Qt answers it
    }

private:
    static inline RequestedTarget* instance = nullptr;
    std::map<unsigned long, Target> atoms_;
    Target now_ = Target::none;
    bool forgetting_ = false;
};

// The kept types as Qt serves them on X11: its text targets from "text/plain", each with the
// bytes its program served for the target asked for.
class KeptMimeData : public QMimeData {
public:
    explicit KeptMimeData(Types types) : types_(std::move(types)), text_(utf8Text(types_)) {}

    const Types& types() const { return types_; }

    QStringList formats() const override {
        QStringList formats;
        for (const auto& [type, bytes] : types_) {
            const bool madeFromTextPlain = type == "UTF8_STRING" || type == "STRING" || type == "TEXT" || type == "text/plain";
            if (!madeFromTextPlain) formats << QString::fromStdString(type);
            if (input::isTextType(type) && !formats.contains("text/plain")) formats << "text/plain";
        }
        return formats;
    }

    bool hasFormat(const QString& mimeType) const override { return formats().contains(mimeType); }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType) const override {
        if (mimeType != "text/plain") {
            const QByteArray* bytes = find(types_, mimeType.toStdString());
            return bytes ? QVariant(*bytes) : QVariant();
        }
        // Qt makes STRING and TEXT by converting this from UTF-8 to Latin-1: their own bytes, read
        // as Latin-1, come out of that as they were.
        const auto asLatin1 = [](const QByteArray& bytes) { return QString::fromLatin1(bytes).toUtf8(); };
        const QByteArray* served = nullptr;
        switch (RequestedTarget::now()) {
        case RequestedTarget::Target::utf8String: served = find(types_, "UTF8_STRING"); break;
        case RequestedTarget::Target::string:
            if (const QByteArray* bytes = find(types_, "STRING")) return asLatin1(*bytes);
            break;
        case RequestedTarget::Target::text:
            if (const QByteArray* bytes = find(types_, "TEXT")) return asLatin1(*bytes);
            break;
        case RequestedTarget::Target::textPlain: served = find(types_, "text/plain"); break;
        case RequestedTarget::Target::none: break;
        }
        if (served) return *served;
        return text_ ? QVariant(*text_) : QVariant();
    }

private:
    const Types types_;
    const std::optional<QByteArray> text_;
};

bool anyText(const std::vector<std::string>& types) {
    return std::any_of(types.begin(), types.end(), [](const std::string& type) { return input::isTextType(type); });
}

}  // namespace

KeptClipboard::KeptClipboard(Types types, bool whole) : types_(std::move(types)), whole_(whole), putsBack_(true) {}

KeptClipboard KeptClipboard::of(input::X11Selection read) {
    Types types;
    for (auto& [type, bytes] : read.contents) types.emplace_back(type, QByteArray::fromStdString(bytes));
    std::vector<std::string> leftOut = read.unfinished;
    leftOut.insert(leftOut.end(), read.tooLarge.begin(), read.tooLarge.end());
    for (const auto& [alias, of] : read.aliases) {
        if (const QByteArray* bytes = find(types, of)) types.emplace_back(alias, *bytes);
    }
    KeptClipboard kept(std::move(types), read.whole());
    const bool textKept = std::any_of(kept.types_.begin(), kept.types_.end(), [](const auto& t) { return input::isTextType(t.first); });
    // Of a clipboard that had something, none kept, or none of its text: it is not put back.
    kept.putsBack_ = kept.whole_ || (!kept.types_.empty() && (textKept || !anyText(leftOut)));
    return kept;
}

KeptClipboard KeptClipboard::of(input::WaylandSelection read) {
    input::X11Selection same;
    same.contents = std::move(read.contents);
    same.unfinished = std::move(read.unfinished);
    same.unfinished.insert(same.unfinished.end(), read.stalled.begin(), read.stalled.end());
    same.tooLarge = std::move(read.tooLarge);
    return of(std::move(same));
}

KeptClipboard KeptClipboard::of(const Contents& types) {
    Types kept;
    for (const auto& [type, bytes] : types) kept.emplace_back(type, QByteArray::fromStdString(bytes));
    return KeptClipboard(std::move(kept), true);
}

KeptClipboard KeptClipboard::of(const QMimeData& served) {
    if (const auto* kept = dynamic_cast<const KeptMimeData*>(&served)) return KeptClipboard(kept->types(), true);
    Types types;
    for (const QString& format : served.formats()) types.emplace_back(format.toStdString(), served.data(format));
    return KeptClipboard(std::move(types), true);
}

KeptClipboard::Contents KeptClipboard::types() const {
    Contents contents;
    for (const auto& [type, bytes] : types_) contents.emplace_back(type, bytes.toStdString());
    return contents;
}

QMimeData* KeptClipboard::mimeData() const {
    RequestedTarget::follow();
    return new KeptMimeData(types_);
}

KeptClipboard::Contents KeptClipboard::waylandContents() const {
    Contents contents = types();
    if (const std::optional<QByteArray> text = utf8Text(types_)) {
        for (const char* type : {"text/plain;charset=utf-8", "text/plain"}) {
            if (!find(types_, type)) contents.emplace_back(type, text->toStdString());
        }
    }
    return contents;
}

}  // namespace murmly
