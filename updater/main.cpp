#include <string>
#include <vector>

#include "platform/platform.h"
#include "updater/update.h"

int main(int argc, char** argv) {
  // UTF-8 arguments, also on Windows: the version text in any alphabet.
  const std::vector<std::string> arguments = platform::ProgramArguments(argc, argv);
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  return update::RunUpdate(static_cast<int>(pointers.size()), pointers.data(), RealTransferApi());
}
