#include "Platform/Hotkeys/PortalShortcuts.hpp"

#include "Platform/Portal/SignalWatcher.hpp"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QObject>

#include <X11/Xlib.h>

#include <algorithm>

#include <set>
#include <utility>

// One entry of the portal's a(sa{sv}) shortcut lists: the id and its properties.
struct PortalShortcutEntry {
    QString id;
    QVariantMap properties;
};
Q_DECLARE_METATYPE(PortalShortcutEntry)

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcutEntry& entry) {
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcutEntry& entry) {
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

namespace hotkeys {
namespace {

void registerTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<PortalShortcutEntry>();
        qDBusRegisterMetaType<QList<PortalShortcutEntry>>();
        return true;
    }();
    (void)registered;
}

}  // namespace

struct PortalShortcuts::Impl {
    portal::DesktopPortal desktopPortal;
    QObject context;
    QString session;
    bool allBound = false;
    bool answeredWithNone = false;
    std::set<std::string> bound;
    std::vector<Handler> activated;
    std::vector<Handler> deactivated;
    std::map<std::string, std::string> triggers;

    explicit Impl(portal::DesktopPortal portalToUse) : desktopPortal(std::move(portalToUse)) {
        registerTypes();
        const auto deliver = [this](std::vector<Handler> Impl::*handlers) {
            return [this, handlers](const QDBusMessage& signal) {
                const QVariantList values = signal.arguments();
                if (session.isEmpty() || portal::DesktopPortal::pathOf(values.value(0)) != session) return;
                const std::string id = values.value(1).toString().toStdString();
                for (const auto& handler : this->*handlers) handler(id);
            };
        };
        const QDBusConnection& connection = desktopPortal.connection();
        new portal::SignalWatcher(connection, portal::DesktopPortal::serviceName, portal::DesktopPortal::objectPath,
                                  interfaceName, "Activated", deliver(&Impl::activated), &context);
        new portal::SignalWatcher(connection, portal::DesktopPortal::serviceName, portal::DesktopPortal::objectPath,
                                  interfaceName, "Deactivated", deliver(&Impl::deactivated), &context);
    }

    ~Impl() { desktopPortal.closeSession(session); }

    void bindInSession(const std::vector<Binding>& bindings, const Completion& done) {
        QList<PortalShortcutEntry> entries;
        std::vector<std::string> asked;
        for (const auto& binding : bindings) {
            asked.push_back(binding.id);
            QVariantMap properties{{"description", QString::fromStdString(binding.description)}};
            if (binding.preferred) properties.insert("preferred_trigger", QString::fromStdString(triggerText(*binding.preferred)));
            entries.push_back({QString::fromStdString(binding.id), properties});
        }
        desktopPortal.request(&context, interfaceName, "BindShortcuts",
                              {QVariant::fromValue(QDBusObjectPath(session)), QVariant::fromValue(entries), QString()}, {},
                              [this, done, asked](portal::PortalResponse response) {
                                  if (response.outcome == portal::PortalResponse::Outcome::cancelled) {
                                      done("the desktop refused to bind them");
                                      return;
                                  }
                                  if (!response.succeeded()) {
                                      done("the desktop\u2019s shortcut portal failed to bind them (" + response.describe().toStdString() + ")");
                                      return;
                                  }
                                  const QVariant list = response.results.value("shortcuts");
                                  if (list.canConvert<QDBusArgument>()) {
                                      QList<PortalShortcutEntry> assigned;
                                      list.value<QDBusArgument>() >> assigned;
                                      for (const auto& entry : assigned) {
                                          bound.insert(entry.id.toStdString());
                                          triggers[entry.id.toStdString()] =
                                              entry.properties.value("trigger_description").toString().toStdString();
                                      }
                                  }
                                  allBound = std::all_of(asked.begin(), asked.end(),
                                                         [this](const std::string& id) { return bound.contains(id); });
                                  if (!std::any_of(asked.begin(), asked.end(), [this](const std::string& id) { return bound.contains(id); })) {
                                      answeredWithNone = true;
                                      done("the desktop bound none of them");
                                      return;
                                  }
                                  done(std::nullopt);
                              });
    }
};

PortalShortcuts::PortalShortcuts(portal::DesktopPortal desktopPortal)
    : impl_(std::make_unique<Impl>(std::move(desktopPortal))) {}

PortalShortcuts::~PortalShortcuts() = default;

void PortalShortcuts::askOffered(const portal::DesktopPortal& desktopPortal, QObject* context,
                                 std::function<void(std::optional<unsigned> version)> done) {
    desktopPortal.readVersion(context, interfaceName, std::move(done));
}

std::string PortalShortcuts::triggerText(const Shortcut& shortcut) {
    std::string text;
    if (shortcut.modifiers & Shortcut::control) text += "CTRL+";
    if (shortcut.modifiers & Shortcut::alt) text += "ALT+";
    if (shortcut.modifiers & Shortcut::shift) text += "SHIFT+";
    if (shortcut.modifiers & Shortcut::super) text += "LOGO+";
    const char* key = XKeysymToString(shortcut.keysym);
    return text + (key ? key : "");
}

void PortalShortcuts::onActivated(Handler handler) { impl_->activated.push_back(std::move(handler)); }

void PortalShortcuts::onDeactivated(Handler handler) { impl_->deactivated.push_back(std::move(handler)); }

void PortalShortcuts::bind(std::vector<Binding> bindings, Completion done) {
    Impl* impl = impl_.get();
    impl->allBound = false;
    impl->answeredWithNone = false;
    impl->bound.clear();
    impl->triggers.clear();
    impl->desktopPortal.closeSession(std::exchange(impl->session, QString()));
    impl->desktopPortal.request(&impl->context, interfaceName, "CreateSession", {},
                                {{"session_handle_token", QString(sessionToken)}},
                                [impl, bindings = std::move(bindings), done = std::move(done)](portal::PortalResponse response) {
                                    const QString session = portal::DesktopPortal::pathOf(response.results.value("session_handle"));
                                    if (!response.succeeded() || session.isEmpty()) {
                                        done("the desktop\u2019s shortcut portal failed: it gave no shortcut session (" +
                                             response.describe().toStdString() + ")");
                                        return;
                                    }
                                    impl->session = session;
                                    impl->bindInSession(bindings, done);
                                });
}

bool PortalShortcuts::isBound() const { return impl_->allBound; }

bool PortalShortcuts::isBound(const std::string& id) const { return impl_->bound.contains(id); }

bool PortalShortcuts::boundNone() const { return impl_->answeredWithNone; }

std::string PortalShortcuts::triggerDescription(const std::string& id) const {
    const auto found = impl_->triggers.find(id);
    return found == impl_->triggers.end() ? std::string() : found->second;
}

}  // namespace hotkeys
