// The end of the process when its display goes away.
#pragma once

#include <functional>

namespace shell {

// GDK ends the process on the spot when the X server goes away (at logout,
// say), which would cut the steps a closing process takes (an installation
// finishing or rolling back). Once the display is open, this makes the loss
// run `steps` first, on whichever thread noticed it, and then end the
// process with 1. GTK cannot go on without its display, so nothing returns
// to it.
void watch_display_loss(std::function<void()> steps);

}  // namespace shell
