#include "Murmly/Pipeline/KeptClipboard.hpp"

#include "Platform/Input/SelectionTargets.hpp"
#include "Platform/Input/WaylandSelection.hpp"
#include "Platform/Input/X11Selection.hpp"

#include <QAbstractNativeEventFilter>
#include <QClipboard>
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
#include <cstdint>
#include <iterator>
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

// X11's text targets, which Qt serves all from one format of the QMimeData ("text/plain").
constexpr std::string_view qtTextTargets[] = {"text/plain", "UTF8_STRING", "STRING", "TEXT"};

bool madeFromTextPlain(std::string_view type) {
    return std::find(std::begin(qtTextTargets), std::end(qtTextTargets), type) != std::end(qtTextTargets);
}

class KeptMimeData;

// What another program asks of the clipboard this process serves, seen right before Qt answers it
// on the same thread. Qt serves UTF8_STRING, STRING, TEXT and "text/plain" all from one format of
// the QMimeData ("text/plain"), and a program serves them with bytes of their own (GTK gives its
// text/plain with CRLF, its UTF8_STRING with LF, its STRING in Latin-1): which of them is asked
// for is noted for the answer. Qt would also list and serve each of them wherever any text was
// kept: one the program listed and that was not kept is refused instead, and left out of the list
// of targets, which is answered here then. What was seen is forgotten once the events at hand are
// handled, so that a read of the clipboard's text by this process itself is not taken for one.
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
        if (!display || !x11->connection()) return;
        instance = new RequestedTarget;  // for the life of the process, as the event filter must be
        instance->display_ = display;
        instance->connection_ = x11->connection();
        char utf8[] = "UTF8_STRING", string[] = "STRING", text[] = "TEXT", plain[] = "text/plain";
        char clipboard[] = "CLIPBOARD", targets[] = "TARGETS";
        char* names[] = {utf8, string, text, plain, clipboard, targets};
        Atom atoms[6];
        XInternAtoms(display, names, 6, False, atoms);
        instance->atoms_ = {{atoms[0], Target::utf8String}, {atoms[1], Target::string}, {atoms[2], Target::text},
                            {atoms[3], Target::textPlain}};
        instance->clipboard_ = atoms[4];
        instance->targets_ = atoms[5];
        QCoreApplication::instance()->installNativeEventFilter(instance);
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override;

private:
    // The kept types served on the selection asked for, where some of X11's text targets are
    // withheld from them; null otherwise (Qt answers as it does).
    const KeptMimeData* withholding(const xcb_selection_request_event_t& request) const;
    // Answers the request with a list of targets, or refuses it (none).
    void answer(const xcb_selection_request_event_t& request, const std::vector<xcb_atom_t>* targets) const;
    std::vector<xcb_atom_t> targetsOf(const KeptMimeData& kept) const;

    static inline RequestedTarget* instance = nullptr;
    Display* display_ = nullptr;
    xcb_connection_t* connection_ = nullptr;
    std::map<unsigned long, Target> atoms_;
    Atom clipboard_ = None;
    Atom targets_ = None;
    Target now_ = Target::none;
    bool forgetting_ = false;
};

// The kept types as Qt serves them on X11: its text targets from "text/plain", each with the
// bytes its program served for the target asked for; a text target its program listed and that
// was left out is withheld (RequestedTarget refuses it).
class KeptMimeData : public QMimeData {
public:
    KeptMimeData(Types types, std::vector<std::string> leftOut)
        : types_(std::move(types)), leftOut_(std::move(leftOut)), text_(utf8Text(types_)) {}

    const Types& types() const { return types_; }
    const std::vector<std::string>& leftOut() const { return leftOut_; }

    // Whether Qt would serve `type` though its program listed it and it was left out.
    bool withholds(std::string_view type) const {
        return madeFromTextPlain(type) && formats().contains("text/plain") &&
               std::find(leftOut_.begin(), leftOut_.end(), type) != leftOut_.end();
    }
    bool withholdsAny() const {
        return std::any_of(std::begin(qtTextTargets), std::end(qtTextTargets),
                           [&](std::string_view type) { return withholds(type); });
    }

