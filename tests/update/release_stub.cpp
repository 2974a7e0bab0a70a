// A release that the Windows installation test installs: says which it is,
// and carries the version marker of that version, as every build does.
#include <cstdio>

[[gnu::used]] static const char k_version_marker[] = "\0VELARION-VERSION:" VC_RELEASE_VERSION;

int main() {
  std::puts("release " VC_RELEASE_VERSION);
  return 0;
}
