#pragma once

namespace app {
// Process entry behind main(): command-line modes or the normal start.
int run(int argc, char** argv);
}  // namespace app
