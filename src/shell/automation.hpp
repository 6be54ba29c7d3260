// WebDriver automation. Only the test build (kelvo-client-automation) links
// automation_on.cpp; the shipped executable links automation_off.cpp, which
// holds no automation code at all.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

#include "shell/assets.hpp"

namespace shell::automation {
// True in the test build: views are created for automation.
bool enabled();
// Whether this process takes part in single-instance forwarding: always in
// the shipped build; in the test build only when the test asks for it with
// KELVO_AUTOMATION_SINGLE_INSTANCE=1 (a hand-off from a second start to the
// driven client), since a running client would capture the driver's start.
bool single_instance();
// Allows automation on the context and hands the window "main" to sessions.
void attach(WebKitWebContext* context);
// Test-only pages: a file directly in the folder named by KELVO_TEST_PAGES
// whose name no embedded file has, served beside the embedded front end so
// that a fixture reaches the shipped sheets and scripts by the same relative
// URLs as the real pages (and gets the page policy like them). Always
// nullopt in the shipped build, so the asset map holds no fixture.
std::optional<assets::Response> test_file(std::string_view path, std::string_view policy);
// The page the start-up self-test opens in place of the start page: the
// test-only file named by KELVO_TEST_SMOKE_PAGE (served from KELVO_TEST_PAGES),
// so that tests can drive the self-test's failure paths. Always nullopt in
// the shipped build.
std::optional<std::string> smoke_page();
// The answer the end-to-end tests give to the save dialog in place of a
// user: the first line of the file named by KELVO_TEST_SAVE_ANSWER, read at
// the moment the dialog would open (a path is the choice; an empty file is
// a cancel). nullopt, and so the real dialog, when the variable is unset or
// the file does not exist, and always in the shipped build.
std::optional<std::optional<std::string>> save_dialog_answer();
}  // namespace shell::automation