    QStringList formats() const override {
        QStringList formats;
        for (const auto& [type, bytes] : types_) {
            if (!madeFromTextPlain(type)) formats << QString::fromStdString(type);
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
    const std::vector<std::string> leftOut_;
    const std::optional<QByteArray> text_;
};

bool RequestedTarget::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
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
    if (request->target != targets_ && it == atoms_.end()) return false;
    const KeptMimeData* kept = withholding(*request);
    if (!kept) return false;  // Qt answers it
    if (request->target == targets_) {
        const std::vector<xcb_atom_t> targets = targetsOf(*kept);
        answer(*request, &targets);
        return true;
    }
    char* name = XGetAtomName(display_, request->target);
    const bool withheld = name && kept->withholds(name);
    if (name) XFree(name);
    if (!withheld) return false;
    answer(*request, nullptr);
    return true;
}

const KeptMimeData* RequestedTarget::withholding(const xcb_selection_request_event_t& request) const {
    const bool clipboard = request.selection == clipboard_;
    if (!clipboard && request.selection != XCB_ATOM_PRIMARY) return nullptr;
    const QMimeData* served =
        QGuiApplication::clipboard()->mimeData(clipboard ? QClipboard::Clipboard : QClipboard::Selection);
    const auto* kept = dynamic_cast<const KeptMimeData*>(served);
    return kept && kept->withholdsAny() ? kept : nullptr;
}

// The targets Qt lists for the kept types, less those withheld.
std::vector<xcb_atom_t> RequestedTarget::targetsOf(const KeptMimeData& kept) const {
    std::vector<std::string> names;
    for (const QString& format : kept.formats()) {
        if (format == "text/plain") {
            names.insert(names.end(), std::begin(qtTextTargets), std::end(qtTextTargets));
        } else {
            names.push_back(format.toStdString());
        }
    }
    std::erase_if(names, [&](const std::string& name) { return kept.withholds(name); });
    names.insert(names.end(), {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS"});
    std::vector<char*> pointers;
    for (std::string& name : names) pointers.push_back(name.data());
    std::vector<Atom> atoms(names.size());
    XInternAtoms(display_, pointers.data(), static_cast<int>(pointers.size()), False, atoms.data());
    return {atoms.begin(), atoms.end()};
}

void RequestedTarget::answer(const xcb_selection_request_event_t& request,
                             const std::vector<xcb_atom_t>* targets) const {
    // A requestor of the ICCCM's first version names no property: the target is the one.
    const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = XCB_NONE;
    if (targets) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM,
                            32, static_cast<std::uint32_t>(targets->size()), targets->data());
        notify.property = property;
    }
    xcb_send_event(connection_, false, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
    xcb_flush(connection_);
}

bool anyText(const std::vector<std::string>& types) {
    return std::any_of(types.begin(), types.end(), [](const std::string& type) { return input::isTextType(type); });
}

}  // namespace

KeptClipboard::KeptClipboard(Types types, std::vector<std::string> leftOut)
    : types_(std::move(types)), leftOut_(std::move(leftOut)), whole_(leftOut_.empty()), putsBack_(true) {}

bool KeptClipboard::listedAndLeftOut(std::string_view type) const {
    return std::find(leftOut_.begin(), leftOut_.end(), type) != leftOut_.end();
}

KeptClipboard KeptClipboard::of(input::X11Selection read) {
    Types types;
    for (auto& [type, bytes] : read.contents) types.emplace_back(type, QByteArray::fromStdString(bytes));
    std::vector<std::string> leftOut = read.unfinished;
    leftOut.insert(leftOut.end(), read.tooLarge.begin(), read.tooLarge.end());
    for (const auto& [alias, of] : read.aliases) {
        if (const QByteArray* bytes = find(types, of)) types.emplace_back(alias, *bytes);
    }
    KeptClipboard kept(std::move(types), leftOut);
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

KeptClipboard KeptClipboard::of(const Contents& types, std::vector<std::string> leftOut) {
    Types kept;
    for (const auto& [type, bytes] : types) kept.emplace_back(type, QByteArray::fromStdString(bytes));
    return KeptClipboard(std::move(kept), std::move(leftOut));
}

KeptClipboard KeptClipboard::of(const QMimeData& served) {
    if (const auto* kept = dynamic_cast<const KeptMimeData*>(&served)) {
        return KeptClipboard(kept->types(), kept->leftOut());
    }
    Types types;
    for (const QString& format : served.formats()) types.emplace_back(format.toStdString(), served.data(format));
    return KeptClipboard(std::move(types), {});
}

KeptClipboard::Contents KeptClipboard::types() const {
    Contents contents;
    for (const auto& [type, bytes] : types_) contents.emplace_back(type, bytes.toStdString());
    return contents;
}

QMimeData* KeptClipboard::mimeData() const {
    RequestedTarget::follow();
    return new KeptMimeData(types_, leftOut_);
}

KeptClipboard::Contents KeptClipboard::waylandContents() const {
    Contents contents = types();
    if (const std::optional<QByteArray> text = utf8Text(types_)) {
        for (const char* type : {"text/plain;charset=utf-8", "text/plain"}) {
            if (find(types_, type) || listedAndLeftOut(type)) continue;
            contents.emplace_back(type, text->toStdString());
        }
    }
    return contents;
}

}  // namespace murmly
