#include <string>
#include <vector>

#include "internal/cli/command.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  (void)words;
  return 0;
}
