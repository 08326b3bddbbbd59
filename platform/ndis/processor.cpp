// Processor topology as NDIS reports it, taken from the machine: each logical
// processor is its own core, and each NUMA node is one socket. RSS may use every
// processor of the machine.

#include "g7/faults.h"
#include "g7/verifier.h"
#include "host.h"

using namespace g7;

namespace {

// NDIS accepts NULL, a driver handle or an adapter handle for the topology queries.
void CheckOptionalHandle(NDIS_HANDLE handle, const char* call)
{
    // NULL and a known adapter pass at once; anything else has to be a driver handle, which
    // NdisDriverFromHandle is left to judge.
    if (handle == nullptr || NdisFindAdapter(handle) != nullptr) return;
    NdisDriverFromHandle(handle, call);
}

// Falls back to one socket when the configuration names no NUMA nodes. The result is never zero,
// which the cores-per-socket divisions below depend on.
ULONG SocketCount(const MachineState& m) { return m.config.numa_nodes > 0 ? ULONG(m.config.numa_nodes) : 1; }

}  // namespace

// Fills a caller's buffer with a fixed header structure followed by one entry per processor,
// across all groups. Callers can ask for the size first: with Size 0 and a valid SizeNeeded the
// call stores the size and returns NDIS_STATUS_BUFFER_TOO_SHORT, even if the buffer pointer is
// NULL.
NDIS_STATUS NdisGetProcessorInformationEx(NDIS_HANDLE NdisHandle, PNDIS_SYSTEM_PROCESSOR_INFO_EX SystemProcessorInfo,
                                          SIZE_T Size, PSIZE_T SizeNeeded)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisGetProcessorInformationEx");
    CheckOptionalHandle(NdisHandle, "NdisGetProcessorInformationEx");
    if (SizeNeeded == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    NTSTATUS injected;
    if (ShouldFail("NdisGetProcessorInformationEx", &injected)) return injected;

    MachineState& m = CurrentState();
    ULONG count = static_cast<ULONG>(m.processors.size());
    // The entries follow the structure directly, so four processors need the structure's size plus
    // four entry sizes. ProcessorInfoOffset and ProcessorInfoEntrySize below must describe this
    // same layout.
    SIZE_T needed = sizeof(NDIS_SYSTEM_PROCESSOR_INFO_EX) + SIZE_T(count) * sizeof(NDIS_PROCESSOR_INFO_EX);
    *SizeNeeded = needed;
    if (Size < needed) return NDIS_STATUS_BUFFER_TOO_SHORT;
    // Tested after the size, so a NULL buffer is an invalid parameter only when the caller claims
    // it is large enough.
    if (SystemProcessorInfo == nullptr) return NDIS_STATUS_INVALID_PARAMETER;

    memset(SystemProcessorInfo, 0, needed);
    NDIS_SYSTEM_PROCESSOR_INFO_EX& info = *SystemProcessorInfo;
    info.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_SYSTEM_PROCESSOR_INFO_EX_REVISION_1,
                   NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_EX_REVISION_1};
    info.ProcessorVendor = NdisProcessorVendorGenuineIntel;
    info.NumSockets = SocketCount(m);
    info.NumCores = count;
    // Rounds up, so an uneven split reports the fullest socket: 6 processors on 4 nodes give (6 +
    // 3) / 4 = 2.
    info.NumCoresPerSocket = (count + info.NumSockets - 1) / info.NumSockets;
    info.MaxHyperThreadingProcsPerCore = 1;
    info.ProcessorInfoOffset = sizeof(NDIS_SYSTEM_PROCESSOR_INFO_EX);
    info.NumberOfProcessors = count;
    info.ProcessorInfoEntrySize = sizeof(NDIS_PROCESSOR_INFO_EX);
    auto* entries = reinterpret_cast<PNDIS_PROCESSOR_INFO_EX>(reinterpret_cast<PUCHAR>(&info) +
                                                              info.ProcessorInfoOffset);
    for (ULONG i = 0; i < count; i++) {
        const Processor& p = m.processor(static_cast<int>(i));
        entries[i].ProcessorIndex = i;
        entries[i].ProcNum = p.number;
        entries[i].SocketId = static_cast<ULONG>(p.node);
        entries[i].CoreId = i;
        entries[i].HyperThreadID = 0;
        entries[i].NodeId = static_cast<USHORT>(p.node);
        entries[i].NodeDistance = 0;
    }
    return NDIS_STATUS_SUCCESS;
}

