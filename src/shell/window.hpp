// Windows of the shell: a GTK window holding one web view, by label.
// GUI thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <functional>
#include <map>
#include <set>
#include <vector>
#include <string>

#include "shell/app_context.hpp"

namespace shell {

struct WindowRecord {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // Listener ids of the current document, by event name.
    std::multimap<std::string, uint64_t> listeners;
};

struct WindowOptions {
    bool visible = true;
    // A full address to load instead of the configured page of kelvo://app/
    // (only "about:blank" passes the navigation policy).
    std::optional<std::string> address;
};

// Creates the window and its web view from the definition and loads its page
// from kelvo://app/. Answers an error text on failure.
std::optional<std::string> create_window(const WindowConfig& config, const WindowOptions& options = {});

WindowRecord* find_window(const std::string& label);
WindowRecord* find_window(WebKitWebView* view);
std::vector<WindowRecord*> all_windows();
void destroy_all_windows();

// The web view of the window "main" (for automation), or nullptr.
WebKitWebView* main_view();

// The web context of the running application.
WebKitWebContext* web_context();

// Sets up the web context: data directories, the kelvo:// scheme, automation.
void init_web_context(const std::string& data_dir, const std::string& cache_dir,
                      std::function<void(WebKitWebView*, WebKitLoadEvent)> page_load);

// True when the address belongs to the embedded front end.
bool is_app_address(std::string_view uri);

inline constexpr const char* kAppOrigin = "kelvo://app";

}  // namespace shell
