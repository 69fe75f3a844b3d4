/*
 * Drives and inspects an X server through one Xlib connection, which connection() opens at first
 * use and the other methods share. Window queries run under an error handler that ignores errors,
 * because Xlib's default handler ends the process when a window vanishes between two calls. Mouse
 * and key input goes through XTest, with an XSync so that the server has processed it before the
 * method returns. Without a connection the methods answer with an empty, null, false or zero
 * value.
 */
#include "support/display_client.h"

#include <QDeadlineTimer>
#include <QThread>

#include <cstdlib>

// Xlib last: its macros (None, Bool, Status, ...) would clash with Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace cvdtest {

namespace {

// Prefers the UTF-8 title and falls back to WM_NAME, read in the local 8-bit encoding, when the
// first is missing, empty or of another type. The read limit counts 32-bit units, so 4096 allows
// 16384 bytes of title.
QString windowTitle(Display* dpy, Window w) {
  const Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  QString title;
  if (XGetWindowProperty(dpy, w, netName, 0, 4096, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data && type == utf8 && format == 8)
    title = QString::fromUtf8(reinterpret_cast<const char*>(data), int(count));
  // Xlib can hand back a buffer even when the type or format did not match, so it is freed outside
  // the check.
  if (data) XFree(data);
  if (!title.isEmpty()) return title;
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    title = QString::fromLocal8Bit(name);
    XFree(name);
  }
  return title;
}

// The process id a window carries in _NET_WM_PID; -1 when it has none.
qint64 windowPid(Display* dpy, Window w) {
  const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  qint64 pid = -1;
  // Xlib returns format 32 items as an array of longs, 8 bytes each on 64-bit Linux, so the value
  // is read through unsigned long and not through a 32-bit type.
  if (XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data && type == XA_CARDINAL && format == 32 && count == 1)
    pid = qint64(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

// The window's rectangle on the screen, or null when it is gone or unmapped.
QRect viewableRect(Display* dpy, Window w) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(dpy, w, &attributes) || attributes.map_state != IsViewable) return QRect();
  int x = 0, y = 0;
  Window child = 0;
  // The attributes give a position relative to the parent, which may be a window manager's frame,
  // so the window's own origin is translated to the root instead.
  if (!XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child)) return QRect();
  return QRect(x, y, attributes.width, attributes.height);
}

// pid -1: a window of any process that names one.
void collectWindowsOf(Display* dpy, Window parentWindow, qint64 pid, QList<X11Window>* out) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, parentWindow, &root, &parent, &children, &count)) return;
  // XQueryTree lists children bottom first, and the walk keeps that order in the result.
  for (unsigned int i = 0; i < count; ++i) {
    const QRect rect = viewableRect(dpy, children[i]);
    // Nothing below an unmapped window can be viewable, so its whole subtree is skipped.
    if (rect.isNull()) continue;
    const qint64 owner = windowPid(dpy, children[i]);
    // A match ends the descent on its branch, which keeps the outermost windows only. A frame
    // without a matching id is searched further down. The -1 case needs its own test, because
    // windowPid also gives -1 for a window without an id, and a plain comparison would pick
    // exactly those.
    if (pid == -1 ? owner >= 0 : owner == pid)
      out->append({quint64(children[i]), windowTitle(dpy, children[i]), rect});
    else
      collectWindowsOf(dpy, children[i], pid, out);
  }
  if (children) XFree(children);
}

}  // namespace

DisplayClient::DisplayClient(const QString& name) : displayName_(name) {}

DisplayClient::~DisplayClient() { closeConnection(); }

// Clearing the pointer makes a second call harmless, such as the destructor's after a derived
// class has already closed, and lets the next connection() open a new one.
void DisplayClient::closeConnection() {
  if (connection_) XCloseDisplay(connection_);
  connection_ = nullptr;
}

// Retries every 50 ms for up to 10 seconds, blocking the calling thread. A failure is not
// remembered, so the next call waits again. While a connection is open, a new display name has no
// effect until closeConnection().
_XDisplay* DisplayClient::connection() const {
  if (connection_ || displayName_.isEmpty()) return connection_;
  const QByteArray display = displayName_.toLatin1();
  QDeadlineTimer deadline(10000);
  while (!connection_ && !deadline.hasExpired()) {
    connection_ = XOpenDisplay(display.constData());
    if (!connection_) QThread::msleep(50);
  }
  return connection_;
}

