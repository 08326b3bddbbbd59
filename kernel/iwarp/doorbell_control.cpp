// Doorbell flow control of the RDMA provider.
#include "iwarp/doorbell_control.h"

int xriw_uld_control(xriw_uld_context* Context, int Command)
{
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Command);
    // TODO(RDMA provider: stop, resume and recover queue doorbells)
    return 0;
}
