/*
 * Passes the command line to run_wavelark and returns its result as the exit code.
 */
#include "player/startup.h"

int main(int argc, char** argv)
{
    return run_wavelark(argc, argv);
}
