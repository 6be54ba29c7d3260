// A private D-Bus session bus, optionally with its own unlocked
// gnome-keyring, for one test: the process's DBUS_SESSION_BUS_ADDRESS points
// at it while the object lives. Parallel tests never share a keyring entry,
// and a test may lock its keyring or run with no Secret Service at all.
//
//   testsupport::PrivateKeyring keyring;   // bus + unlocked keyring
//   keyring.lock(); ... keyring.unlock();
//   testsupport::PrivateBus bare;          // a bus with no Secret Service
//
// GLib and libsecret keep one session bus per process, so a test that uses
// one of these starts with KELVO_ONE_BUS_PER_PROCESS(): when the process
// runs other tests too (a direct run of the test binary rather than ctest),
// the test re-runs itself alone in a child process.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Runs real daemons as children whose lifetime follows a C++ object. PrivateBus makes a temporary
// folder, starts dbus-daemon there, reads its address from a pipe and puts that into the process
// environment. PrivateKeyring builds on the finished bus: it starts gnome-keyring-daemon with
// redirected home folders, feeds it the password on standard input and polls until it answers.
// Teardown runs the other way: keyring, bus, environment, folder. The environment is shared by the
// whole process, so nested objects must end in reverse order of creation for the earlier address
// to come back.
extern char** environ;

