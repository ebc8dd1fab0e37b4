/*
 * Passes the command line and the build's configuration path to rootGateMain.
 */
#include "DaemonUser.h"
#include "RootGate.h"

#ifndef VD_HELPER_CONFIG_ROOT
#define VD_HELPER_CONFIG_ROOT vd::helper::kDefaultConfigRoot
#endif

int main(int argc, char** argv) { return vd::rootgate::rootGateMain(argc, argv, VD_HELPER_CONFIG_ROOT); }
