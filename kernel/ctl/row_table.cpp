// Row tables of the control device's text answers.
#include "ctl/row_table.h"

#include <ntstrsafe.h>

// The text of a row ends before its last byte, which holds the header mark.
static constexpr size_t kRowText = G7NIC_ROW_SIZE - 1;

void G7Nic_RowPrintf(PVOID Table, ULONG Row, const char* Format, ...)
{
    PCHAR row = G7Nic_Row(Table, Row);
    RtlZeroMemory(row, G7NIC_ROW_SIZE);
    va_list args;
    va_start(args, Format);
    (void)RtlStringCbVPrintfA(row, kRowText, Format, args);
    va_end(args);
}

void G7Nic_RowAppend(PVOID Table, ULONG Row, const char* Format, ...)
{
    PCHAR row = G7Nic_Row(Table, Row);
    size_t used = 0;
    if (!NT_SUCCESS(RtlStringCbLengthA(row, kRowText, &used))) return;  // full already
    va_list args;
    va_start(args, Format);
    (void)RtlStringCbVPrintfA(row + used, kRowText - used, Format, args);
    va_end(args);
}

void G7Nic_RowTableFinish(PVOID Table, ULONG Rows, PULONG BytesReturned)
{
    *(PULONG)Table = Rows;
    *BytesReturned = 4 + Rows * G7NIC_ROW_SIZE;
}
