// Trigger intake: the practice software starts the client with
// "--gdt-import C:\GDT\kelvo.gdt"; whether that reaches this process directly
// or forwarded from a second start, the argument vector comes here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gdt_import/queue.hpp"

namespace gdt_import {

// What the hand-off needs of the running application. Both calls may come
// from any thread; the shell's side brings them to the GUI thread.
class Host {
public:
    virtual ~Host() = default;
    // The native event "kelvo-gdt" with the revision, to every page.
    virtual void emit_gdt_event(uint64_t revision) = 0;
    // Un-minimise, show and focus the window "main", if it exists.
    virtual void raise_main_window() = 0;
};

// Where the hand-off reads the binding of the signed-in session. The session
// belongs to a module above this one, so the application layer hands its
// reader in before the first argument vector arrives.
using BindingSource = CurrentBinding (*)();
void set_binding_source(BindingSource source);

// The binding of the signed-in session now (none when nobody is signed in,
// or when no source was handed in).
CurrentBinding current_binding();

// Handles an argument vector (entry 0 the program). Does nothing unless
// entry 1 is "--gdt-import"; then opens a new event, tells the page, and for
// a valid trigger reads the trigger file on a reader thread. Never fails.
void receive(const std::shared_ptr<Host>& host, const std::vector<std::string>& argv, Queue& q = QUEUE);

// Emits "kelvo-gdt" with the revision and brings the window forward.
void notify(const std::shared_ptr<Host>& host, uint64_t revision);

// Test seams: the pause between read attempts, and waiting until every
// reader thread has finished.
void set_read_pause_for_test(std::chrono::milliseconds pause);
void wait_for_readers_for_test();

inline constexpr int kReadAttempts = 10;
inline constexpr std::chrono::milliseconds kReadPause{100};

}  // namespace gdt_import
