// The client program; see driver.h.
#include "driver.h"

int main(int argc, char **argv) { return client::runClient(argc, argv); }
