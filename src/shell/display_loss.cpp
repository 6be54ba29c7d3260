// Compiled on its own (CMakeLists.txt): Xlib's macros (None, Status, Bool...)
// must not reach the sources batched with it.
#include "shell/display_loss.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>

namespace shell {
namespace {

std::function<void()>& steps_on_loss() {
    static auto* steps = new std::function<void()>;
    return *steps;
}

// Xlib ends the process itself when this returns, so it never does.
int display_lost(Display*) {
    if (steps_on_loss()) steps_on_loss()();
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace

void watch_display_loss(std::function<void()> steps) {
    steps_on_loss() = std::move(steps);
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(display_lost);
}

}  // namespace shell
