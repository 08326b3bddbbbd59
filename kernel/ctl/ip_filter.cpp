// IP filters a management tool installs through the control device (0x94b: set, remove,
// list) and the list of every hardware filter entry (0x942). An IP filter is an entry of
// the adapter's filter table, taken from its filter-id range and programmed with a work
// request the firmware answers; its ids (an IPv4 and an IPv6 filter, or one of them) and
// an optional exact-match MAC entry are kept in one of the adapter's 128 IP-filter slots,
// whose index the tool names to remove them.
//
// The firmware's answers are waited for a bounded time. An id whose filter the hardware
// may still hold (a request it never answered, a delete that failed) is kept allocated,
// so that no other filter is given it, and, after a failed remove, stays in its slot for
// the tool to remove again.
//
// A request holds the control device's filter-table lock from the choice of its slot
// until the slot holds its filters: two tools never pick one slot.
#include "nic/trace_log.h"  // before anything that includes <wppstub.h>

#include "ctl/ioctl.h"

#include <g7_formats.h>
#include <ip2string.h>

#include "ctl/row_table.h"
#include "iwarp/filter.h"
#include "nic/adapter.h"
#include "nic/bus_attach.h"
#include "nic/bus_commands.h"

namespace {

// The request (G7NIC_IP_FILTER_REQUEST_SIZE bytes, little-endian; the sub-code, a u16
// at +0, is the dispatcher's).
constexpr ULONG kType = 4;          // set: 0 IPv4, 1 IPv6; remove: the slot
constexpr ULONG kSingleType = 8;    // nonzero: only the type at +4
constexpr ULONG kAction = 12;       // low 2 bits
constexpr ULONG kLocalIp = 16;      // 16 bytes each
constexpr ULONG kLocalMask = 32;
constexpr ULONG kForeignIp = 48;
constexpr ULONG kForeignMask = 64;
constexpr ULONG kIngressPort = 80;  // low 3 bits
constexpr ULONG kQueue = 84;        // low 10 bits, 0: no steering
constexpr ULONG kEgressPort = 88;   // low 2 bits
constexpr ULONG kMac = 92;          // 6 bytes
constexpr ULONG kMacIndex = 100;    // 9 bits
constexpr ULONG kMacIndexMask = 104;
constexpr ULONG kFieldE = 108;      // 3 bits, 0xFFFFFFFF: none
constexpr ULONG kFunctionGiven = 112;
constexpr ULONG kFunctionPf = 116;
constexpr ULONG kFunctionVf = 120;  // u8

// Errors of the lower layer this file adds: the firmware did not answer in time.
constexpr int kTimedOut = -110;

ULONG _Get32(const UCHAR* Buffer, ULONG Offset)
{
    ULONG v;
    memcpy(&v, Buffer + Offset, sizeof(v));
    return v;
}
void _Put32(PUCHAR Buffer, ULONG Offset, ULONG Value) { memcpy(Buffer + Offset, &Value, sizeof(Value)); }

const char* _TypeName(ULONG Type) { return Type == 0 ? "ipv4" : "ipv6"; }
int _Family(ULONG Type) { return Type == 0 ? FILTER_FAMILY_IPV4 : FILTER_FAMILY_IPV6; }

LONG _State(const filter_entry* Entry) { return ReadAcquire(&Entry->State); }

// Waits, 200 microseconds at a time and for at most a second, while the entry's work
// request is outstanding: TRUE once it is answered.
BOOLEAN _WaitAnswered(const filter_entry* Entry)
{
    for (ULONG polls = 0; (_State(Entry) & FILTER_STATE_PENDING) != 0; polls++) {
        if (polls == G7NIC_FILTER_POLL_LIMIT) return FALSE;
        NdisMSleep(G7NIC_FILTER_POLL_INTERVAL_US);
    }
    return TRUE;
}

// Whether the adapter has a filter table to program and show.
BOOLEAN _FiltersEnabled(const CommonCtx* Common)
{
    const tid_tables* tids = Common->TidTables;
    return tids != NULL && tids->ftid_tab != NULL && tids->nftids != 0;
}

// Takes the filter at Id out of the hardware and gives its id back: 0, or the error
// after which the hardware may still hold it (the id then stays allocated).
int _StopFilter(CommonCtx* Common, ULONG Id, ULONG Type)
{
    filter_entry* entry = G7Nic_FilterEntry(Common, Id);
    if (entry == NULL) return -7;
    // A delete is sent only for a programmed entry; an entry the firmware refused or
    // that was never sent holds nothing in the hardware.
    int rc = G7Nic_RemoveFilter(Common, Id);
    if (rc != 0) return rc;
    if (!_WaitAnswered(entry)) return kTimedOut;
    // A programmed entry whose delete the firmware answered is cleared by its reply.
    if ((_State(entry) & FILTER_STATE_VALID) != 0) return -5;
    tarnet_clear_filter_entry(Common, entry);
    G7Nic_FreeFtid(Common->TidTables, (int)Id, _Family(Type));
    return 0;
}

// The prefix length of an IPv4 mask: its set bits.
ULONG _Ipv4Prefix(const UCHAR* Mask)
{
    ULONG bits = 0;
    for (ULONG i = 0; i < 4; i++)
        for (UCHAR b = Mask[i]; b != 0; b &= (UCHAR)(b - 1)) bits++;
    return bits;
}

void _AddressText(ULONG Type, const UCHAR* Address, PCHAR Text)
{
    if (Type == 0) {
        IN_ADDR a;
        memcpy(&a, Address, sizeof(a));
        RtlIpv4AddressToStringA(&a, Text);
    } else {
        IN6_ADDR a;
        memcpy(&a, Address, sizeof(a));
        RtlIpv6AddressToStringA(&a, Text);
    }
}

// A hit count that cannot be read shows as 0.
ULONG64 _Hits(CommonCtx* Common, ULONG Id)
{
    ULONG64 hits = 0;
    if (tarnet_get_filter_hits(Common, Id, &hits) != 0) hits = 0;
    return hits;
}

}  // namespace

