// What the iSCSI library asks of the driver when a connection ends.
//
// TODO(connection and session teardown): marking a connection closed (target pause or
// bus change, close reason and type) and the close, abort and destroy work. Until then
// nothing is marked and the requests are only traced.
#include "driver/trace.h"

#include "iscsi/driver_services.h"

NTSTATUS MarkConnectionAsClosed(iscsi_connection* connection, ULONG close_type, ULONG close_value, ULONG close_reason)
{
    UNREFERENCED_PARAMETER(connection);
    UNREFERENCED_PARAMETER(close_value);
    QVISER_TRACE(TRACE_LEVEL_WARNING, QVISER_TRACE_DRIVER, "close type %u reason %u not handled", close_type,
                 close_reason);
    return STATUS_UNSUCCESSFUL;
}

void AbortConnReq(iscsi_connection* connection) { UNREFERENCED_PARAMETER(connection); }
void CloseConnReq(iscsi_connection* connection) { UNREFERENCED_PARAMETER(connection); }
void SendAbortRpl(iscsi_connection* connection) { UNREFERENCED_PARAMETER(connection); }
void DestroyConnReq(iscsi_connection* connection) { UNREFERENCED_PARAMETER(connection); }
