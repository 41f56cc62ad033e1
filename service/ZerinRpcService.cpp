// The ZerinRpcService program.
#include "zv_service_host.h"

int main(int argc, char** argv) {
    zvp_service_block_stop_signal();  // before the platform starts any thread
    return zv_ServiceProcessMain(argc, argv);
}
