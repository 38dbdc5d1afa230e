#include <cstdio>

int main() {
  std::puts("vardune " VARDUNE_VERSION);
  return 0;
}
