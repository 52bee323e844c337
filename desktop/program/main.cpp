/*
 * Hands the command line to run_app; the exit status is zero whenever that returns.
 */
#include "qen/desktop/app.hpp"

int main(int argc, char** argv) { qen::desktop::run_app(argc, argv); }
