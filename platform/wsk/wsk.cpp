// Winsock Kernel as far as obtaining NDK goes: client registration, the provider NPI,
// the control request that returns the NDK routines, release and deregistration.
#include <cstdio>
#include <map>

#include "../kernel/core.h"
#include "../ndk/ndk.h"
#include "g7/faults.h"
#include "g7/wsk.h"

namespace g7 {

namespace {

constexpr ULONG kRegistrationMagic = 0x57534B52;  // "RKSW"

// One registered client; the registration record's context points at it.
struct Client {
    ULONG magic = kRegistrationMagic;
    // Key under which WskRegister files this client in the book.
    MachineState* machine = nullptr;
    // The caller's own record, not a copy. WskRegister compares this address to detect a second
    // registration, and the shutdown finding prints it.
    PWSK_REGISTRATION registration = nullptr;
    // Provider NPIs captured and not yet released. It changes under the book's lock; two captures
    // need two releases before WskDeregister accepts the record.
    size_t captures = 0;
};

struct WskBook {
    // Guards both maps and the capture counts inside the clients they point to.
    std::mutex mu;
    // Clients per machine, so one machine's registrations are invisible to another. The bool
    // carries nothing: the inner map serves as a set, and its keys own the Client objects.
    std::map<MachineState*, std::map<Client*, bool>> clients;
    // Successful control requests per machine; refused or failed ones are not counted.
    std::map<MachineState*, size_t> control_requests;
};

WskBook& Book()
{
    // Allocated once and never deleted, so a hook that runs during static destruction still finds
    // a live book.
    static auto* book = new WskBook();
    return *book;
}

std::vector<VerifierFinding> ClientsLeftRegistered(MachineState& m)
{
    std::vector<VerifierFinding> findings;
    std::lock_guard<std::mutex> lk(Book().mu);
    // Looked up with find rather than the index operator, so that a check on a machine without
    // clients adds no entry for it.
    auto it = Book().clients.find(&m);
    if (it == Book().clients.end()) return findings;
    for (auto& [client, unused] : it->second) {
        char text[160];
        snprintf(text, sizeof(text), "WSK client registration %p still registered (%zu provider NPI capture(s))",
                 static_cast<void*>(client->registration), client->captures);
        findings.push_back({"wsk", text});
    }
    return findings;
}

void ForgetClients(MachineState& m)
{
    // The map holds plain pointers, so the clients are deleted by hand before their entry goes.
    // Dropping both entries also keeps a later machine at the same address from inheriting old
    // clients or counts.
    std::lock_guard<std::mutex> lk(Book().mu);
    auto it = Book().clients.find(&m);
    if (it != Book().clients.end()) {
        for (auto& [client, unused] : it->second) delete client;
        Book().clients.erase(it);
    }
    Book().control_requests.erase(&m);
}

struct RegisterHooks {
    RegisterHooks()
    {
        // Runs from the constructor of a namespace-scope object, so both hooks are in place
        // without an explicit call.
        RegisterShutdownCheck(ClientsLeftRegistered);
        RegisterMachineGoneHook(ForgetClients);
    }
} register_hooks;

// The client of a registration record, or a bug check (lock held).
Client* ClientOfLocked(PWSK_REGISTRATION registration, const char* call)
{
    // The context read here is only a candidate. It is compared with the book's keys and not
    // dereferenced, so a stale or garbage value ends in the bug check instead of a wild read.
    auto* c = registration != nullptr ? static_cast<Client*>(registration->ReservedRegistrationContext) : nullptr;
    auto& clients = Book().clients[&CurrentState()];
    if (c == nullptr || clients.count(c) == 0)
        BugCheck(kDriverVerifierDetectedViolation, "%s with registration %p, which is not registered", call,
                 static_cast<void*>(registration));
    return c;
}

// Reached through the dispatch table that WskCaptureProviderNPI hands out. The client handle is
// the Client pointer itself, disguised as a PWSK_CLIENT.
NTSTATUS ControlClient(PWSK_CLIENT client, ULONG code, SIZE_T input_size, PVOID input, SIZE_T output_size,
                       PVOID output, SIZE_T* output_returned, PIRP irp)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "WskControlClient");
    (void)input_size;
    (void)input;
    {
        std::lock_guard<std::mutex> lk(Book().mu);
        auto& clients = Book().clients[&CurrentState()];
        auto* c = reinterpret_cast<Client*>(client);
        // Membership is tested first: captures may be read only once the pointer is known to be a
        // live client of this machine.
        if (clients.count(c) == 0 || c->captures == 0)
            BugCheck(kDriverVerifierDetectedViolation, "WskControlClient from client %p, which holds no provider NPI",
                     static_cast<void*>(client));
    }
    NTSTATUS status;
    if (ShouldFail("WskControlClient", &status)) return status;
    // Only the synchronous form of the one request served here.
    if (code != WSK_GET_NDK_ROUTINES || irp != nullptr) return STATUS_NOT_SUPPORTED;
    // A refusal writes neither the output nor the returned size; both are filled on success alone.
    if (output == nullptr || output_size < sizeof(WSK_NDK_ROUTINES)) return STATUS_BUFFER_TOO_SMALL;
    WSK_NDK_ROUTINES routines{NdkOpenAdapterForClient, NdkCloseAdapterForClient};
    memcpy(output, &routines, sizeof(routines));
    if (output_returned != nullptr) *output_returned = sizeof(routines);
    // The lock is taken anew just for the count, so fault injection and the copy above run without
    // it.
    std::lock_guard<std::mutex> lk(Book().mu);
    Book().control_requests[&CurrentState()]++;
    return STATUS_SUCCESS;
}

