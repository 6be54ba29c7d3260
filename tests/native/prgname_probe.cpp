// Preload library for tests: writes the program name that the process sets
// ("prgname:<name>" and a line feed on standard error), then passes the call
// on to GLib.
#include <dlfcn.h>

#include <cstdio>

extern "C" void g_set_prgname(const char* name) {
    std::fprintf(stderr, "prgname:%s\n", name ? name : "");
    using Fn = void (*)(const char*);
    if (auto next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "g_set_prgname"))) next(name);
}
