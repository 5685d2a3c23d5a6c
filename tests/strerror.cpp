// Prints the C library's text for each error number on its command line, one
// a line. Built with the same C library as the tovlek under test, it tells
// the tests what that tovlek's failure lines say.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) puts(strerror(atoi(argv[i])));
  return 0;
}
