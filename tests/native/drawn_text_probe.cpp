// Preload library for end-to-end tests: appends every text that GTK lays
// out with Pango (one line each) to the file named by KELVO_DRAWN_TEXT_LOG,
// then passes the call on. The date fields' picker is a GtkCalendar drawn
// by the client itself, outside the page, so its month and day names are
// read here in the order it draws them.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

extern "C" void pango_layout_set_text(void* layout, const char* text, int length) {
    const char* log = getenv("KELVO_DRAWN_TEXT_LOG");
    if (log && text) {
        std::string line = length < 0 ? std::string(text) : std::string(text, static_cast<size_t>(length));
        for (char& c : line)
            if (c == '\n') c = ' ';
        line += '\n';
        int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ssize_t written = write(fd, line.data(), line.size());
            (void)written;
            close(fd);
        }
    }
    using Fn = void (*)(void*, const char*, int);
    if (auto next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pango_layout_set_text"))) next(layout, text, length);
}
