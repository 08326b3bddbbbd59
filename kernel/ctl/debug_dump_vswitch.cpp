// The kind-5 debug-detail dump: the adapter's NIC switch, one VPort with its queue
// pairs, or the virtual functions.
#include "ctl/debug_dump.h"

#include "ctl/debug_dump_writers.h"
#include "nic/adapter.h"
#include "virt/vswitch.h"

NTSTATUS vswitch_dump(NicCtx* Adapter, const UCHAR* Request, dump_cursor* Cursor)
{
    UNREFERENCED_PARAMETER(Request);
    Cursor->level = 1;
    if (!Adapter->IsVSwitch || Adapter->VSwitch == NULL) return STATUS_SUCCESS;
    // TODO(virtualization: the switch parameters, the VPort records with their queue
    // pairs and the VF records that the NIC switch OIDs fill; until they exist the
    // switch has nothing to show)
    return STATUS_SUCCESS;
}
