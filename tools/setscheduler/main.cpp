/*
 * Passes the command line to setSchedulerMain and returns its exit status.
 */
#include "SetScheduler.h"

int main(int argc, char** argv) { return vd::setscheduler::setSchedulerMain(argc, argv); }
