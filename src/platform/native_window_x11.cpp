#include "platform/native_window.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

// X11 stand-ins for WindowFromPoint, GetParent, IsChild, GetClassNameW,
// GetFocus/SetFocus, GetWindowRect and PrintWindow, on the xcb connection that
// Qt's windows use. A Windows form answers the same questions with those calls
// on HWNDs.
//
// A window can vanish between two requests, so every request here is a
// checked one: its error comes back with its reply and never reaches Xlib's
// process-wide error handler, which the player's video thread relies on while
// this runs on the GUI thread (and whose default ends the process).

namespace cvd::platform {

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// The reply of a request with a reply; null when the server answered with an
// error (which is dropped here) or the connection is gone.
template <typename Reply, typename Cookie>
Owned<Reply> replyOf(xcb_connection_t* c, Cookie cookie,
                     Reply* (*take)(xcb_connection_t*, Cookie, xcb_generic_error_t**)) {
  xcb_generic_error_t* error = nullptr;
  Owned<Reply> reply(take(c, cookie, &error));
  Owned<xcb_generic_error_t> dropped(error);
  return error ? nullptr : std::move(reply);
}

xcb_connection_t* connection() {
  auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return app ? app->connection() : nullptr;
}

xcb_window_t rootOf(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_screen_iterator_t screens = setup ? xcb_setup_roots_iterator(setup) : xcb_screen_iterator_t{};
  return screens.data ? screens.data->root : xcb_window_t(XCB_WINDOW_NONE);
}

// Parent and root of a window; false when the window does not exist.
bool queryTree(xcb_connection_t* c, xcb_window_t window, xcb_window_t* parent, xcb_window_t* root) {
  const auto reply = replyOf(c, xcb_query_tree(c, window), xcb_query_tree_reply);
  if (!reply) return false;
  *parent = reply->parent;
  *root = reply->root;
  return true;
}

// The window's own rectangle in root coordinates, border excluded.
bool rootGeometry(xcb_connection_t* c, xcb_window_t window, QRect* out) {
  const auto geometry = replyOf(c, xcb_get_geometry(c, window), xcb_get_geometry_reply);
  if (!geometry) return false;
  const auto at = replyOf(c, xcb_translate_coordinates(c, window, geometry->root, 0, 0), xcb_translate_coordinates_reply);
  if (!at) return false;
  *out = QRect(at->dst_x, at->dst_y, geometry->width, geometry->height);
  return true;
}

// The atom of a name the server already knows; XCB_ATOM_NONE otherwise.
xcb_atom_t knownAtom(xcb_connection_t* c, const char* name) {
  const auto reply = replyOf(c, xcb_intern_atom(c, 1, uint16_t(std::strlen(name)), name), xcb_intern_atom_reply);
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// A window manager's frame around a top-level window, as it announces it:
// left, right, top, bottom. Zeros when there is no frame.
QMargins frameExtents(xcb_connection_t* c, xcb_window_t window) {
  const xcb_atom_t extents = knownAtom(c, "_NET_FRAME_EXTENTS");
  if (extents == XCB_ATOM_NONE) return {};
  const auto reply =
      replyOf(c, xcb_get_property(c, 0, window, extents, XCB_ATOM_CARDINAL, 0, 4), xcb_get_property_reply);
  if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 16)
    return {};
  const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  return QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3]));
}

}  // namespace

NativeWindow windowAt(const QPoint& screenPoint) {
  xcb_connection_t* c = connection();
  if (!c) return 0;
  const xcb_window_t root = rootOf(c);
  if (root == XCB_WINDOW_NONE) return 0;
  // Each step answers the mapped child of the current window that contains
  // the point, skipping children whose shape leaves the point out; the last
  // window with no such child is the one a click reaches.
  xcb_window_t current = root;
  int x = screenPoint.x(), y = screenPoint.y();
  if (x < INT16_MIN || x > INT16_MAX || y < INT16_MIN || y > INT16_MAX) return 0;
  for (int depth = 0; depth < 64; ++depth) {
    const auto here =
        replyOf(c, xcb_translate_coordinates(c, current, current, int16_t(x), int16_t(y)), xcb_translate_coordinates_reply);
    if (!here) return 0;
    if (here->child == XCB_WINDOW_NONE) break;
    const auto inChild = replyOf(c, xcb_translate_coordinates(c, current, here->child, int16_t(x), int16_t(y)),
                                 xcb_translate_coordinates_reply);
    if (!inChild) return 0;
    current = here->child;
    x = inChild->dst_x;
    y = inChild->dst_y;
  }
  return current == root ? 0 : NativeWindow(current);
}

