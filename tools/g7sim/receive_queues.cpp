// The RSS request is built as NDIS builds it; the per-queue counts are read from the
// driver's adapter context, which NDIS holds for the adapter (the tool is built from the
// same headers as the driver image).
#include "receive_queues.h"

#include <cstdio>
#include <cstring>

#include <set>

#include "g7/adapter.h"
#include "g7/ndis.h"
#include "g7/ndis_oid.h"
#include "iwarp/filter.h"
#include "nic/adapter.h"
#include <ndis.h>
#include "ndis/rss.h"

namespace g7sim {

namespace {

// The verification key of the published Toeplitz test vectors.
constexpr uint8_t kHashKey[40] = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67,
                                  0x25, 0x3d, 0x43, 0xa3, 0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb,
                                  0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3, 0x80, 0x30,
                                  0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};
// Shared by the table EnableReceiveScaling sends and the prediction in ReceiveScalingProcessor, so
// a change here moves both together.
constexpr unsigned kTableEntries = 128;

}  // namespace

// Builds one contiguous request: the revision 2 structure, then the indirection table, then the
// hash key, with the offsets in the structure telling the driver where the last two begin.
// `processors` must be at least 1, since the table is filled by a remainder on it.
bool EnableReceiveScaling(g7::NdisAdapter* adapter, int processors, std::string* outcome)
{
    // A PROCESSOR_NUMBER is 4 bytes, so 128 entries take 512.
    const ULONG table_bytes = kTableEntries * sizeof(PROCESSOR_NUMBER);
    std::vector<uint8_t> buffer(NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_2 + table_bytes + sizeof(kHashKey));
    NDIS_RECEIVE_SCALE_PARAMETERS p{};
    p.Header.Type = NDIS_OBJECT_TYPE_RSS_PARAMETERS;
    p.Header.Revision = NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_2;
    p.Header.Size = NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_2;
    p.Flags = 0;  // hash information, table and key all change
    p.BaseCpuNumber = 0;
    p.HashInformation =
        NDIS_HASH_FUNCTION_TOEPLITZ | NDIS_HASH_IPV4 | NDIS_HASH_TCP_IPV4 | NDIS_HASH_IPV6 | NDIS_HASH_TCP_IPV6;
    p.IndirectionTableSize = static_cast<USHORT>(table_bytes);
    // Both offsets count from the start of the structure, which is also the start of the buffer.
    p.IndirectionTableOffset = NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_2;
    p.HashSecretKeySize = sizeof(kHashKey);
    p.HashSecretKeyOffset = p.IndirectionTableOffset + table_bytes;
    // Copies only the revision 2 length: the table begins right after it, and the structure may be
    // longer when the headers define later revisions.
    memcpy(buffer.data(), &p, NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_2);
    for (unsigned i = 0; i < kTableEntries; i++) {
        PROCESSOR_NUMBER n{};
        n.Group = 0;
        // Round robin over the processors: with 4 of them, entry 5 names processor 1 and entry 127
        // names processor 3.
        n.Number = static_cast<UCHAR>(i % static_cast<unsigned>(processors));
        memcpy(buffer.data() + p.IndirectionTableOffset + i * sizeof(n), &n, sizeof(n));
    }
    memcpy(buffer.data() + p.HashSecretKeyOffset, kHashKey, sizeof(kHashKey));

    g7::NdisOidResult r =
        g7::NdisOidRequest(adapter, NdisRequestSetInformation, OID_GEN_RECEIVE_SCALE_PARAMETERS, &buffer);
    char text[200];
    snprintf(text, sizeof(text), "OID_GEN_RECEIVE_SCALE_PARAMETERS (%zu bytes, %u processors) answered %#x, %u bytes read",
             buffer.size(), static_cast<unsigned>(processors), static_cast<unsigned>(r.status), r.bytes_read);
    *outcome = text;
    return r.status == NDIS_STATUS_SUCCESS;
}

