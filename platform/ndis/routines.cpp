// NdisGetRoutineAddress: the NDIS routines a driver may look up by name, each of which
// a test can make absent on a machine to exercise a driver's fallback.

#include "g7/faults.h"
#include "g7/verifier.h"
#include "host.h"

using namespace g7;

namespace {

// One name a driver can look up, with the answer given on a machine where no test has said
// otherwise.
struct NdisRoutine {
    const char* name;
    void* address;
    bool present_by_default;
};

// This table is the full set of names both functions below accept: a routine not listed is null to
// drivers and a bug check to tests. Order has no meaning, since the lookup compares names one by
// one. Entries marked false stay absent until NdisSetRoutinePresent turns them on.
const NdisRoutine kRoutines[] = {
    {"NdisMRegisterMiniportDriver", reinterpret_cast<void*>(&NdisMRegisterMiniportDriver), true},
    {"NdisMDeregisterMiniportDriver", reinterpret_cast<void*>(&NdisMDeregisterMiniportDriver), true},
    {"NdisSetOptionalHandlers", reinterpret_cast<void*>(&NdisSetOptionalHandlers), true},
    {"NdisGetRoutineAddress", reinterpret_cast<void*>(&NdisGetRoutineAddress), true},
    {"NdisMSetMiniportAttributes", reinterpret_cast<void*>(&NdisMSetMiniportAttributes), true},
    {"NdisMGetDeviceProperty", reinterpret_cast<void*>(&NdisMGetDeviceProperty), true},
    {"NdisOpenConfigurationEx", reinterpret_cast<void*>(&NdisOpenConfigurationEx), true},
    {"NdisReadConfiguration", reinterpret_cast<void*>(&NdisReadConfiguration), true},
    {"NdisWriteConfiguration", reinterpret_cast<void*>(&NdisWriteConfiguration), true},
    {"NdisReadNetworkAddress", reinterpret_cast<void*>(&NdisReadNetworkAddress), true},
    {"NdisCloseConfiguration", reinterpret_cast<void*>(&NdisCloseConfiguration), true},
    {"NdisGetProcessorInformationEx", reinterpret_cast<void*>(&NdisGetProcessorInformationEx), true},
    {"NdisGetProcessorInformation", reinterpret_cast<void*>(&NdisGetProcessorInformation), true},
    {"NdisGetRssProcessorInformation", reinterpret_cast<void*>(&NdisGetRssProcessorInformation), true},
    {"NdisAllocateMemoryWithTagPriority", reinterpret_cast<void*>(&NdisAllocateMemoryWithTagPriority), true},
    {"NdisFreeMemory", reinterpret_cast<void*>(&NdisFreeMemory), true},
    {"NdisFreeMemoryWithTagPriority", reinterpret_cast<void*>(&NdisFreeMemoryWithTagPriority), true},
    {"NdisMSleep", reinterpret_cast<void*>(&NdisMSleep), true},
    {"NdisMQueueDpc", reinterpret_cast<void*>(&NdisMQueueDpc), true},
    {"NdisMQueueDpcEx", reinterpret_cast<void*>(&NdisMQueueDpcEx), true},
    {"NdisGetDataBuffer", reinterpret_cast<void*>(&NdisGetDataBuffer), true},
    {"NdisMNetPnPEvent", reinterpret_cast<void*>(&NdisMNetPnPEvent), true},
    {"NdisMOidRequestComplete", reinterpret_cast<void*>(&NdisMOidRequestComplete), true},
    {"NdisMDirectOidRequestComplete", reinterpret_cast<void*>(&NdisMDirectOidRequestComplete), true},
    {"NdisAllocateIoWorkItem", reinterpret_cast<void*>(&NdisAllocateIoWorkItem), true},
    {"NdisQueueIoWorkItem", reinterpret_cast<void*>(&NdisQueueIoWorkItem), true},
    {"NdisFreeIoWorkItem", reinterpret_cast<void*>(&NdisFreeIoWorkItem), true},
    {"NdisAllocateSharedMemory", reinterpret_cast<void*>(&NdisAllocateSharedMemory), false},
    {"NdisFreeSharedMemory", reinterpret_cast<void*>(&NdisFreeSharedMemory), false},
    {"NdisMInvalidateConfigBlock", reinterpret_cast<void*>(&NdisMInvalidateConfigBlock), false},
    {"NdisMTriggerPDDrainNotification", reinterpret_cast<void*>(&NdisMTriggerPDDrainNotification), false},
};

// The match is exact, including case. The result points into the constant table, so it stays valid
// without a lock.
const NdisRoutine* FindRoutine(std::string_view name)
{
    for (const NdisRoutine& r : kRoutines)
        if (name == r.name) return &r;
    return nullptr;
}

}  // namespace

// Null is the one answer for a name that cannot be converted, an injected failure, an unknown
// routine and one made absent, so a driver cannot tell these apart.
PVOID NdisGetRoutineAddress(PNDIS_STRING NdisRoutineName)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisGetRoutineAddress");
    std::string name;
    if (!NdisAsciiName(NdisRoutineName, &name)) return nullptr;  // routine names are ASCII
    // Asked before the table is searched, so a lookup of an unknown name reaches the fault check
    // too.
    if (ShouldFail("NdisGetRoutineAddress")) return nullptr;
    const NdisRoutine* r = FindRoutine(name);
    if (r == nullptr) return nullptr;
    std::lock_guard<std::mutex> lk(NdisLock());
    NdisMachine& n = NdisStateLocked(CurrentState());
    // A machine's map holds only names a test has set; any other falls back to the table.
    // NdisAllocateSharedMemory has no entry at first, so its default of false gives null; after
    // NdisSetRoutinePresent with true, the entry wins and the address is returned.
    auto it = n.routine_presence.find(name);
    bool present = it != n.routine_presence.end() ? it->second : r->present_by_default;
    return present ? r->address : nullptr;
}

namespace g7 {

// Affects lookups by name on the given machine only. Code that calls the routine directly, or
// already holds its address, is not affected.
void NdisSetRoutinePresent(Machine& machine, std::string_view name, bool present)
{
    // Stops a misspelt name from being stored as an entry that no lookup would ever use.
    if (FindRoutine(name) == nullptr)
        BugCheck(kPlatformMisuse, "NdisSetRoutinePresent: '%.*s' is not an NDIS routine the platform knows",
                 static_cast<int>(name.size()), name.data());
    std::lock_guard<std::mutex> lk(NdisLock());
    // Inserts or overwrites, so the last call for a name wins.
    NdisStateLocked(machine.state()).routine_presence[std::string(name)] = present;
}

}  // namespace g7
