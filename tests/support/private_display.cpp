#include "support/private_display.h"

#include <QDeadlineTimer>
#include <QThread>

// Xlib last: its macros (None, Bool, Status, ...) would clash with Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace cvdtest {

namespace {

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
  if (data) XFree(data);
  if (!title.isEmpty()) return title;
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    title = QString::fromLocal8Bit(name);
    XFree(name);
  }
  return title;
}

}  // namespace

PrivateDisplay::PrivateDisplay(const QString& screen) {
  server_.setProgram(QStringLiteral("Xvfb"));
  // -displayfd: the server takes the first free number itself and writes it
  // to standard output once it accepts connections.
  server_.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                        QStringLiteral("0"), screen, QStringLiteral("-nolisten"), QStringLiteral("tcp")});
  server_.setProcessChannelMode(QProcess::SeparateChannels);
  server_.start();
  if (!server_.waitForStarted(30000)) {
    error_ = QStringLiteral("Xvfb did not start: ") + server_.errorString();
    return;
  }
  QByteArray out;
  QDeadlineTimer deadline(30000);
  while (!out.contains('\n') && !deadline.hasExpired() && server_.state() == QProcess::Running) {
    server_.waitForReadyRead(200);
    out += server_.readAllStandardOutput();
  }
  bool ok = false;
  const int number = out.trimmed().toInt(&ok);
  if (!ok) {
    error_ = QStringLiteral("Xvfb gave no display number: ") + QString::fromLocal8Bit(server_.readAllStandardError());
    return;
  }
  name_ = QStringLiteral(":%1").arg(number);
}

PrivateDisplay::~PrivateDisplay() {
  if (connection_) XCloseDisplay(connection_);
  if (server_.state() == QProcess::NotRunning) return;
  server_.terminate();
  if (!server_.waitForFinished(10000)) {
    server_.kill();
    server_.waitForFinished(10000);
  }
}

_XDisplay* PrivateDisplay::connection() const {
  if (connection_ || name_.isEmpty()) return connection_;
  const QByteArray display = name_.toLatin1();
  QDeadlineTimer deadline(10000);
  while (!connection_ && !deadline.hasExpired()) {
    connection_ = XOpenDisplay(display.constData());
    if (!connection_) QThread::msleep(50);
  }
  return connection_;
}

QList<X11Window> PrivateDisplay::windows() const {
  QList<X11Window> out;
  Display* dpy = connection();
  if (!dpy) return out;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return out;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(dpy, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    out.append({quint64(children[i]), windowTitle(dpy, children[i]),
                QRect(attributes.x, attributes.y, attributes.width, attributes.height)});
  }
  if (children) XFree(children);
  return out;
}

QImage PrivateDisplay::grab(const QRect& area) const {
  Display* dpy = connection();
  if (!dpy || area.isEmpty()) return QImage();
  XImage* shot = XGetImage(dpy, DefaultRootWindow(dpy), area.x(), area.y(), unsigned(area.width()),
                           unsigned(area.height()), AllPlanes, ZPixmap);
  if (!shot) return QImage();
  QImage image(area.size(), QImage::Format_RGB32);
  for (int y = 0; y < area.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < area.width(); ++x) {
      const unsigned long p = XGetPixel(shot, x, y);
      line[x] = qRgb(int((p & shot->red_mask) >> 16), int((p & shot->green_mask) >> 8), int(p & shot->blue_mask));
    }
  }
  XDestroyImage(shot);
  return image;
}

bool PrivateDisplay::requestClose(quint64 id) const {
  Display* dpy = connection();
  if (!dpy) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = Window(id);
  event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(dpy, Window(id), False, NoEventMask, &event) != 0;
  XFlush(dpy);
  return sent;
}

}  // namespace cvdtest

namespace cvdtest {

bool PrivateDisplay::click(const QPoint& point) const {
  Display* dpy = connection();
  int event = 0, errorBase = 0, major = 0, minor = 0;
  if (!dpy || !XTestQueryExtension(dpy, &event, &errorBase, &major, &minor)) return false;
  XTestFakeMotionEvent(dpy, DefaultScreen(dpy), point.x(), point.y(), CurrentTime);
  XSync(dpy, False);
  // The pointer rests before the press, as a hand would let it.
  QThread::msleep(50);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XSync(dpy, False);
  QThread::msleep(30);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
  return true;
}

bool PrivateDisplay::movePointer(const QPoint& point) const {
  Display* dpy = connection();
  int event = 0, errorBase = 0, major = 0, minor = 0;
  if (!dpy || !XTestQueryExtension(dpy, &event, &errorBase, &major, &minor)) return false;
  XTestFakeMotionEvent(dpy, DefaultScreen(dpy), point.x(), point.y(), CurrentTime);
  XSync(dpy, False);
  return true;
}

bool PrivateDisplay::pressKey(const char* keysymName) const {
  Display* dpy = connection();
  int event = 0, errorBase = 0, major = 0, minor = 0;
  if (!dpy || !XTestQueryExtension(dpy, &event, &errorBase, &major, &minor)) return false;
  const KeySym symbol = XStringToKeysym(keysymName);
  const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(dpy, symbol);
  if (!code) return false;
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XSync(dpy, False);
  QThread::msleep(30);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  XSync(dpy, False);
  return true;
}

bool PrivateDisplay::focusWindowAt(const QPoint& point) const {
  Display* dpy = connection();
  if (!dpy) return false;
  const Window root = DefaultRootWindow(dpy);
  Window current = root;
  int x = point.x(), y = point.y();
  for (int depth = 0; depth < 64; ++depth) {
    int unusedX = 0, unusedY = 0;
    Window child = 0;
    if (!XTranslateCoordinates(dpy, current, current, x, y, &unusedX, &unusedY, &child) || !child) break;
    Window unused = 0;
    int nx = 0, ny = 0;
    if (!XTranslateCoordinates(dpy, current, child, x, y, &nx, &ny, &unused)) return false;
    current = child;
    x = nx;
    y = ny;
  }
  if (current == root) return false;
  XSetInputFocus(dpy, current, RevertToParent, CurrentTime);
  XSync(dpy, False);
  return true;
}

bool PrivateDisplay::moveResize(quint64 id, const QRect& geometry) const {
  Display* dpy = connection();
  if (!dpy || geometry.isEmpty()) return false;
  XMoveResizeWindow(dpy, Window(id), geometry.x(), geometry.y(), unsigned(geometry.width()),
                    unsigned(geometry.height()));
  XSync(dpy, False);
  return true;
}

}  // namespace cvdtest
