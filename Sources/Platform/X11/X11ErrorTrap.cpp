#include "Platform/X11/X11ErrorTrap.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

namespace platform {

namespace {

struct Registry {
    std::mutex lock;
    std::map<Display*, int> firstError;  // displays with an open trap
    XErrorHandler previous = nullptr;
};

Registry& registry() {
    static Registry* r = new Registry();  // never released: the handler may run at exit
    return *r;
}

int catchError(Display* display, XErrorEvent* event) {
    Registry& r = registry();
    XErrorHandler previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.firstError.find(display);
        if (it != r.firstError.end()) {
            if (it->second == 0) it->second = event->error_code;
            return 0;
        }
        previous = r.previous;
    }
    return previous ? previous(display, event) : 0;
}

// Ours, again if another took its place: GDK sets its own handler when it
// opens its display, which may come after our first trap (a test that types
// before it touches the clipboard), and from then on every trap would miss
// its errors: a refused grab would read as taken.
void install() {
    const XErrorHandler current = XSetErrorHandler(catchError);
    if (current == catchError) return;
    std::lock_guard<std::mutex> guard(registry().lock);
    registry().previous = current;
}

}  // namespace

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display) {
    install();
    XSync(display_, False);  // earlier requests' errors are not ours to judge
    std::lock_guard<std::mutex> guard(registry().lock);
    registry().firstError[display_] = 0;
}

int X11ErrorTrap::error() const {
    if (finished_) return code_;
    std::lock_guard<std::mutex> guard(registry().lock);
    auto it = registry().firstError.find(display_);
    return it == registry().firstError.end() ? 0 : it->second;
}

void X11ErrorTrap::clear() {
    std::lock_guard<std::mutex> guard(registry().lock);
    registry().firstError[display_] = 0;
}

int X11ErrorTrap::finish() {
    if (finished_) return code_;
    XSync(display_, False);
    finished_ = true;
    std::lock_guard<std::mutex> guard(registry().lock);
    code_ = registry().firstError[display_];
    registry().firstError.erase(display_);
    return code_;
}

X11ErrorTrap::~X11ErrorTrap() { finish(); }

}  // namespace platform