// Repeats the device's choice of slot and then the table's choice of processor. With hash 0x12c5,
// 256 slots and 4 processors, the slot is 0xc5 = 197, which folds onto table entry 69 and so gives
// processor 1. `processors` must be the count given to EnableReceiveScaling, or the prediction
// describes another table.
unsigned ReceiveScalingProcessor(unsigned long hash, int processors, size_t slots)
{
    // ReceiveScalingProgrammed leaves `slots` at 0 when it finds no adapter context or no VI; the
    // remainder below could not take that.
    if (slots == 0) return 0;
    const size_t slot = (slots & (slots - 1)) == 0 ? (hash & (slots - 1)) : hash % slots;
    return static_cast<unsigned>((slot % kTableEntries) % static_cast<unsigned>(processors));
}

// Joins two views: the driver's context says which VI and queues it owns, and the simulated device
// says what that VI was really given.
bool ReceiveScalingProgrammed(g7::NdisAdapter* adapter, const g7::SimAdapter& device, std::string* outcome,
                              size_t* slots)
{
    *slots = 0;
    const auto* nic = static_cast<const NicCtx*>(g7::NdisAdapterContext(adapter));
    if (nic == nullptr) {
        *outcome = "no adapter context";
        return false;
    }
    const lld_port& port = nic->Common.LldPort;
    const std::optional<g7::SimViReceiveState> vi = device.ViReceiveState(port.ViId);
    if (!vi) {
        *outcome = "the adapter has no VI " + std::to_string(port.ViId);
        return false;
    }
    *slots = vi->rss_table.size();
    // Absolute queue ids, because the VI's table entries are compared with them directly.
    std::set<ULONG> ethernet;
    for (unsigned i = 0; i < nic->QueueCounts.RxEth && i < G7NIC_RESP_QUE_COUNT; i++)
        ethernet.insert(nic->RespQue[i].Header.AbsQueueId);
    std::set<ULONG> used;
    bool foreign = false;
    for (USHORT id : vi->rss_table) {
        // An unset slot counts neither as used nor as foreign, so a partly filled table can still
        // pass.
        if (id == g7::kSimRssSlotUnset) continue;
        used.insert(id);
        foreign = foreign || ethernet.count(id) == 0;
    }
    const std::optional<std::array<uint8_t, g7::kSimRssKeyBytes>> key = device.RssKey(vi->rss_key_slot);
    const bool key_sent = key && memcmp(key->data(), kHashKey, sizeof(kHashKey)) == 0;
    // Compared for equality below, so an extra hash type fails the check just as a missing one
    // does.
    const ULONG wanted = g7::kSimRssHashEnable | g7::kSimRssHashIpv4 | g7::kSimRssHashIpv4Ports |
                         g7::kSimRssHashIpv6 | g7::kSimRssHashIpv6Ports;
    char text[400];
    snprintf(text, sizeof(text),
             "VI %u hashes with flags %#x, key slot %u %s, %zu table slots over %zu receive queue(s)%s (NDIS's "
             "table folded onto the VI's slots: the adapter takes a frame's slot from its hash's low bits)",
             port.ViId, vi->rss_hash_flags, vi->rss_key_slot, key_sent ? "holding the key sent" : "not holding the key sent",
             vi->rss_table.size(), used.size(), foreign ? ", some not Ethernet receive queues" : "");
    *outcome = text;
    // A table with every slot unset has no foreign queue either, so it takes the test on `used` to
    // reject it.
    return key_sent && vi->rss_hash_flags == wanted && !foreign && !used.empty();
}