NativeWindow parentWindow(NativeWindow window) {
  xcb_connection_t* c = connection();
  if (!c || !window) return 0;
  xcb_window_t parent = XCB_WINDOW_NONE, root = XCB_WINDOW_NONE;
  if (!queryTree(c, xcb_window_t(window), &parent, &root)) return 0;
  return parent == root ? 0 : NativeWindow(parent);
}

bool isWindowWithin(NativeWindow window, NativeWindow ancestor) {
  if (!window || !ancestor) return false;
  for (NativeWindow w = window; w; w = parentWindow(w)) {
    if (w == ancestor) return true;
  }
  return false;
}

QString windowClassName(NativeWindow window) {
  xcb_connection_t* c = connection();
  if (!c || !window) return QString();
  // WM_CLASS holds the instance name and then the class name, each ended by a NUL.
  const auto reply = replyOf(c, xcb_get_property(c, 0, xcb_window_t(window), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
                             xcb_get_property_reply);
  if (!reply || reply->format != 8) return QString();
  const char* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
  const int length = xcb_get_property_value_length(reply.get());
  const char* nameEnd = value ? static_cast<const char*>(std::memchr(value, '\0', size_t(length))) : nullptr;
  if (!nameEnd) return QString();
  const char* klass = nameEnd + 1;
  const int rest = int(value + length - klass);
  const char* klassEnd = rest > 0 ? static_cast<const char*>(std::memchr(klass, '\0', size_t(rest))) : nullptr;
  return QString::fromLocal8Bit(klass, klassEnd ? int(klassEnd - klass) : qMax(rest, 0));
}

NativeWindow focusWindow() {
  xcb_connection_t* c = connection();
  if (!c) return 0;
  const auto reply = replyOf(c, xcb_get_input_focus(c), xcb_get_input_focus_reply);
  // PointerRoot: the keyboard follows the pointer, no window holds it.
  if (!reply || reply->focus == XCB_WINDOW_NONE || reply->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return 0;
  return NativeWindow(reply->focus);
}

bool giveFocus(NativeWindow window) {
  xcb_connection_t* c = connection();
  if (!c || !window) return false;
  const xcb_void_cookie_t cookie =
      xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, xcb_window_t(window), XCB_CURRENT_TIME);
  Owned<xcb_generic_error_t> error(xcb_request_check(c, cookie));
  return !error && !xcb_connection_has_error(c);
}

QRect outerRect(NativeWindow window) {
  xcb_connection_t* c = connection();
  if (!c || !window) return QRect();
  QRect rect;
  if (!rootGeometry(c, xcb_window_t(window), &rect)) return QRect();
  return rect.marginsAdded(frameExtents(c, xcb_window_t(window)));
}

QImage captureWindow(NativeWindow window) {
  const QRect rect = outerRect(window);
  if (rect.isEmpty()) return QImage();
  QScreen* screen = nullptr;
  for (QScreen* s : QGuiApplication::screens()) {
    const qreal ratio = s->devicePixelRatio();
    const QRect device(s->geometry().topLeft(), s->geometry().size() * ratio);
    if (device.contains(rect.center())) screen = s;
  }
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return QImage();
  // The root window's pixels, so that the windows inside (and any window
  // lying over it) appear as on the screen, like a full-content print.
  const qreal ratio = screen->devicePixelRatio();
  const QPixmap shot = screen->grabWindow(0, int(rect.x() / ratio), int(rect.y() / ratio),
                                          int(rect.width() / ratio), int(rect.height() / ratio));
  if (shot.isNull()) return QImage();
  return shot.toImage().convertToFormat(QImage::Format_RGB32);
}

bool overlayCanBeNativeWindow() { return false; }

}  // namespace cvd::platform
