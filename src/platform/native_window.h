#pragma once
// The window system's own windows, as the video overlay and its self-test need
// them: which window takes a click at a point of the screen, a window's parent
// and class, which window holds the keyboard focus, a window's outer rectangle
// and a capture of it as the screen shows it.
//
// Windows are named by the ids that QWidget::winId and QWindow::winId give.
// Screen points and rectangles are in device pixels. Everything runs on the GUI
// thread. Without a native window system (the offscreen platform) every call
// answers "none": 0, an empty text, false, a null rectangle or image.

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QtGlobal>

namespace cvd::platform {

using NativeWindow = quintptr;

// The innermost window that a click at the point would reach: a window whose
// mask leaves the point out lets it through to what lies below. 0 when none.
NativeWindow windowAt(const QPoint& screenPoint);

// The window that contains this one; 0 for a top-level window and for a
// window that no longer exists.
NativeWindow parentWindow(NativeWindow window);

// window is ancestor itself or lies anywhere inside it.
bool isWindowWithin(NativeWindow window, NativeWindow ancestor);

// The window's class name; empty when it has none or does not exist.
QString windowClassName(NativeWindow window);

// The window that receives the keyboard; 0 when none does.
NativeWindow focusWindow();

// Gives the keyboard to the window; false when the window system refused.
bool giveFocus(NativeWindow window);

// The window's rectangle on the screen with the frame around it, if it has one.
QRect outerRect(NativeWindow window);

// The window's outer rectangle as the screen shows it now, windows inside it
// included; null when the screen cannot be captured.
QImage captureWindow(NativeWindow window);

// Whether a widget laid over the web view may have a native window of its
// own. On X11 it may not: a native child turns its ancestors native, and a web
// view that became native no longer shows its page under the widgets laid
// over it, nor those widgets. There only the video inside the overlay is a
// native window.
bool overlayCanBeNativeWindow();

}  // namespace cvd::platform
