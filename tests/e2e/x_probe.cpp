// A small X client for the end-to-end tests that drive the host's input from a page.
//   x_probe pointer   prints "x y width height": the pointer on the root window and the screen size
//   x_probe window X Y W H
//                     maps a window there, gives it the keyboard focus, prints "ready", then one
//                     line per event: "key <keysym name> <text as hex>", "button <n> <x> <y>";
//                     it ends when its standard input closes.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "x_probe: cannot open the display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(d);
  if (argc >= 2 && std::strcmp(argv[1], "pointer") == 0) {
    Window r, c;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, root, &r, &c, &rx, &ry, &wx, &wy, &mask);
    const Screen* s = DefaultScreenOfDisplay(d);
    std::printf("%d %d %d %d\n", rx, ry, s->width, s->height);
    return 0;
  }
  if (argc < 6 || std::strcmp(argv[1], "window") != 0) {
    std::fprintf(stderr, "usage: x_probe pointer | x_probe window X Y W H\n");
    return 2;
  }
  const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
  const unsigned w = std::atoi(argv[4]), h = std::atoi(argv[5]);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = WhitePixel(d, DefaultScreen(d));
  attrs.event_mask = KeyPressMask | ButtonPressMask | StructureNotifyMask;
  const Window win = XCreateWindow(d, root, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  XMapRaised(d, win);
  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(d, win, RevertToParent, CurrentTime);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);
  const int xfd = ConnectionNumber(d);
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == KeyPress) {
        char text[32] = {};
        KeySym sym = 0;
        const int n = XLookupString(&e.xkey, text, sizeof text - 1, &sym, nullptr);
        const char* name = XKeysymToString(sym);
        std::printf("key %s ", name ? name : "?");
        for (int i = 0; i < n; ++i) std::printf("%02x", static_cast<unsigned char>(text[i]));
        std::printf("\n");
      } else if (e.type == ButtonPress) {
        std::printf("button %u %d %d\n", e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root);
      } else if (e.type == MappingNotify) {
        // The host types characters through keycodes it gives new keysyms: without this the
        // lookups above would go on using the key map as it was when this client first read it.
        XRefreshKeyboardMapping(&e.xmapping);
        continue;
      }
      std::fflush(stdout);
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0) break;
    if (fds[1].revents) {
      char buf[64];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
  }
  XCloseDisplay(d);
  return 0;
}
