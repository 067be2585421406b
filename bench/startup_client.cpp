// The client's window, started exactly as the program starts it.
#include "main_window.h"
#include "startup_probe.h"

int main(int argc, char* argv[]) { return runProbe<Tostrak_binary_client>(argc, argv); }
