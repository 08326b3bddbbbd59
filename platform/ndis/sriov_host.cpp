// SR-IOV between machines: the links from a host adapter's virtual functions to the
// guest adapters that drive them, configuration blocks as OIDs on the host adapter,
// and the asynchronous notice of changed blocks towards the guest.
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "g7/ndis_oid.h"
#include "g7/ndis_sriov.h"
#include "host.h"

namespace g7 {
namespace {

constexpr Ticks kConfigBlockWait = Seconds(30);
constexpr Ticks kPollStep = Milliseconds(1);

struct VfLink {
    NdisAdapter* pf = nullptr;
    ULONG vf_id = 0;
    NdisAdapter* guest = nullptr;
    IO_WORKITEM item{};  // initialised on the guest's machine, so its worker delivers
    ULONG64 mask = 0;     // blocks changed since the last delivery
    bool queued = false;
    bool delivering = false;
    NdisVfNoticeCounts counts;
};

std::mutex& LinkLock()
{
    static std::mutex mu;
    return mu;
}
// By host adapter and function; a link lives until it is ended.
std::map<std::pair<NdisAdapter*, ULONG>, std::unique_ptr<VfLink>>& Links()
{
    static std::map<std::pair<NdisAdapter*, ULONG>, std::unique_ptr<VfLink>> links;
    return links;
}

void Sleep(Ticks ticks)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -ticks;
    (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Waits (machine time) until no delivery of `link` is queued or running.
void WaitIdle(VfLink* link)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(LinkLock());
            if (!link->queued && !link->delivering) return;
        }
        Sleep(kPollStep);
    }
}

bool TakesRequests(NdisAdapter* adapter)
{
    const NdisAdapterRunState state = NdisAdapterStateOf(adapter);
    return state == NdisAdapterRunState::Paused || state == NdisAdapterRunState::Running;
}

void DeliverNotice(PVOID, PVOID context, PIO_WORKITEM)
{
    auto* link = static_cast<VfLink*>(context);
    ULONG64 mask;
    NdisAdapter* guest;
    {
        std::lock_guard<std::mutex> lk(LinkLock());
        mask = link->mask;
        link->mask = 0;
        link->queued = false;
        link->delivering = true;
        guest = link->guest;
    }
    bool delivered = false;
    // A stopped adapter has nothing that could take the notice; it reads the blocks
    // afresh when it starts.
    if (TakesRequests(guest)) {
        NDIS_SRIOV_VF_INVALIDATE_CONFIG_BLOCK_INFO info{};
        info.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        info.Header.Revision = NDIS_SRIOV_VF_INVALIDATE_CONFIG_BLOCK_INFO_REVISION_1;
        info.Header.Size = sizeof(info);
        info.BlockMask = mask;
        std::vector<uint8_t> buffer(sizeof(info));
        memcpy(buffer.data(), &info, sizeof(info));
        delivered =
            NdisOidRequestAndWait(guest, NdisRequestMethod, OID_SRIOV_VF_INVALIDATE_CONFIG_BLOCK, &buffer, kConfigBlockWait).status != NDIS_STATUS_REQUEST_ABORTED;
    }
    std::lock_guard<std::mutex> lk(LinkLock());
    link->delivering = false;
    if (delivered) {
        link->counts.delivered++;
        link->counts.last_mask = mask;
    } else {
        link->counts.dropped++;
    }
}

VfLink* FindLocked(NdisAdapter* pf, ULONG vf_id)
{
    auto it = Links().find({pf, vf_id});
    return it == Links().end() ? nullptr : it->second.get();
}

// Runs `fn` as a thread of the host adapter's machine (the caller may be the guest's).
template <typename Fn>
NDIS_STATUS OnHost(NdisAdapter* pf, Fn fn)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "a virtual function's configuration block");
    NdisAdapter* a = AdapterOrMisuse(pf, "a virtual function's configuration block");
    Machine& host = *a->machine->machine;
    if (CurrentMachine() == &host) return fn(a);
    MachineScope scope(host);
    return fn(a);
}

std::vector<uint8_t> BlockRequest(ULONG vf_id, ULONG block_id, const void* data, ULONG length)
{
    NDIS_SRIOV_WRITE_VF_CONFIG_BLOCK_PARAMETERS p{};
    p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    p.Header.Revision = NDIS_SRIOV_WRITE_VF_CONFIG_BLOCK_PARAMETERS_REVISION_1;
    p.Header.Size = sizeof(p);
    p.VFId = vf_id;
    p.BlockId = block_id;
    p.Length = length;
    p.BufferOffset = sizeof(p);
    std::vector<uint8_t> buffer(sizeof(p) + length, 0);
    memcpy(buffer.data(), &p, sizeof(p));
    if (data != nullptr && length != 0) memcpy(buffer.data() + sizeof(p), data, length);
    return buffer;
}

}  // namespace