bool EnableEncapsulation(g7::NdisAdapter* adapter, std::string* outcome)
{
    // Fields left at zero ask for no change, so the request touches only the encapsulation
    // settings.
    NDIS_OFFLOAD_PARAMETERS p{};
    p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    // Revision 3 is the first to carry the encapsulation fields; the VXLAN port stays
    // the configured one.
    p.Header.Revision = NDIS_OFFLOAD_PARAMETERS_REVISION_3;
    p.Header.Size = NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_3;
    p.EncapsulatedPacketTaskOffload = NDIS_OFFLOAD_SET_ON;
    p.EncapsulationTypes = NDIS_ENCAPSULATION_TYPE_GRE_MAC | NDIS_ENCAPSULATION_TYPE_VXLAN;
    std::vector<uint8_t> buffer(NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_3);
    memcpy(buffer.data(), &p, buffer.size());
    g7::NdisOidResult r = g7::NdisOidRequest(adapter, NdisRequestSetInformation, OID_TCP_OFFLOAD_PARAMETERS, &buffer);
    char text[160];
    snprintf(text, sizeof(text), "OID_TCP_OFFLOAD_PARAMETERS (NVGRE and VXLAN encapsulation on) answered %#x",
             static_cast<unsigned>(r.status));
    *outcome = text;
    return r.status == NDIS_STATUS_SUCCESS;
}

// Without an adapter context or an encapsulation queue the result keeps its defaults, with
// `present` false.
EncapsulationQueueCount EncapsulationQueue(g7::NdisAdapter* adapter)
{
    EncapsulationQueueCount out;
    auto* nic = static_cast<NicCtx*>(g7::NdisAdapterContext(adapter));
    if (nic == nullptr || nic->QueueCounts.RxNvgre == 0) return out;
    const NicRespQue& q = nic->RespQue[G7NIC_RX_NVGRE];
    out.present = true;
    out.queue_id = q.Header.AbsQueueId;
    const tid_tables* tids = nic->Common.TidTables;
    for (ULONG id : {q.NvgreIpv4FilterId, q.NvgreIpv6FilterId, q.VxlanFilterId}) {
        // An id outside the filter table has no entry to look at, so it is not counted; without
        // tables `filters` stays 0.
        if (tids == nullptr || id >= tids->nftids) continue;
        // The state is a set of bits, of which only the valid bit matters here.
        if ((tids->ftid_tab[id].State & FILTER_STATE_VALID) != 0) out.filters++;
    }
    // The total is the sum of the unicast, multicast and broadcast counters; dropped frames are
    // reported apart.
    out.forwarded = q.Counters.UnicastFrames + q.Counters.MulticastFrames + q.Counters.BroadcastFrames;
    out.dropped = q.Counters.DroppedFrames;
    return out;
}

// Takes a snapshot of the driver's counters without resetting them, so a caller wanting one
// interval's share must subtract an earlier snapshot. The list is empty when there is no adapter
// context.
std::vector<ReceiveQueueCount> ReceiveQueueCounts(g7::NdisAdapter* adapter)
{
    std::vector<ReceiveQueueCount> out;
    const auto* nic = static_cast<const NicCtx*>(g7::NdisAdapterContext(adapter));
    if (nic == nullptr) return out;
    // The second bound keeps the index inside RespQue whatever count the driver holds.
    for (unsigned i = 0; i < nic->QueueCounts.RxEth && i < G7NIC_RESP_QUE_COUNT; i++) {
        const NicRespQue& q = nic->RespQue[i];
        const NicRxCounters& c = q.Counters;
        ReceiveQueueCount count;
        count.index = i;
        count.queue_id = q.Header.AbsQueueId;
        // Only the number is kept, which names a processor fully only within group 0, the group
        // EnableReceiveScaling's table uses.
        count.processor = q.TargetProcessor.Number;
        count.frames = c.IndicatedFrames;
        count.bytes = c.UnicastBytes + c.MulticastBytes + c.BroadcastBytes;
        count.coalesced_segments = c.CoalescedSegments;
        count.not_eligible = c.CoalesceNotEligible;
        count.too_small = c.CoalesceTooSmall;
        out.push_back(count);
    }
    return out;
}

}  // namespace g7sim