int UpdateMpsFilter(CommonCtx* Common, const UCHAR* MacAddress, ULONG* MacIndex, BOOLEAN Add)
{
    const UCHAR* addresses[1] = {MacAddress};
    if (Add) {
        ULONG index = G7NIC_IP_FILTER_UNUSED;
        // Without a hash to fall back on, an address that gets no exact-match entry fails.
        int rc = G7Nic_VbdAllocMacFilt(Common, Common->LldPort.ViId, 0, 1, 0, addresses, &index, NULL);
        if (rc < 0) return rc;
        if (rc == 0 || index == G7NIC_IP_FILTER_UNUSED) return -28;
        *MacIndex = index & 0xFFFF;
        return rc;
    }
    return G7Nic_VbdFreeMacFilt(Common, Common->LldPort.ViId, 1, 0, addresses, MacIndex);
}

int G7Nic_SetIoctlFilter(CommonCtx* Common, ULONG FilterId, const UCHAR* Request)
{
    tid_tables* tids = Common->TidTables;
    if (tids == NULL || tids->ftid_tab == NULL) return -7;
    if (FilterId >= tids->nftids && FilterId != tids->nftids + tids->nsftids - 1) return -7;
    filter_entry* entry = G7Nic_FilterEntry(Common, FilterId);
    if (entry == NULL) return -7;
    const ULONG type = _Get32(Request, kType);
    const int family = _Family(type);
    int rc = tarnet_filter_writable(entry);
    if (rc != 0) {
        // The entry is another owner's: only the id goes back.
        G7Nic_FreeFtid(tids, (int)FilterId, family);
        return rc;
    }
    if ((_State(entry) & FILTER_STATE_VALID) != 0) tarnet_clear_filter_entry(Common, entry);
    entry->L2tEntry = NULL;
    RtlZeroMemory(&entry->Match, sizeof(entry->Match));
    InterlockedExchange(&entry->State, FILTER_STATE_LOCKED);

    filter_match& s = entry->Match;
    const ULONG action = _Get32(Request, kAction) & 3;
    const ULONG queue = _Get32(Request, kQueue) & FILTER_CTRL_QUEUE_MASK;
    s.Control = (type != 0 ? FILTER_CTRL_IPV6 : 0) | action << FILTER_CTRL_ACTION_SHIFT;
    if (action == FILTER_ACTION_PASS) {
        s.Control |= FILTER_CTRL_STEER;
        if (queue != 0) s.Control |= FILTER_CTRL_QUEUE_VALID | queue << FILTER_CTRL_QUEUE_SHIFT;
    }
    s.Control |= (_Get32(Request, kEgressPort) & 3) << FILTER_CTRL_EPORT_SHIFT;
    G7Nic_FilterSet(&s.Value, FILTER_FIELD_INGRESS_PORT, _Get32(Request, kIngressPort) & 7);
    G7Nic_FilterSet(&s.Mask, FILTER_FIELD_INGRESS_PORT, 7);
    RtlCopyMemory(s.Value.LocalIp, Request + kLocalIp, 16);
    RtlCopyMemory(s.Mask.LocalIp, Request + kLocalMask, 16);
    RtlCopyMemory(s.Value.PeerIp, Request + kForeignIp, 16);
    RtlCopyMemory(s.Mask.PeerIp, Request + kForeignMask, 16);
    G7Nic_FilterSet(&s.Value, FILTER_FIELD_MAC_INDEX, _Get32(Request, kMacIndex) & 0x1FF);
    G7Nic_FilterSet(&s.Mask, FILTER_FIELD_MAC_INDEX, _Get32(Request, kMacIndexMask) & 0x1FF);
    const ULONG fieldE = _Get32(Request, kFieldE);
    if (fieldE != 0xFFFFFFFF) {
        G7Nic_FilterSet(&s.Value, FILTER_FIELD_E, fieldE & 7);
        G7Nic_FilterSet(&s.Mask, FILTER_FIELD_E, 7);
    }
    if ((Common->FilterMode & G7NIC_FILTER_MODE_C) != 0) {
        ULONG pf, vf, valid;
        if (_Get32(Request, kFunctionGiven) != 0) {
            pf = _Get32(Request, kFunctionPf) & 0xFF;
            vf = Request[kFunctionVf];
            valid = 1;
        } else {
            pf = Common->PfId & 0xFF;
            vf = Common->LldPort.VfNumber;
            valid = Common->LldPort.VfValid != 0 ? 1 : 0;
        }
        G7Nic_FilterSet(&s.Value, FILTER_FIELD_H, pf);
        G7Nic_FilterSet(&s.Mask, FILTER_FIELD_H, 0xFF);
        G7Nic_FilterSet(&s.Value, FILTER_FIELD_VF, vf);
        G7Nic_FilterSet(&s.Mask, FILTER_FIELD_VF, 0xFF);
        G7Nic_FilterSet(&s.Value, FILTER_FIELD_C2, valid);
        G7Nic_FilterSet(&s.Mask, FILTER_FIELD_C2, 1);
    }
    rc = tarnet_check_filter_match(Common, &s);
    if (rc == 0) {
        s.Control |= FILTER_CTRL_C0;
        if ((Common->IngressConfig & G7NIC_INGRESS_CONFIG_VNIC) != 0) {
            // In VNIC mode the hardware matches the function through the outer VLAN.
            const auto outer = [](const filter_tuple* t) {
                return G7Nic_FilterGet(t, FILTER_FIELD_H) << 13 | (G7Nic_FilterGet(t, FILTER_FIELD_VF) & 0xFF);
            };
            G7Nic_FilterSet(&s.Value, FILTER_FIELD_G, outer(&s.Value) & 0xFFFF);
            G7Nic_FilterSet(&s.Mask, FILTER_FIELD_G, outer(&s.Mask) & 0xFFFF);
            G7Nic_FilterSet(&s.Value, FILTER_FIELD_C, G7Nic_FilterGet(&s.Value, FILTER_FIELD_C2));
            G7Nic_FilterSet(&s.Mask, FILTER_FIELD_C, G7Nic_FilterGet(&s.Mask, FILTER_FIELD_C2));
        }
        rc = tarnet_send_filter_wr(Common, FilterId);
    }
    if (rc != 0) {
        G7Nic_FreeFtid(tids, (int)FilterId, family);
        tarnet_clear_filter_entry(Common, entry);
    }
    return rc;
}

