// Links libgcrypt's static MinGW build and starts it: prints its version.
#include <gcrypt.h>

#include <cstdio>

int main() {
  const char* version = gcry_check_version(nullptr);
  if (version == nullptr) {
    return 1;
  }
  std::printf("libgcrypt %s\n", version);
  return 0;
}
