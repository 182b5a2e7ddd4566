// The smallest C++ program that loads the same run time as orvo-fetch (the
// C++ library, its exception and string support): its peak resident memory
// is the floor under any C++ tool built the same way.
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return args.empty() ? 1 : 0;
}
