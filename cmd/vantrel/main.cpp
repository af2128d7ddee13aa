/*
 * Hands the arguments to runMain, whose result becomes the exit status.
 */
#include "cmd/vantrel/root.h"

int main(int argc, char** argv) { return vt::vantrel::runMain(argc, argv); }
