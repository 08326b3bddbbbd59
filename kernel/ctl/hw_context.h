// The adapter's view of one queue or one RQT entry, printed into the host's trace and
// event log when a virtual function asks the physical function for debugging help: a
// queue's hardware context decoded field by field, and a 64-byte RQT entry read from
// adapter memory.
#pragma once

#include <wdm.h>

struct NicCtx;
struct CommonCtx;

// One field of a hardware context: bits first..last of the context's little-endian
// 32-bit words; log2: the value v stands for 1 << v; the result is shifted left by
// shift. Every value prints in hex whatever the hex flag says. A table ends with a
// descriptor whose name is NULL.
typedef struct _field_desc {
    const char* name;  // with its trailing colon
    USHORT first;
    USHORT last;
    UCHAR shift;
    UCHAR hex;
    UCHAR log2;
} field_desc;

// The three layouts, one for every chip generation.
extern const field_desc ingress_context_fields[];    // completion (ingress) queues
extern const field_desc free_list_context_fields[];  // free lists
extern const field_desc egress_context_fields[];     // send and receive (egress) queues

// Bytes of context the decoder reads: the 24 the adapter returns and room for a field's
// extraction to read two words past its last bit.
inline constexpr ULONG HW_CONTEXT_BUFFER_SIZE = 32;

// The value of one field of Context (HW_CONTEXT_BUFFER_SIZE bytes).
ULONG64 hw_context_field(const ULONG* Context, const field_desc* Field);

// Reports every field of the context, two messages each (debug flag 0x8000 only).
void show_struct(const ULONG* Context, ULONG Count, const field_desc* Table);

// Reads and prints the hardware context of ingress queue QueueId ("CQ"), or of egress
// queue or free list QueueId ("RQ", "SQ").
void DisplayCQ(NicCtx* Adapter, const char* Name, ULONG QueueId);
void DisplayQP(NicCtx* Adapter, const char* Name, ULONG QueueId);

// Reads the 64 bytes at adapter address Address through the adapter's memory windows
// (0-3, none 3 on G7): 0, the bus command's result, or -22 beyond the last window.
int tarnet_read_rqt(CommonCtx* Common, ULONG Address, PVOID Destination);
// Prints the first four words of RQT entry Index of the table at Base.
void dump_rqt(NicCtx* Adapter, ULONG Base, ULONG Index);

// Whether a request of a virtual function may still be printed: the host's logs take a
// bounded number of them per second, so a guest cannot flood them.
BOOLEAN hw_context_report_allowed(void);
