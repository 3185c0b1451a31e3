/*
 * Exits with status 0 whenever run returns, whatever ended it.
 */
#include "shim/app.h"

int main(int argc, char** argv) {
  shim::run(argc, argv);
  return 0;
}
