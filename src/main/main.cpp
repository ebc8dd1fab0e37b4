// VIDivovad: the CD/DVD burning server; started as VUDavazar or ZIZaroruvo
// it is the account tool of that name.
#include "daemon/Daemon.h"

int main(int argc, char** argv) { return vd::programMain(argc, argv); }
