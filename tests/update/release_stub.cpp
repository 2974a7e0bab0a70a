// The release that the Windows installation test installs: says which it is.
#include <cstdio>

int main() {
  std::puts("release 1.0.2");
  return 0;
}