NTSTATUS _IoctlSetFilter(NicDeviceExtension* Extension, PVOID Request, ULONG InputLength)
{
    if (Request == NULL || InputLength < G7NIC_IP_FILTER_REQUEST_SIZE) return STATUS_INVALID_PARAMETER;
    NicCtx* adapter = Extension->Adapter;
    CommonCtx* common = &adapter->Common;
    const ULONG n = G7Nic_AdapterNumber(adapter);
    auto* request = (PUCHAR)Request;
    ULONG types[2] = {0, 1};
    ULONG typeCount = 2;
    if (_Get32(request, kSingleType) != 0) {
        // A type of neither family programs nothing, which is no success.
        if (_Get32(request, kType) > 1) return STATUS_INVALID_PARAMETER;
        types[0] = _Get32(request, kType);
        typeCount = 1;
    }
    // The filters of one request share one slot, so that its remove takes them all and
    // nothing of another request's.
    ULONG slot = 0;
    while (slot < G7NIC_IP_FILTER_ROWS && (adapter->IpFilters[slot].Ipv4FilterId != G7NIC_IP_FILTER_UNUSED ||
                                           adapter->IpFilters[slot].Ipv6FilterId != G7NIC_IP_FILTER_UNUSED))
        slot++;
    if (slot == G7NIC_IP_FILTER_ROWS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] - No free IP filter slot\n", n);
        return STATUS_UNSUCCESSFUL;
    }

    static const UCHAR kNoMac[6] = {};
    const BOOLEAN macGiven = memcmp(request + kMac, kNoMac, sizeof(kNoMac)) != 0;
    UCHAR mac[6];
    memcpy(mac, request + kMac, sizeof(mac));
    ULONG macIndex = G7NIC_IP_FILTER_UNUSED;
    if (macGiven) {
        int rc = UpdateMpsFilter(common, mac, &macIndex, TRUE);
        if (rc < 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] UpdateMpsFilter returned %d\n", n, rc);
            return STATUS_UNSUCCESSFUL;
        }
        _Put32(request, kMacIndex, macIndex);
        _Put32(request, kMacIndexMask, 0xFFFFFFFF);
    }

    ULONG ids[2] = {G7NIC_IP_FILTER_UNUSED, G7NIC_IP_FILTER_UNUSED};  // by the types' order
    BOOLEAN unanswered[2] = {FALSE, FALSE};
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < typeCount && NT_SUCCESS(status); i++) {
        const ULONG type = types[i];
        _Put32(request, kType, type);
        const int id = G7Nic_AllocFtid(common->TidTables, (ULONG)_Family(type));
        if (id < 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] - Failed to allocate ftid\n", n);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        int rc = G7Nic_SetIoctlFilter(common, (ULONG)id, request);
        if (rc != 0) {
            // The id went back with the failure.
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] G7Nic_SetIoctlFilter() failed %d\n", n, rc);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        ids[i] = (ULONG)id;
        filter_entry* entry = G7Nic_FilterEntry(common, (ULONG)id);
        if (!_WaitAnswered(entry)) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] IP Filter(%s):%u not answered\n", n, _TypeName(type),
                     (ULONG)id);
            unanswered[i] = TRUE;
            status = STATUS_UNSUCCESSFUL;
        } else if ((_State(entry) & FILTER_STATE_VALID) != 0) {
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] IP Filter(%s):%u started\n", n,
                     _TypeName(type), (ULONG)id);
        } else {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] G7Iwarp_FilterRpl(%s) returned error\n", n,
                     _TypeName(type));
            status = STATUS_UNSUCCESSFUL;
        }
    }

    if (NT_SUCCESS(status)) {
        NicIpFilterRow* row = &adapter->IpFilters[slot];
        for (ULONG i = 0; i < typeCount; i++) {
            if (types[i] == 0) row->Ipv4FilterId = ids[i];
            else row->Ipv6FilterId = ids[i];
        }
        if (macGiven) {
            row->MacEntryIndex = macIndex;
            memcpy(row->MacAddress, mac, sizeof(mac));
        }
        return STATUS_SUCCESS;
    }

    // Cleanup: what this request programmed comes out of the hardware again. A filter
    // the firmware never answered for keeps its id and its locked entry: the hardware
    // may program it yet.
    BOOLEAN macInUse = FALSE;
    for (ULONG i = 0; i < typeCount; i++) {
        if (ids[i] == G7NIC_IP_FILTER_UNUSED) continue;
        if (unanswered[i]) {
            macInUse = TRUE;
            continue;
        }
        int rc = _StopFilter(common, ids[i], types[i]);
        if (rc != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] G7Nic_RemoveFilter returned %d\n", n, rc);
            macInUse = TRUE;
        }
    }
    // The MAC entry stays while a filter that matches its index may be in the hardware.
    if (macGiven && !macInUse) {
        int rc = UpdateMpsFilter(common, mac, &macIndex, FALSE);
        if (rc < 0) G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] UpdateMpsFilter returned %d\n", n, rc);
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS _IoctlRemoveFilter(NicDeviceExtension* Extension, PVOID Request, ULONG InputLength)
{
    if (Request == NULL || InputLength < 8) return STATUS_INVALID_PARAMETER;
    const ULONG slot = _Get32((const UCHAR*)Request, kType);
    if (slot >= G7NIC_IP_FILTER_ROWS) return STATUS_INVALID_PARAMETER;
    NicCtx* adapter = Extension->Adapter;
    CommonCtx* common = &adapter->Common;
    const ULONG n = G7Nic_AdapterNumber(adapter);
    NicIpFilterRow* row = &adapter->IpFilters[slot];
    NTSTATUS status = STATUS_SUCCESS;
    ULONG* columns[2] = {&row->Ipv4FilterId, &row->Ipv6FilterId};
    for (ULONG type = 0; type < 2; type++) {
        const ULONG id = *columns[type];
        if (id == G7NIC_IP_FILTER_UNUSED) continue;
        int rc = _StopFilter(common, id, type);
        if (rc != 0) {
            // The filter may still be in the hardware: its id stays taken and in the slot,
            // for the tool to remove again.
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] G7Nic_RemoveFilter returned %d\n", n, rc);
            status = STATUS_UNSUCCESSFUL;
            continue;
        }
        *columns[type] = G7NIC_IP_FILTER_UNUSED;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] Filter:%u(%s) stopped\n", n, id,
                 _TypeName(type));
    }
    // The MAC entry goes with the last filter that may match its index.
    if (row->MacEntryIndex != G7NIC_IP_FILTER_UNUSED && row->Ipv4FilterId == G7NIC_IP_FILTER_UNUSED &&
        row->Ipv6FilterId == G7NIC_IP_FILTER_UNUSED) {
        int rc = UpdateMpsFilter(common, row->MacAddress, &row->MacEntryIndex, FALSE);
        if (rc < 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] UpdateMpsFilter returned %d\n", n, rc);
            status = STATUS_UNSUCCESSFUL;
        }
        row->MacEntryIndex = G7NIC_IP_FILTER_UNUSED;
        RtlZeroMemory(row->MacAddress, sizeof(row->MacAddress));
    }
    return status;
}

