#include "support/private_display.h"

#include <QElapsedTimer>
#include <QThread>

// Xlib last: its macros (None, Bool, Status, ...) would clash with Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

PrivateDisplay::PrivateDisplay() = default;

PrivateDisplay::~PrivateDisplay() {
  if (connection) XCloseDisplay(connection);
  if (server.state() != QProcess::NotRunning) {
    server.terminate();
    if (!server.waitForFinished(5000)) {
      server.kill();
      server.waitForFinished(5000);
    }
  }
}

bool PrivateDisplay::start(QString* error, const QSize& screen) {
  // The server writes the display number it chose to the given descriptor.
  server.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0",
                                        QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height()),
                                        "-nolisten", "tcp"});
  if (!server.waitForStarted(10000)) {
    *error = QStringLiteral("Xvfb did not start: ") + server.errorString();
    return false;
  }
  QByteArray number;
  QElapsedTimer clock;
  clock.start();
  while (!number.contains('\n') && clock.elapsed() < 20000) {
    server.waitForReadyRead(200);
    number += server.readAllStandardOutput();
    if (server.state() == QProcess::NotRunning) break;
  }
  if (!number.contains('\n')) {
    *error = QStringLiteral("Xvfb gave no display number: ") + QString::fromLocal8Bit(server.readAllStandardError());
    return false;
  }
  displayName = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
  const QByteArray name = displayName.toLatin1();
  while (!connection && clock.elapsed() < 20000) {
    connection = XOpenDisplay(name.constData());
    if (!connection) QThread::msleep(50);
  }
  if (!connection) {
    *error = QStringLiteral("cannot connect to ") + displayName;
    return false;
  }
  return true;
}

QList<X11Window> PrivateDisplay::windows() const {
  QList<X11Window> out;
  if (!connection) return out;
  Display* dpy = connection;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return out;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(dpy, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    X11Window w;
    w.id = children[i];
    w.title = windowTitle(dpy, children[i]);
    w.geometry = QRect(attributes.x, attributes.y, attributes.width, attributes.height);
    w.viewable = true;
    out << w;
  }
  if (children) XFree(children);
  return out;
}

std::optional<X11Window> PrivateDisplay::windowTitled(const QString& prefix) const {
  for (const X11Window& w : windows())
    if (w.title.startsWith(prefix)) return w;
  return std::nullopt;
}

QImage PrivateDisplay::grab(const QRect& area) const {
  if (!connection || area.isEmpty()) return QImage();
  Display* dpy = connection;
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
  if (!connection) return false;
  Display* dpy = connection;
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
