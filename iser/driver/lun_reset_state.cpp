// Whether a logical unit of a session has a LUN reset in progress, as the iSCSI
// library asks before it answers an R2T.
#include "iscsi/driver_services.h"

BOOLEAN IsLunResetPending(iscsi_session* session, ULONG lun)
{
    // TODO(logical-unit entries and LUN reset): answer the reset-pending byte of the
    // session's entry for `lun`, which ResetLogicalUnit sets and its completion clears.
    // Until the entries and the reset exist no LUN reset can be in progress.
    UNREFERENCED_PARAMETER(session);
    UNREFERENCED_PARAMETER(lun);
    return FALSE;
}