QList<X11Window> DisplayClient::windows() const {
  QList<X11Window> out;
  Display* dpy = connection();
  if (!dpy) return out;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // A window may vanish between the tree and its attributes: its calls fail quietly.
  XSync(dpy, False);
  // The handler is process-wide. The XSync before it lets errors of earlier requests reach the
  // previous handler.
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(dpy, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      // These are direct children of the root, so their x and y are already screen coordinates and
      // need no translation.
      out.append({quint64(children[i]), windowTitle(dpy, children[i]),
                  QRect(attributes.x, attributes.y, attributes.width, attributes.height)});
    }
  }
  if (children) XFree(children);
  // X errors arrive asynchronously; this round trip brings in those of the calls above while the
  // quiet handler is still in place.
  XSync(dpy, False);
  XSetErrorHandler(previous);
  return out;
}

QList<X11Window> DisplayClient::windowsOfProcess(qint64 pid) const {
  QList<X11Window> out;
  Display* dpy = connection();
  if (!dpy) return out;
  // A window may vanish while the tree is walked: its calls fail quietly.
  XSync(dpy, False);
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  collectWindowsOf(dpy, DefaultRootWindow(dpy), pid, &out);
  XSync(dpy, False);
  XSetErrorHandler(previous);
  return out;
}

QList<X11Window> DisplayClient::clientWindows() const { return windowsOfProcess(-1); }

QImage DisplayClient::grab(const QRect& area) const {
  Display* dpy = connection();
  if (!dpy || area.isEmpty()) return QImage();
  // The area must lie wholly on the screen: X answers a request that reaches past the edge with a
  // BadMatch error.
  XImage* shot = XGetImage(dpy, DefaultRootWindow(dpy), area.x(), area.y(), unsigned(area.width()),
                           unsigned(area.height()), AllPlanes, ZPixmap);
  if (!shot) return QImage();
  QImage image(area.size(), QImage::Format_RGB32);
  for (int y = 0; y < area.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < area.width(); ++x) {
      const unsigned long p = XGetPixel(shot, x, y);
      // The shifts fit a layout with red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7:
      // pixel 0x3366cc becomes red 0x33, green 0x66, blue 0xcc.
      line[x] = qRgb(int((p & shot->red_mask) >> 16), int((p & shot->green_mask) >> 8), int(p & shot->blue_mask));
    }
  }
  // Frees the pixel data along with the XImage structure.
  XDestroyImage(shot);
  return image;
}

bool DisplayClient::requestClose(quint64 id) const {
  Display* dpy = connection();
  if (!dpy) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = Window(id);
  event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the message to the client that created the
  // window. The result says only that the event could be sent; the program may still take its time
  // or refuse to close.
  const bool sent = XSendEvent(dpy, Window(id), False, NoEventMask, &event) != 0;
  XFlush(dpy);
  return sent;
}

bool DisplayClient::click(const QPoint& point) const {
  // movePointer has checked both the connection and XTest, so neither is tested again here.
  if (!movePointer(point)) return false;
  Display* dpy = connection();
  // The pointer rests before the press, as a hand would let it.
  QThread::msleep(50);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XSync(dpy, False);
  QThread::msleep(30);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
  return true;
}

bool DisplayClient::movePointer(const QPoint& point) const {
  Display* dpy = connection();
  int event = 0, errorBase = 0, major = 0, minor = 0;
  if (!dpy || !XTestQueryExtension(dpy, &event, &errorBase, &major, &minor)) return false;
  XTestFakeMotionEvent(dpy, DefaultScreen(dpy), point.x(), point.y(), CurrentTime);
  XSync(dpy, False);
  return true;
}

