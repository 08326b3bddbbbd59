// The operating system's NDK side as a consumer reaches it through Winsock Kernel: the
// open-adapter routine finds the network adapter of an IP interface and asks its NDK
// provider (the miniport's NDIS NDK handlers) for an adapter object; the close routine
// hands the object back to the provider that made it.
//
// TODO(NDK provider: the platform's NDK side): the version check against what the
// provider supports, checks of the object the provider hands back (header, type,
// dispatch), the callbacks' contexts, and NDK disabled (event 14) passed on to the
// consumers, who then close everything.
#include <map>

#include "../ndis/host.h"
#include "ndk.h"

namespace g7 {

namespace {

struct OpenAdapter {
    NdisAdapter* adapter;
    CLOSE_NDK_ADAPTER_HANDLER close;
    NDIS_HANDLE context;
};

struct OpenBook {
    std::mutex mu;
    std::map<MachineState*, std::map<NDK_ADAPTER*, OpenAdapter>> open;
};

OpenBook& Book()
{
    static auto* book = new OpenBook();
    return *book;
}

void ForgetOpenAdapters(MachineState& m)
{
    std::lock_guard<std::mutex> lk(Book().mu);
    Book().open.erase(&m);
}

struct RegisterHooks {
    RegisterHooks() { RegisterMachineGoneHook(ForgetOpenAdapters); }
} register_hooks;

}  // namespace

NTSTATUS NdkOpenAdapterForClient(PWSK_CLIENT Client, NDK_VERSION Version, NET_IFINDEX IfIndex, NDK_ADAPTER** Adapter)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "the NDK open-adapter routine");
    (void)Client;
    if (Adapter == nullptr) return STATUS_INVALID_PARAMETER;
    *Adapter = nullptr;
    MachineState& m = CurrentState();
    NdisAdapter* found = nullptr;
    OPEN_NDK_ADAPTER_HANDLER open = nullptr;
    OpenAdapter record{};
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        for (NdisAdapter* a : NdisStateLocked(m).adapters) {
            if (a->if_index != IfIndex || !a->driver->has_ndk) continue;
            if (a->state != NdisAdapterState::Running && a->state != NdisAdapterState::Paused) continue;
            found = a;
            open = a->driver->ndk.OpenNDKAdapterHandler;
            record = OpenAdapter{a, a->driver->ndk.CloseNDKAdapterHandler, a->adapter_context};
        }
    }
    if (found == nullptr) return STATUS_NOT_FOUND;
    NDIS_OPEN_NDK_ADAPTER_PARAMETERS parameters{};
    parameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    parameters.Header.Revision = 1;
    parameters.Header.Size = sizeof(parameters);
    parameters.Version.Major = Version.Major;
    parameters.Version.Minor = Version.Minor;
    parameters.IfIndex = IfIndex;
    NDK_ADAPTER* ndk = nullptr;
    NDIS_STATUS status = open(record.context, &parameters, &ndk);
    if (status != NDIS_STATUS_SUCCESS) return status;
    if (ndk == nullptr) return STATUS_UNSUCCESSFUL;
    std::lock_guard<std::mutex> lk(Book().mu);
    Book().open[&m][ndk] = record;
    *Adapter = ndk;
    return STATUS_SUCCESS;
}

NTSTATUS NdkCloseAdapterForClient(PWSK_CLIENT Client, NDK_ADAPTER* Adapter)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "the NDK close-adapter routine");
    (void)Client;
    MachineState& m = CurrentState();
    OpenAdapter record;
    {
        std::lock_guard<std::mutex> lk(Book().mu);
        auto& open = Book().open[&m];
        auto it = open.find(Adapter);
        if (it == open.end())
            BugCheck(kDriverVerifierDetectedViolation, "NDK close of adapter %p, which is not open",
                     static_cast<void*>(Adapter));
        record = it->second;
        open.erase(it);
    }
    return record.close(record.context, Adapter);
}

}  // namespace g7
