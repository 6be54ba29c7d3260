#include "shell/normal_start.hpp"

#include <cstdio>
#include <cstdlib>

#include "lib/app_context.hpp"

namespace shell {

void normal_start(const std::vector<std::string>&) {
    lib::AppContext ctx = lib::app_context();
    (void)ctx;
    std::fprintf(stderr, "Velquaris konnte nicht gestartet werden: no window shell in this build\n");
    std::exit(101);
}

}  // namespace shell
