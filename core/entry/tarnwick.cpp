#include "core/main.h"

int main(int argc, char** argv) { return tw::tarnwickMain(argc, argv); }
