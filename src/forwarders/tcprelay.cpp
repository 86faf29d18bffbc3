// The TCP relay engine.
#include "forwarder.h"

uint32_t TcpRelayThread(void *)
{
    return 0;
}
