// The worker's run with a start-up that is held until standard input ends, so that tests can send
// signals while it starts. Usage: marlit-held-start <configuration file>

#include <unistd.h>

#include "app/app.h"
#include "logger/logger.h"
#include "util/context/context.h"

int main(int argc, char** argv) {
  using namespace marlit;
  if (argc != 2) return 2;
  logger::SetVersion("v3.0.9");
  const util::Context root = logger::NewTagContext(util::Context::Background(), "__main__");
  app::SetComponentBuilder([]() -> errors::Result<app::Components> {
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return app::Components{[] {}, [] { return true; }};
  });
  auto status = app::Run(root, {app::SetConfigFile(argv[1]), app::SetVersion("v3.0.9")});
  if (!status.ok()) logger::WithContext(root).Errorf("{}", status.error().message());
  return 1;
}
