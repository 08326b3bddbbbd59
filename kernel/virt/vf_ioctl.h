// The control-device requests a virtual function serves, and the trace-flag rows both
// personalities' trace-settings texts use.
#pragma once

#include <wdm.h>

// Writes one row "%-25s   %s\n" (a blank and the flag's name, "TRACE_FLAG_INIT" ...) per
// set flag that has a name, in bit order, into the row table from FirstRow, while rows
// stay below RowLimit (the rows the answer holds). Returns the next free row.
ULONG _PrintTraceFlagNames(PVOID RowTable, ULONG FirstRow, ULONG Flags, ULONG RowLimit);
