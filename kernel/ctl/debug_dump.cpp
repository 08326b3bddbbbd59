// The bus's debug-detail dump callbacks (kinds 3, 4 and 5) and the kind-3 dump: the
// adapter context with its configuration, NDIS capability blocks and DCB state, and the
// adapter's queue groups. The records are read without their locks: a dump shows values
// that may be changing.
#include "ctl/debug_dump.h"

#include <ndis/switch_records.h>

#include "ctl/debug_dump_writers.h"
#include "nic/adapter.h"
#include "nic/freelist.h"

namespace {

// A section gets the saved copy of the request, because by the time it runs the bus's buffer
// already serves as its output. It returns nothing, so a dump that stops early does not change the
// result the bus sees.
typedef void (*dump_section)(NicCtx* Adapter, const UCHAR* Request, dump_cursor* Cursor);

// Runs one section into the bus's buffer: the request set aside, the whole buffer
// cleared, the cursor at its start.
int _RunDump(PVOID Context, PVOID Request, dump_section section)
{
    // A missing context or buffer gives the same 0 as a finished dump, so the caller cannot tell
    // the two apart by the return value.
    if (Context == NULL || Request == NULL) return 0;
    UCHAR request[DUMP_REQUEST_SIZE];
    // Request and output share one buffer. The copy must come before the clearing below, or each
    // section would read a request of zeros.
    RtlCopyMemory(request, Request, sizeof(request));
    // The bus must hand over at least DUMP_BUFFER_SIZE writable bytes, however short its request
    // was; the size is not checked here. Clearing them all leaves no request bytes behind a short
    // dump.
    RtlZeroMemory(Request, DUMP_BUFFER_SIZE);
    dump_cursor cursor;
    dump_cursor_init(&cursor, (PCHAR)Request, DUMP_BUFFER_SIZE);
    // Context is cast without a check, so each callback that comes through here must be registered
    // with a NicCtx as its context.
    section((NicCtx*)Context, request, &cursor);
    return 0;
}

// Reads the Index-th ULONG of a saved request: index 2 takes bytes 8 to 11. There is no range
// check, so 4 * Index + 4 must stay within DUMP_REQUEST_SIZE. The copy avoids a ULONG read from a
// byte array that may not be aligned for it.
ULONG _Word(const UCHAR* Request, ULONG Index)
{
    ULONG v;
    RtlCopyMemory(&v, Request + 4 * Index, sizeof(v));
    return v;
}

// One line of the configuration block: three ULONG fields of NicConfig.
struct config_line {
    // The leading %*s takes two arguments, a width and a string, and DUMP_LEVEL supplies both.
    // Three ULONG conversions must follow, matching the three values that dump_adapter_config
    // passes.
    const char* format;
    // Byte offsets into NicConfig, in the order in which the format names the values.
    size_t field[3];
};

// Turns three member names into the offsets of one config_line, so a renamed or removed NicConfig
// member fails to compile instead of dumping the wrong bytes.
#define CONFIG_FIELDS(a, b, c) {offsetof(NicConfig, a), offsetof(NicConfig, b), offsetof(NicConfig, c)}

// One entry makes one output line, printed in table order. The format reaches the writer as data,
// so the compiler cannot match it against the fields: when adding a line, check by hand that
// labels and members stand in the same order and that each member is a ULONG.
const config_line kConfigLines[] = {
    {"%*s Jumbo:%#x EncapOverhead:%#x FlowControl:%#x\n",
     CONFIG_FIELDS(Jumbo, EncapOverhead, FlowControl)},
    {"%*s Checksum IPv4:%u IPv6:%u TCPv4:%u\n",
     CONFIG_FIELDS(ChecksumIPv4, ChecksumIPv6, ChecksumTCPv4)},
    {"%*s Checksum TCPv6:%u UDPv4:%u UDPv6:%u\n",
     CONFIG_FIELDS(ChecksumTCPv6, ChecksumUDPv4, ChecksumUDPv6)},
    {"%*s LSO IPv4:%u IPv6:%u RSS:%#x\n",
     CONFIG_FIELDS(LsoV2IPv4, LsoV2IPv6, RssEnable)},
    {"%*s RSS queus:%#x RSC IPv4:%u IPv6:%u\n",
     CONFIG_FIELDS(NumRssQueues, RscIPv4, RscIPv6)},
    {"%*s VMQ Enable:%u LookAheadSplitEnable:%u VlanFilterEnable:%u\n",
     CONFIG_FIELDS(VmqEnable, LookAheadSplitEnable, VlanFilterEnable)},
    {"%*s Netowrkdirect:%u RssOrVmqPreference:%u IntrModeration:%u\n",
     CONFIG_FIELDS(NetworkDirect, RssOrVmqPreference, IntrModeration)},
    {"%*s Sriov:%u SriovPreferred:%u RssOnHostVPorts:%u\n",
     CONFIG_FIELDS(SriovEnable, SriovPreferred, RssOnHostVPorts)},
    {"%*s QOSEnable:%u TxTunnelQueSize:%#x FreeListSize:%#x\n",
     CONFIG_FIELDS(QOSEnable, TxTunnelQueSize, FreeListSize)},
    {"%*s ResponseQueSize:%#x FwEventQueSize:%#x TxOfldQueSize:%#x\n",
     CONFIG_FIELDS(ResponseQueSize, FwEventQueSize, TxOfldQueSize)},
    {"%*s RxOfldQueSize:%#x OfldFreeListSize:%#x ChmFlEntries:%#x\n",
     CONFIG_FIELDS(RxOfldQueSize, OfldFreeListSize, ChmFlEntries)},
    {"%*s VlanID:%#x MaxTxIndicate:%#x MaxRxIndicate:%#x\n",
     CONFIG_FIELDS(VlanID, MaxTxIndicate, MaxRxIndicate)},
    {"%*s MaxFwEvtQueMsgs:%#x MaxRxToeQueMsgs:%#x MaxRxRdmaQueMsgs:%#x\n",
     CONFIG_FIELDS(MaxFwEvtQueMsgs, MaxRxToeQueMsgs, MaxRxRdmaQueMsgs)},
    {"%*s MaxOfldTcpConnections:%#x TxBufSpace:%#x RxBufSpace:%#x\n",
     CONFIG_FIELDS(MaxOfldTcpConnections, TxBufSpace, RxBufSpace)},
    {"%*s OffloadEncapType:%#x MaxRxToeQues:%#x MaxRxRdmaQues:%#x\n",
     CONFIG_FIELDS(OffloadEncapType, MaxRxToeQues, MaxRxRdmaQues)},
    {"%*s MaxRxNvgreQues:%#x fEnableChimney:%#x fEnableTO:%#x\n",
     CONFIG_FIELDS(MaxRxNvgreQues, fEnableChimney, fEnableTO)},
    {"%*s fEnableNvgre%#x fEnableVxLan%#x VxLanPort%#x\n",
     CONFIG_FIELDS(fEnableNvgre, fEnableVxLan, VxLanPort)},
    {"%*s fEnablePD:%#x DpcWatchdogThreshold:%#x RxCoalesceTime:%#x\n",
     CONFIG_FIELDS(fEnablePD, DpcWatchdogThreshold, RxCoalesceTime)},
    {"%*s RxCoalesceThreshold:%#x fNdkIntrModeration:%#x NdkIntrModerationTimer1:%#x\n",
     CONFIG_FIELDS(RxCoalesceThreshold, fNdkIntrModeration, NdkIntrModerationTimer1)},
    {"%*s NdkIntrModerationTimer2:%#x fUserModeNetworkDirect:%#x fAdminMacAddr:%#x\n",
     CONFIG_FIELDS(NdkIntrModerationTimer2, fUserModeNetworkDirect, fAdminMacAddr)},
    {"%*s OffloadCaps:%#x MaxOrdIrd:%#x MPARevision:%#x\n",
     CONFIG_FIELDS(OffloadCaps, MaxOrdIrd, MPARevision)},
    {"%*s OutstandingEqus:%#x EPTimeout:%#x TcpSendWindow:%#x\n",
     CONFIG_FIELDS(OutstandingEqus, EPTimeout, TcpSendWindow)},
    {"%*s TcpRecvWindow:%#x TcpWinAutoAdjust:%#x TcpSack:%#x\n",
     CONFIG_FIELDS(TcpRecvWindow, TcpWinAutoAdjust, TcpSack)},
    {"%*s TcpTimestamps:%#x TcpWindowScaling:%#x DelayedAckMode:%#x\n",
     CONFIG_FIELDS(TcpTimestamps, TcpWindowScaling, DelayedAckMode)},
    {"%*s NoCongControl:%#x EnableEcn:%#x LinkAlwaysON:%#x\n",
     CONFIG_FIELDS(NoCongControl, EnableEcn, LinkAlwaysON)},
    {"%*s MirrorIface:%#x HwTimestampCaps:%#x SwTimestampCaps:%#x\n",
     CONFIG_FIELDS(MirrorIface, HwTimestampCaps, SwTimestampCaps)},
};

#undef CONFIG_FIELDS

// Walks kConfigLines instead of naming the members here, so a new setting needs a table entry and
// no code. The lines sit one level below the heading, and the caller's level is back in place on
// success.
NTSTATUS dump_adapter_config(const NicConfig* c, dump_cursor* d)
{
    DUMP_APPEND(d, "%*s NIC CONFIGURATION\n", DUMP_LEVEL(d));
    d->level++;
    const UCHAR* base = (const UCHAR*)c;
    for (const config_line& line : kConfigLines) {
        ULONG v[3];
        // Exactly four bytes are taken at each offset, whatever the member's declared type. A
        // narrower member would drag in its neighbour's bytes, and a wider one would lose half its
        // value.
        for (int i = 0; i < 3; i++) RtlCopyMemory(&v[i], base + line.field[i], sizeof(ULONG));
        DUMP_APPEND(d, line.format, DUMP_LEVEL(d), v[0], v[1], v[2]);
    }
    d->level--;
    return STATUS_SUCCESS;
}

// Prints at the current level and adds no heading. _CapabilityBlocks writes the block's name and
// raises the level before calling it.
NTSTATUS dump_offload_encap(const NDIS_OFFLOAD_ENCAPSULATION* e, dump_cursor* d)
{
    DUMP_APPEND(d, "%*s IPv4 Enabled:%u type:%u\n", DUMP_LEVEL(d), e->IPv4.Enabled, e->IPv4.EncapsulationType);
    DUMP_APPEND(d, "%*s IPv6 Enabled:%u type:%u\n", DUMP_LEVEL(d), e->IPv6.Enabled, e->IPv6.EncapsulationType);
    return STATUS_SUCCESS;
}

// Takes the fields as plain values because the NDIS checksum records keep most of them as
// bit-fields, to which no pointer or reference can be bound. The transmit and receive records can
// then share one routine.
NTSTATUS _Ipv4Checksum(const char* name, ULONG encapsulation, ULONG ipOptions, ULONG tcpOptions, ULONG tcpChecksum,
                       ULONG udpChecksum, ULONG ipChecksum, dump_cursor* d)
{
    DUMP_APPEND(d, "%*s %s:\n", DUMP_LEVEL(d), name);
    d->level++;
    // The status is kept while the level is lowered, and examined afterwards, so a full buffer
    // does not leave the cursor one level too deep for the caller.
    NTSTATUS status = dump_text_append(
        d, "%*s Encapsulation:%u IpOptions:%u TcpOptions:%u TcpChecksum:%u UdpChecksum:%u IpChecksum:%u\n",
        DUMP_LEVEL(d), encapsulation, ipOptions, tcpOptions, tcpChecksum, udpChecksum, ipChecksum);
    d->level--;
    if (!NT_SUCCESS(status)) dump_text_truncated(d, status);
    return status;
}

// The IPv6 counterpart of _Ipv4Checksum: extension headers take the place of IP options, and there
// is no IP checksum because the IPv6 header has none. Note that UDP comes before TCP in the
// parameters here, the reverse of the IPv4 routine; all are ULONG, so a swap would compile.
NTSTATUS _Ipv6Checksum(const char* name, ULONG encapsulation, ULONG extensionHeaders, ULONG tcpOptions,
                       ULONG udpChecksum, ULONG tcpChecksum, dump_cursor* d)
{
    DUMP_APPEND(d, "%*s %s:\n", DUMP_LEVEL(d), name);
    d->level++;
    NTSTATUS status = dump_text_append(
        d, "%*s Encapsulation:%u IpExtensionHeaders:%u TcpOptions:%u UdpChecksum:%u TcpChecksum:%u\n",
        DUMP_LEVEL(d), encapsulation, extensionHeaders, tcpOptions, udpChecksum, tcpChecksum);
    d->level--;
    if (!NT_SUCCESS(status)) dump_text_truncated(d, status);
    return status;
}

// Writes three parts in turn: checksum, large send (LsoV2) and receive coalescing (Rsc). Each part
// raises the level for its lines, lowers it again and then looks at the status, so the first
// failure ends the block with that part's level undone.
NTSTATUS dump_offload(const NDIS_OFFLOAD* o, dump_cursor* d)
{
    DUMP_APPEND(d, "%*s Checksum:\n", DUMP_LEVEL(d));
    d->level++;
    const auto& t4 = o->Checksum.IPv4Transmit;
    const auto& r4 = o->Checksum.IPv4Receive;
    const auto& t6 = o->Checksum.IPv6Transmit;
    const auto& r6 = o->Checksum.IPv6Receive;
    NTSTATUS status = _Ipv4Checksum("IPv4Transmit", t4.Encapsulation, t4.IpOptionsSupported, t4.TcpOptionsSupported,
                                    t4.TcpChecksum, t4.UdpChecksum, t4.IpChecksum, d);
    // Each record is written only if the one before it succeeded, so the first failing status is
    // the one that survives to the check below.
    if (NT_SUCCESS(status))
        status = _Ipv4Checksum("IPv4Receive", r4.Encapsulation, r4.IpOptionsSupported, r4.TcpOptionsSupported,
                               r4.TcpChecksum, r4.UdpChecksum, r4.IpChecksum, d);
    if (NT_SUCCESS(status))
        status = _Ipv6Checksum("IPv6Transmit", t6.Encapsulation, t6.IpExtensionHeadersSupported,
                               t6.TcpOptionsSupported, t6.UdpChecksum, t6.TcpChecksum, d);
    if (NT_SUCCESS(status))
        status = _Ipv6Checksum("IPv6Receive", r6.Encapsulation, r6.IpExtensionHeadersSupported,
                               r6.TcpOptionsSupported, r6.UdpChecksum, r6.TcpChecksum, d);
    d->level--;
    // No truncation call is needed here: the checksum helpers have already dealt with a failed
    // append. The LsoV2 and Rsc parts append directly and so must call dump_text_truncated
    // themselves.
    if (!NT_SUCCESS(status)) return status;
    DUMP_APPEND(d, "%*s LsoV2:\n", DUMP_LEVEL(d));
    d->level++;
    status = dump_text_append(d, "%*s IPv4: Encapsulation:%u MaxOffLoadSize:%u MinSegmentCount:%u\n", DUMP_LEVEL(d),
                              o->LsoV2.IPv4.Encapsulation, o->LsoV2.IPv4.MaxOffLoadSize,
                              o->LsoV2.IPv4.MinSegmentCount);
    if (NT_SUCCESS(status))
        status = dump_text_append(d, "%*s IPv6: Encapsulation:%u MaxOffLoadSize:%u MinSegmentCount:%u\n",
                                  DUMP_LEVEL(d), o->LsoV2.IPv6.Encapsulation, o->LsoV2.IPv6.MaxOffLoadSize,
                                  o->LsoV2.IPv6.MinSegmentCount);
    d->level--;
    if (!NT_SUCCESS(status)) {
        dump_text_truncated(d, status);
        return status;
    }
    DUMP_APPEND(d, "%*s Rsc\n", DUMP_LEVEL(d));
    d->level++;
    status = dump_text_append(d, "%*s IPv4:%u IPv6:%u\n", DUMP_LEVEL(d), (ULONG)o->Rsc.IPv4.Enabled,
                              (ULONG)o->Rsc.IPv6.Enabled);
    d->level--;
    if (!NT_SUCCESS(status)) dump_text_truncated(d, status);
    return status;
}

// Bit masks and limits are printed raw in hex, to be compared with the NDIS headers. Nothing is
// validated, so a block that was never filled in appears as it lies in memory. The caller supplies
// the heading and the level.
NTSTATUS dump_filter_caps(const NDIS_RECEIVE_FILTER_CAPABILITIES* f, dump_cursor* d)
{
    DUMP_APPEND(d, "%*s Flags:%#x EnabledFilterTypes:%#x EnabledQueueTypes:%#x\n", DUMP_LEVEL(d), f->Flags,
                f->EnabledFilterTypes, f->EnabledQueueTypes);
    DUMP_APPEND(d, "%*s NumQueues:%#x SupportedQueueProperties:%#x SupportedFilterTests:%#x\n", DUMP_LEVEL(d),
                f->NumQueues, f->SupportedQueueProperties, f->SupportedFilterTests);
    DUMP_APPEND(d, "%*s SupportedHeaders:%#x SupportedMacHeaderFields:%#x MaxMacHeaderFilters:%#x\n", DUMP_LEVEL(d),
                f->SupportedHeaders, f->SupportedMacHeaderFields, f->MaxMacHeaderFilters);
    DUMP_APPEND(d, "%*s MaxQueueGroups:%#x MaxQueuesPerQueueGroup:%#x MinLookaheadSplitSize:%#x\n", DUMP_LEVEL(d),
                f->MaxQueueGroups, f->MaxQueuesPerQueueGroup, f->MinLookaheadSplitSize);
    DUMP_APPEND(d, "%*s MaxLookaheadSplitSize:%#x SupportedARPHeaderFields:%#x SupportedIPv4HeaderFields:%#x\n",
                DUMP_LEVEL(d), f->MaxLookaheadSplitSize, f->SupportedARPHeaderFields, f->SupportedIPv4HeaderFields);
    DUMP_APPEND(d, "%*s SupportedIPv6HeaderFields:%#x SupportedUdpHeaderFields:%#x\n", DUMP_LEVEL(d),
                f->SupportedIPv6HeaderFields, f->SupportedUdpHeaderFields);
    DUMP_APPEND(d, "%*s MaxFieldTestsPerPacketCoalescingFilter:%#x MaxPacketCoalescingFilters:%#x\n", DUMP_LEVEL(d),
                f->MaxFieldTestsPerPacketCoalescingFilter, f->MaxPacketCoalescingFilters);
    return STATUS_SUCCESS;
}

// Works like dump_filter_caps, for the NIC switch. It is called once for the hardware's block and
// once for the current one, so the two outputs can be compared line by line.
NTSTATUS dump_switch_caps(const NDIS_NIC_SWITCH_CAPABILITIES* s, dump_cursor* d)
{
    DUMP_APPEND(d, "%*s Flags:%#x NumTotalMacAddresses:%#x NumMacAddressesPerPort:%#x\n", DUMP_LEVEL(d), s->Flags,
                s->NumTotalMacAddresses, s->NumMacAddressesPerPort);
    DUMP_APPEND(d, "%*s NumVlansPerPort:%#x NicSwitchCapabilities:%#x MaxNumSwitches:%#x\n", DUMP_LEVEL(d),
                s->NumVlansPerPort, s->NicSwitchCapabilities, s->MaxNumSwitches);
    DUMP_APPEND(d, "%*s MaxNumVPorts:%#x MaxNumVFs:%#x MaxNumQueuePairs:%#x\n", DUMP_LEVEL(d), s->MaxNumVPorts,
                s->MaxNumVFs, s->MaxNumQueuePairs);
    DUMP_APPEND(d, "%*s MaxNumQueuePairsPerNonDefaultVPort:%#x MaxNumMacAddresses:%#x\n", DUMP_LEVEL(d),
                s->MaxNumQueuePairsPerNonDefaultVPort, s->MaxNumMacAddresses);
    DUMP_APPEND(d, "%*s MaxNumRssCapableNonDefaultPFVPorts:%#x MaxNumQueuePairsForDefaultVPort:%#x\n", DUMP_LEVEL(d),
                s->MaxNumRssCapableNonDefaultPFVPorts, s->MaxNumQueuePairsForDefaultVPort);
    DUMP_APPEND(d, "%*s NumberOfIndirectionTableEntriesForDefaultVPort:%#x\n", DUMP_LEVEL(d),
                s->NumberOfIndirectionTableEntriesForDefaultVPort);
    DUMP_APPEND(d, "%*s NumberOfIndirectionTableEntriesPerNonDefaultPFVPort:%#x\n", DUMP_LEVEL(d),
                s->NumberOfIndirectionTableEntriesPerNonDefaultPFVPort);
    return STATUS_SUCCESS;
}

// The room of one QoS parameter set: the record and its classification elements.
constexpr ULONG kQosSetSize = 192;

// q must point to kQosSetSize readable bytes, not merely to the fixed record, because the
// classification elements are read from behind it. _Qos meets this by passing its full-size
// copies. Name tells the three sets apart in the output.
NTSTATUS dump_qos_params(const NDIS_QOS_PARAMETERS* q, const char* name, dump_cursor* d)
{
    // Only the first line's result counts; after an overflow the rest write nothing.
    DUMP_APPEND(d, "%*s \n DCB QOS Configuration (%s)\n", DUMP_LEVEL(d), name);
    dump_text_append(d, "\n %-25s : %d", "Header.Type", (int)q->Header.Type);
    dump_text_append(d, "\n %-25s : %d", "Header.Revision", (int)q->Header.Revision);
    dump_text_append(d, "\n %-25s : %d", "Header.Size", (int)q->Header.Size);
    dump_text_append(d, "\n %-25s : %#x", "Flags", q->Flags);
    // The top bit of Flags is the NDIS willing flag; the lower bits are decoded by the table that
    // follows.
    dump_text_append(d, "\n %-25s : %s", "WILLING", (q->Flags & 0x80000000) != 0 ? "YES" : "NO");
    // Each feature has a pair of bits at its shift, the lower for changed and the upper for
    // configured. With Flags 0x80000102, ETS shows CONFIGURED (bit 1), PFC shows CHANGED (bit 8),
    // CLASSIFICATION stays blank and WILLING is YES.
    static const struct {
        const char* name;
        ULONG shift;
    } parts[] = {{"ETS", 0}, {"PFC", 8}, {"CLASSIFICATION", 16}};
    for (const auto& p : parts) {
        dump_text_append(d, "\n %-25s : ", p.name);
        if ((q->Flags >> p.shift) & 1) dump_text_append(d, "CHANGED ");
        if ((q->Flags >> p.shift) & 2) dump_text_append(d, "CONFIGURED ");
    }
    dump_text_append(d, "\n\n %-35s : %d", "NumTrafficClasses", (int)q->NumTrafficClasses);
    // Unlike parts, this table holds pointers into q, so it is built on each call and cannot be
    // static. Each table must have eight entries, one for each priority or traffic class, since
    // the loop below reads exactly that many.
    const struct {
        const char* name;
        const UCHAR* table;
    } tables[] = {{"PriorityAssignmentTable[P0-P7]", q->PriorityAssignmentTable},
                  {"TcBandwidthAssignmentTable[T0-T7]", q->TcBandwidthAssignmentTable},
                  {"TsaAssignmentTable[T0-T7]", q->TsaAssignmentTable}};
    for (const auto& t : tables) {
        dump_text_append(d, "\n %-35s : ", t.name);
        for (ULONG i = 0; i < 8; i++) dump_text_append(d, "%-3d ", (int)t.table[i]);
    }
    // A bit mask with priority 0 in the lowest bit: 0x000008 means that flow control is on for
    // priority 3 alone.
    dump_text_append(d, "\n %-35s : %#08x", "PfcEnable[P7-P0]", q->PfcEnable);
    dump_text_append(d, "\n\n %-35s :", "Classification Elements");
    dump_text_append(d, "\n %-35s : %d", "NumClassificationElements", (int)q->NumClassificationElements);
    // An empty set ends here, before the column headings, and its offset and element size are not
    // looked at.
    if (q->NumClassificationElements == 0) return STATUS_SUCCESS;
    dump_text_append(d, "\n %-5s %-12s %-15s %-15s %-18s", "S.No", "ActionField", "ActionSelector", "ConditionField",
                     "ConditionSelector");
    dump_text_append(d, "\n %-5s %-12s %-15s %-15s %-18s", "----", "-----------", "--------------", "--------------",
                     "-----------------");
    // Elements are read only inside the set's allocation, whatever its counts claim.
    const ULONG first = q->FirstClassificationElementOffset;
    const ULONG step = q->ClassificationElementSize;
    for (ULONG i = 0; i < q->NumClassificationElements; i++) {
        // Computed in 64 bits so that a huge offset or step stays huge. An offset of 0xFFFFFFFF
        // would wrap to a small number in 32 bits once the element size is added, and would then
        // pass the check below.
        const ULONG64 at = (ULONG64)first + (ULONG64)i * step;
        // A step smaller than an element, zero included, ends the loop on its first pass, leaving
        // headings without rows. Otherwise offsets only grow, so once one element does not fit no
        // later one can, and break is enough.
        if (step < sizeof(NDIS_QOS_CLASSIFICATION_ELEMENT) || at + sizeof(NDIS_QOS_CLASSIFICATION_ELEMENT) > kQosSetSize)
            break;
        const auto* e = (const NDIS_QOS_CLASSIFICATION_ELEMENT*)((const UCHAR*)q + at);
        dump_text_append(d, "\n %-5d 0x%-10x 0x%-13x 0x%-13x 0x%-16x", (int)i, (ULONG)e->ActionField,
                         (ULONG)e->ActionSelector, (ULONG)e->ConditionField, (ULONG)e->ConditionSelector);
    }
    return STATUS_SUCCESS;
}

NTSTATUS _NamedBlock(const char* name, dump_cursor* d)
{
    DUMP_APPEND(d, "%*s name:%s\n", DUMP_LEVEL(d), name);
    return STATUS_SUCCESS;
}

// Returns from the enclosing function on failure and evaluates expr once. The odd local name
// matters: if it were called status, DUMP_RUN(status) would initialise the variable from itself
// instead of from the caller's value. Use it only after d->level has been restored, since it
// leaves at once.
#define DUMP_RUN(expr)                              \
    do {                                            \
        NTSTATUS run_status_ = (expr);              \
        if (!NT_SUCCESS(run_status_)) return run_status_; \
    } while (0)

// Goes through the blocks by kind, each kind with a small table of names and addresses. In each
// loop the name is written at the current level and the block one level below it, and the level is
// lowered before DUMP_RUN may return.
NTSTATUS _CapabilityBlocks(NicCtx* a, dump_cursor* d)
{
    const struct {
        const char* name;
        const NDIS_OFFLOAD_ENCAPSULATION* block;
    } encaps[] = {{"OFFLOADENCAP", &a->HwEncapOffload}, {"CurOffloadEncap", &a->CurrentEncapOffload}};
    for (const auto& e : encaps) {
        DUMP_RUN(_NamedBlock(e.name, d));
        d->level++;
        NTSTATUS status = dump_offload_encap(e.block, d);
        d->level--;
        DUMP_RUN(status);
    }
    const struct {
        const char* name;
        const NDIS_OFFLOAD* block;
    } offloads[] = {{"DefaultOffloadCfg", &a->DefaultOffloadConfig},
                    {"CurrentOffloadCfg", &a->CurrentOffloadConfig},
                    {"HwOffloadCaps", &a->HwOffloadCapabilities}};
    for (const auto& o : offloads) {
        DUMP_RUN(_NamedBlock(o.name, d));
        d->level++;
        NTSTATUS status = dump_offload(o.block, d);
        d->level--;
        DUMP_RUN(status);
    }
    const struct {
        const char* name;
        const NicNdisBlock* block;
    } filters[] = {{"HwFilterCaps", &a->HwReceiveFilterCapabilities},
                   {"CurrFilterCaps", &a->CurrentReceiveFilterCapabilities}};
    // The adapter keeps these blocks as NicNdisBlock storage and the cast below reads them as the
    // NDIS type. The assertion stops the build if a newer NDIS header makes that type larger than
    // the storage.
    static_assert(sizeof(NDIS_RECEIVE_FILTER_CAPABILITIES) <= sizeof(NicNdisBlock));
    for (const auto& f : filters) {
        DUMP_RUN(_NamedBlock(f.name, d));
        d->level++;
        NTSTATUS status = dump_filter_caps((const NDIS_RECEIVE_FILTER_CAPABILITIES*)f.block, d);
        d->level--;
        DUMP_RUN(status);
    }
    const struct {
        const char* name;
        const NicNdisBlock* block;
    } switches[] = {{"HwSwitchCaps", &a->HwNicSwitchCapabilities}, {"CurrSwitchCaps", &a->CurrentNicSwitchCapabilities}};
    // The same guard for the switch blocks, which are cast from the same storage type.
    static_assert(sizeof(NDIS_NIC_SWITCH_CAPABILITIES) <= sizeof(NicNdisBlock));
    for (const auto& s : switches) {
        DUMP_RUN(_NamedBlock(s.name, d));
        d->level++;
        NTSTATUS status = dump_switch_caps((const NDIS_NIC_SWITCH_CAPABILITIES*)s.block, d);
        d->level--;
        DUMP_RUN(status);
    }
    const auto* hwSriov = (const NDIS_SRIOV_CAPABILITIES*)&a->HwSriovCapabilities;
    const auto* curSriov = (const NDIS_SRIOV_CAPABILITIES*)&a->CurrentSriovCapabilities;
    DUMP_APPEND(d, "%*s HwSriovCaps: Flags:%#x SriovCapabilities:%#x\n", DUMP_LEVEL(d), hwSriov->Flags,
                hwSriov->SriovCapabilities);
    DUMP_APPEND(d, "%*s CurrSriovCaps: Flags:%#x SriovCapabilities:%#x\n", DUMP_LEVEL(d), curSriov->Flags,
                curSriov->SriovCapabilities);
    return STATUS_SUCCESS;
}

// Writes the QoS capabilities, then whichever of the three parameter sets exist, then the DCB
// state. The capabilities and dcb_data are read without the lock; only the parameter sets need it,
// because they are separate allocations that can be freed.
NTSTATUS _Qos(NicCtx* a, dump_cursor* d)
{
    const NDIS_QOS_CAPABILITIES& hw = a->HwQosCaps;
    const NDIS_QOS_CAPABILITIES& cur = a->CurrQosCaps;
    DUMP_APPEND(d,
                "%*s HwQosCaps: Flags:%#x MaxNumTrafficClasses:%#x MaxNumEtsCapableTrafficClasses:%#x "
                "MaxNumPfcEnabledTrafficClasses:%#x\n",
                DUMP_LEVEL(d), hw.Flags, hw.MaxNumTrafficClasses, hw.MaxNumEtsCapableTrafficClasses,
                hw.MaxNumPfcEnabledTrafficClasses);
    DUMP_APPEND(d,
                "%*s CurrQosCaps: Flags:%#x MaxNumTrafficClasses:%#x MaxNumEtsCapableTrafficClasses:%#x "
                "MaxNumPfcEnabledTrafficClasses:%#x\n",
                DUMP_LEVEL(d), cur.Flags, cur.MaxNumTrafficClasses, cur.MaxNumEtsCapableTrafficClasses,
                cur.MaxNumPfcEnabledTrafficClasses);
    // The sets are copied under the QoS lock, which a firmware message and the halt's
    // freeing take, and written out from the copies.
    static const char* const kNames[3] = {"LOCAL", "REMOTE", "OPERATIONAL"};
    // Three rows of 192 bytes, 576 bytes of stack. As 192 is a multiple of 8, the alignment of the
    // array holds for each row, which makes the later cast to NDIS_QOS_PARAMETERS valid.
    alignas(8) UCHAR copies[3][kQosSetSize];
    BOOLEAN present[3];
    KIRQL irql;
    KeAcquireSpinLock(&a->QosLock, &irql);
    // The pointers must be read after the lock is taken. Read earlier, they could name a set that
    // is freed before the copy.
    const PVOID sets[3] = {a->QosLocal, a->QosRemote, a->QosOperational};
    for (ULONG i = 0; i < 3; i++) {
        present[i] = sets[i] != NULL;
        // Copies the full room whatever the set's own header says, so each allocation behind these
        // pointers must be at least kQosSetSize bytes.
        if (present[i]) RtlCopyMemory(copies[i], sets[i], kQosSetSize);
    }
    // The lock is released before any text is formatted, which keeps the time spent at raised IRQL
    // down to three short copies.
    KeReleaseSpinLock(&a->QosLock, irql);
    for (ULONG i = 0; i < 3; i++) {
        // A set that was absent leaves its row of copies uninitialised, so it must be skipped here
        // and not printed as empty.
        if (!present[i]) continue;
        DUMP_RUN(dump_qos_params((const NDIS_QOS_PARAMETERS*)copies[i], kNames[i], d));
    }
    const G7NIC_DCB_DATA& dcb = a->dcb_data;
    DUMP_APPEND(d, "%*s dcb_data: support:%u os_support:%u state:%u\n%*s enabled:%u iwarp_priority:%u running_version:%u\n",
                DUMP_LEVEL(d), dcb.support, dcb.os_support, dcb.state, DUMP_LEVEL(d), (ULONG)dcb.enabled,
                (ULONG)ReadNoFence(&dcb.iwarp_priority), (ULONG)dcb.running_version);
    return STATUS_SUCCESS;
}

// Tells whether the queue is active. The queue dumps test this before touching any ring, because
// an inactive queue's ring addresses and sizes need not mean anything.
bool _SetUp(const NicQueHeader& h) { return (h.Flags & G7NIC_QUE_ACTIVE) != 0; }

// The hardware and software rings and the record of an ingress or transmit queue: h
// and record are the queue's (or a copy of them), Shown the record's address, and the
// rings are read through Reader.
NTSTATUS _QueueBody(const NicQueHeader* h, const void* record, ULONG size, const void* shown, ULONG hexLevel,
                    const dump_reader* reader, dump_cursor* d)
{
    DUMP_APPEND(d, "%*s Flags:%#x NumElems:%#x HwElemSize:%#x\n", DUMP_LEVEL(d), h->Flags, h->ElementCount,
                h->HwElementSize);
    DUMP_APPEND(d, "%*s SwElemSize:%#x MsiIdx:%#x\n", DUMP_LEVEL(d), h->SwElementSize, (ULONG)h->InterruptIndex);
    DUMP_APPEND(d, "%*s Cidx:%#x Pidx:%#x\n", DUMP_LEVEL(d), h->ConsumerIndex, h->ProducerIndex);
    DUMP_APPEND(d, "%*s HW ring:\n", DUMP_LEVEL(d));
    d->level++;
    // The ring address comes from the header even when the header is a copy, so it still names the
    // original ring. That is why the reader must be passed along with it.
    hex_dump_ring_read(d, h->HwRingBase, h->ElementCount, h->HwElementSize, h->ConsumerIndex, h->ProducerIndex,
                       reader);
    d->level--;
    // An element size of zero means the queue has no software ring, and the heading is left out as
    // well.
    if (h->SwElementSize != 0) {
        DUMP_APPEND(d, "%*s SW ring:\n", DUMP_LEVEL(d));
        d->level++;
        hex_dump_ring_read(d, h->SwRingBase, h->ElementCount, h->SwElementSize, h->ConsumerIndex, h->ProducerIndex,
                           reader);
        d->level--;
    }
    const ULONG level = d->level;
    // The record's hex may sit at another level than the lines above it, so the caller chooses it
    // and the previous level is restored afterwards. The bytes come from record but are labelled
    // with the address in shown.
    d->level = hexLevel;
    hex_dump_as(record, size, shown, d);
    d->level = level;
    return STATUS_SUCCESS;
}

// A free-list buffer's bytes after its index: groups of eight as two big-endian
// halves, 64 bytes to a line, a last group of four shown alone.
NTSTATUS _FlBuffer(const UCHAR* b, ULONG length, dump_cursor* d, bool* wrote)
{
    ULONG i = 0;
    for (; i + 8 <= length; i += 8) {
        // Starts a new line at bytes 64, 128 and so on. The four blanks take the place of the
        // four-digit index that _FlBuffers put on the first line, so the columns line up.
        if (i != 0 && i % 64 == 0) DUMP_APPEND(d, "\n%*s %4s ", DUMP_LEVEL(d), "");
        // Built byte by byte so the text follows memory order: bytes 12 34 56 78 print as
        // 12345678, where a plain ULONG read on a little-endian machine would give 78563412.
        const ULONG hi = (ULONG)b[i] << 24 | (ULONG)b[i + 1] << 16 | (ULONG)b[i + 2] << 8 | b[i + 3];
        const ULONG lo = (ULONG)b[i + 4] << 24 | (ULONG)b[i + 5] << 16 | (ULONG)b[i + 6] << 8 | b[i + 7];
        DUMP_APPEND(d, "%08x%08x ", hi, lo);
        *wrote = true;
    }
    if (i + 4 <= length) {
        if (i != 0 && i % 64 == 0) DUMP_APPEND(d, "\n%*s %4s ", DUMP_LEVEL(d), "");
        const ULONG hi = (ULONG)b[i] << 24 | (ULONG)b[i + 1] << 16 | (ULONG)b[i + 2] << 8 | b[i + 3];
        DUMP_APPEND(d, "%08x ", hi);
        *wrote = true;
    }
    return STATUS_SUCCESS;
}

// Gives TRUE for a length of zero, which is why _FlBuffers tests the length before it asks.
BOOLEAN _AllZero(const UCHAR* Bytes, ULONG Length)
{
    for (ULONG i = 0; i < Length; i++)
        if (Bytes[i] != 0) return FALSE;
    return TRUE;
}

// The FL ring's buffers: each one that is not all zero, by index. Read through a
// reader, a buffer is copied into Scratch first (grown when a larger one comes).
NTSTATUS _FlBuffers(const NicFreeList* FreeList, const dump_reader* reader, dump_cursor* d)
{
    const NicQueHeader& h = FreeList->Header;
    // With a reader, this address may not be dereferenced directly. The loop merely computes
    // &sw[i] from it and leaves the access to dump_read.
    const auto* sw = (const NicFlSwDesc*)h.SwRingBase;
    PUCHAR scratch = NULL;
    ULONG room = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; sw != NULL && i < h.ElementCount && NT_SUCCESS(status); i++) {
        NicFlSwDesc desc;
        NicRxCtx ctx;
        // Two reads in a chain: the descriptor, then the receive context it points to. A
        // descriptor without a context skips the second read and leaves ctx unset, so the test
        // below must look at desc.Context before ctx.BufferVa.
        if (!dump_read(reader, &desc, &sw[i], sizeof(desc)) ||
            (desc.Context != NULL && !dump_read(reader, &ctx, desc.Context, sizeof(ctx)))) {
            // The status is that of the note, so a ring that vanished normally counts as success
            // and dump_fl_queue_read still goes on to dump the free-list record.
            status = dump_text_append(d, "%*s (ring gone)\n", DUMP_LEVEL(d));
            break;
        }
        if (desc.Context == NULL || ctx.BufferVa == NULL) continue;
        const ULONG length = ctx.BufferSize;
        const UCHAR* bytes = (const UCHAR*)ctx.BufferVa;
        if (reader != NULL && length != 0) {
            // Buffers of 2048, 4096 and 2048 bytes cause two allocations; the third reuses the
            // second. The old block is freed first, since its contents are no longer needed. After
            // a failure scratch is NULL, so the cleanup at the end does not free it twice.
            if (length > room) {
                if (scratch != NULL) ExFreePoolWithTag(scratch, 'zgbd');
                scratch = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, length, 'zgbd');
                room = scratch != NULL ? length : 0;
                if (scratch == NULL) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                    break;
                }
            }
            if (!dump_read(reader, scratch, bytes, length)) {
                status = dump_text_append(d, "%*s (ring gone)\n", DUMP_LEVEL(d));
                break;
            }
            bytes = scratch;
        }
        // A buffer with a length of zero is still listed by its index, while one with a length and
        // nothing but zeros is left out.
        if (length != 0 && _AllZero(bytes, length)) continue;
        status = dump_text_append(d, "%*s %04x ", DUMP_LEVEL(d), i);
        if (!NT_SUCCESS(status)) break;
        bool wrote = false;
        status = _FlBuffer(bytes, length, d, &wrote);
        if (!NT_SUCCESS(status)) break;
        // The marks appear where no group was written, as with a buffer shorter than four bytes.
        // If both indexes equal i, both marks stand on the line.
        if (!wrote && i == h.ConsumerIndex) status = dump_text_append(d, "<-- cidx");
        if (NT_SUCCESS(status) && !wrote && i == h.ProducerIndex) status = dump_text_append(d, "<-- pidx");
        if (NT_SUCCESS(status)) status = dump_text_append(d, "\n");
    }
    // The loop is left by break and never by return, so every path passes here and the scratch
    // buffer is not leaked.
    if (scratch != NULL) ExFreePoolWithTag(scratch, 'zgbd');
    return status;
}

}  // namespace

