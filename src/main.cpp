/*
 * Hands the arguments to lib::run and returns its result as the exit code.
 */
#include "lib/run.hpp"

int main(int argc, char** argv) { return lib::run(argc, argv); }
