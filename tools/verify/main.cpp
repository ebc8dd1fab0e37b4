/*
 * Hands the command line to verifyMain and returns its status.
 */
#include "Verify.h"

int main(int argc, char** argv) { return vd::verify::verifyMain(argc, argv); }
