// WebDriver automation. Only the test build (kelvo-client-automation) links
// automation_on.cpp; the shipped executable links automation_off.cpp, which
// holds no automation code at all.
#pragma once

#include <webkit2/webkit2.h>

namespace shell::automation {
// True in the test build: views are created for automation and the process
// is not single-instance (a running client would capture the driver's start).
bool enabled();
// Allows automation on the context and hands the window "main" to sessions.
void attach(WebKitWebContext* context);
}  // namespace shell::automation
