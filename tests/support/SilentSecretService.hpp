#pragma once
// A keyring that never answers (as a locked collection whose unlock prompt nobody answers): a
// Secret Service of the test's own on a private session bus (a dbus-daemon it starts) takes every
// call and replies to none. Point DBUS_SESSION_BUS_ADDRESS at address() before the first call.
// Qt's "signals" keyword would rename a member of GLib's D-Bus types.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <unistd.h>
#pragma pop_macro("signals")

#include <string>

namespace murmly::testing {

class SilentSecretService {
public:
    SilentSecretService() {
        GError* error = nullptr;
        // The bus starts no service on demand: a portal or keyring the machine has installed,
        // started for the application under test, would outlive this bus and answer in its place.
        gchar* configPath = nullptr;
        const gint configFile = g_file_open_tmp("murmly-silent-bus-XXXXXX.conf", &configPath, &error);
        if (configFile < 0) {
            fail(error);
            return;
        }
        close(configFile);
        configPath_ = configPath;
        g_free(configPath);
        static constexpr char configuration[] =
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        if (!g_file_set_contents(configPath_.c_str(), configuration, -1, &error)) {
            fail(error);
            return;
        }
        const std::string configOption = "--config-file=" + configPath_;
        daemon_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "dbus-daemon", configOption.c_str(),
                                   "--nofork", "--print-address", nullptr);
        if (daemon_ == nullptr) {
            fail(error);
            return;
        }
        GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
        gchar* line = g_data_input_stream_read_line(lines, nullptr, nullptr, &error);
        g_object_unref(lines);
        if (line == nullptr) {
            fail(error);
            return;
        }
        address_ = line;
        g_free(line);
        connection_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection_ == nullptr) {
            fail(error);
            return;
        }
        // Every call that reaches the service is swallowed: no reply, no error, ever.
        g_dbus_connection_add_filter(
            connection_,
            [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
                if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                    g_object_unref(message);
                    return nullptr;
                }
                return message;
            },
            nullptr, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (owned == nullptr) {
            fail(error);
            return;
        }
        guint32 reply = 0;
        g_variant_get(owned, "(u)", &reply);
        g_variant_unref(owned);
        ready_ = reply == 1;  // the primary owner
    }
    ~SilentSecretService() {
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        if (daemon_ != nullptr) {
            g_subprocess_force_exit(daemon_);
            g_subprocess_wait(daemon_, nullptr, nullptr);
            g_object_unref(daemon_);
        }
        if (!configPath_.empty()) g_remove(configPath_.c_str());
    }
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    const std::string& problem() const { return problem_; }

private:
    void fail(GError* error) {
        problem_ = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
    }

    std::string configPath_;
    GSubprocess* daemon_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::string address_;
    std::string problem_;
    bool ready_ = false;
};

}  // namespace murmly::testing
