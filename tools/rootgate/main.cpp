#include "RootGate.h"

int main(int argc, char** argv) { return vd::rootgate::rootGateMain(argc, argv); }