// Fills the older fixed-size record. The caller must set a valid header beforehand, and may set
// RssProcessors to an array that receives the processor numbers.
NDIS_STATUS NdisGetProcessorInformation(PNDIS_SYSTEM_PROCESSOR_INFO SystemProcessorInfo)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisGetProcessorInformation");
    if (SystemProcessorInfo == nullptr ||
        !NdisHeaderValid(SystemProcessorInfo->Header, NDIS_OBJECT_TYPE_DEFAULT,
                         {NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_REVISION_1}))
        return NDIS_STATUS_INVALID_PARAMETER;
    NTSTATUS injected;
    if (ShouldFail("NdisGetProcessorInformation", &injected)) return injected;

    // The legacy record sees group 0 only.
    MachineState& m = CurrentState();
    ULONG count = 0;
    // Counts the leading run of group 0 processors, stopping at the first one from another group
    // or at the group's maximum. The loop at the end can therefore use the same indexes from 0 to
    // count - 1.
    while (count < m.processors.size() && count < MAXIMUM_PROC_PER_GROUP &&
           m.processor(static_cast<int>(count)).number.Group == 0)
        count++;
    NDIS_SYSTEM_PROCESSOR_INFO& info = *SystemProcessorInfo;
    // The header and the RssProcessors pointer are the caller's input inside the output record, so
    // both are saved across the memset and put back.
    PUCHAR list = info.RssProcessors;
    NDIS_OBJECT_HEADER header = info.Header;
    memset(&info, 0, NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_REVISION_1);
    info.Header = header;
    info.RssProcessors = list;
    info.ProcessorVendor = NdisProcessorVendorGenuineIntel;
    info.NumSockets = SocketCount(m);
    info.NumCores = count;
    info.NumCoresPerSocket = (count + info.NumSockets - 1) / info.NumSockets;
    info.MaxHyperThreadingCpusPerCore = 1;
    info.RssBaseCpu = 0;
    info.RssCpuCount = count;
    for (ULONG i = 0; i < count; i++) {
        const Processor& p = m.processor(static_cast<int>(i));
        info.CpuInfo[i] = {p.number.Number, static_cast<ULONG>(p.node), i, 0};
        // The array is optional; when given, it must have room for count entries, as no length
        // comes with it.
        if (list != nullptr) list[i] = p.number.Number;
    }
    return NDIS_STATUS_SUCCESS;
}

// Size works both ways: it holds the buffer's size on entry and the size needed on return, whether
// the buffer was too short or was filled.
NDIS_STATUS NdisGetRssProcessorInformation(NDIS_HANDLE NdisHandle, PNDIS_RSS_PROCESSOR_INFO RssProcessorInfo,
                                           PSIZE_T Size)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisGetRssProcessorInformation");
    // Called for its check of the handle; the adapter itself is not used, because the answer is
    // the same for every adapter of the machine.
    NdisAdapterFromHandle(NdisHandle, "NdisGetRssProcessorInformation");
    if (Size == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    NTSTATUS injected;
    if (ShouldFail("NdisGetRssProcessorInformation", &injected)) return injected;

    MachineState& m = CurrentState();
    ULONG count = static_cast<ULONG>(m.processors.size());
    SIZE_T needed = sizeof(NDIS_RSS_PROCESSOR_INFO) + SIZE_T(count) * sizeof(NDIS_RSS_PROCESSOR);
    if (*Size < needed) {
        *Size = needed;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // Reached only when the caller claims enough room, so a size query with *Size 0 and a NULL
    // buffer has already been answered above.
    if (RssProcessorInfo == nullptr) return NDIS_STATUS_INVALID_PARAMETER;

    memset(RssProcessorInfo, 0, needed);
    NDIS_RSS_PROCESSOR_INFO& info = *RssProcessorInfo;
    info.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_RSS_PROCESSOR_INFO_REVISION_1,
                   NDIS_SIZEOF_RSS_PROCESSOR_INFO_REVISION_1};
    // The base is the machine's first processor, so this needs a machine with at least one.
    info.RssBaseProcessor = m.processor(0).number;
    info.MaxNumRssProcessors = count;
    info.PreferredNumaNode = 0;
    info.RssProcessorArrayOffset = sizeof(NDIS_RSS_PROCESSOR_INFO);
    info.RssProcessorCount = count;
    info.RssProcessorEntrySize = sizeof(NDIS_RSS_PROCESSOR);
    auto* entries =
        reinterpret_cast<PNDIS_RSS_PROCESSOR>(reinterpret_cast<PUCHAR>(&info) + info.RssProcessorArrayOffset);
    for (ULONG i = 0; i < count; i++) {
        const Processor& p = m.processor(static_cast<int>(i));
        entries[i].ProcNum = p.number;
        // Processors away from the preferred node come after the near ones.
        entries[i].PreferenceIndex = p.node == info.PreferredNumaNode ? 0 : 1;
    }
    *Size = needed;
    return NDIS_STATUS_SUCCESS;
}
