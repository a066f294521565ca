/*
 * Program entry: hands the command line to stellwick_main and returns its status.
 */
#include "pipeline/app.h"

int main(int argc, char** argv) { return stellwick::stellwick_main(argc, argv); }
