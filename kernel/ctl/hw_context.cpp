// Hardware context and RQT display for a virtual function's debug requests.
#include "nic/trace_log.h"

#include "ctl/hw_context.h"

#include "nic/adapter.h"
#include "nic/bus_commands.h"

// Field tables, highest bits first as the adapter's documentation lists them.
const field_desc ingress_context_fields[] = {
    {"DCA_ST:", 143, 153, 0, 0, 0},
    {"ISCSICoalescing:", 142, 142, 0, 0, 0},
    {"Queue_Valid:", 141, 141, 0, 0, 0},
    {"TimerPending:", 140, 140, 0, 0, 0},
    {"DropRSS:", 139, 139, 0, 0, 0},
    {"PCIeChannel:", 137, 138, 0, 0, 0},
    {"SEInterruptArmed:", 136, 136, 0, 0, 0},
    {"CongestionMgtEnable:", 135, 135, 0, 0, 0},
    {"NoSnoop:", 134, 134, 0, 0, 0},
    {"RelaxedOrdering:", 133, 133, 0, 0, 0},
    {"GTSmode:", 132, 132, 0, 0, 0},
    {"TPHintEn:", 131, 131, 0, 0, 0},
    {"TPHint:", 129, 130, 0, 0, 0},
    {"UpdateScheduling:", 128, 128, 0, 0, 0},
    {"UpdateDelivery:", 126, 127, 0, 0, 0},
    {"InterruptSent:", 125, 125, 0, 0, 0},
    {"InterruptIDX:", 114, 124, 0, 0, 0},
    {"InterruptDestination:", 113, 113, 0, 0, 0},
    {"InterruptArmed:", 112, 112, 0, 0, 0},
    {"RxIntCounter:", 106, 111, 0, 0, 0},
    {"RxIntCounterThreshold:", 104, 105, 0, 0, 0},
    {"Generation:", 103, 103, 0, 0, 0},
    {"BaseAddress:", 48, 102, 9, 1, 0},
    {"PIDX:", 32, 47, 0, 0, 0},
    {"CIDX:", 16, 31, 0, 0, 0},
    {"QueueSize:", 4, 15, 4, 0, 0},
    {"QueueEntrySize:", 2, 3, 4, 0, 1},
    {"QueueEntryOverride:", 1, 1, 0, 0, 0},
    {"CachePriority:", 0, 0, 0, 0, 0},
    {NULL, 0, 0, 0, 0, 0},
};

// Used by DisplayQP when the context's queue type bit is set. It shares most positions with the
// egress table but reads bits 133 to 152 as three separate fields and lists nothing for bits 161
// to 166. The entry with a NULL name ends the table and must stay last, since show_struct has no
// other stop.
const field_desc free_list_context_fields[] = {
    {"DCA_ST:", 181, 191, 0, 0, 0},
    {"StatusPgNS:", 180, 180, 0, 0, 0},
    {"StatusPgRO:", 179, 179, 0, 0, 0},
    {"FetchNS:", 178, 178, 0, 0, 0},
    {"FetchRO:", 177, 177, 0, 0, 0},
    {"Valid:", 176, 176, 0, 0, 0},
    {"PCIeDataChannel:", 174, 175, 0, 0, 0},
    {"StatusPgTPHintEn:", 173, 173, 0, 0, 0},
    {"StatusPgTPHint:", 171, 172, 0, 0, 0},
    {"FetchTPHintEn:", 170, 170, 0, 0, 0},
    {"FetchTPHint:", 168, 169, 0, 0, 0},
    {"FCThreshOverride:", 167, 167, 0, 0, 0},
    {"ReschedulePending:", 160, 160, 0, 0, 0},
    {"OnChipQueue:", 159, 159, 0, 0, 0},
    {"FetchSizeMode:", 158, 158, 0, 0, 0},
    {"FetchBurstMin:", 156, 157, 4, 0, 1},
    {"FLMPacking:", 155, 155, 0, 0, 0},
    {"FetchBurstMax:", 153, 154, 0, 0, 0},
    {"FLMcongMode:", 152, 152, 0, 0, 0},
    {"MaxuPFLCredits:", 144, 151, 0, 0, 0},
    {"FLMcontextID:", 133, 143, 0, 0, 0},
    {"uPTokenEn:", 132, 132, 0, 0, 0},
    {"UserModeIO:", 131, 131, 0, 0, 0},
    {"uPFLCredits:", 123, 130, 0, 0, 0},
    {"uPFLCreditEn:", 122, 122, 0, 0, 0},
    {"FID:", 111, 121, 0, 0, 0},
    {"HostFCMode:", 109, 110, 0, 0, 0},
    {"HostFCOwner:", 108, 108, 0, 0, 0},
    {"CIDXFlushThresh:", 105, 107, 0, 0, 1},
    {"CIDX:", 89, 104, 0, 0, 0},
    {"PIDX:", 73, 88, 0, 0, 0},
    {"BaseAddress:", 18, 72, 9, 1, 0},
    {"QueueSize:", 2, 17, 0, 0, 0},
    {"QueueType:", 1, 1, 0, 0, 0},
    {"CachePriority:", 0, 0, 0, 0, 0},
    {NULL, 0, 0, 0, 0, 0},
};

