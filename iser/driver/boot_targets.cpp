// Boot targets.
//
// TODO(boot targets: iBFT discovery and boot receive): locating the table (firmware table
// query, then the memory scan), parsing it into the boot login, and the boot-receive
// state machine. Until then no iBFT is found and no boot login is made.
#include "driver/boot_targets.h"

#include "driver/trace.h"

BOOLEAN IsIbftPresent(void) { return FALSE; }

NTSTATUS QviscsiIbftInit(iSCSIHBAExtension* extension)
{
    UNREFERENCED_PARAMETER(extension);
    return STATUS_UNSUCCESSFUL;
}

void DestroyBootRecv(void) { QVISER_TRACE(TRACE_LEVEL_INFORMATION, QVISER_TRACE_DRIVER, "boot receive ends"); }
