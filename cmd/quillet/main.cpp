/*
 * Program entry: hands the arguments to runMain and returns its status.
 */
#include "cmd/quillet/commands.h"

int main(int argc, char** argv) { return vt::quillet::runMain(argc, argv); }
