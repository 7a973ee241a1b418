// The start-up reference: the least a C++ program built like corvane costs to run.
#include <iostream>

int main() {
  std::cout << "hello, world\n";
  return 0;
}
