/*
 * Hands control to the app module's run, whose return value becomes the process exit status.
 */
#include "app/program.h"

int main(int argc, char** argv) { return brunq::app::run(argc, argv); }
