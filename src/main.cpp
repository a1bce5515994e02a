/*
 * Hands the command line to run, which never returns.
 */
#include "lib.hpp"

int main(int argc, char** argv) { quenmar::run(argc, argv); }
