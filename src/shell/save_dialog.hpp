// The native "save as" dialog for files the pages hand to the native side.
#pragma once

#include <optional>
#include <string>

namespace shell {

struct SaveDialogRequest {
    std::string title;         // window title
    std::string default_name;  // file name offered in the name field
    std::string filter_name;   // label of the file type filter, e.g. "PDF-Dokumente"
    std::string filter_pattern;  // e.g. "*.pdf"
};

// Shows a modal save dialog over the window "main" on the GUI thread (the
// desktop's file chooser portal where it has one) and waits for the user.
// Answers the chosen path, or nullopt when the dialog was cancelled or closed.
// Called from a worker thread only: it blocks until the dialog ends. The
// dialog never asks to replace a file; the caller refuses existing ones.
std::optional<std::string> ask_save_path(const SaveDialogRequest& request);

// The folder the dialog opens in: the user's documents folder (the XDG
// special folder, null when none is configured) when it is an existing
// folder, else the home folder, else the root. Never the working folder,
// which for a started program is wherever the launcher happened to be.
std::string initial_save_folder(const char* documents, const std::string& home);

}  // namespace shell
