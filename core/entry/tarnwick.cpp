/*
 * Starts the program, giving tarnwickMain a factory for the GTK shell.
 */
#include "core/main.h"
#include "platform/shell/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  return tw::tarnwickMain(argc, argv, [] { return tw::makeGtkShell(); });
}
