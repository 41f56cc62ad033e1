// The ZerinRpcService program.
#include "zv_service_host.h"

int main(int argc, char** argv) { return zv_ServiceProcessMain(argc, argv); }