void NdisLinkVirtualFunction(NdisAdapter* pf, ULONG vf_id, NdisAdapter* guest)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisLinkVirtualFunction");
    AdapterOrMisuse(pf, "NdisLinkVirtualFunction");
    NdisAdapter* g = AdapterOrMisuse(guest, "NdisLinkVirtualFunction");
    if (g->machine != &CurrentState())
        BugCheck(kPlatformMisuse, "NdisLinkVirtualFunction: not on a thread of the guest adapter's machine");
    NdisUnlinkVirtualFunction(pf, vf_id);
    auto link = std::make_unique<VfLink>();
    link->pf = pf;
    link->vf_id = vf_id;
    link->guest = guest;
    IoInitializeWorkItem(g->fdo, &link->item);
    std::lock_guard<std::mutex> lk(LinkLock());
    Links()[{pf, vf_id}] = std::move(link);
}

void NdisUnlinkVirtualFunction(NdisAdapter* pf, ULONG vf_id)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisUnlinkVirtualFunction");
    VfLink* link;
    {
        std::lock_guard<std::mutex> lk(LinkLock());
        link = FindLocked(pf, vf_id);
        if (link == nullptr) return;
    }
    WaitIdle(link);
    std::unique_ptr<VfLink> gone;
    {
        std::lock_guard<std::mutex> lk(LinkLock());
        auto it = Links().find({pf, vf_id});
        gone = std::move(it->second);
        Links().erase(it);
    }
    IoUninitializeWorkItem(&gone->item);
}

NdisVfNoticeCounts NdisVirtualFunctionNotices(NdisAdapter* pf, ULONG vf_id)
{
    std::lock_guard<std::mutex> lk(LinkLock());
    VfLink* link = FindLocked(pf, vf_id);
    return link == nullptr ? NdisVfNoticeCounts{} : link->counts;
}

NDIS_STATUS NdisWriteVfConfigBlock(NdisAdapter* pf, ULONG vf_id, ULONG block_id, const void* data, ULONG length)
{
    return OnHost(pf, [&](NdisAdapter* a) {
        if (!TakesRequests(a)) return NDIS_STATUS_REQUEST_ABORTED;
        std::vector<uint8_t> buffer = BlockRequest(vf_id, block_id, data, length);
        return NdisOidRequestAndWait(a, NdisRequestSetInformation, OID_SRIOV_WRITE_VF_CONFIG_BLOCK, &buffer, kConfigBlockWait).status;
    });
}

NDIS_STATUS NdisReadVfConfigBlock(NdisAdapter* pf, ULONG vf_id, ULONG block_id, void* data, ULONG length)
{
    return OnHost(pf, [&](NdisAdapter* a) {
        if (!TakesRequests(a)) return NDIS_STATUS_REQUEST_ABORTED;
        std::vector<uint8_t> buffer = BlockRequest(vf_id, block_id, nullptr, length);
        const NDIS_STATUS status = NdisOidRequestAndWait(a, NdisRequestMethod, OID_SRIOV_READ_VF_CONFIG_BLOCK, &buffer, kConfigBlockWait).status;
        if (status == NDIS_STATUS_SUCCESS && buffer.size() >= sizeof(NDIS_SRIOV_READ_VF_CONFIG_BLOCK_PARAMETERS) + length)
            memcpy(data, buffer.data() + sizeof(NDIS_SRIOV_READ_VF_CONFIG_BLOCK_PARAMETERS), length);
        return status;
    });
}

// The host driver's notice that blocks of a virtual function changed: taken at once,
// delivered from the guest's worker, since the driver calls it from its receive path
// and from inside its own OID handlers, and the guest's handler reads the blocks back
// through the host adapter's OIDs.
NDIS_STATUS NdisInvalidateVfConfigBlock(NdisAdapter* pf, ULONG vf_id, ULONGLONG mask)
{
    std::lock_guard<std::mutex> lk(LinkLock());
    VfLink* link = FindLocked(pf, vf_id);
    if (link == nullptr) return NDIS_STATUS_SUCCESS;
    link->mask |= mask;
    if (!link->queued) {
        link->queued = true;
        IoQueueWorkItemEx(&link->item, DeliverNotice, DelayedWorkQueue, link);
    }
    return NDIS_STATUS_SUCCESS;
}

}  // namespace g7
