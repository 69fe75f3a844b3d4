#include "platform/native_window.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// X11 stand-ins for WindowFromPoint, GetParent, IsChild, GetClassNameW,
// GetFocus/SetFocus, GetWindowRect and PrintWindow, on the Xlib display that
// Qt's xcb connection shares. A Windows form answers the same questions with
// those calls on HWNDs.

namespace cvd::platform {

namespace {

// Xlib's default handler ends the process on any protocol error, and a window
// can vanish between two requests: while a guard lives, errors are counted
// instead. Only the GUI thread makes Xlib requests here.
int errorCount = 0;

int countError(Display*, XErrorEvent*) {
  ++errorCount;
  return 0;
}

class ErrorGuard {
 public:
  explicit ErrorGuard(Display* display) : display_(display) {
    XSync(display_, False);
    before_ = errorCount;
    previous_ = XSetErrorHandler(countError);
  }
  ~ErrorGuard() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  ErrorGuard(const ErrorGuard&) = delete;
  ErrorGuard& operator=(const ErrorGuard&) = delete;

  // No error so far; waits for the server's answer to what was sent.
  bool clean() {
    XSync(display_, False);
    return errorCount == before_;
  }

 private:
  Display* display_;
  int before_ = 0;
  XErrorHandler previous_ = nullptr;
};

Display* x11Display() {
  auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return app ? app->display() : nullptr;
}

Window rootOf(Display* display) { return DefaultRootWindow(display); }

// Parent and root of a window; false when the window does not exist.
bool queryTree(Display* display, Window window, Window* parent, Window* root) {
  Window* children = nullptr;
  unsigned int count = 0;
  const Status ok = XQueryTree(display, window, root, parent, &children, &count);
  if (children) XFree(children);
  return ok != 0;
}

// The window's own rectangle in root coordinates, border excluded.
bool rootGeometry(Display* display, Window window, QRect* out) {
  Window root = 0;
  int x = 0, y = 0;
  unsigned int w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(display, window, &root, &x, &y, &w, &h, &border, &depth)) return false;
  int rx = 0, ry = 0;
  Window child = 0;
  if (!XTranslateCoordinates(display, window, root, 0, 0, &rx, &ry, &child)) return false;
  *out = QRect(rx, ry, int(w), int(h));
  return true;
}

// A window manager's frame around a top-level window, as it announces it:
// left, right, top, bottom. Zeros when there is no frame.
QMargins frameExtents(Display* display, Window window) {
  const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", True);
  if (extents == None) return {};
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  QMargins margins;
  if (XGetWindowProperty(display, window, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      type == XA_CARDINAL && format == 32 && count == 4 && data) {
    const auto* v = reinterpret_cast<const unsigned long*>(data);
    margins = QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3]));
  }
  if (data) XFree(data);
  return margins;
}

}  // namespace

NativeWindow windowAt(const QPoint& screenPoint) {
  Display* display = x11Display();
  if (!display) return 0;
  ErrorGuard guard(display);
  const Window root = rootOf(display);
  // Each step answers the mapped child of the current window that contains
  // the point, skipping children whose shape leaves the point out; the last
  // window with no such child is the one a click reaches.
  Window current = root;
  int x = screenPoint.x(), y = screenPoint.y();
  for (int depth = 0; depth < 64; ++depth) {
    int cx = 0, cy = 0;
    Window child = None;
    if (!XTranslateCoordinates(display, current, current, x, y, &cx, &cy, &child)) return 0;
    if (child == None) break;
    int nx = 0, ny = 0;
    Window unused = None;
    if (!XTranslateCoordinates(display, current, child, x, y, &nx, &ny, &unused)) return 0;
    current = child;
    x = nx;
    y = ny;
  }
  if (!guard.clean() || current == root) return 0;
  return NativeWindow(current);
}

NativeWindow parentWindow(NativeWindow window) {
  Display* display = x11Display();
  if (!display || !window) return 0;
  ErrorGuard guard(display);
  Window parent = None, root = None;
  if (!queryTree(display, Window(window), &parent, &root) || !guard.clean()) return 0;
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
  Display* display = x11Display();
  if (!display || !window) return QString();
  ErrorGuard guard(display);
  XClassHint hint{nullptr, nullptr};
  QString name;
  if (XGetClassHint(display, Window(window), &hint) && hint.res_class) name = QString::fromLocal8Bit(hint.res_class);
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return guard.clean() ? name : QString();
}

NativeWindow focusWindow() {
  Display* display = x11Display();
  if (!display) return 0;
  ErrorGuard guard(display);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // PointerRoot: the keyboard follows the pointer, no window holds it.
  if (!guard.clean() || focus == None || focus == PointerRoot) return 0;
  return NativeWindow(focus);
}

bool giveFocus(NativeWindow window) {
  Display* display = x11Display();
  if (!display || !window) return false;
  ErrorGuard guard(display);
  XSetInputFocus(display, Window(window), RevertToParent, CurrentTime);
  return guard.clean();
}

QRect outerRect(NativeWindow window) {
  Display* display = x11Display();
  if (!display || !window) return QRect();
  ErrorGuard guard(display);
  QRect rect;
  if (!rootGeometry(display, Window(window), &rect)) return QRect();
  rect = rect.marginsAdded(frameExtents(display, Window(window)));
  return guard.clean() ? rect : QRect();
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
