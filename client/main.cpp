// The client program; see driver.h.
#include "driver.h"

using namespace posting;

int main(int argc, char **argv) { return client::runClient(argc, argv); }
