// Entry point: turns the command line into UTF-8 and hands it to the run.
#include "platform/system/system.h"
#include "run.h"

int main(int argc, char** argv) { return crashreport::Run(platform::Arguments(argc, argv)); }
