#pragma once
// Where the X server shows a window of this process: its rectangle on the root window, as the
// window manager or compositor left it, not what Qt asked for. Through Qt's own X connection.
#include <QGuiApplication>
#include <QRect>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>

namespace murmly::testing {

inline std::optional<QRect> shownGeometry(const QWidget& window) {
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11) return std::nullopt;
    xcb_connection_t* connection = x11->connection();
    const auto id = static_cast<xcb_window_t>(window.winId());
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr);
    if (!geometry) return std::nullopt;
    std::optional<QRect> shown;
    if (xcb_translate_coordinates_reply_t* place = xcb_translate_coordinates_reply(
            connection, xcb_translate_coordinates(connection, id, geometry->root, 0, 0), nullptr)) {
        shown = QRect(place->dst_x, place->dst_y, geometry->width, geometry->height);
        std::free(place);
    }
    std::free(geometry);
    return shown;
}

}  // namespace murmly::testing
