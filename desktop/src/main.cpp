/*
 * Hands the process's arguments to run_main and exits with its result.
 */
#include "desktop/startup/startup.h"

int main(int argc, char** argv) { return kelvora::run_main(argc, argv); }
