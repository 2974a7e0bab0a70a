// velarion-manual DATE FILE: writes the program's manual page, dated DATE
// (YYYY-MM-DD), into FILE. The build runs it; it is not installed.
#include "cli/manual.hpp"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: velarion-manual DATE FILE\n", stderr);
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << studio::manual_page(argv[1]);
  out.close();
  if (!out) {
    std::fprintf(stderr, "velarion-manual: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
