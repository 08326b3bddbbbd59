// The trace-flag rows of the trace-settings text.
#include "nic/trace_log.h"  // before anything that includes <wppstub.h>

#include "virt/vf_ioctl.h"

#include <ntstrsafe.h>

#include "ctl/row_table.h"

ULONG _PrintTraceFlagNames(PVOID RowTable, ULONG FirstRow, ULONG Flags, ULONG RowLimit)
{
    ULONG row = FirstRow;
    for (ULONG bit = 0; bit < 32 && row < RowLimit; bit++) {
        const char* name = TraceFlagName(Flags & (1u << bit));
        if (name == NULL) continue;
        CHAR full[32];
        (void)RtlStringCbPrintfA(full, sizeof(full), "TRACE_FLAG_%s", name);
        G7Nic_RowPrintf(RowTable, row++, "%-25s   %s\n", " ", full);
    }
    return row;
}
