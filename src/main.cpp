/*
 * Hands the process arguments to qz::runMain and exits with its result.
 */
#include "cli.hpp"

int main(int argc, char** argv) {
  return qz::runMain(argc, argv);
}
