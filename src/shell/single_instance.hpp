// Single instance on the D-Bus session bus: the first start owns a
// well-known name derived from the application identifier; a later start
// forwards its argument vector (as bytes) and working directory to it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace shell::single_instance {

enum class Outcome {
    primary,      // this process owns the name
    handed_over,  // another process owns it and took the hand-over
    no_bus,       // no session bus: runs without single-instance service
    failed,       // the owner did not take the hand-over
};

using Receiver = std::function<void(std::vector<std::string> argv, std::string cwd)>;

// Owns the name or hands over (GUI thread, before the loop runs). The
// receiver runs on the GUI thread for every later start.
Outcome acquire(const std::string& identifier, const std::vector<std::string>& argv, Receiver receiver);

// Gives the name up (idempotent); a later start becomes the owner.
void release();

// Bus name and object path for an identifier: elements that would start
// with a digit get a letter in front; characters a path cannot hold become "_".
std::string bus_name(const std::string& identifier);
std::string object_path(const std::string& identifier);

}  // namespace shell::single_instance