// For a live queue: the record is read in place, shown under its own address, and its rings are
// read without a reader.
NTSTATUS dump_rsp_queue(const NicRespQue* Queue, dump_cursor* d) { return dump_rsp_queue_read(Queue, Queue, NULL, d); }

// Queue may be a copy of the record while Shown is the address the output should carry. Reader
// then fetches the rings that the copied header points to.
NTSTATUS dump_rsp_queue_read(const NicRespQue* Queue, const void* Shown, const dump_reader* Reader, dump_cursor* d)
{
    // A missing or inactive queue writes nothing and counts as success, so a loop over a group
    // carries on with the next queue.
    if (Queue == NULL || !_SetUp(Queue->Header)) return STATUS_SUCCESS;
    DUMP_APPEND(d, "%*s Response queue:%u\n", DUMP_LEVEL(d), Queue->Header.RelQueueId);
    d->level++;
    // The record's hex goes at the level of the body. Called from NicDebugDumpQueues at level 2,
    // both come out at level 3.
    NTSTATUS status = _QueueBody(&Queue->Header, Queue, sizeof(*Queue), Shown, d->level, Reader, d);
    d->level--;
    return status;
}

NTSTATUS dump_tx_queue(const NicTxQue* Queue, dump_cursor* d) { return dump_tx_queue_read(Queue, Queue, NULL, d); }

