#include <cstdio>

int main() {
  std::puts("vesk");
  return 0;
}
