// "x_click TITLE X Y RRGGBB TIMEOUT_MS": waits until a mapped window titled
// TITLE shows the colour RRGGBB at (X, Y) of its own coordinates, then
// clicks the left mouse button there. Ends with 0 once clicked, 1 when the
// time ran out first (the window never showed that colour), 2 on bad use.
// Used by the end-to-end tests to press the window's buttons under Xvfb.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace
{

// The window's title: its "_NET_WM_NAME", else its WM_NAME, whatever their
// text type (JUCE writes WM_NAME as UTF-8).
std::string TitleOf(Display* display, Window window)
{
    for (const char* property : {"_NET_WM_NAME", "WM_NAME"})
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        std::string title;
        if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 1024, False, AnyPropertyType,
                               &type, &format, &count, &remaining, &data) == Success &&
            data)
        {
            if (format == 8)
                title.assign(reinterpret_cast<const char*>(data), count);
            XFree(data);
        }
        if (!title.empty())
            return title;
    }
    return std::string();
}

// The first mapped window below `parent` (depth first) with that title.
Window FindWindow(Display* display, Window parent, const std::string& title)
{
    XWindowAttributes attributes;
    if (TitleOf(display, parent) == title && XGetWindowAttributes(display, parent, &attributes) &&
        attributes.map_state == IsViewable)
        return parent;
    Window root = 0;
    Window up = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i)
        found = FindWindow(display, children[i], title);
    if (children)
        XFree(children);
    return found;
}

// The window's pixel at (x, y) as 0xRRGGBB; -1 when it cannot be read.
long PixelAt(Display* display, Window window, int x, int y)
{
    // The window may still be growing to its final size.
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || x >= attributes.width || y >= attributes.height)
        return -1;
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return -1;
    const long pixel = static_cast<long>(XGetPixel(image, 0, 0) & 0xffffff);
    XDestroyImage(image);
    return pixel;
}

void SendButton(Display* display, Window window, int type, int x, int y)
{
    XEvent event;
    std::memset(&event, 0, sizeof(event));
    event.xbutton.type = type;
    event.xbutton.display = display;
    event.xbutton.window = window;
    event.xbutton.root = DefaultRootWindow(display);
    event.xbutton.x = x;
    event.xbutton.y = y;
    event.xbutton.button = Button1;
    event.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
    event.xbutton.same_screen = True;
    event.xbutton.time = CurrentTime;
    XSendEvent(display, window, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &event);
    XFlush(display);
}

// A window that changes or goes while it is looked at is no reason to stop.
int IgnoreXError(Display*, XErrorEvent*)
{
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 6)
    {
        std::cerr << "Usage: x_click TITLE X Y RRGGBB TIMEOUT_MS" << std::endl;
        return 2;
    }
    const std::string title = argv[1];
    const int x = std::atoi(argv[2]);
    const int y = std::atoi(argv[3]);
    const unsigned long rgb = std::strtoul(argv[4], nullptr, 16);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[5]));

    Display* display = nullptr;
    while (!(display = XOpenDisplay(nullptr)))
    {
        if (std::chrono::steady_clock::now() > deadline)
            return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    XSetErrorHandler(&IgnoreXError);

    // The window is someone else's: nothing to wait on but its pixels.
    int result = 1;
    Window window = 0;
    long pixel = -1;
    while (std::chrono::steady_clock::now() < deadline)
    {
        window = FindWindow(display, DefaultRootWindow(display), title);
        pixel = window ? PixelAt(display, window, x, y) : -1;
        if (pixel == static_cast<long>(rgb))
        {
            // JUCE asks where the pointer really is, so it goes there first.
            XWarpPointer(display, None, window, 0, 0, 0, 0, x, y);
            XFlush(display);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            SendButton(display, window, ButtonPress, x, y);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            SendButton(display, window, ButtonRelease, x, y);
            result = 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (result != 0)
        std::cerr << "x_click: " << (window ? "the window showed " + std::to_string(pixel) : "no window " + title)
                  << " at the end" << std::endl;
    XCloseDisplay(display);
    return result;
}