// Used by DisplayQP when the queue type bit is clear. Here bits 133 to 152 are one field, uPToken,
// and bits 161 to 166 hold the work request length and its known flag, so decoding a context with
// the wrong table would mislabel those bits.
const field_desc egress_context_fields[] = {
    {"DCA_ST:", 181, 191, 0, 0, 0},
    {"StatusPgNS:", 180, 180, 0, 0, 0},
    {"StatusPgRO:", 179, 179, 0, 0, 0},
    {"FetchNS:", 178, 178, 0, 0, 0},
    {"FetchRO:", 177, 177, 0, 0, 0},
    {"Valid:", 176, 176, 0, 0, 0},
    {"PCIeDataChannel:", 174, 175, 0, 0, 0},
    {"StatusPgTPHintEn:", 173, 173, 0, 0, 0},
    {"StatusPgTPHint:", 171, 172, 0, 0, 0},
    {"FetchTPHintEn:", 170, 170, 0, 0, 0},
    {"FetchTPHint:", 168, 169, 0, 0, 0},
    {"FCThreshOverride:", 167, 167, 0, 0, 0},
    {"WRLength:", 162, 166, 9, 0, 1},
    {"WRLengthKnown:", 161, 161, 0, 0, 0},
    {"ReschedulePending:", 160, 160, 0, 0, 0},
    {"OnChipQueue:", 159, 159, 0, 0, 0},
    {"FetchSizeMode:", 158, 158, 0, 0, 0},
    {"FetchBurstMin:", 156, 157, 4, 0, 1},
    {"FLMPacking:", 155, 155, 0, 0, 0},
    {"FetchBurstMax:", 153, 154, 0, 0, 0},
    {"uPToken:", 133, 152, 0, 0, 0},
    {"uPTokenEn:", 132, 132, 0, 0, 0},
    {"UserModeIO:", 131, 131, 0, 0, 0},
    {"uPFLCredits:", 123, 130, 0, 0, 0},
    {"uPFLCreditEn:", 122, 122, 0, 0, 0},
    {"FID:", 111, 121, 0, 0, 0},
    {"HostFCMode:", 109, 110, 0, 0, 0},
    {"HostFCOwner:", 108, 108, 0, 0, 0},
    {"CIDXFlushThresh:", 105, 107, 0, 0, 1},
    {"CIDX:", 89, 104, 0, 0, 0},
    {"PIDX:", 73, 88, 0, 0, 0},
    {"BaseAddress:", 18, 72, 9, 1, 0},
    {"QueueSize:", 2, 17, 0, 0, 0},
    {"QueueType:", 1, 1, 0, 0, 0},
    {"CachePriority:", 0, 0, 0, 0, 0},
    {NULL, 0, 0, 0, 0, 0},
};

