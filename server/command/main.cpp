// The `fenra-server` command: the node's command line over the core library, the same one
// that fenra_server.main() runs from sys.argv. A failure is one line on standard error and exit
// status 1; a SIGTERM that stopped the node ends the process by SIGTERM.

#include <exception>
#include <string>
#include <vector>

#include "fenra/server/error.hpp"
#include "fenra/server/serve.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  try {
    fenra::server::run_main_command(args);
  } catch (const std::exception& error) {
    fenra::server::write_stderr("fenra-server: " + fenra::server::failure_text(error) + "\n");
    return 1;
  }
  return 0;
}
