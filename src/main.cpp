// Entry point: turns the command line into UTF-8 and hands it to the run.
#include "platform/system/system.h"
#include "run.h"

int main(int argc, char** argv) {
  // A parent that stops reading the output must not end the run before the crash is filed and
  // posted.
  platform::IgnoreBrokenPipes();
  return crashreport::Run(platform::Arguments(argc, argv));
}
