// The application id: the one name under which the client registers with the
// desktop (program class, desktop entry, icon), the session bus and the
// Secret Service. Names derived from it are spelt out from the macro, so
// that they stay literals and cannot drift from it.
#pragma once

#define KELVO_APP_ID "de.kelvo.client"

namespace platform {
inline constexpr const char* kAppId = KELVO_APP_ID;
}  // namespace platform
