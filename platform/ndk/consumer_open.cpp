// The operating system's NDK side as a consumer reaches it through Winsock Kernel: the
// open-adapter routine finds the network adapter of an IP interface and asks its NDK
// provider (the miniport's NDIS NDK handlers) for an adapter object; the close routine
// hands the object back to the provider that made it.
// The object a provider hands back is checked as the verifier would: an adapter header
// of the version asked for with a dispatch record. NDK disabled (a miniport's event 14)
// is passed on to the consumers that registered for it, who then close everything.
#include <map>
#include <vector>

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
    std::map<MachineState*, std::vector<std::pair<NdkDisabledHandler, PVOID>>> disabled;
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
    Book().disabled.erase(&m);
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
    if (ndk->ObjectType != NdkAdapter || ndk->Version.Major != Version.Major || ndk->Dispatch == nullptr)
        BugCheck(kDriverVerifierDetectedViolation,
                 "NDK provider handed back object %p of type %u, version %u.%u, dispatch %p for an adapter of %u.%u",
                 static_cast<void*>(ndk), ndk->ObjectType, ndk->Version.Major, ndk->Version.Minor,
                 static_cast<const void*>(ndk->Dispatch), Version.Major, Version.Minor);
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

void NdkRegisterDisabledHandler(NdkDisabledHandler Handler, PVOID Context)
{
    std::lock_guard<std::mutex> lk(Book().mu);
    Book().disabled[&CurrentState()].emplace_back(Handler, Context);
}

void NdkUnregisterDisabledHandler(NdkDisabledHandler Handler, PVOID Context)
{
    std::lock_guard<std::mutex> lk(Book().mu);
    auto& list = Book().disabled[&CurrentState()];
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->first == Handler && it->second == Context) {
            list.erase(it);
            return;
        }
    }
}

void NdkReportDisabled(NET_IFINDEX IfIndex)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "the NDK disabled report");
    std::vector<std::pair<NdkDisabledHandler, PVOID>> handlers;
    {
        std::lock_guard<std::mutex> lk(Book().mu);
        handlers = Book().disabled[&CurrentState()];
    }
    for (auto& [handler, context] : handlers) handler(context, IfIndex);
}

}  // namespace g7