// Only the control routine is filled in. The other five routine slots are null, so a client must
// not call through them.
const WSK_PROVIDER_DISPATCH kProviderDispatch = {MAKE_WSK_VERSION(1, 0), 0, nullptr, nullptr, ControlClient,
                                                 nullptr, nullptr, nullptr};

}  // namespace

WskClientCounts WskCounts(Machine& machine)
{
    std::lock_guard<std::mutex> lk(Book().mu);
    WskClientCounts counts;
    // Indexing creates an empty entry for a machine not seen before, which is why even this query
    // needs the lock.
    for (auto& [client, unused] : Book().clients[&machine.state()]) {
        counts.registered++;
        counts.captured += client->captures;
    }
    counts.control_requests = Book().control_requests[&machine.state()];
    return counts;
}

}  // namespace g7

using namespace g7;

NTSTATUS WskRegister(PWSK_CLIENT_NPI WskClientNpi, PWSK_REGISTRATION WskRegistration)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "WskRegister");
    if (WskClientNpi == nullptr || WskClientNpi->Dispatch == nullptr || WskRegistration == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Only the major version decides: 1.0 and 1.1 pass, 2.0 is refused.
    if (WSK_MAJOR_VERSION(WskClientNpi->Dispatch->Version) != 1) return STATUS_NOT_SUPPORTED;
    NTSTATUS status;
    if (ShouldFail("WskRegister", &status)) return status;
    auto* c = new Client();
    c->machine = &CurrentState();
    c->registration = WskRegistration;
    std::lock_guard<std::mutex> lk(Book().mu);
    auto& clients = Book().clients[c->machine];
    // Matches on the record's address within this machine. A record that was deregistered is no
    // longer in the map and may be registered again.
    for (auto& [other, unused] : clients)
        if (other->registration == WskRegistration)
            BugCheck(kDriverVerifierDetectedViolation, "WskRegister of registration %p, which is registered already",
                     static_cast<void*>(WskRegistration));
    clients[c] = true;
    WskRegistration->ReservedRegistrationState = kRegistrationMagic;
    // The link by which the later calls get from the caller's record back to the client.
    WskRegistration->ReservedRegistrationContext = c;
    WskRegistration->ReservedRegistrationLock = 0;
    return STATUS_SUCCESS;
}

NTSTATUS WskCaptureProviderNPI(PWSK_REGISTRATION WskRegistration, ULONG WaitTimeout, PWSK_PROVIDER_NPI WskProviderNpi)
{
    // The timeout affects just the permitted IRQL: a caller that will not wait may be at
    // DISPATCH_LEVEL. Nothing here actually waits.
    CheckIrqlAtMost(WaitTimeout == WSK_NO_WAIT ? DISPATCH_LEVEL : PASSIVE_LEVEL, "WskCaptureProviderNPI");
    if (WskProviderNpi == nullptr) return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> lk(Book().mu);
        // Validates the registration before a fault can be injected, so misuse is reported even in
        // a run where the capture would fail.
        ClientOfLocked(WskRegistration, "WskCaptureProviderNPI");
    }
    NTSTATUS status;
    if (ShouldFail("WskCaptureProviderNPI", &status)) return status;
    // The transport is attached from boot; a test can make it late.
    if (ShouldFail("WskProviderNotReady")) return STATUS_NOINTERFACE;
    std::lock_guard<std::mutex> lk(Book().mu);
    // Looked up again because the lock was dropped in between and the client may have been
    // deregistered meanwhile.
    Client* c = ClientOfLocked(WskRegistration, "WskCaptureProviderNPI");
    c->captures++;
    WskProviderNpi->Client = reinterpret_cast<PWSK_CLIENT>(c);
    WskProviderNpi->Dispatch = &kProviderDispatch;
    return STATUS_SUCCESS;
}

VOID WskReleaseProviderNPI(PWSK_REGISTRATION WskRegistration)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "WskReleaseProviderNPI");
    std::lock_guard<std::mutex> lk(Book().mu);
    Client* c = ClientOfLocked(WskRegistration, "WskReleaseProviderNPI");
    if (c->captures == 0)
        BugCheck(kDriverVerifierDetectedViolation, "WskReleaseProviderNPI of registration %p, which captured nothing",
                 static_cast<void*>(WskRegistration));
    // The count is known to be above zero here, so the unsigned value cannot wrap.
    c->captures--;
}

VOID WskDeregister(PWSK_REGISTRATION WskRegistration)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "WskDeregister");
    std::lock_guard<std::mutex> lk(Book().mu);
    Client* c = ClientOfLocked(WskRegistration, "WskDeregister");
    // WSK would wait here for the release that only this client can make.
    if (c->captures != 0)
        BugCheck(kDriverVerifierDetectedViolation, "WskDeregister of registration %p with %zu provider NPI(s) captured",
                 static_cast<void*>(WskRegistration), c->captures);
    // Out of the map before the delete, so the book never holds a dangling key.
    Book().clients[&CurrentState()].erase(c);
    WskRegistration->ReservedRegistrationState = 0;
    // With the context cleared, a second deregistration or a late capture meets the bug check in
    // ClientOfLocked.
    WskRegistration->ReservedRegistrationContext = nullptr;
    delete c;
}