NTSTATUS dump_tx_queue_read(const NicTxQue* Queue, const void* Shown, const dump_reader* Reader, dump_cursor* d)
{
    if (Queue == NULL || !_SetUp(Queue->Header)) return STATUS_SUCCESS;
    DUMP_APPEND(d, "%*s Transmit queue:%u\n", DUMP_LEVEL(d), Queue->Header.RelQueueId);
    d->level++;
    // Here the record's hex goes back to the level of the queue's heading, one less than the body:
    // level 2 under a body at level 3.
    NTSTATUS status = _QueueBody(&Queue->Header, Queue, sizeof(*Queue), Shown, d->level - 1, Reader, d);
    d->level--;
    return status;
}

NTSTATUS dump_fl_queue(const NicFreeList* FreeList, dump_cursor* d)
{
    return dump_fl_queue_read(FreeList, FreeList, NULL, d);
}

// Free lists do not go through _QueueBody: in place of the raw rings they show the counters and
// then the contents of the buffers, followed by the record itself.
NTSTATUS dump_fl_queue_read(const NicFreeList* FreeList, const void* Shown, const dump_reader* Reader, dump_cursor* d)
{
    if (FreeList == NULL || !_SetUp(FreeList->Header)) return STATUS_SUCCESS;
    DUMP_APPEND(d, "%*s FL queue:%p\n", DUMP_LEVEL(d), Shown);
    d->level++;
    NTSTATUS status = STATUS_SUCCESS;
    // Runs once. It gives break a common way out, so each failure reaches the truncation call and
    // the lowering of the level below.
    do {
        status = dump_text_append(d, "%*s RxBufSize:%#x RxCtxCount:%#x RxCtxInUse:%#x RxCtxReturned:%#x\n",
                                  DUMP_LEVEL(d), FreeList->UsableBufferLength, FreeList->ContextTarget,
                                  FreeList->InUseCount, FreeList->ReturnedCount);
        if (!NT_SUCCESS(status)) break;
        status = dump_text_append(d, "%*s PendingNbls:%#x fFlRefillScheduled:%#x FlHwDescRefill:%#x\n",
                                  DUMP_LEVEL(d), FreeList->OutstandingNblCount, (ULONG)FreeList->RefillQueued,
                                  FreeList->PendingDoorbellCount);
        if (!NT_SUCCESS(status)) break;
        status = dump_text_append(d, "%*s FL ring:\n", DUMP_LEVEL(d));
        if (!NT_SUCCESS(status)) break;
        d->level++;
        status = _FlBuffers(FreeList, Reader, d);
        if (NT_SUCCESS(status)) hex_dump_as(FreeList, sizeof(*FreeList), Shown, d);
        d->level--;
    } while (false);
    if (!NT_SUCCESS(status)) dump_text_truncated(d, status);
    d->level--;
    return status;
}

