// Asynchronous events of the device's queues.
#include "nic/trace_log.h"

#include "iwarp/events.h"

void xriw_ev_handler(xriw_dev* dev, ULONG qid, ULONG index)
{
    UNREFERENCED_PARAMETER(dev);
    UNREFERENCED_PARAMETER(qid);
    UNREFERENCED_PARAMETER(index);
    // TODO(completion queues: find the CQ of the ingress queue and call its completion
    // handler; no CQ exists yet)
}

void xriw_ev_dispatch(xriw_dev* dev, const UCHAR* msg)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(completion queues: the QP or CQ the error completion names and its event)
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CQ, "async error completion (opcode 0x%x) not handled yet",
             (ULONG)msg[0]);
}