namespace {

// Context types of the read.
constexpr ULONG kContextEgress = 0;
constexpr ULONG kContextIngress = 1;

// Requests a second that the host's logs take from virtual functions.
constexpr LONG kReportsPerSecond = 16;
constexpr ULONG64 kSecond = 10000000;  // 100-ns units
// Start of the current one-second window, in interrupt time, with the number of requests counted
// in it below. Both are shared by all callers and are changed only with interlocked operations in
// hw_context_report_allowed.
volatile LONG64 g_reportWindow;
volatile LONG g_reportsInWindow;

// Reads one context and logs the outcome to the event log and the debugger, each behind its own
// level and flag test. The result code goes only to those traces: callers are not told of a
// failure and go on to display the buffer.
void _ReadContext(NicCtx* Adapter, const char* Name, ULONG QueueId, ULONG Type, const char* Function, ULONG* Context)
{
    // Context must have HW_CONTEXT_BUFFER_SIZE bytes. Clearing it keeps stack contents out of the
    // display when the read fills in nothing.
    RtlZeroMemory(Context, HW_CONTEXT_BUFFER_SIZE);
    const int ret = G7Nic_VbdReadHwContext(&Adapter->Common, QueueId, Type, Context);
    // The trace names the routine that asked.
    if (EventlogTraceLevel >= TRACE_LEVEL_INFORMATION && (EventlogTraceFlags & TRACE_FLAG_PFVF) != 0)
        G7Nic_LogMessage(EventLogIoObject, EventCodeForLevel(TRACE_LEVEL_INFORMATION), "%s %#x ret %d\n", Name,
                         QueueId, ret);
    if (WindbgTraceLevel >= TRACE_LEVEL_INFORMATION && (WindbgTraceFlags & TRACE_FLAG_PFVF) != 0)
        TracePrint(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PFVF, "[%d:%s] - %s %#x ret %d\n", __LINE__, Function, Name,
                   QueueId, ret);
}

}  // namespace

// Answers whether one more request may be logged, and counts it in doing so, so it should be
// called once per request. The limit is common to all virtual functions, so a busy one uses up the
// share of the others.
BOOLEAN hw_context_report_allowed(void)
{
    const LONG64 now = (LONG64)KeQueryInterruptTime();
    // Exchanging 0 for 0 changes nothing and serves as an atomic read of the 64-bit value.
    const LONG64 window = InterlockedCompareExchange64(&g_reportWindow, 0, 0);
    // A new window opens after a second, or when the stored start lies ahead of this caller's
    // time. If several processors get here together, only the one whose exchange finds the old
    // start unchanged resets the count.
    if ((now - window >= (LONG64)kSecond || now < window) &&
        InterlockedCompareExchange64(&g_reportWindow, now, window) == window)
        InterlockedExchange(&g_reportsInWindow, 0);
    // Refused requests are counted too. The 16th in a window is allowed, and the 17th and later
    // ones are refused until the next window opens.
    return InterlockedIncrement(&g_reportsInWindow) <= kReportsPerSecond;
}

// Gathers 64 bits from the field's start, masks them to its width, then applies the log2 and shift
// steps. It reads up to two words past the one the field starts in, so a field at bit 181 touches
// words 5, 6 and 7, and the buffer must reach that far.
ULONG64 hw_context_field(const ULONG* Context, const field_desc* Field)
{
    const ULONG first = Field->first;
    const ULONG word = first / 32;
    const ULONG bit = first % 32;
    // 64 bits from the field's first bit: two words, and a third when the first bit is
    // not on a word boundary.
    ULONG64 v = (ULONG64)Context[word] >> bit | (ULONG64)Context[word + 1] << (32 - bit);
    // For bits 48 to 102, word is 1 and bit is 16: word 1 gives the low 16 bits, word 2 the next
    // 32 and word 3 the top 16. With bit at 0 two words already make 64, and a shift by 64 would
    // be undefined.
    if (bit != 0) v |= (ULONG64)Context[word + 2] << (64 - bit);
    const ULONG width = Field->last - Field->first + 1;
    // A full 64-bit field needs no mask, and building one would shift by 64, which is undefined.
    if (width < 64) v &= (1ull << width) - 1;
    // A log2 field stands for a power of two; 64 bits hold every width the tables use.
    if (Field->log2) v = v < 64 ? 1ull << v : 0;
    // The shift comes after the power of two: a log2 field holding 2 with a shift of 4 yields 4 <<
    // 4 = 64.
    return v << Field->shift;
}

// Runs through the table until its NULL name. Count is not consulted, so the caller must supply a
// context long enough for every field the table lists.
void show_struct(const ULONG* Context, ULONG Count, const field_desc* Table)
{
    UNREFERENCED_PARAMETER(Count);
    int longest = 0;
    // The first pass finds the longest name. That length is traced as a number in front of each
    // name and does not pad the text.
    for (const field_desc* f = Table; f->name != NULL; f++) {
        const int length = (int)strlen(f->name);
        if (length > longest) longest = length;
    }
    for (const field_desc* f = Table; f->name != NULL; f++) {
        const ULONG64 value = hw_context_field(Context, f);
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEBUG, "[nicx] %d %s..\n", longest, f->name);
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEBUG, "[nicx] fd->hex.%#llx \n", value);
    }
}

