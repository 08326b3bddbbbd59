// The sriov scenario: a host machine whose qvg7ndis drives the network function, a peer
// on the host's wire, and one guest machine per virtual function, on the host's clock.
// The host's NDIS plays the virtual switch: it creates the NIC switch, allocates each
// virtual function, parks a receive filter with the function's address and VLAN on it
// and gives it a VPort with NDK. Before that VPort exists, the guest's bus child of the
// function carries configuration blocks to the host's adapter as OIDs, where the host's
// driver answers them: the adapter information block (driver version, VLAN, read back
// by the guest with 113), a read of a channel never opened (refused), an open the host
// declines (no VPort with NDK yet) and an oversized block. Then the guest loads its own
// qvg7ndis, which comes up as a VF ("VF" keyword) with NDK: its NDK start opens the
// PF-VF channel to the host's driver and its iWARP lower layer comes up. An NDK consumer
// on the guest makes a PD and a CQ over the channel (their ids from the host's tables,
// the CQ made by the host's adapter in the guest's memory), arms the CQ through its
// function's register (the arm reaches the host's adapter, and a completion there comes
// back as a notification through the function's own ingress queue, on which the guest's
// driver, finding nothing to take, arms it again) and closes them; the guest and
// the peer send each other frames (the guest's leave by the host's port tagged with the
// function's VLAN, the peer's for the guest's address and VLAN reach the guest alone, tag and all),
// each side's NDIS checking every frame as the traffic scenario does. The guest then
// runs the kernel RDMA ping test against the peer through the PF channel, bytes compared
// on both sides; for a function with a VLAN the peer takes that VLAN first, and every
// segment between them must carry it. The guest halts,
// the channel closes and the host keeps nothing of the function; the host frees the
// VPort and the function. A wrong answer, a frame lost or changed, a resource left, a
// device fault or a verifier finding fails the run. --pcap captures the host's wire.
#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
#include <cstring>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <g7_pfvf.h>
#include <g7_rdma_formats.h>
#include <ndis/switch_records.h>
#include <ndkpi.h>

#include "back_to_back_run.h"
#include "g7/back_to_back.h"
#include "g7/bus.h"
#include "g7/frames.h"
#include "g7/image.h"
#include "g7/machine.h"
#include "g7/pcap.h"
#include "g7/ndis.h"
#include "g7/ndis_oid.h"
#include "g7/ndis_send.h"
#include "g7/ndis_sriov.h"
#include "g7/registry.h"
#include "iwarp/device.h"
#include "ndk/ndk.h"
#include "g7/netio.h"
#include "nic/adapter.h"
#include "rdma_ping.h"
#include "scenarios.h"
#include "sriov_run.h"
#include "virt/pfvf_pf.h"