// Sets its own levels, so the cursor's level on entry does not matter. The lines go from identity
// to configuration, state, capabilities, QoS and counters, and the first failure drops everything
// after it.
NTSTATUS NicDebugDumpAdapter(NicCtx* a, dump_cursor* d)
{
    d->level = 1;
    DUMP_APPEND(d, "%*s Adapter context %p index:%u\n", DUMP_LEVEL(d), a, G7Nic_AdapterNumber(a));
    d->level = 2;
    DUMP_APPEND(d, "%*s hAdapter:%p hNbDefragPool:%p pDrvCtx:%p\n", DUMP_LEVEL(d), a->AdapterHandle, a->DefragNbPool,
                a->DriverContext);
    DUMP_APPEND(d, "%*s pfid:%#x mailbox:%#x portindex:%#x pcidevid:%#x\n", DUMP_LEVEL(d), a->PfId,
                a->MailboxNumber, a->PortIndex, a->PciDeviceId);
    DUMP_RUN(dump_adapter_config(&a->Config, d));
    // ReadNoFence loads each value once without ordering. The four states are read one after
    // another, so together they may show a combination that never existed at a single moment.
    DUMP_APPEND(d, "%*s STATE Device:%#x Miniport:%#x HW:%#x FW:%#x\n", DUMP_LEVEL(d),
                (ULONG)ReadNoFence(&a->DeviceState), (ULONG)ReadNoFence(&a->MiniportState),
                (ULONG)ReadNoFence(&a->HardwareState), (ULONG)ReadNoFence(&a->FirmwareState));
    DUMP_APPEND(d, "%*s LINK connect:%u duplex:%u xmitspeed:%#x rcvspeed:%#x\n", DUMP_LEVEL(d), a->MediaConnectState,
                a->MediaDuplexState, (ULONG)a->XmitLinkSpeed, (ULONG)a->RcvLinkSpeed);
    DUMP_APPEND(d, "%*s SGListBufSize:%#x DmaAlignSize:%#x hDma:%p\n", DUMP_LEVEL(d), a->SgListBufferSize,
                a->DmaAlignment, a->SgDmaHandle);
    DUMP_APPEND(d, "%*s CurMTU:%#x CurFrame:%#x MaxFram:%#x\n", DUMP_LEVEL(d), a->CurrentMtu, a->CurrentFrameSize,
                a->MaxFrameSize);
    DUMP_APPEND(d, "%*s LookAhead Max:%#x Min:%#x Cur:%#x\n", DUMP_LEVEL(d), a->MaxLookAhead, a->MinLookAhead,
                a->CurrentLookAhead);
    DUMP_RUN(_CapabilityBlocks(a, d));
    // Tests for exactly 1; with any other value the whole QoS and DCB part is missing from the
    // dump, including the QoS capabilities.
    if (a->Config.QOSEnable == 1) DUMP_RUN(_Qos(a, d));
    DUMP_APPEND(d, "%*s CurrentOffloadCaps:%#x IsVSwitch:%u FwdTxPending:%#x\n", DUMP_LEVEL(d),
                a->CurrentOffloadCaps, (ULONG)a->IsVSwitch, (ULONG)ReadNoFence(&a->FwdTxPending));
    DUMP_APPEND(d, "%*s CtrlTxRefCount:%#x RdmaTxRefCount:%#x NetIfIndex:%#x\n", DUMP_LEVEL(d),
                (ULONG)ReadNoFence(&a->CtrlTxRefCount), (ULONG)ReadNoFence(&a->RdmaTxRefCount), a->NetIfIndex);
    DUMP_APPEND(d, "%*s vfid:%#x SynthNetIfIdx:%#x PtpEnabled:%u HwTimestampEnabled:%u\n", DUMP_LEVEL(d), a->VfId,
                a->SyntheticIfIndex, a->PtpEnabled, a->HwTimestampEnabled);
    return STATUS_SUCCESS;
}