namespace testsupport {

// Used both for the daemon's first unlock and by unlock(), which works only while the two agree.
inline constexpr const char* kKeyringPassword = "kelvo-test";

// Starts argv[0], looked up on PATH, with exactly the given environment; argv must not be empty. A
// negative in_fd or out_fd means /dev/null, and standard error goes there in any case. Returns -1
// when the spawn fails; otherwise the caller owns the child and has to reap it, as end_child does.
inline pid_t spawn_with(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd,
                        int out_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The spawn call wants writable char pointers, so it gets pointers into local copies, which
    // must outlive the call.
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> ca, ce;
    for (auto& s : a) ca.push_back(s.data());
    ca.push_back(nullptr);
    for (auto& s : e) ce.push_back(s.data());
    ce.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, a[0].c_str(), &fa, nullptr, ca.data(), ce.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// The guard keeps 0 and -1 away from kill, where they would signal the test's own process group or
// every process it may reach. Resetting pid to -1 makes a second call do nothing. Waits without
// limit for the child to end after SIGTERM.
inline void end_child(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
}

// True when the calling test must return because a child ran it instead.
inline bool delegated_to_child() {
    auto* unit = ::testing::UnitTest::GetInstance();
    // Either condition means this process may use its one session bus for the current test. The
    // variable also stops a child from spawning a further child; only its presence counts, not its
    // value.
    if (getenv("KELVO_TEST_CHILD") || unit->test_to_run_count() == 1) return false;
    const auto* info = unit->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("KELVO_TEST_CHILD=1");
    std::vector<std::string> argv = {"/proc/self/exe", filter};
    pid_t pid = -1;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> ca, ce;
    for (auto& a : argv) ca.push_back(a.data());
    ca.push_back(nullptr);
    for (auto& a : env) ce.push_back(a.data());
    ce.push_back(nullptr);
    int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, ca.data(), ce.data());
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end gone, the read loop ends when the child's output does, and at
    // once if the spawn failed. Reading comes before waitpid so that a child with much output
    // cannot block on a full pipe.
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = -1;
    if (rc == 0) waitpid(pid, &status, 0);
    // A failing child becomes a failure of the calling test, with the child's whole output as the
    // message. The result is true even then, so the body is not run a second time here.
    EXPECT_TRUE(rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    return true;
}

// The bare return leaves the function that uses the macro, so it belongs directly in a test body,
// ahead of anything that makes GLib or libsecret connect.
#define KELVO_ONE_BUS_PER_PROCESS() \
    if (::testsupport::delegated_to_child()) return

// After construction the bus is listening and the environment names it, so programs started with
// the inherited environ, as run_process does by default, reach it too. Setup failures throw
// std::runtime_error.
class PrivateBus {
public:
    PrivateBus() {
        char tmpl[] = "/tmp/kelvo-bus.XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        // No service directories: nothing is activated on demand, so a bus
        // without a running keyring really has no Secret Service.
        std::ofstream(dir_ + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
               "<busconfig><type>session</type><listen>unix:dir="
            << dir_
            << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
        // The unnamed stream above closed at the end of its statement, so the configuration is
        // fully written before the daemon reads it.
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // The printed address doubles as the ready signal: the read below blocks until it arrives,
        // or until the daemon exits and the pipe ends. --nofork keeps bus_pid_ the pid of the
        // daemon itself, which end_child relies on.
        bus_pid_ = spawn_with({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--print-address=1"},
                              env_without_bus(), -1, out[1]);
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        close(out[0]);
        if (bus_pid_ <= 0 || line.empty()) throw std::runtime_error("dbus-daemon did not start");
        address_ = line;
        const char* prev = getenv("DBUS_SESSION_BUS_ADDRESS");
        // Tells a variable that was unset from one that was empty, so the destructor can restore
        // either state.
        had_previous_ = prev != nullptr;
        if (prev) previous_ = prev;
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    virtual ~PrivateBus() {
        end_child(bus_pid_);
        if (had_previous_) setenv("DBUS_SESSION_BUS_ADDRESS", previous_.c_str(), 1);
        else unsetenv("DBUS_SESSION_BUS_ADDRESS");
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) std::perror("rm");
    }
    // A copy would end the same daemon and delete the same folder a second time.
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    const std::string& dir() const { return dir_; }

    // A fresh connection to this bus (caller unrefs).
    GDBusConnection* connect() const {
        // Connects by address instead of using GLib's shared session bus, which may be tied to
        // another address. The message bus flag makes GLib send the Hello call that a bus demands
        // first. No error is collected: failure shows only as null.
        return g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }

protected:
    static std::vector<std::string> env_without_bus() {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string s(*e);
            // rfind with position 0 is a prefix test: "DISPLAY=:0" is dropped, "MY_DISPLAY=:0"
            // stays.
            if (s.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || s.rfind("DISPLAY=", 0) == 0) continue;
            env.push_back(s);
        }
        return env;
    }
    std::string dir_;
    std::string address_;
    pid_t bus_pid_ = -1;

private:
    bool had_previous_ = false;
    std::string previous_;
};

class PrivateKeyring : public PrivateBus {
public:
    PrivateKeyring() {
        for (const char* sub : {"/home", "/data", "/runtime"}) mkdir((dir_ + sub).c_str(), 0700);
        std::vector<std::string> env;
        // The base constructor has already set the private address in environ. It is filtered out
        // here and added once below, and the home and XDG entries are replaced likewise, so the
        // daemon gets one value for each and keeps its files under dir_.
        for (auto& s : env_without_bus()) {
            if (s.rfind("HOME=", 0) == 0 || s.rfind("XDG_DATA_HOME=", 0) == 0 || s.rfind("XDG_RUNTIME_DIR=", 0) == 0)
                continue;
            env.push_back(s);
        }
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
        env.push_back("HOME=" + dir_ + "/home");
        env.push_back("XDG_DATA_HOME=" + dir_ + "/data");
        env.push_back("XDG_RUNTIME_DIR=" + dir_ + "/runtime");
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        keyring_pid_ = spawn_with({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env,
                                  in[0], -1);
        close(in[0]);
        ssize_t w = write(in[1], kKeyringPassword, std::char_traits<char>::length(kKeyringPassword));
        (void)w;
        // Closing the write end marks the end of the password; no newline is sent.
        close(in[1]);
        GDBusConnection* bus = connect();
        bool owned = false;
        // Asks the bus itself who owns the name, up to 200 times with 50 ms between, so about 10
        // seconds of pauses. Without a connection the loop is skipped and the check below throws.
        for (int i = 0; i < 200 && bus && !owned; ++i) {
            GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", "org.freedesktop.secrets"),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                      nullptr);
            if (r) {
                gboolean b = FALSE;
                g_variant_get(r, "(b)", &b);
                g_variant_unref(r);
                owned = b;
            }
            if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (bus) g_object_unref(bus);
        if (!owned) throw std::runtime_error("gnome-keyring did not start");
        // The daemon answers before the login keyring is unlocked: wait for it.
        for (int i = 0; i < 100 && !default_unlocked(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Runs before the base destructor, so the keyring daemon ends while its bus and folder still
    // exist.
    ~PrivateKeyring() override { end_child(keyring_pid_); }

    // Locks the default collection (as a screen lock or `Lock` would).
    bool lock() { return call_secret("Lock", g_variant_new("(ao)", collections())); }

    // Unlocks it again with the keyring password, without a prompt.
    bool unlock() {
        GDBusConnection* bus = connect();
        if (!bus) return false;
        bool ok = false;
        // A Secret Service session belongs to the connection that opened it, so the unlock call
        // below has to use this same bus object. "plain" means the password is passed without
        // encryption.
        GVariant* session = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (session) {
            GVariant* out = nullptr;
            const char* path = nullptr;
            // The & borrows path from session, which therefore must stay alive until master is
            // built; out is a reference of its own and is released separately.
            g_variant_get(session, "(v&o)", &out, &path);
            GVariant* params = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
            GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kKeyringPassword,
                                                        std::char_traits<char>::length(kKeyringPassword), 1);
            // The tuple is session path, parameters (empty for "plain"), secret bytes and content
            // type. Each @ takes over a floating value, so params, value and master need no unref.
            GVariant* master = g_variant_new("(o@ay@ays)", path, params, value, "text/plain");
            GVariant* r = g_dbus_connection_call_sync(
                bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", master), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            ok = r != nullptr;
            if (r) g_variant_unref(r);
            g_variant_unref(out);
            g_variant_unref(session);
        }
        g_object_unref(bus);
        return ok;
    }

    // False also covers a failed connection or a missing reply, so it means "not known to be
    // unlocked". That lets the constructor poll it while the collection is still coming up.
    bool default_unlocked() {
        GDBusConnection* bus = connect();
        if (!bus) return false;
        GVariant* r = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login",
            "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        g_object_unref(bus);
        if (!r) return false;
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        bool locked = g_variant_get_boolean(v);
        g_variant_unref(v);
        g_variant_unref(r);
        return !locked;
    }

private:
    // The same collection path is written out in unlock and default_unlocked; all three must name
    // one collection.
    static GVariantBuilder* collections() {
        auto* b = g_variant_builder_new(G_VARIANT_TYPE("ao"));
        g_variant_builder_add(b, "o", "/org/freedesktop/secrets/collection/login");
        return b;
    }
    // True means the service answered without an error within 5 seconds; what the reply says is
    // not looked at.
    bool call_secret(const char* method, GVariant* args) {
        GDBusConnection* bus = connect();
        if (!bus) return false;
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        g_object_unref(bus);
        if (r) g_variant_unref(r);
        return r != nullptr;
    }
    pid_t keyring_pid_ = -1;
};

}  // namespace testsupport
