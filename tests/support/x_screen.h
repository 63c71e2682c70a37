// What a test's desktop does on the private X server through Xlib: claims the compositing manager's selection as a
// compositor does, shows windows of one colour, keeps two of them on top, reads what the screen shows and a
// window's shape.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <vector>

namespace brunq::test {

// Claims (with `owner`) or gives up the compositing manager's selection, as a compositor starting or stopping does.
inline void set_compositor(Display* display, ::Window owner, bool on) {
  XSetSelectionOwner(display, XInternAtom(display, "_NET_WM_CM_S0", False), on ? owner : 0, CurrentTime);
  XSync(display, False);
}

// A mapped window of one colour (0xRRGGBB), above those before it.
inline ::Window solid_window(Display* display, int x, int y, int width, int height, unsigned long rgb) {
  ::Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, 0, rgb);
  XMapWindow(display, w);
  XSync(display, False);
  return w;
}

// Stacks `top` right above `below`, above every other window, when they do not lie so already.
inline void stack_on_top(Display* display, ::Window below, ::Window top) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  bool stacked = false;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n)) {
    stacked = n >= 2 && children[n - 1] == top && children[n - 2] == below;
    if (children) XFree(children);
  }
  if (stacked) return;
  XRaiseWindow(display, below);
  XRaiseWindow(display, top);
  XSync(display, False);
}

// What the screen shows at a point, 0xRRGGBB.
inline unsigned long screen_pixel(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0;
  unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return p;
}

// One rectangle of a window's shape, relative to the window.
struct ShapeRectangle {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ShapeRectangle&) const = default;
};

// The window's bounding shape as `xwininfo -shape` lists it (XShapeGetRectangles): one rectangle of the whole
// window when it has no shape of its own, none when it is shaped to nothing.
inline std::vector<ShapeRectangle> shape_rectangles(Display* display, ::Window w) {
  int count = 0, ordering = 0;
  XRectangle* rectangles = XShapeGetRectangles(display, w, ShapeBounding, &count, &ordering);
  std::vector<ShapeRectangle> out;
  for (int i = 0; i < count; ++i)
    out.push_back({rectangles[i].x, rectangles[i].y, rectangles[i].width, rectangles[i].height});
  if (rectangles) XFree(rectangles);
  return out;
}

// Whether the point (x, y) of the window lies in its shape.
inline bool in_shape(const std::vector<ShapeRectangle>& shape, int x, int y) {
  for (const ShapeRectangle& r : shape)
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
  return false;
}

}  // namespace brunq::test