bool DisplayClient::wheel(const QPoint& point, int notches) const {
  if (!movePointer(point)) return false;
  Display* dpy = connection();
  QThread::msleep(50);
  // X gives the wheel as buttons 4 (up) and 5 (down), one click per notch.
  const unsigned int button = notches < 0 ? 4 : 5;
  // With -3 notches, button 4 is clicked three times; with 0 the pointer only moves.
  for (int i = 0; i < std::abs(notches); ++i) {
    XTestFakeButtonEvent(dpy, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    XSync(dpy, False);
    QThread::msleep(30);
  }
  return true;
}

bool DisplayClient::pressKey(const char* keysymName) const {
  Display* dpy = connection();
  int event = 0, errorBase = 0, major = 0, minor = 0;
  if (!dpy || !XTestQueryExtension(dpy, &event, &errorBase, &major, &minor)) return false;
  const KeySym symbol = XStringToKeysym(keysymName);
  // Key code 0 means that no key of the current keyboard map gives this symbol. No modifier is
  // pressed, so on a usual layout "A" and "a" press the same key.
  const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(dpy, symbol);
  if (!code) return false;
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XSync(dpy, False);
  QThread::msleep(30);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  XSync(dpy, False);
  return true;
}

bool DisplayClient::focusWindowAt(const QPoint& point) const {
  Display* dpy = connection();
  if (!dpy) return false;
  const Window root = DefaultRootWindow(dpy);
  Window current = root;
  int x = point.x(), y = point.y();
  // Goes one level down per round, and the depth limit ends the walk even if the tree keeps
  // changing.
  for (int depth = 0; depth < 64; ++depth) {
    int unusedX = 0, unusedY = 0;
    Window child = 0;
    // Translating from a window to itself leaves the point unchanged; the call is made for its
    // last output, the mapped child that contains the point.
    if (!XTranslateCoordinates(dpy, current, current, x, y, &unusedX, &unusedY, &child) || !child) break;
    Window unused = 0;
    int nx = 0, ny = 0;
    // The next round needs the point relative to the child: (110, 70) in a window whose child sits
    // at (100, 50) becomes (10, 20).
    if (!XTranslateCoordinates(dpy, current, child, x, y, &nx, &ny, &unused)) return false;
    current = child;
    x = nx;
    y = ny;
  }
  // The point lies on the bare root, so there is no window to focus.
  if (current == root) return false;
  XSetInputFocus(dpy, current, RevertToParent, CurrentTime);
  XSync(dpy, False);
  return true;
}

bool DisplayClient::moveResize(quint64 id, const QRect& geometry) const {
  Display* dpy = connection();
  // X rejects a zero width or height. A true result means the request was made; a window manager
  // may still intercept and alter it.
  if (!dpy || geometry.isEmpty()) return false;
  XMoveResizeWindow(dpy, Window(id), geometry.x(), geometry.y(), unsigned(geometry.width()),
                    unsigned(geometry.height()));
  XSync(dpy, False);
  return true;
}

quint64 DisplayClient::coverArea(const QRect& area, const QColor& colour) const {
  Display* dpy = connection();
  if (!dpy || area.isEmpty()) return 0;
  XSetWindowAttributes attributes{};
  // Override-redirect keeps a window manager from framing, moving or resizing the cover. The pixel
  // packs the colour as red, green, blue: (255, 128, 0) becomes 0xff8000.
  attributes.override_redirect = True;
  // The screens of the test servers are TrueColor of depth 24.
  attributes.background_pixel = (unsigned long)(colour.red()) << 16 | (unsigned long)(colour.green()) << 8 |
                                (unsigned long)(colour.blue());
  const Window cover = XCreateWindow(dpy, DefaultRootWindow(dpy), area.x(), area.y(), unsigned(area.width()),
                                     unsigned(area.height()), 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel, &attributes);
  if (!cover) return 0;
  XMapRaised(dpy, cover);
  XSync(dpy, False);
  return quint64(cover);
}

void DisplayClient::removeWindow(quint64 id) const {
  Display* dpy = connection();
  // An id of 0, coverArea's answer on failure, is accepted and ignored.
  if (!dpy || !id) return;
  XDestroyWindow(dpy, Window(id));
  XSync(dpy, False);
}

// Works in two steps: reads the window id that the root's property names, then asks the server
// whether that window still exists.
bool DisplayClient::hasWindowManager() const {
  Display* dpy = connection();
  if (!dpy) return false;
  const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window named = 0;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data && type == XA_WINDOW && format == 32 && count == 1)
    named = *reinterpret_cast<Window*>(data);
  if (data) XFree(data);
  if (!named) return false;
  // A manager that ended leaves the property behind, naming a window gone with it.
  XSync(dpy, False);
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XWindowAttributes attributes;
  // Returns zero for a window that no longer exists, since the quiet handler lets the failed call
  // come back.
  const bool alive = XGetWindowAttributes(dpy, named, &attributes) != 0;
  XSync(dpy, False);
  XSetErrorHandler(previous);
  return alive;
}

}  // namespace cvdtest
