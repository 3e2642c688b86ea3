#include <cstdio>

int main() {
  std::fputs("ombrel-server: not yet serving\n", stderr);
  return 0;
}