namespace g7sim::sriov {

// A request may queue behind others (the host's own, a function's block requests) before
// the miniport answers it; this is how long NDIS is given for its answer.
constexpr g7::Ticks kOidAnswerWait = g7::Seconds(30);

NDIS_STATUS AdapterOid(g7::NdisAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<uint8_t>* buffer)
{
    return g7::NdisOidRequestAndWait(adapter, type, oid, buffer, kOidAnswerWait).status;
}

NDIS_STATUS HostOid(g7::BackToBackHost& host, NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<uint8_t>* buffer)
{
    g7::MachineScope scope(*host.machine);
    return AdapterOid(host.adapter, type, oid, buffer);
}

std::vector<uint8_t> ObjectBytes(size_t size, UCHAR revision)
{
    std::vector<uint8_t> b(size, 0);
    b[0] = NDIS_OBJECT_TYPE_DEFAULT;
    b[1] = revision;
    const USHORT sz = static_cast<USHORT>(size);
    memcpy(b.data() + 2, &sz, sizeof(sz));
    return b;
}

void Put32(std::vector<uint8_t>& b, size_t at, ULONG v) { memcpy(b.data() + at, &v, sizeof(v)); }

bool CreateSwitch(g7::BackToBackHost& host, int functions, Outcome& outcome)
{
    std::vector<uint8_t> b = ObjectBytes(552, 2);
    Put32(b, 532, static_cast<ULONG>(functions));  // virtual functions
    Put32(b, 548, 1);                              // queue pairs of the default VPort
    const NDIS_STATUS s = HostOid(host, NdisRequestMethod, OID_NIC_SWITCH_CREATE_SWITCH, &b);
    printf("host: NIC switch created: %#x\n", static_cast<unsigned>(s));
    if (s != NDIS_STATUS_SUCCESS) outcome.Fail(Printf("the host's adapter refused the NIC switch: %#x", s));
    return s == NDIS_STATUS_SUCCESS;
}

// A virtual function for `mac` through the switch (bus command 87 behind it): its id,
// or ~0u (and the failure).
ULONG AllocateFunction(g7::BackToBackHost& host, const UCHAR mac[6], Outcome& outcome)
{
    std::vector<uint8_t> b = ObjectBytes(sizeof(NDIS_NIC_SWITCH_VF_PARAMETERS), 1);
    memcpy(b.data() + offsetof(NDIS_NIC_SWITCH_VF_PARAMETERS, PermanentMacAddress), mac, 6);
    const NDIS_STATUS s = HostOid(host, NdisRequestMethod, OID_NIC_SWITCH_ALLOCATE_VF, &b);
    if (s != NDIS_STATUS_SUCCESS) {
        outcome.Fail(Printf("the switch allocated no virtual function: %#x", s));
        return ~0u;
    }
    USHORT id;
    memcpy(&id, b.data() + offsetof(NDIS_NIC_SWITCH_VF_PARAMETERS, VFId), sizeof(id));
    ULONG requestor;
    memcpy(&requestor, b.data() + offsetof(NDIS_NIC_SWITCH_VF_PARAMETERS, RequestorId), sizeof(requestor));
    printf("vf%u: allocated by the switch, requestor id %#x\n", id, requestor);
    return id;
}

// VPort `vport` for the function, with NDK asked for: the status.
NDIS_STATUS CreateVPort(g7::BackToBackHost& host, ULONG vport, ULONG vf, const UCHAR mac[6])
{
    NDIS_NIC_SWITCH_VPORT_PARAMETERS p = {};
    p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    p.Header.Revision = 2;
    p.Header.Size = NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2;
    p.VPortId = vport;
    p.AttachedFunctionId = vf;
    p.NumQueuePairs = 1;
    p.ProcessorAffinity.Mask = 1;
    p.NdkRequest = 1;
    memcpy(p.NdkMacAddress, mac, 6);
    std::vector<uint8_t> b(sizeof(p));
    memcpy(b.data(), &p, sizeof(p));
    return HostOid(host, NdisRequestMethod, OID_NIC_SWITCH_CREATE_VPORT, &b);
}

// A receive filter for the function's address and VLAN set on the default VPort and
// moved onto the function's VPort, as NDIS gives a VM's network adapter its VLAN: the
// status of the first request refused.
NDIS_STATUS ParkFilter(g7::BackToBackHost& host, ULONG filter_id, ULONG vport, const UCHAR mac[6], USHORT vlan)
{
    constexpr size_t kField = 56;
    const ULONG fields = vlan != 0 ? 2 : 1;
    std::vector<uint8_t> b = ObjectBytes(sizeof(NDIS_RECEIVE_FILTER_PARAMETERS), 2);
    auto* p = reinterpret_cast<NDIS_RECEIVE_FILTER_PARAMETERS*>(b.data());
    p->FilterType = NdisReceiveFilterTypeVMQueue;
    p->FilterId = filter_id;
    p->FieldParametersArrayOffset = sizeof(NDIS_RECEIVE_FILTER_PARAMETERS);
    p->FieldParametersArrayNumElements = fields;
    p->FieldParametersArrayElementSize = kField;
    p->VPortId = 0;
    for (ULONG i = 0; i < fields; i++) {
        NDIS_RECEIVE_FILTER_FIELD_PARAMETERS f = {};
        f.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        f.Header.Revision = 1;
        f.Header.Size = kField;
        f.FrameHeader = NdisFrameHeaderMac;
        f.ReceiveFilterTest = NdisReceiveFilterTestEqual;
        if (i == 0) {
            f.HeaderField.MacHeaderField = NdisMacHeaderFieldDestinationAddress;
            memcpy(f.FieldValue.FieldByteArrayValue, mac, 6);
        } else {
            f.HeaderField.MacHeaderField = NdisMacHeaderFieldVlanId;
            f.FieldValue.FieldShortValue = vlan;
        }
        const size_t at = b.size();
        b.resize(at + kField);
        memcpy(b.data() + at, &f, kField);
    }
    NDIS_STATUS s = HostOid(host, NdisRequestMethod, OID_RECEIVE_FILTER_SET_FILTER, &b);
    if (s != NDIS_STATUS_SUCCESS) return s;
    NDIS_RECEIVE_FILTER_MOVE_FILTER_PARAMETERS m = {};
    m.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    m.Header.Revision = 1;
    m.Header.Size = sizeof(m);
    m.FilterId = filter_id;
    m.SourceVPortId = 0;
    m.DestVPortId = vport;
    std::vector<uint8_t> mv(sizeof(m));
    memcpy(mv.data(), &m, sizeof(m));
    return HostOid(host, NdisRequestSetInformation, OID_RECEIVE_FILTER_MOVE_FILTER, &mv);
}

// The function's VPort and the function go (the VPort first, as NDIS does). VPort 0 (the
// default one, never a function's): a function that never got a VPort.
void FreeFunction(g7::BackToBackHost& host, ULONG vport, ULONG vf, Outcome& outcome)
{
    NDIS_STATUS deleted = NDIS_STATUS_SUCCESS;
    if (vport != 0) {
        std::vector<uint8_t> v = ObjectBytes(12, 1);
        Put32(v, 8, vport);
        deleted = HostOid(host, NdisRequestSetInformation, OID_NIC_SWITCH_DELETE_VPORT, &v);
    }
    std::vector<uint8_t> f = ObjectBytes(10, 1);
    const USHORT id = static_cast<USHORT>(vf);
    memcpy(f.data() + 8, &id, sizeof(id));
    const NDIS_STATUS freed = HostOid(host, NdisRequestSetInformation, OID_NIC_SWITCH_FREE_VF, &f);
    if (vport != 0)
        printf("vf%u: VPort %u deleted: %#x; function freed: %#x; functions left on the bus: %zu\n", vf, vport,
               static_cast<unsigned>(deleted), static_cast<unsigned>(freed), host.bus->VirtualFunctions().size());
    else
        printf("vf%u: not run (Ctrl-C); function freed: %#x; functions left on the bus: %zu\n", vf,
               static_cast<unsigned>(freed), host.bus->VirtualFunctions().size());
    if (deleted != NDIS_STATUS_SUCCESS || freed != NDIS_STATUS_SUCCESS)
        outcome.Fail(Printf("vf%u: the switch did not let the function go (%#x, %#x)", vf, deleted, freed));
}

HostView ViewOfHost(g7::BackToBackHost& host, ULONG vf)
{
    HostView v;
    g7::MachineScope scope(*host.machine);
    auto* nic = static_cast<NicCtx*>(g7::NdisAdapterContext(host.adapter));
    PfVfChannel* area = nic != nullptr ? nic->PfVfChannel : nullptr;
    PFVF_VF_CHANNEL* channel = area != nullptr && vf < PFVF_MAX_VFS ? PfVf_Pf_ChannelAt(area, vf) : nullptr;
    if (channel == nullptr) return v;
    v.channel = true;
    for (ULONG k = 0; k < PFVF_RES_KINDS; k++) {
        v.held[k] = channel->ResCount[k];
        v.total += channel->ResCount[k];
    }
    return v;
}

// The CQs the host's adapter keeps for function `vf` (their ids).
std::vector<ULONG> FunctionCqs(g7::BackToBackHost& host, ULONG vf)
{
    std::vector<ULONG> ids;
    const g7::SimRdmaRanges& r = host.sim().config().rdma_ranges;
    for (ULONG id = r.cq_start; id < r.cq_start + r.cq_size; id++) {
        std::optional<g7::SimRdmaCqInfo> info = host.sim().RdmaCqInfo(id);
        if (info && info->function == vf + 1) ids.push_back(id);
    }
    return ids;
}

void MakeGuest(g7::BackToBackHost& host, int index, ULONG id, const std::array<UCHAR, 6>& mac, USHORT vlan, Guest* g)
{
    g->vf_id = id;
    g->vport = static_cast<ULONG>(index) + 1;
    g->vlan = vlan;
    g->if_index = static_cast<NET_IFINDEX>(60 + index);
    g7::MachineConfig config;
    config.name = Printf("guest%d", index);
    config.processors_per_group = {2};
    config.clock = host.machine->shared_clock();
    g->machine = std::make_unique<g7::Machine>(config);
    g7::MachineScope scope(*g->machine);
    g7::BusChildConfig child = g7::DefaultBusChildConfig(host.bus->config().chip);
    child.sriov_pf = host.bus.get();
    child.vf_id = id;
    memcpy(child.mac_address, mac.data(), 6);
    g->bus = std::make_unique<g7::BusChild>(child);
    g->record.Kind = VBD_CHILD_KIND_ADAPTER;
    g->record.Version = VBD_CHILD_RECORD_VERSION;
    g->record.Size = VBD_CHILD_RECORD_SIZE_FIELD;
    g->record.CommandEntry = g->bus->command_entry();
}

bool LoadGuestDriver(g7::BackToBackHost& host, Guest& g, Outcome& outcome)
{
    const ULONG id = g.vf_id;
    {
        g7::MachineScope scope(*g.machine);
        NTSTATUS loaded = STATUS_SUCCESS;
        g.image = g7::DriverImage::Load(*g.machine, g7::DriverImageDirectory() + "/qvg7ndis.sys.so", "qvg7ndis", &loaded);
        if (g.image == nullptr) {
            outcome.Fail(Printf("vf%u: the guest's qvg7ndis did not load (%#x)", id, static_cast<unsigned>(loaded)));
            return false;
        }
        NDIS_STATUS s = g7::NdisAddDevice(*g.machine, g.image->driver_object(), g.bus->pdo(), &g.adapter);
        if (s == NDIS_STATUS_SUCCESS) {
            g7::RegistrySetDword(*g.machine, g7::NdisAdapterKeyPath(g.adapter), "VF", 0);
            g7::RegistrySetDword(*g.machine, g7::NdisAdapterKeyPath(g.adapter), "*NetworkDirect", 1);
            // The NetworkDirect device for the ping test's process.
            g7::RegistrySetDword(*g.machine, g7::NdisAdapterKeyPath(g.adapter), "UserModeNetworkDirect", 1);
            // The host's notices of changed blocks go to this adapter.
            g7::NdisLinkVirtualFunction(host.adapter, id, g.adapter);
            g7::NdisInitializeOptions init;
            init.if_index = g.if_index;
            s = g7::NdisInitializeAdapter(g.adapter, init);
            if (s == NDIS_STATUS_SUCCESS) s = g7::NdisRestartAdapter(g.adapter);
        } else {
            g.adapter = nullptr;
        }
        g.machine->Drain();
        printf("vf%u: the guest's qvg7ndis came up as a VF: %#x, %zu doorbell page(s) mapped\n", id,
               static_cast<unsigned>(s), g.bus->CommandCount(G7_VF_MAP_QUEUE_DB));
        if (s != NDIS_STATUS_SUCCESS) outcome.Fail(Printf("vf%u: the guest's adapter did not start: %#x", id, s));
    }
    if (g.adapter != nullptr && g7::NdisAdapterStateOf(g.adapter) == g7::NdisAdapterRunState::Running) {
        // The NDK start opened the channel: the host keeps it, the guest's lower layer
        // runs on the host's CQ and QP ids.
        g7::MachineScope scope(*g.machine);
        auto* nic = static_cast<NicCtx*>(g7::NdisAdapterContext(g.adapter));
        const HostView view = ViewOfHost(host, id);
        const bool up = nic != nullptr && nic->UldContext != nullptr;
        const NicResourceRanges& r = nic->Common.ResourceRanges;
        printf("vf%u: PF-VF channel %s at the host, the guest's iWARP lower layer %s (CQ ids %#x+%u, QP ids %#x+%u), "
               "%zu write(s) and %zu read(s) of the host's blocks, VLAN %u\n",
               id, view.channel ? "open" : "missing", up ? "up" : "down", r.CqId.Start, r.CqId.Size, r.QpId.Start,
               r.QpId.Size, g.bus->CommandCount(G7_VF_WRITE_CFG_BLOCK), g.bus->CommandCount(G7_VF_READ_CFG_BLOCK),
               nic->Config.VlanID);
        if (!view.channel || !up) outcome.Fail(Printf("vf%u: the PF-VF channel's ends did not meet", id));
        if (nic->Config.VlanID != g.vlan)
            outcome.Fail(Printf("vf%u: the guest took VLAN %u, the switch gave %u", id, nic->Config.VlanID, g.vlan));
    }
    return g.adapter != nullptr && g7::NdisAdapterStateOf(g.adapter) == g7::NdisAdapterRunState::Running;
}

void UnloadGuestDriver(g7::BackToBackHost& host, Guest& g, Outcome& outcome, bool host_check)
{
    const ULONG id = g.vf_id;
    if (g.image == nullptr) return;
    g7::MachineScope scope(*g.machine);
    if (g.adapter != nullptr) {
        if (g7::NdisAdapterStateOf(g.adapter) == g7::NdisAdapterRunState::Running) g7::NdisPauseAdapter(g.adapter);
        if (g7::NdisAdapterStateOf(g.adapter) == g7::NdisAdapterRunState::Paused)
            g7::NdisHaltAdapter(g.adapter, NdisHaltDeviceDisabled);
        g7::NdisUnlinkVirtualFunction(host.adapter, id);
        g7::NdisRemoveDevice(g.adapter);
        g.adapter = nullptr;
    }
    g.machine->Drain();
    for (const auto& f : g.image->Unload()) outcome.Fail(Printf("vf%u: guest image: %s: %s", id, f.kind.c_str(), f.text.c_str()));
    printf("vf%u: the guest's qvg7ndis halted and unloaded; VIs left on the function: %zu, MAC entries: %zu\n", id,
           g.bus->AllocatedVis().size(), g.bus->MacEntriesInUse());
    if (!g.bus->AllocatedVis().empty() || g.bus->MacEntriesInUse() != 0)
        outcome.Fail(Printf("vf%u: the function keeps resources after the guest's driver left", id));
    if (!host_check) {
        g.image.reset();
        return;
    }
    const HostView after = ViewOfHost(host, id);
    printf("vf%u: after the guest's halt: channel %s at the host, %u record(s) held, %zu CQ(s) of the function at its "
           "adapter, %llu stray access(es) to the function's memory refused\n",
           id, after.channel ? "still open" : "closed", after.total, FunctionCqs(host, id).size(),
           static_cast<unsigned long long>(host.sim().FunctionDmaRefused()));
    if (after.channel || after.total != 0 || !FunctionCqs(host, id).empty())
        outcome.Fail(Printf("vf%u: the host keeps the function's channel or resources after its halt", id));
    g.image.reset();
}

}  // namespace g7sim::sriov

