// The client program as tests run it: its writes commit the fault that
// DPF_CLIENT_FAULT names (write_faults.h).
#include "client_faults.h"
#include "posting/client/driver.h"

using namespace posting;

int main(int argc, char **argv) { return client::runClient(argc, argv, faults::writeFaultsFromEnvironment); }
