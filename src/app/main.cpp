#include <cstdio>

int main(int, char**) {
  std::fprintf(stderr, "corvella-desktop: the start-up sequence is not built yet\n");
  return 2;
}
