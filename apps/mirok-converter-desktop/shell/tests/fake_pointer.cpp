/*
 * Sends pointer motion and button events through XTest on GDK's default X display, flushing each
 * at once so that none waits in Xlib's output buffer.
 */
#include "fake_pointer.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace mirok::desktop::window::test {

namespace {
Display* display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
}  // namespace

void fake_pointer_move(int x, int y) {
  XTestFakeMotionEvent(display(), -1, x, y, 0);
  XFlush(display());
}

void fake_pointer_button(bool pressed, unsigned button) {
  XTestFakeButtonEvent(display(), button, pressed ? True : False, 0);
  XFlush(display());
}

}  // namespace mirok::desktop::window::test
