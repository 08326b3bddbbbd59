// Whether a logical unit of a session has a LUN reset in progress, as the iSCSI
// library asks before it answers an R2T.
#include "driver/logical_units.h"

BOOLEAN IsLunResetPending(iscsi_session* session, ULONG lun)
{
    if (lun >= ISCSI_LUN_ENTRIES || session->extra == NULL) return FALSE;
    // Set by ResetLogicalUnit and cleared by its completion under the entry's lock; the
    // receive path only peeks.
    return ReadUCharAcquire(&QviserLuEntry(session, lun)->resetPending) != 0 ? TRUE : FALSE;
}
