/*
 * Parses embedded JSON texts into one AppContext that holds the configuration, the package facts
 * and the resolved permissions. build_context does the parsing and turns a std::exception into an
 * error line. app_context runs it on a separate thread through builder_main, and a BuilderJob on
 * the caller's stack carries the result back. If the thread cannot start or the build fails, the
 * process ends, so a caller that gets an answer has a complete context. Nothing is cached: each
 * call starts a thread and parses again.
 */
#include "app/app_context.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/embedded_config.hpp"

namespace app {

using shell::AppConfig;
namespace {

using nlohmann::json;

// The failure text in app_context spells this size out as 8MiB, so change both together.
constexpr size_t kBuilderStack = 8u * 1024u * 1024u;

// A missing key or a value that is not a string throws, and the catch in build_context turns that
// into the error line.
std::string str(const json& j, const char* key) {
    return j.at(key).get<std::string>();
}

WindowConfig window_from(const json& w) {
    WindowConfig out;
    out.label = str(w, "label");
    out.url = str(w, "url");
    out.title = str(w, "title");
    out.width = w.at("width").get<int>();
    out.height = w.at("height").get<int>();
    out.min_width = w.at("minWidth").get<int>();
    out.min_height = w.at("minHeight").get<int>();
    // The one optional key: when absent the window is created, so only an explicit false holds it
    // back.
    out.create = w.value("create", true);
    if (out.label.empty()) throw std::runtime_error("window without a label");
    return out;
}

}  // namespace

ContextResult build_context(std::string_view app_json, std::string_view package_json,
                            std::string_view permissions_json) {
    ContextResult result;
    try {
        json app = json::parse(app_json);
        json pkg = json::parse(package_json);
        // Filled as a local and moved into the result as the last step, so a throw halfway leaves
        // result.context empty.
        AppContext ctx;
        AppConfig& c = ctx.config;
        c.product_name = str(app, "productName");
        c.version = str(app, "version");
        c.identifier = str(app, "identifier");
        c.frontend_dist = app.at("build").at("frontendDist").get<std::string>();
        const json& a = app.at("app");
        for (const auto& w : a.at("windows")) c.windows.push_back(window_from(w));
        if (c.windows.empty()) throw std::runtime_error("the window list is empty");
        c.csp = a.at("security").at("csp").get<std::string>();
        c.with_global_invoke = a.at("withGlobalInvoke").get<bool>();
        c.enable_gtk_app_id = a.at("enableGTKAppId").get<bool>();
        const json& b = app.at("bundle");
        c.bundle_active = b.at("active").get<bool>();
        c.bundle_icons = b.at("icon").get<std::vector<std::string>>();
        const json& u = app.at("plugins").at("updater");
        c.updater.endpoints = u.at("endpoints").get<std::vector<std::string>>();
        c.updater.pubkey = str(u, "pubkey");
        c.updater.require_signed_version = u.at("requireSignedVersion").get<bool>();
        c.updater.install_mode = u.at("windows").at("installMode").get<std::string>();

        auto version = platform::parse_semver(c.version);
        if (!version) throw std::runtime_error("version \"" + c.version + "\" is not a semantic version");
        ctx.package.name = c.product_name;
        ctx.package.version = *version;
        auto authors = pkg.at("authors").get<std::vector<std::string>>();
        // Joins with a colon between entries only: ["A", "B"] gives "A:B", one author has no
        // colon, and an empty list gives an empty string.
        for (size_t i = 0; i < authors.size(); ++i)
            ctx.package.authors += (i ? ":" : "") + authors[i];
        ctx.package.description = str(pkg, "description");
        ctx.package.package_name = str(pkg, "name");
        // An empty text, the default argument, skips the resolver and leaves ctx.permissions as
        // constructed.
        if (!permissions_json.empty()) {
            std::string error;
            auto permissions = shell::acl::resolve(permissions_json, &error);
            if (!permissions) throw std::runtime_error("permissions: " + error);
            ctx.permissions = std::move(*permissions);
        }
        result.context = std::move(ctx);
    } catch (const std::exception& e) {
        result.error = std::string("generated context: ") + e.what();
    }
    return result;
}

namespace {

struct BuilderJob {
    ContextResult result;
};

void* builder_main(void* arg) {
    // Linux limits thread names to 15 characters; this one has 13.
    pthread_setname_np(pthread_self(), "ctx-generated");
    auto* job = static_cast<BuilderJob*>(arg);
    job->result = build_context(embedded::app_json(), embedded::package_json(), embedded::permissions_json());
    return nullptr;
}

}  // namespace

AppContext app_context() {
    BuilderJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kBuilderStack);
    pthread_t thread;
    // pthread_create returns the error number instead of setting errno, which is why rc goes to
    // strerror.
    int rc = pthread_create(&thread, &attr, builder_main, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::fflush(stderr);
        std::_Exit(101);
    }
    // The thread writes into job on this stack frame, so the join must come before job is read or
    // goes out of scope.
    pthread_join(thread, nullptr);
    if (!job.result.context) {
        std::fprintf(stderr, "%s\n", job.result.error.c_str());
        std::fprintf(stderr, "failed to create the generated application context\n");
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*job.result.context);
}

}  // namespace app
