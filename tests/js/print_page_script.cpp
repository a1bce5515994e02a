// Prints the page script exactly as the game window injects it, so the
// script tests run the client's own text.
#include <iostream>

#include "game.hpp"

int main() {
  std::cout << quenmar::page_script();
  return 0;
}