namespace g7sim {

namespace {

using namespace sriov;

constexpr ULONG kDriverVersion = 0x06100900;  // qvg7ndis 6.16.9.0

// A UDP frame of `payload` bytes.
std::vector<uint8_t> UdpFrame(const std::array<uint8_t, 6>& src, const std::array<uint8_t, 6>& dst, size_t payload,
                              uint8_t seed)
{
    g7::FrameFields f;
    f.src_mac = src;
    f.dst_mac = dst;
    f.l4 = g7::kIpProtoUdp;
    f.dst_port = 5001;
    f.payload_length = payload;
    f.payload_seed = seed;
    return g7::BuildFrame(f, true);
}

// Sends `count` frames from `adapter` (on `machine`), sized along a cycle, collecting
// completions in `done`.
void SendFrames(g7::Machine& machine, g7::NdisAdapter* adapter, g7::SendNblFactory& factory,
                const std::array<uint8_t, 6>& src, const std::array<uint8_t, 6>& dst, int count)
{
    static constexpr size_t kPayloads[] = {18, 200, 1000, 1472};
    g7::MachineScope scope(machine);
    for (int i = 0; i < count; i++) {
        g7::SendNblFactory::Nb nb;
        nb.frame = UdpFrame(src, dst, kPayloads[i % 4], static_cast<uint8_t>(i));
        // Every other frame has its first bytes split over two buffers.
        if (i % 2 == 1) nb.mdl_lengths = {10};
        PNET_BUFFER_LIST nbl = factory.Build({nb});
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
        NdisSendNetBufferLists(adapter, nbl, NDIS_DEFAULT_PORT_NUMBER, 0);
    }
}

// An NDK request's completion, waited for in machine time (the channel's answers come
// with the guest's next read).
struct NdkDone {
    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_PENDING;
    static void Create(PVOID ctx, NTSTATUS status, NDK_OBJECT_HEADER*)
    {
        auto* d = static_cast<NdkDone*>(ctx);
        d->status = status;
        d->done = true;
    }
    static void Close(PVOID ctx)
    {
        auto* d = static_cast<NdkDone*>(ctx);
        d->status = STATUS_SUCCESS;
        d->done = true;
    }
    NTSTATUS Wait(g7::Machine& m, NTSTATUS returned)
    {
        if (returned != STATUS_PENDING) return returned;
        for (int ms = 0; ms < 5000 && !done; ms++) m.Advance(g7::Milliseconds(1));
        return done ? status : STATUS_TIMEOUT;
    }
};

// The guest arms its CQ `cq` (the host adapter's `cqid`); the host's adapter writes a
// completion into it (of no QP: the guest's driver skips it and arms again).
void CqNotificationStep(g7::BackToBackHost& host, Guest& g, NDK_CQ* cq, ULONG cqid, Outcome& outcome)
{
    const ULONG id = g.vf_id;
    cq->Dispatch->NdkArmCq(cq, NDK_CQ_NOTIFY_ANY);
    const bool armed = host.sim().RdmaCqInfo(cqid).value_or(g7::SimRdmaCqInfo{}).armed;
    uint8_t cqe[64] = {};
    G7PutBe32(cqe + G7NIC_CQE_HEADER, G7CqeHeader(0, 0, FALSE, G7NIC_CQE_OP_SEND));
    {
        g7::MachineScope host_scope(*host.machine);
        (void)host.sim().InjectRdmaCqe(cqid, cqe, false);
    }
    const bool waited = g.bus->DeliverToVirtualFunction();
    g.machine->Drain();
    const g7::SimRdmaCqInfo after = host.sim().RdmaCqInfo(cqid).value_or(g7::SimRdmaCqInfo{});
    printf("vf%u: the guest's CQ %s at the host's adapter; a completion there: %llu notification(s), %s the guest's "
           "ingress queue (%llu lost), CQ armed again: %s\n",
           id, armed ? "armed" : "NOT armed", static_cast<unsigned long long>(after.notifications),
           waited ? "delivered through" : "nothing waited for",
           static_cast<unsigned long long>(g.bus->VirtualFunctionNotificationsLost()), after.armed ? "yes" : "no");
    if (!armed)
        outcome.Fail(Printf("vf%u: the guest's CQ arm did not reach the host's adapter", id));
    else if (after.notifications != 1 || !waited || g.bus->VirtualFunctionNotificationsLost() != 0 || !after.armed)
        outcome.Fail(Printf("vf%u: the guest's CQ notification did not come through its ingress queue", id));
}

// The guest's NDK consumer: a PD and a CQ over the channel, then closed; failures go to
// `outcome`.
void NdkStep(g7::BackToBackHost& host, Guest& g, Outcome& outcome)
{
    const ULONG id = g.vf_id;
    g7::MachineScope scope(*g.machine);
    const size_t writes = g.bus->CommandCount(G7_VF_WRITE_CFG_BLOCK), reads = g.bus->CommandCount(G7_VF_READ_CFG_BLOCK);
    NDK_ADAPTER* ndk = nullptr;
    NTSTATUS s = g7::NdkOpenAdapterForClient(nullptr, NDK_VERSION{2, 0}, g.if_index, &ndk);
    if (s != STATUS_SUCCESS) {
        outcome.Fail(Printf("vf%u: the guest's NDK adapter did not open (%#x)", id, static_cast<unsigned>(s)));
        return;
    }
    NdkDone pd_done, cq_done;
    NDK_PD* pd = nullptr;
    NDK_CQ* cq = nullptr;
    const NTSTATUS pd_status = pd_done.Wait(*g.machine, ndk->Dispatch->NdkCreatePd(ndk, NdkDone::Create, &pd_done, &pd));
    const NTSTATUS cq_status = cq_done.Wait(
        *g.machine, ndk->Dispatch->NdkCreateCq(ndk, 16, nullptr, nullptr, nullptr, NdkDone::Create, &cq_done, &cq));
    const HostView made = ViewOfHost(host, id);
    const std::vector<ULONG> cqs = FunctionCqs(host, id);
    printf("vf%u: NDK on the guest: PD %#x, CQ %#x; the host holds for it: %u PD id(s), %u queue-id block(s), %u CQ(s); "
           "the host's adapter keeps %zu CQ(s) in the guest's memory\n",
           id, static_cast<unsigned>(pd_status), static_cast<unsigned>(cq_status), made.held[PFVF_RES_PDID],
           made.held[PFVF_RES_QID], made.held[PFVF_RES_CQ], cqs.size());
    if (pd_status != STATUS_SUCCESS || cq_status != STATUS_SUCCESS)
        outcome.Fail(Printf("vf%u: the guest's NDK objects were refused (PD %#x, CQ %#x)", id,
                            static_cast<unsigned>(pd_status), static_cast<unsigned>(cq_status)));
    else if (made.held[PFVF_RES_PDID] != 1 || made.held[PFVF_RES_CQ] != 1 || cqs.size() != 1)
        outcome.Fail(Printf("vf%u: the host does not hold the guest's PD and CQ", id));
    if (cq != nullptr && cqs.size() == 1) CqNotificationStep(host, g, cq, cqs[0], outcome);
    if (cq != nullptr) {
        NdkDone closed;
        (void)closed.Wait(*g.machine, cq->Dispatch->NdkCloseCq(reinterpret_cast<NDK_OBJECT_HEADER*>(cq), NdkDone::Close, &closed));
    }
    if (pd != nullptr) {
        NdkDone closed;
        (void)closed.Wait(*g.machine, pd->Dispatch->NdkClosePd(reinterpret_cast<NDK_OBJECT_HEADER*>(pd), NdkDone::Close, &closed));
    }
    (void)g7::NdkCloseAdapterForClient(nullptr, ndk);
    g.machine->Advance(g7::Milliseconds(500));  // the releases go without an answer
    const HostView left = ViewOfHost(host, id);
    printf("vf%u: NDK objects closed: the host holds %u PD id(s) and %u CQ(s) for it, its adapter %zu CQ(s); "
           "channel round trips: %zu write(s), %zu read(s)\n",
           id, left.held[PFVF_RES_PDID], left.held[PFVF_RES_CQ], FunctionCqs(host, id).size(),
           g.bus->CommandCount(G7_VF_WRITE_CFG_BLOCK) - writes, g.bus->CommandCount(G7_VF_READ_CFG_BLOCK) - reads);
    if (left.held[PFVF_RES_PDID] != 0 || left.held[PFVF_RES_CQ] != 0 || !FunctionCqs(host, id).empty())
        outcome.Fail(Printf("vf%u: the guest's closed NDK objects stay held at the host", id));
}

// The peer's address, on its interface from the start of the run; each guest's is the
// next ones.
constexpr const char* kPeerIp = "10.9.0.2";

// The guest runs the kernel RDMA ping test against the peer through the PF channel: its
// clients connect from the function's address (the host's adapter offloads the
// connection for the function, its objects made over the channel), the peer serves, and
// the bytes each side READ and WRITE are compared; failures go to `outcome`.
void PingStep(g7::BackToBack& pair, Guest& g, g7::NdisAdapter* adapter, Outcome& outcome)
{
    const ULONG id = g.vf_id;
    g7::BackToBackHost& host = pair.a();
    g7::BackToBackHost& peer = pair.b();
    const std::string guest_ip = Printf("10.9.0.%u", 3 + id);
    // The guest's IP interface is the synthetic adapter above the function, whose index
    // the guest's NDIS tells the function's driver.
    const NET_IFINDEX synthetic = g.if_index + 10;
    std::array<uint8_t, 6> guest_mac;
    memcpy(guest_mac.data(), g.bus->config().mac_address, 6);
    {
        g7::MachineScope scope(*g.machine);
        std::vector<uint8_t> info = ObjectBytes(20, 1);
        Put32(info, 8, synthetic);
        const NDIS_STATUS s =
            AdapterOid(adapter, NdisRequestSetInformation, OID_SRIOV_OVERLYING_ADAPTER_INFO, &info);
        if (s != NDIS_STATUS_SUCCESS) {
            outcome.Fail(Printf("vf%u: the guest's function took no overlying adapter: %#x", id, s));
            return;
        }
        g7::NetInterfaceConfig itf;
        itf.index = synthetic;
        itf.mac = guest_mac;
        g7::AddNetInterface(*g.machine, itf);
        g7::AddUnicastAddress(*g.machine, synthetic, g7::InetAddress(guest_ip.c_str()), 24);
        g7::SetNeighbour(*g.machine, synthetic, g7::InetAddress(kPeerIp), g7::NeighbourReachable(peer.mac()));
    }
    {
        g7::MachineScope scope(*peer.machine);
        const NET_IFINDEX peer_index = static_cast<const NicCtx*>(g7::NdisAdapterContext(peer.adapter))->NetIfIndex;
        g7::SetNeighbour(*peer.machine, peer_index, g7::InetAddress(guest_ip.c_str()),
                         g7::NeighbourReachable(guest_mac));
    }
    printf("vf%u: ping test: the guest (%s) connects through the PF channel, the peer (%s) serves\n", id,
           guest_ip.c_str(), kPeerIp);
    // One millisecond of the three machines' time, the wire and the function's inbox
    // moved, from the host's scope: outside every machine the shared clock could jump
    // to a waiting thread's deadline while frames still wait.
    auto move = [&] {
        for (;;) {
            const bool wire = pair.Pump();
            const bool function = g.bus->DeliverToVirtualFunction();
            if (!wire && !function) return;
        }
    };
    const std::function<void()> step = [&] {
        g7::MachineScope scope(*host.machine);
        move();
        host.machine->Advance(g7::Milliseconds(1));
        move();
    };
    // A peer on the function's VLAN: its adapter takes the VLAN as NDIS gives one, so its
    // connections leave tagged as the function's do.
    auto peer_vlan = [&](ULONG vlan) {
        g7::MachineScope scope(*peer.machine);
        std::vector<uint8_t> word(sizeof(ULONG));
        memcpy(word.data(), &vlan, sizeof(vlan));
        return AdapterOid(peer.adapter, NdisRequestSetInformation, OID_GEN_VLAN_ID, &word);
    };
    if (g.vlan != 0) {
        const NDIS_STATUS s = peer_vlan(g.vlan);
        if (s != NDIS_STATUS_SUCCESS) {
            outcome.Fail(Printf("vf%u: the peer took no VLAN %u: %#x", id, g.vlan, s));
            return;
        }
    }
    // Every TCP frame between the two carries the function's VLAN, whichever way it goes.
    std::atomic<uint64_t> segments{0}, wrong_tag{0};
    const USHORT vlan = g.vlan;
    const std::array<uint8_t, 6> peer_mac = peer.mac();
    pair.SetFrameObserver([&](bool, const uint8_t* frame, size_t length) {
        const bool tagged = length >= 18 && frame[12] == 0x81 && frame[13] == 0x00;
        const size_t l3 = tagged ? 18 : 14;
        if (length < l3 + 20 || frame[l3 - 2] != 0x08 || frame[l3 - 1] != 0x00 || frame[l3 + 9] != 6) return;
        const bool ours = (memcmp(frame, guest_mac.data(), 6) == 0 && memcmp(frame + 6, peer_mac.data(), 6) == 0) ||
                          (memcmp(frame + 6, guest_mac.data(), 6) == 0 && memcmp(frame, peer_mac.data(), 6) == 0);
        if (!ours) return;
        segments++;
        const USHORT tag = tagged ? static_cast<USHORT>((frame[14] << 8 | frame[15]) & 0x0FFF) : 0;
        if (tag != vlan) wrong_tag++;
    });
    const PingEnd client{Printf("guest%u", id), g.machine.get(), adapter};
    const PingEnd server{peer.label, peer.machine.get(), peer.adapter};
    PingOptions options;
    options.modes = {1};
    if (!RunPingTest(client, server, kPeerIp, step, options, outcome))
        outcome.Fail(Printf("vf%u: the ping test through the PF channel failed", id));
    pair.SetFrameObserver({});
    printf("vf%u: ping test on VLAN %u: %llu TCP segment(s) between the guest and the peer, %llu without the VLAN\n",
           id, g.vlan, static_cast<unsigned long long>(segments.load()),
           static_cast<unsigned long long>(wrong_tag.load()));
    if (segments == 0 || wrong_tag != 0)
        outcome.Fail(Printf("vf%u: the ping's segments did not all carry VLAN %u (%llu of %llu)", id, g.vlan,
                            static_cast<unsigned long long>(wrong_tag.load()),
                            static_cast<unsigned long long>(segments.load())));
    if (g.vlan != 0) {
        const NDIS_STATUS s = peer_vlan(0);
        if (s != NDIS_STATUS_SUCCESS) outcome.Fail(Printf("vf%u: the peer kept VLAN %u: %#x", id, g.vlan, s));
    }
}

// Loads the guest's qvg7ndis over its child as a VF and trades `frames` frames each way
// with the peer; failures go to `outcome`.
void RunGuestDriver(g7::BackToBack& pair, Guest& g, int frames, Outcome& outcome)
{
    const ULONG id = g.vf_id;
    g7::BackToBackHost& host = pair.a();
    g7::BackToBackHost& peer = pair.b();
    std::unique_ptr<g7::SendNblFactory> guest_factory, peer_factory;
    std::mutex done_mu;
    std::vector<PNET_BUFFER_LIST> guest_done, peer_done;
    auto settle = [&] {
        for (int round = 0; round < 100000; round++) {
            // The wire moves inside the host's scope: outside every machine the shared
            // clock could jump to a waiting thread's deadline while frames still wait on it.
            g7::MachineScope round_scope(*host.machine);
            for (g7::Machine* m : {host.machine.get(), peer.machine.get(), g.machine.get()}) {
                g7::MachineScope scope(*m);
                m->Drain();
            }
            const bool wire = pair.Pump();
            const bool function = g.bus->DeliverToVirtualFunction();
            if (!wire && !function) return true;
        }
        return false;
    };
    LoadGuestDriver(host, g, outcome);
    if (g.image == nullptr) return;
    g7::NdisAdapter* adapter = g.adapter;
    // Each step runs on a running adapter while no Ctrl-C came; the halt below ends
    // whatever ran.
    const auto next_step = [&] {
        return adapter != nullptr && g7::NdisAdapterStateOf(adapter) == g7::NdisAdapterRunState::Running &&
               !Interrupted();
    };
    if (next_step()) NdkStep(host, g, outcome);
    if (next_step()) PingStep(pair, g, adapter, outcome);
    if (next_step()) {
        std::array<uint8_t, 6> guest_mac;
        memcpy(guest_mac.data(), g.bus->config().mac_address, 6);
        const std::array<uint8_t, 6> peer_mac = peer.mac();
        g7::ReceiveCheck at_peer(peer.adapter);
        g7::ReceiveCheck at_guest(adapter);
        std::atomic<uint64_t> wrong_tag{0};
        const USHORT vlan = g.vlan;
        pair.SetFrameObserver([&](bool from_a, const uint8_t* frame, size_t length) {
            if (length < 18) return;
            const bool tagged = frame[12] == 0x81 && frame[13] == 0x00;
            const USHORT tag = tagged ? static_cast<USHORT>((frame[14] << 8 | frame[15]) & 0x0FFF) : 0;
            if (from_a && memcmp(frame + 6, guest_mac.data(), 6) == 0) {
                // On the wire with the VLAN the switch gave the function.
                if (tag != vlan) wrong_tag++;
                at_peer.Expect(frame, length);
            }
            if (!from_a && memcmp(frame, guest_mac.data(), 6) == 0) at_guest.Expect(frame, length);
        });
        {
            g7::MachineScope scope(*g.machine);
            guest_factory = std::make_unique<g7::SendNblFactory>();
            g7::NdisSetSendCompleteHandler(adapter, [&](PNET_BUFFER_LIST chain) {
                std::lock_guard<std::mutex> lk(done_mu);
                for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
                    guest_done.push_back(nbl);
            });
        }
        {
            g7::MachineScope scope(*peer.machine);
            peer_factory = std::make_unique<g7::SendNblFactory>();
            g7::NdisSetSendCompleteHandler(peer.adapter, [&](PNET_BUFFER_LIST chain) {
                std::lock_guard<std::mutex> lk(done_mu);
                for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
                    peer_done.push_back(nbl);
            });
        }
        SendFrames(*g.machine, adapter, *guest_factory, guest_mac, peer_mac, frames);
        if (!settle()) outcome.Fail(Printf("vf%u: the machines never settled after the guest's frames", id));
        {
            g7::MachineScope scope(*peer.machine);
            for (int i = 0; i < frames; i++) {
                g7::SendNblFactory::Nb nb;
                g7::FrameFields f;
                f.src_mac = peer_mac;
                f.dst_mac = guest_mac;
                f.l4 = g7::kIpProtoUdp;
                f.dst_port = 5001;
                f.payload_length = 64 + 100 * static_cast<size_t>(i % 8);
                f.payload_seed = static_cast<uint8_t>(0x40 + i);
                if (g.vlan != 0) f.vlan_tci = g.vlan;
                nb.frame = g7::BuildFrame(f, true);
                PNET_BUFFER_LIST nbl = peer_factory->Build({nb});
                NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
                NdisSendNetBufferLists(peer.adapter, nbl, NDIS_DEFAULT_PORT_NUMBER, 0);
            }
        }
        if (!settle()) outcome.Fail(Printf("vf%u: the machines never settled after the peer's frames", id));
        pair.SetFrameObserver({});
        const g7::ReceiveCheck::Totals out = at_peer.totals();
        const g7::ReceiveCheck::Totals in = at_guest.totals();
        const g7::SimAdapter::VirtualFunctionCounters port = host.sim().VirtualFunctionPortCounters(id);
        size_t guest_failed = 0, guest_completed = 0;
        {
            std::lock_guard<std::mutex> lk(done_mu);
            guest_completed = guest_done.size();
            for (PNET_BUFFER_LIST nbl : guest_done) guest_failed += NET_BUFFER_LIST_STATUS(nbl) != NDIS_STATUS_SUCCESS;
        }
        printf("vf%u: guest -> peer: %d sent, %zu completed, %llu on the wire, %llu checked by the peer\n", id,
               frames, guest_completed, static_cast<unsigned long long>(out.expected_frames),
               static_cast<unsigned long long>(out.matched_frames));
        printf("vf%u: peer -> guest: %d sent, %llu switched to the function, %llu checked by the guest\n", id, frames,
               static_cast<unsigned long long>(port.to_function), static_cast<unsigned long long>(in.matched_frames));
        if (wrong_tag != 0)
            outcome.Fail(Printf("vf%u: %llu of the guest's frames left without VLAN %u", id,
                                static_cast<unsigned long long>(wrong_tag.load()), g.vlan));
        if (guest_completed != static_cast<size_t>(frames) || guest_failed != 0)
            outcome.Fail(Printf("vf%u: %zu of the guest's %d sends completed, %zu failed", id, guest_completed, frames,
                                guest_failed));
        if (out.matched_frames != static_cast<uint64_t>(frames) || out.unexpected != 0)
            outcome.Fail(Printf("vf%u: the peer checked %llu of the guest's %d frames (%llu unexpected)", id,
                                static_cast<unsigned long long>(out.matched_frames), frames,
                                static_cast<unsigned long long>(out.unexpected)));
        if (in.matched_frames != static_cast<uint64_t>(frames) || in.unexpected != 0)
            outcome.Fail(Printf("vf%u: the guest checked %llu of the peer's %d frames (%llu unexpected)", id,
                                static_cast<unsigned long long>(in.matched_frames), frames,
                                static_cast<unsigned long long>(in.unexpected)));
        {
            g7::MachineScope scope(*peer.machine);
            g7::NdisSetSendCompleteHandler(peer.adapter, {});
            std::lock_guard<std::mutex> lk(done_mu);
            for (PNET_BUFFER_LIST nbl : peer_done) peer_factory->Release(nbl);
            peer_factory.reset();
        }
        g7::MachineScope scope(*g.machine);
        g7::NdisSetSendCompleteHandler(adapter, {});
        std::lock_guard<std::mutex> lk(done_mu);
        for (PNET_BUFFER_LIST nbl : guest_done) guest_factory->Release(nbl);
        guest_factory.reset();
    }
    UnloadGuestDriver(host, g, outcome);
}

// One virtual function on its own guest machine; failures go to `outcome`.
void RunFunction(g7::BackToBack& pair, int index, ULONG id, const std::array<UCHAR, 6>& mac, USHORT vlan, int frames,
                 Outcome& outcome)
{
    g7::BackToBackHost& host = pair.a();
    Guest g;
    MakeGuest(host, index, id, mac, vlan, &g);
    {
        g7::MachineScope scope(*g.machine);
        if (g.record.CommandEntry(G7_ALLOC_CHILD_RESOURCES, &g.record) != 0)
            outcome.Fail(Printf("vf%u: the guest's child did not attach", id));

        // The adapter information block, read as the function's driver reads it first.
        std::vector<uint8_t> info(PFVF_INFO_SIZE, 0xA5);
        int rc = g.Block(G7_VF_READ_CFG_BLOCK, PFVF_BLOCK_ADAPTER_INFO, PFVF_INFO_SIZE, info.data());
        const ULONG version = PfVfGet32(info.data() + PFVF_INFO_DRIVER_VERSION);
        const USHORT vlan = PfVfGet16(info.data() + PFVF_INFO_VLAN);
        printf("vf%u: adapter information: %d, driver version %#x, VLAN %u\n", id, rc, version, vlan);
        if (rc != 0) outcome.Fail(Printf("vf%u: the adapter information read answered %d", id, rc));
        else if (version != kDriverVersion)
            outcome.Fail(Printf("vf%u: the adapter information names driver version %#x", id, version));
        USHORT bus_vlan = 0xFFFF;
        VbdCmdBlock ask{};
        VbdCmdPutPtr(&ask, 0x30, &bus_vlan);
        rc = g.Command(G7_VF_GET_VLAN_ID, ask);
        printf("vf%u: VLAN through the bus: %d, %u\n", id, rc, bus_vlan);
        if (rc != 0 || bus_vlan != vlan)
            outcome.Fail(Printf("vf%u: the bus's VLAN (%d, %u) is not the block's (%u)", id, rc, bus_vlan, vlan));

        // A read of a channel never opened is refused, not answered with stale bytes.
        std::vector<uint8_t> answer(PFVF_CHUNK_MAX, 0xA5);
        rc = g.Block(G7_VF_READ_CFG_BLOCK, PFVF_BLOCK_FIRST_SLOT + 1, PFVF_CHUNK_MAX, answer.data());
        printf("vf%u: read before the channel is open: %d\n", id, rc);
        if (rc != g7::kBusEINVAL) outcome.Fail(Printf("vf%u: a read before the open answered %d", id, rc));

        // The open: the host takes the message and opens nothing, since the function has
        // no VPort with NDK yet; the slot stays refused.
        std::vector<uint8_t> init(PFVF_IWARP_MSG_SIZE);
        PfVfBuildRequest(init.data(), static_cast<ULONG>(init.size()), PFVF_MSG_IWARP, 0, PFVF_OP_INIT, 0x5151);
        rc = g.Block(G7_VF_WRITE_CFG_BLOCK, PfVfChunkBlockId(PFVF_BLOCK_FIRST_SLOT + 1, PFVF_IWARP_MSG_SIZE, true),
                     PFVF_IWARP_MSG_SIZE, init.data());
        const int after = g.Block(G7_VF_READ_CFG_BLOCK, PFVF_BLOCK_FIRST_SLOT + 1, PFVF_CHUNK_MAX, answer.data());
        printf("vf%u: open before the function has a VPort with NDK: write %d, then read %d (declined)\n", id, rc,
               after);
        if (rc != 0) outcome.Fail(Printf("vf%u: the open message was refused at the bus: %d", id, rc));
        if (after != g7::kBusEINVAL) outcome.Fail(Printf("vf%u: a channel opened without a VPort with NDK", id));

        // Blocks larger than one transfer never reach the host.
        std::vector<uint8_t> big(PFVF_CHUNK_MAX + 1);
        rc = g.Block(G7_VF_WRITE_CFG_BLOCK, PFVF_BLOCK_FIRST_SLOT, PFVF_CHUNK_MAX + 1, big.data());
        if (rc != g7::kBusEINVAL) outcome.Fail(Printf("vf%u: a %u-byte block was taken: %d", id, PFVF_CHUNK_MAX + 1, rc));

        if (g.record.CommandEntry(G7_FREE_CHILD_RESOURCES, &g.record) != 0)
            outcome.Fail(Printf("vf%u: the guest's child did not detach", id));
    }
    // The switch gives the function its VLAN (a filter with its address and VLAN parked on
    // its VPort) and NDK on its VPort.
    const NDIS_STATUS vported = CreateVPort(host, g.vport, id, mac.data());
    const NDIS_STATUS parked = vported == NDIS_STATUS_SUCCESS
                                   ? ParkFilter(host, static_cast<ULONG>(index) + 1, g.vport, mac.data(), vlan)
                                   : vported;
    printf("vf%u: VPort %u with NDK: %#x; filter with its address and VLAN %u moved onto it: %#x\n", id, g.vport,
           static_cast<unsigned>(vported), vlan, static_cast<unsigned>(parked));
    if (vported != NDIS_STATUS_SUCCESS || parked != NDIS_STATUS_SUCCESS)
        outcome.Fail(Printf("vf%u: the switch gave the function no VPort or VLAN (%#x, %#x)", id, vported, parked));
    else
        RunGuestDriver(pair, g, frames, outcome);
    {
        g7::MachineScope scope(*g.machine);
        for (const std::string& f : g.bus->adapter().Faults()) outcome.Fail(Printf("vf%u: device fault: %s", id, f.c_str()));
        g.bus.reset();
    }
    if (vported == NDIS_STATUS_SUCCESS) FreeFunction(host, g.vport, id, outcome);
    for (const auto& f : g.machine->Shutdown()) outcome.Fail(Printf("guest%d verifier: %s: %s", index, f.kind.c_str(), f.text.c_str()));
}

}  // namespace

Result RunSriov(const Options& options)
{
    int functions = 2, frames = 8, vlan = 100;
    std::string error;
    if (!options.Int("--vfs", 1, 4, &functions, &error) || !options.Int("--frames", 1, 1000, &frames, &error) ||
        !options.Int("--vlan", 0, 4000, &vlan, &error))
        return UsageError("sriov", error);
    // The capture is made before anything boots: a path that cannot be written costs nothing.
    std::shared_ptr<g7::PcapFile> capture;
    if (options.Has("--pcap")) {
        capture = g7::PcapFile::Create(options.Value("--pcap"), g7::PcapFile::kNoBound, &error);
        if (capture == nullptr) return UsageError("sriov", error);
    }
    Outcome outcome("sriov");
    g7::BackToBackOptions start;
    // NDK on both sides of the wire; the host's function offers SR-IOV, and its VPorts'
    // free lists take NDIS's shared memory.
    start.keywords = {{"*NetworkDirect", 1}, {"*SRIOV", 1}, {"*SriovPreferred", 1}, {"*VMQVlanFiltering", 1}};
    // The peer's NetworkDirect device serves the guests' ping tests.
    start.receiver_keywords = {{"UserModeNetworkDirect", 1}};
    start.prepare = [](g7::Machine& machine, g7::BusChildConfig& child, bool receiver) {
        if (receiver) return;
        child.vf_count = 4;
        child.capability_flags |= VBD_CAP_SRIOV;
        g7::NdisSetRoutinePresent(machine, "NdisAllocateSharedMemory", true);
        g7::NdisSetRoutinePresent(machine, "NdisFreeSharedMemory", true);
    };
    printf("sriov: a host with qvg7ndis on a G9 network function, %d guest machine(s) on its clock\n", functions);
    fflush(stdout);
    g7::BackToBack pair;
    std::string why;
    if (!pair.Start(start, &why)) {
        outcome.Fail(why);
    } else {
        g7::BackToBackHost& host = pair.a();
        host.bus->SetSriovHost(host.adapter);
        {
            g7::BackToBackHost& peer = pair.b();
            g7::MachineScope scope(*peer.machine);
            const NET_IFINDEX peer_index = static_cast<const NicCtx*>(g7::NdisAdapterContext(peer.adapter))->NetIfIndex;
            g7::NetInterfaceConfig itf;
            itf.index = peer_index;
            itf.mac = peer.mac();
            if (!g7::NetInterfaceMacAddress(*peer.machine, peer_index)) g7::AddNetInterface(*peer.machine, itf);
            g7::AddUnicastAddress(*peer.machine, peer_index, g7::InetAddress(kPeerIp), 24);
        }
        if (capture != nullptr) pair.CaptureTo(capture);
        Progress progress("sriov");
        struct Function {
            ULONG id;
            std::array<UCHAR, 6> mac;
        };
        std::vector<Function> made;
        if (CreateSwitch(host, functions, outcome)) {
            for (int i = 0; i < functions; i++) {
                Function f;
                memcpy(f.mac.data(), host.bus->config().mac_address, 6);
                f.mac[4] = 0x10;
                f.mac[5] = static_cast<UCHAR>(i);
                f.id = AllocateFunction(host, f.mac.data(), outcome);
                if (f.id != ~0u) made.push_back(f);
            }
        }
        for (size_t i = 0; i < made.size(); i++) {
            // After a Ctrl-C the functions not run yet are only given back.
            if (Interrupted()) {
                FreeFunction(host, 0, made[i].id, outcome);
                continue;
            }
            progress.Tick([&] { return Printf("virtual function %zu of %zu", i + 1, made.size()); });
            const USHORT v = vlan == 0 ? 0 : static_cast<USHORT>(vlan + static_cast<int>(i));
            RunFunction(pair, static_cast<int>(i), made[i].id, made[i].mac, v, frames, outcome);
        }
        {
            std::vector<uint8_t> b = ObjectBytes(12, 1);
            const NDIS_STATUS deleted = HostOid(host, NdisRequestSetInformation, OID_NIC_SWITCH_DELETE_SWITCH, &b);
            const size_t left = host.bus->VirtualFunctions().size();
            printf("host: NIC switch deleted: %#x; virtual functions left: %zu\n", static_cast<unsigned>(deleted), left);
            if (deleted != NDIS_STATUS_SUCCESS || left != 0)
                outcome.Fail(Printf("the host's switch did not go whole (%#x, %zu functions left)", deleted, left));
        }
        progress.End();
        if (Interrupted()) outcome.Stopped("Ctrl-C");
        host.bus->SetSriovHost(nullptr);
        for (const std::string& f : host.sim().Faults()) outcome.Fail("host adapter fault: " + f);
    }
    for (const auto& f : pair.Stop()) outcome.Fail("verifier: " + f.kind + ": " + f.text);
    if (capture != nullptr) CloseCapture(*capture, outcome);
    return outcome.Finish();
}

}  // namespace g7sim
