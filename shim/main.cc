#include "shim/mac.h"

int main(int argc, char** argv) {
  mac::run(argc, argv);
  return 0;
}
