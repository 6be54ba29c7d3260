#pragma once

namespace lib {
// Process entry behind main(): command-line modes or the normal start.
int run(int argc, char** argv);

// True when this executable is marked as a type-2 AppImage.
bool is_appimage();

// Sets the GLib program name and GDK program class to the identifier when
// the process is an AppImage.
void set_desktop_identity();
}  // namespace lib