void DisplayCQ(NicCtx* Adapter, const char* Name, ULONG QueueId)
{
    ULONG context[HW_CONTEXT_BUFFER_SIZE / sizeof(ULONG)];
    // The routine's name is passed as text because the trace is issued inside _ReadContext, where
    // the compiler's own function name would be that of the helper.
    _ReadContext(Adapter, Name, QueueId, kContextIngress, "DisplayCQ", context);
    show_struct(context, HW_CONTEXT_BUFFER_SIZE, ingress_context_fields);
}

void DisplayQP(NicCtx* Adapter, const char* Name, ULONG QueueId)
{
    ULONG context[HW_CONTEXT_BUFFER_SIZE / sizeof(ULONG)];
    _ReadContext(Adapter, Name, QueueId, kContextEgress, "DisplayQP", context);
    // Bit 1 of the first byte marks a free list.
    const bool freeList = (((const UCHAR*)context)[0] & 0x2) != 0;
    show_struct(context, HW_CONTEXT_BUFFER_SIZE, freeList ? free_list_context_fields : egress_context_fields);
}

// Finds the memory window that holds Address and reads 64 bytes from it, so Destination needs that
// much room. Returns the read's own result, or a negative value when no window matches.
int tarnet_read_rqt(CommonCtx* Common, ULONG Address, PVOID Destination)
{
    // The windows' sizes are those the adapter's parameters report, each window starting
    // where the one before it ends.
    const ULONG windows = G7Nic_ChipGeneration(Common) == G7NIC_CHIP_G7 ? 3 : 4;
    ULONG64 start = 0;
    for (ULONG w = 0; w < windows; w++) {
        ULONG sizeMb;
        // The sizes are consecutive 32-bit values in megabytes, copied out with memcpy so that
        // their position needs no alignment.
        memcpy(&sizeMb, Common->QueueParameters + VBD_QPARAM_MEM_WINDOW_MB + 4 * w, sizeof(sizeMb));
        // Widened before the shift, since 4096 MB or more would not fit in 32 bits. With windows
        // of 64 and 32 MB, address 0x4000100 lies past the first and is read from window 1 at
        // offset 0x100. A window of size 0 has start equal to end and matches nothing.
        const ULONG64 end = start + ((ULONG64)sizeMb << 20);
        if (Address >= start && Address < end)
            return G7Nic_VbdReadMemWindow(Common, w, (ULONG)(Address - start), 64, Destination);
        start = end;
    }
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nicx] : addr %#x out of range\n", Address);
    return -22;
}

void dump_rqt(NicCtx* Adapter, ULONG Base, ULONG Index)
{
    // One entry is 64 bytes, the amount tarnet_read_rqt delivers, though only its first four words
    // are traced.
    ULONG entry[16];
    RtlZeroMemory(entry, sizeof(entry));
    // Both words come from a guest: the entry's address is formed in 64 bits, and one
    // that does not fit the adapter's 32-bit space is out of range.
    const ULONG64 address = (ULONG64)Base + (ULONG64)Index * 64;
    // The highest start from which 64 bytes still end within 32 bits. Base 0xFFFFFF00 with Index 4
    // gives 0x100000000, which fails here instead of being cut to address 0 by the cast below.
    if (address <= 0xFFFFFFC0ull) {
        // The entry is cleared again on failure, so nothing a failed read may have partly stored
        // reaches the trace.
        if (tarnet_read_rqt(&Adapter->Common, (ULONG)address, entry) != 0) RtlZeroMemory(entry, sizeof(entry));
    } else {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nicx] : addr %#llx out of range\n", address);
    }
    // This line is traced in every case. After a failed read or an address out of range it shows
    // zeros, so zeros alone do not prove that the entry is empty.
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PFVF, "[nic%u] : stag %#x len %#x va_hi %#x vi lo %#x\n",
             G7Nic_AdapterNumber(Adapter), entry[0], entry[1], entry[2], entry[3]);
}
