// The NDK consumers of a g7sim pair and the connection between them.
#include "ndk_connection.h"

#include <cstdio>
#include <cstring>

#include "g7/netio.h"
#include "ndk/ndk.h"
#include "nic/adapter.h"

namespace g7sim {

namespace {

// Brings up one kernel NDK consumer on each simulated machine and joins them with an RDMA
// connection, A as the connecting end and B as the listening end. The calls build on one another:
// OpenBoth fills the two sides, Listen and Connect use the adapters and QPs it left there,
// Disconnect takes the connection down, and Close releases what remains. Calls that may pend go
// through Pending, which enters a machine just for the call and then lets both machines run until
// the completion arrives. Failures are recorded in the shared outcome, and callers see them as
// false.
constexpr ULONG kBufTag = 'fBmR';

void IgnoreNotify(PVOID, NTSTATUS) {}

}  // namespace

// Keeps references to the pair and the outcome, and pointers to the pair's two hosts, so both must
// outlive this object. No machine is touched before OpenBoth.
NdkPair::NdkPair(g7::BackToBack& pair, Outcome& outcome) : pair_(pair), outcome_(outcome)
{
    a_.host = &pair.a();
    a_.ip = "10.9.0.1";
    b_.host = &pair.b();
    b_.ip = "10.9.0.2";
}

bool NdkPair::OpenBoth()
{
    // Address stores the interface index that Open later hands to NdkOpenAdapterForClient, so it
    // has to run first for a side.
    for (NdkSide* s : {&a_, &b_})
        if (!Address(*s)) return false;
    for (NdkSide* s : {&a_, &b_})
        if (!Open(*s)) return false;
    return true;
}

bool NdkPair::Listen(NDK_LISTENER** listener)
{
    NDK_LISTENER* ln = nullptr;
    {
        g7::MachineScope scope(*b_.host->machine);
        if (!Check(b_.adapter->Dispatch->NdkCreateListener(b_.adapter, NdkCalls::Offered, &b_.calls, NdkDone::Create,
                                                            nullptr, &ln),
                   "B: create listener"))
            return false;
    }
    *listener = ln;
    // The caller gets the listener before NdkListen is tried, so a refused listen still leaves it
    // an object to pass to Disconnect.
    const SOCKADDR_INET at = g7::InetAddress(b_.ip, 445);
    NdkDone listening;
    return Pending(b_, [&] { return ln->Dispatch->NdkListen(ln, (const SOCKADDR*)&at, 16, NdkDone::Request, &listening); },
                   listening, "B: listen on 445");
}

bool NdkPair::Disconnect(NDK_CONNECTOR* active, NDK_CONNECTOR* passive, NDK_LISTENER* listener)
{
    bool ok = true;
    if (active != nullptr && passive != nullptr) {
        // Taken before the disconnect is issued; read afterwards, it could already include the
        // notice being waited for.
        const int b_before = b_.calls.disconnects;
        NdkDone ended;
        ok = Pending(a_, [&] { return active->Dispatch->NdkDisconnect(active, NdkDone::Request, &ended); }, ended,
                     "A: disconnect");
        // Equality makes a double notice fail: from 0 the count must be seen at 1, and a jump
        // straight to 2 lets the wait run out.
        if (!Wait([&] { return b_.calls.disconnects.load() == b_before + 1; })) {
            outcome_.Fail("B was not told of the disconnect");
            ok = false;
        }
    }
    // The close stands left of && ok, so an earlier failure is kept in the result without skipping
    // the closes that follow.
    if (active != nullptr) ok = CloseObject(a_, (NDK_OBJECT_HEADER*)active, "A: close connector") && ok;
    if (passive != nullptr) ok = CloseObject(b_, (NDK_OBJECT_HEADER*)passive, "B: close connector") && ok;
    if (listener != nullptr) ok = CloseObject(b_, (NDK_OBJECT_HEADER*)listener, "B: close listener") && ok;
    return ok;
}

void NdkPair::Close()
{
    for (NdkSide* s : {&a_, &b_}) CloseSide(*s);
}

void NdkPair::CloseSide(NdkSide& side)
{
    for (NdkSide* s : {&side}) {
        if (s->adapter != nullptr) {
            // Children go before what they were made from: the MR and the QP came from the PD, and
            // the QP also uses the CQ. A failed close is recorded in the outcome and the loop
            // carries on.
            for (NDK_OBJECT_HEADER* o : {(NDK_OBJECT_HEADER*)s->mr, (NDK_OBJECT_HEADER*)s->qp,
                                         (NDK_OBJECT_HEADER*)s->cq, (NDK_OBJECT_HEADER*)s->pd})
                if (o != nullptr) CloseObject(*s, o, "close");
        }
        s->mr = nullptr;
        s->qp = nullptr;
        s->cq = nullptr;
        s->pd = nullptr;
        // Entered after the loop, because CloseObject enters the machine by itself and then waits
        // with both machines running.
        g7::MachineScope scope(*s->host->machine);
        if (s->adapter != nullptr) g7::NdkCloseAdapterForClient(nullptr, s->adapter);
        s->adapter = nullptr;
        // The MDL describes the pool block and was registered with the MR, so it is freed after
        // the MR's close and before the block. Clearing the pointers lets Close run again after
        // CloseSide without freeing twice.
        if (s->mdl != nullptr) IoFreeMdl(s->mdl);
        if (s->raw != nullptr) ExFreePoolWithTag(s->raw, kBufTag);
        s->mdl = nullptr;
        s->raw = nullptr;
    }
}

bool NdkPair::Wait(const std::function<bool()>& done, g7::Ticks limit)
{
    return pair_.RunUntil(done, limit);
}

bool NdkPair::Check(NTSTATUS s, const std::string& what)
{
    // Just STATUS_SUCCESS passes. STATUS_PENDING is a failure here too, so the create calls
    // checked directly, with no completion context, have to finish inline.
    if (s == STATUS_SUCCESS) return true;
    char text[32];
    snprintf(text, sizeof(text), " (%#x)", static_cast<unsigned>(s));
    outcome_.Fail(what + " failed" + text);
    return false;
}

// Issues `call` inside the machine, leaves it, and waits for `d` if the call pended. A call that
// ends inline is judged by its return value and `d` is not read. `d` must be the context that
// `call` passes on, or the wait runs to its limit.
bool NdkPair::Pending(NdkSide& s, const std::function<NTSTATUS()>& call, NdkDone& d, const std::string& what)
{
    NTSTATUS r;
    {
        g7::MachineScope scope(*s.host->machine);
        r = call();
    }
    if (r != STATUS_PENDING) return Check(r, what);
    if (!Wait([&] { return d.done.load(); })) {
        outcome_.Fail(what + ": no completion");
        return false;
    }
    return Check(d.status, what);
}

bool NdkPair::CloseObject(NdkSide& s, NDK_OBJECT_HEADER* o, const std::string& what)
{
    NdkDone d;
    // Works for different object kinds because the close function is the first entry of their
    // dispatch tables, so the table pointer can be read as a pointer to that function.
    auto* close = *static_cast<NDK_FN_CLOSE_OBJECT* const*>(o->Dispatch);
    return Pending(s, [&] { return close(o, NdkDone::Close, &d); }, d, what);
}

bool NdkPair::Address(NdkSide& s)
{
    // The interface NDIS gave the adapter, as the driver was told it.
    s.if_index = static_cast<const NicCtx*>(g7::NdisAdapterContext(s.host->adapter))->NetIfIndex;
    const NdkSide& peer = &s == &a_ ? b_ : a_;
    g7::AddressInterface(*s.host, s.if_index, {s.ip}, 24, *peer.host, {peer.ip});
    return true;
}

// Uses one CQ for receives and for initiator requests. With 16 of each a QP can have 32
// completions outstanding, so the 64 entries made in Open cover two such QPs. The handle goes into
// s.qp, so an earlier QP must be closed first or its handle is lost.
bool NdkPair::NewQp(NdkSide& s)
{
    NdkDone d;
    return Pending(s, [&] {
        return s.pd->Dispatch->NdkCreateQp(s.pd, s.cq, s.cq, &s, 16, 16, 4, 4, 0, NdkDone::Create, &d, &s.qp);
    }, d, s.host->label + ": create QP");
}

// Builds the side in dependency order: adapter, buffer, PD, CQ, QP, MR, registration. On failure
// it returns at once and leaves what exists in the side, where CloseSide finds it.
bool NdkPair::Open(NdkSide& s)
{
    {
        g7::MachineScope scope(*s.host->machine);
        if (!Check(g7::NdkOpenAdapterForClient(nullptr, NDK_VERSION{2, 0}, s.if_index, &s.adapter),
                   s.host->label + ": NDK open"))
            return false;
        // The extra page pays for rounding up to a page boundary. With 4096-byte pages, raw
        // 0x10010 gives bytes 0x11000, and the four pages end at 0x15000, inside the block that
        // ends at 0x15010. The free needs raw, not bytes.
        s.raw = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, (NdkSide::kPages + 1) * PAGE_SIZE, kBufTag));
        s.bytes = reinterpret_cast<PUCHAR>((reinterpret_cast<ULONG_PTR>(s.raw) + PAGE_SIZE - 1) &
                                           ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
        s.mdl = IoAllocateMdl(s.bytes, NdkSide::kPages * PAGE_SIZE, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(s.mdl);
    }
    NdkDone pd, cq, reg;
    if (!Pending(s, [&] { return s.adapter->Dispatch->NdkCreatePd(s.adapter, NdkDone::Create, &pd, &s.pd); }, pd,
                 s.host->label + ": create PD"))
        return false;
    if (!Pending(s, [&] {
            return s.adapter->Dispatch->NdkCreateCq(s.adapter, 64, IgnoreNotify, nullptr, nullptr, NdkDone::Create, &cq,
                                                    &s.cq);
        }, cq, s.host->label + ": create CQ"))
        return false;
    if (!NewQp(s)) return false;
    {
        g7::MachineScope scope(*s.host->machine);
        if (!Check(s.pd->Dispatch->NdkCreateMr(s.pd, FALSE, NdkDone::Create, nullptr, &s.mr),
                   s.host->label + ": create MR"))
            return false;
    }
    // The whole buffer is registered once, open to local writes and to the peer's RDMA reads and
    // writes.
    return Pending(s, [&] {
        return s.mr->Dispatch->NdkRegisterMr(s.mr, s.mdl, NdkSide::kPages * PAGE_SIZE,
                                             NDK_MR_FLAG_ALLOW_LOCAL_WRITE | NDK_MR_FLAG_ALLOW_REMOTE_READ |
                                                 NDK_MR_FLAG_ALLOW_REMOTE_WRITE,
                                             NdkDone::Request, &reg);
    }, reg, s.host->label + ": register buffer");
}

bool NdkPair::Connect(NDK_CONNECTOR** active_out, NDK_CONNECTOR** passive_out)
{
    NDK_CONNECTOR* active = nullptr;
    {
        g7::MachineScope scope(*a_.host->machine);
        if (!Check(a_.adapter->Dispatch->NdkCreateConnector(a_.adapter, NdkDone::Create, nullptr, &active),
                   "A: create connector"))
            return false;
    }
    const SOCKADDR_INET src = g7::InetAddress(a_.ip), dst = g7::InetAddress(b_.ip, 445);
    const std::string hello = "g7sim rdma hello";
    NdkDone connected, accepted;
    // Snapshot from before the connect, so that an offer from an earlier connection is not taken
    // for this one.
    const int offers = b_.calls.offers;
    {
        g7::MachineScope scope(*a_.host->machine);
        const NTSTATUS s = active->Dispatch->NdkConnect(active, a_.qp, (const SOCKADDR*)&src, 16, (const SOCKADDR*)&dst,
                                                        16, 8, 8, hello.data(), static_cast<ULONG>(hello.size()),
                                                        NdkDone::Request, &connected);
        if (s != STATUS_PENDING) return Check(s, "A: connect");
    }
    if (!Wait([&] { return b_.calls.offers.load() > offers; })) {
        outcome_.Fail("B's listener was offered no request");
        return false;
    }
    // Offered stores the connector before it raises the count, so once the count has grown this
    // pointer is the new request's connector.
    NDK_CONNECTOR* passive = b_.calls.offered;
    ULONG ird = 0, ord = 0;
    char data[64] = {};
    // Goes in as the room in `data` and comes back as the length received. The print below needs
    // it, because the private data carries no terminator.
    ULONG len = sizeof(data);
    {
        g7::MachineScope scope(*b_.host->machine);
        passive->Dispatch->NdkGetConnectionData(passive, &ird, &ord, data, &len);
    }
    const bool ok_accept = Pending(b_, [&] {
        return passive->Dispatch->NdkAccept(passive, b_.qp, 8, 8, "g7sim rdma reply", 16, NdkCalls::Disconnected,
                                            &b_.calls, NdkDone::Request, &accepted);
    }, accepted, "B: accept");
    // B's accept has to finish before A's connect is awaited, and A completes the connect last.
    // Pending and Check record their own failures, so just the wait that ran out needs a message
    // below.
    if (!ok_accept || !Wait([&] { return connected.done.load(); }) || !Check(connected.status, "A: connect")) {
        if (ok_accept && !connected.done) outcome_.Fail("A: connect: no completion");
        return false;
    }
    {
        g7::MachineScope scope(*a_.host->machine);
        active->Dispatch->NdkCompleteConnect(active, NdkCalls::Disconnected, &a_.calls, nullptr, nullptr);
    }
    connections++;
    printf("connection %d: B was offered \"%.*s\" with read limits %u/%u; both ends established\n", connections,
           static_cast<int>(len), data, ird, ord);
    *active_out = active;
    *passive_out = passive;
    return true;
}

}  // namespace g7sim
