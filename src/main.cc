#include <cstdio>

int main() {
  std::fprintf(stderr, "not yet\n");
  return 1;
}
