// Row tables: the answer form of the control device's text codes (statistics, adapter,
// queue and trace texts, filter lists). +0 holds the row count, rows of 200 bytes follow
// from +4; each row is one NUL-terminated line and the bytes after its text are zero;
// byte 199 of a header row is 0xFF.
//
// Every write is bounded by its row: a line that would not fit is cut, and byte 199 never
// receives text, so a header row keeps its mark.
#pragma once

#include <wdm.h>

#include "ctl/ioctl_codes.h"

// The rows that fit in an output of OutputLength bytes (0 below one row).
inline ULONG G7Nic_RowsThatFit(ULONG OutputLength)
{
    return OutputLength < G7NIC_ROW_TABLE_MIN ? 0 : (OutputLength - 4) / G7NIC_ROW_SIZE;
}

inline PCHAR G7Nic_Row(PVOID Table, ULONG Row) { return (PCHAR)Table + 4 + (ULONG64)Row * G7NIC_ROW_SIZE; }

// Clears the row and writes the formatted line into it.
void G7Nic_RowPrintf(PVOID Table, ULONG Row, const char* Format, ...);
// Appends the formatted text at the row's current end.
void G7Nic_RowAppend(PVOID Table, ULONG Row, const char* Format, ...);
// Marks the row as a header row.
inline void G7Nic_RowMarkHeader(PVOID Table, ULONG Row) { G7Nic_Row(Table, Row)[G7NIC_ROW_SIZE - 1] = (CHAR)0xFF; }
// Stores the row count and the answer's length (4 + 200 per row).
void G7Nic_RowTableFinish(PVOID Table, ULONG Rows, PULONG BytesReturned);