NTSTATUS _IoctlIpFilterListText(NicDeviceExtension* Extension, PVOID Buffer, ULONG OutputLength,
                                PULONG BytesReturned)
{
    *BytesReturned = 0;
    if (Buffer == NULL || OutputLength < G7NIC_ROW_TABLE_MIN) return STATUS_INVALID_PARAMETER;
    NicCtx* adapter = Extension->Adapter;
    CommonCtx* common = &adapter->Common;
    const ULONG fit = G7Nic_RowsThatFit(OutputLength);
    ULONG rows = 0;
    G7Nic_RowPrintf(Buffer, rows, "%-06s % -05s % -07s % -06s % -06s %-43s %-43s % -07s % -07s % -10s\n", "Index",
                    "Type", "ACTION", "IPORT", "EPORT", "FIP", "LIP", "MACIDX", "Locked", "Hits");
    G7Nic_RowMarkHeader(Buffer, rows);
    rows++;
    const BOOLEAN enabled = _FiltersEnabled(common);
    for (ULONG slot = 0; enabled && slot < G7NIC_IP_FILTER_ROWS && rows < fit; slot++) {
        const NicIpFilterRow* row = &adapter->IpFilters[slot];
        const ULONG ids[2] = {row->Ipv4FilterId, row->Ipv6FilterId};
        for (ULONG type = 0; type < 2 && rows < fit; type++) {
            if (ids[type] == G7NIC_IP_FILTER_UNUSED) continue;
            const filter_entry* entry = G7Nic_FilterEntry(common, ids[type]);
            if (entry == NULL || (_State(entry) & (FILTER_STATE_VALID | FILTER_STATE_PENDING)) == 0) continue;
            const filter_match& s = entry->Match;
            static const char* const kActions[4] = {"PASS", "DROP", "SWITCH", "PASS"};
            CHAR foreign[INET6_ADDRSTRLEN];
            CHAR local[INET6_ADDRSTRLEN];
            _AddressText(type, s.Value.PeerIp, foreign);
            _AddressText(type, s.Value.LocalIp, local);
            const int width = (int)(strlen(foreign) > strlen(local) ? strlen(foreign) : strlen(local));
            const ULONG foreignPrefix = type == 0 ? _Ipv4Prefix(s.Mask.PeerIp) : 64;
            const ULONG localPrefix = type == 0 ? _Ipv4Prefix(s.Mask.LocalIp) : 64;
            G7Nic_RowPrintf(Buffer, rows,
                            "% -06u % -05s % -07s % -06u % -06u % -*s/% -*u %-*s/% -*u %-07u %-07u %-10llu\n", slot,
                            type == 0 ? "IPV4" : "IPV6", kActions[s.Control >> FILTER_CTRL_ACTION_SHIFT & 3],
                            G7Nic_FilterGet(&s.Value, FILTER_FIELD_INGRESS_PORT),
                            s.Control >> FILTER_CTRL_EPORT_SHIFT & 3, width, foreign, 42 - width, foreignPrefix,
                            width, local, 42 - width, localPrefix, G7Nic_FilterGet(&s.Value, FILTER_FIELD_MAC_INDEX),
                            (_State(entry) & FILTER_STATE_LOCKED) != 0 ? 1u : 0u, _Hits(common, ids[type]));
            rows++;
        }
    }
    G7Nic_RowTableFinish(Buffer, rows, BytesReturned);
    return STATUS_SUCCESS;
}