// Dumps one group per request, so showing all the queues takes eleven requests. Selector is the
// group's one-based position in the table below.
NTSTATUS NicDebugDumpQueues(NicCtx* a, ULONG Selector, dump_cursor* d)
{
    enum Kind { Rsp, Fl, Tx, FwEvt };
    struct Group {
        const char* heading;
        Kind kind;
        ULONG first;  // the group's first record in its array
        // A pointer to member: the table can stay static and name which counter to use, while the
        // value is read from the adapter at dump time.
        USHORT NicQueueCounts::*count;
    };
    // The order is part of the request format: selector 1 is the Rx Eth queues and selector 8 the
    // Tx Eth queues. Moving an entry changes what existing requests return. Response queues and
    // their free lists share first and count because each free list lives inside its response
    // queue's record.
    static const Group groups[] = {
        {"%*s Rx Eth Queues\n", Rsp, 0, &NicQueueCounts::RxEth},
        {"%*s Rx Eth Queue Free Lists\n", Fl, 0, &NicQueueCounts::RxEth},
        {"%*s Rx Rdma Queues\n", Rsp, G7NIC_RX_RDMA_FIRST, &NicQueueCounts::RxRdma},
        {"%*s Rx Rdma Queue Free Lists\n", Fl, G7NIC_RX_RDMA_FIRST, &NicQueueCounts::RxRdma},
        {"%*s Rx Nvgre Queues\n", Rsp, G7NIC_RX_NVGRE, &NicQueueCounts::RxNvgre},
        {"%*s Rx Nvgre Queue Free Lists\n", Fl, G7NIC_RX_NVGRE, &NicQueueCounts::RxNvgre},
        {"%*s FW Event Queue\n", FwEvt, 0, &NicQueueCounts::FwEvt},
        {"%*s Tx Eth Queues\n", Tx, 0, &NicQueueCounts::TxEth},
        {"%*s Tx Control Queues\n", Tx, G7NIC_TX_CTRL, &NicQueueCounts::TxCtrl},
        {"%*s Tx Rdma Queues\n", Tx, G7NIC_TX_RDMA, &NicQueueCounts::TxRdma},
        {"%*s Tx Nvgre Queues\n", Tx, G7NIC_TX_NVGRE, &NicQueueCounts::TxNvgre},
    };
    // Guards the index on the next line. The 11 must follow the number of table entries; an
    // unknown selector gives an empty dump.
    if (Selector < 1 || Selector > 11) return STATUS_SUCCESS;
    const Group& g = groups[Selector - 1];
    d->level = 1;
    ULONG count = a->QueueCounts.*g.count;
    // An empty group leaves out its heading too, so the buffer stays all zeros.
    if (count == 0) return STATUS_SUCCESS;
    // A count is read from a fixed start: the group never runs past its array.
    const ULONG room = g.kind == Tx ? G7NIC_TX_QUE_COUNT - g.first : g.kind == FwEvt ? count : G7NIC_RESP_QUE_COUNT - g.first;
    if (count > room) count = room;
    DUMP_APPEND(d, g.heading, DUMP_LEVEL(d));
    d->level = 2;
    for (ULONG i = 0; i < count; i++) {
        NTSTATUS status;
        switch (g.kind) {
        case Rsp: status = dump_rsp_queue(&a->RespQue[g.first + i], d); break;
        // Of each response queue's free lists, the one at index 0 is dumped.
        case Fl: status = dump_fl_queue(&a->RespQue[g.first + i].FreeList[0], d); break;
        case FwEvt: status = dump_rsp_queue(&a->FwEventQue, d); break;
        default: status = dump_tx_queue(&a->TxQue[g.first + i], d); break;
        }
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// Kind is ignored, so the choice of dump depends on which callback was registered. The lambda must
// stay without captures, or it no longer converts to the dump_section pointer that _RunDump takes.
int NicDebugDumpCallback(ULONG Kind, PVOID Context, PVOID Request)
{
    UNREFERENCED_PARAMETER(Kind);
    return _RunDump(Context, Request, [](NicCtx* a, const UCHAR* request, dump_cursor* d) {
        // Zero selects the adapter dump and other values go on as queue groups, where those above
        // 11 write nothing. The returned status is dropped in both cases.
        const ULONG selector = _Word(request, DUMP_REQUEST_SELECTOR);
        if (selector == 0)
            NicDebugDumpAdapter(a, d);
        else
            NicDebugDumpQueues(a, selector, d);
    });
}

// Hands over the selector word alone; the meaning of its values is left to IwarpDebugDump.
int IwarpDebugDumpCallback(ULONG Kind, PVOID Context, PVOID Request)
{
    UNREFERENCED_PARAMETER(Kind);
    return _RunDump(Context, Request, [](NicCtx* a, const UCHAR* request, dump_cursor* d) {
        IwarpDebugDump(a, _Word(request, DUMP_REQUEST_SELECTOR), d);
    });
}

// Passes the whole saved request instead of one word, so vswitch_dump picks out its own
// parameters. The bytes live on _RunDump's stack and must not be kept after the call.
int VswitchDebugDumpCallback(ULONG Kind, PVOID Context, PVOID Request)
{
    UNREFERENCED_PARAMETER(Kind);
    return _RunDump(Context, Request,
                    [](NicCtx* a, const UCHAR* request, dump_cursor* d) { vswitch_dump(a, request, d); });
}