NTSTATUS _IoctlFilterTableText(NicDeviceExtension* Extension, PVOID Buffer, ULONG OutputLength, PULONG BytesReturned)
{
    *BytesReturned = 0;
    if (Buffer == NULL || OutputLength < G7NIC_ROW_TABLE_MIN) return STATUS_INVALID_PARAMETER;
    CommonCtx* common = &Extension->Adapter->Common;
    const ULONG fit = G7Nic_RowsThatFit(OutputLength);
    ULONG rows = 0;
    G7Nic_RowPrintf(Buffer, rows, "%-10s % -10s % -10s % -10s % -10s % -10s % -10s % -10s % -10s\n", "Ftid", "Prot",
                    "FPORT", "LPORT", "Type", "Que_Id", "DMAC_Idx", "Locked", "Hits");
    G7Nic_RowMarkHeader(Buffer, rows);
    rows++;
    const tid_tables* tids = common->TidTables;
    const ULONG entries = _FiltersEnabled(common) ? tids->nftids + tids->nsftids : 0;
    for (ULONG id = 0; id < entries && rows < fit; id++) {
        const filter_entry* entry = G7Nic_FilterEntry(common, id);
        if (entry == NULL) break;
        const LONG state = _State(entry);
        if ((state & (FILTER_STATE_VALID | FILTER_STATE_PENDING)) == 0) continue;
        const filter_match& s = entry->Match;
        G7Nic_RowPrintf(Buffer, rows, "% -10u % -10u % -10u % -10u % -10s % -10u % -10u % -10u % -10llu\n", id,
                        G7Nic_FilterGet(&s.Value, FILTER_FIELD_PROTO),
                        G7Nic_FilterGet(&s.Value, FILTER_FIELD_INGRESS_PORT), (ULONG)s.Value.LocalPort,
                        (s.Control & FILTER_CTRL_IPV6) != 0 ? "IPv6" : "IPv4",
                        s.Control >> FILTER_CTRL_QUEUE_SHIFT & FILTER_CTRL_QUEUE_MASK,
                        G7Nic_FilterGet(&s.Value, FILTER_FIELD_MAC_INDEX),
                        (state & FILTER_STATE_LOCKED) != 0 ? 1u : 0u, _Hits(common, id));
        rows++;
    }
    G7Nic_RowTableFinish(Buffer, rows, BytesReturned);
    return STATUS_SUCCESS;
}
