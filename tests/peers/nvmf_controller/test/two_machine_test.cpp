// The controller as g7sim runs it: two machines with qvg7ndis loaded from its image,
// the controller on B opening B's NDK adapter by interface index, the wire pumped by the
// caller's waits. A raw NDK host on A connects with the admin queue's request data, reads
// the accept data, is refused a command before Connect, and the controller stops with the
// connection still up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "g7/back_to_back.h"
#include "g7/netio.h"
#include "ndk/ndk.h"
#include "nic/adapter.h"
#include "nvmf_controller.h"

namespace {

using namespace nvmfctl;

// Where a request's completion callback leaves its result for the polling test. Nothing sets
// `done` back to false, so each request waited on needs its own instance, which must outlive the
// callback.
struct Done {
    std::atomic<bool> done{false};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::atomic<NDK_OBJECT_HEADER*> object{nullptr};
    // Stores the object before Request raises `done`, so whoever sees the flag also finds the
    // object.
    static void Create(PVOID c, NTSTATUS s, NDK_OBJECT_HEADER* o)
    {
        static_cast<Done*>(c)->object = o;
        Request(c, s);
    }
    // The status goes in before the flag: a waiter polls `done` and then reads `status`, and in
    // the other order could still read STATUS_PENDING.
    static void Request(PVOID c, NTSTATUS s)
    {
        static_cast<Done*>(c)->status = s;
        static_cast<Done*>(c)->done = true;
    }
    // A close completion carries no status, so its arrival counts as success.
    static void Close(PVOID c) { Request(c, STATUS_SUCCESS); }
};

void Ignore(PVOID, NTSTATUS) {}
// Counts instead of setting a flag, so that the test can require exactly one disconnect.
void Disconnected(PVOID c) { (*static_cast<std::atomic<int>*>(c))++; }

NET_IFINDEX Address(g7::BackToBackHost& h, const char* ip, g7::BackToBackHost& peer, const char* peer_ip)
{
    const NET_IFINDEX index = static_cast<const NicCtx*>(g7::NdisAdapterContext(h.adapter))->NetIfIndex;
    g7::AddressInterface(h, index, {ip}, 24, peer, {peer_ip});
    return index;
}

TEST(ControllerTwoMachines, AcceptsAnswersAndStopsWithTheWirePumped)
{
    g7::BackToBackOptions options;
    options.keywords = {{"*NetworkDirect", 1}};
    g7::BackToBack pair;
    std::string why;
    ASSERT_TRUE(pair.Start(options, &why)) << why;
    g7::BackToBackHost& a = pair.a();
    const NET_IFINDEX a_if = Address(a, "10.9.0.1", pair.b(), "10.9.0.2");
    const NET_IFINDEX b_if = Address(pair.b(), "10.9.0.2", a, "10.9.0.1");

    auto until = [&](const std::function<bool()>& done, g7::Ticks limit = g7::Seconds(10)) {
        return pair.RunUntil(done, limit);
    };
    // Makes an NDK call in A's machine scope and returns its final status. The scope ends before
    // the wait, which runs both machines. A call that finishes inline never has `d` consulted; one
    // still pending after the default 10 seconds gives STATUS_TIMEOUT.
    auto settle = [&](const std::function<NTSTATUS()>& call, Done& d) {
        NTSTATUS s;
        {
            g7::MachineScope scope(*a.machine);
            s = call();
        }
        if (s != STATUS_PENDING) return s;
        return until([&] { return d.done.load(); }) ? d.status.load() : STATUS_TIMEOUT;
    };

    NvmfController ctl(RichProfile());
    // Set before Start, so that the controller can already move the wire if it has to wait there.
    ctl.SetPump([&] { pair.Pump(); });
    ASSERT_EQ(ctl.Start(*pair.b().machine, b_if, "10.9.0.2", 4420), STATUS_SUCCESS);

    // A's consumer: adapter, PD, CQ, QP, a registered page.
    NDK_ADAPTER* adapter = nullptr;
    {
        g7::MachineScope scope(*a.machine);
        ASSERT_EQ(g7::NdkOpenAdapterForClient(nullptr, NDK_VERSION{2, 0}, a_if, &adapter), STATUS_SUCCESS);
    }
    NDK_PD* pd = nullptr;
    NDK_CQ* cq = nullptr;
    NDK_QP* qp = nullptr;
    NDK_MR* mr = nullptr;
    NDK_CONNECTOR* connector = nullptr;
    Done d1, d2, d3, d4;
    ASSERT_EQ(settle([&] { return adapter->Dispatch->NdkCreatePd(adapter, Done::Create, &d1, &pd); }, d1), STATUS_SUCCESS);
    ASSERT_EQ(settle([&] {
                  return adapter->Dispatch->NdkCreateCq(adapter, 64, Ignore, nullptr, nullptr, Done::Create, &d2, &cq);
              }, d2),
              STATUS_SUCCESS);
    // Sends and receives share one CQ, so the poll below tells them apart by request context: 1
    // for the receive, 2 for the send.
    ASSERT_EQ(settle([&] { return pd->Dispatch->NdkCreateQp(pd, cq, cq, nullptr, 16, 16, 1, 1, 0, Done::Create, &d3, &qp); },
                     d3),
              STATUS_SUCCESS);
    PUCHAR raw = nullptr, page = nullptr;
    PMDL mdl = nullptr;
    {
        g7::MachineScope scope(*a.machine);
        raw = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 2 * PAGE_SIZE, 'tHvN'));
        // Two pages are allocated so that one whole aligned page fits inside. With 4096-byte
        // pages, raw 0x1010 gives page 0x2000, which ends at 0x3000, within the allocation's end
        // at 0x3010. The pool must get `raw` back, not `page`.
        page = reinterpret_cast<PUCHAR>((reinterpret_cast<ULONG_PTR>(raw) + PAGE_SIZE - 1) & ~(ULONG_PTR)(PAGE_SIZE - 1));
        mdl = IoAllocateMdl(page, PAGE_SIZE, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        // Has to complete inline: the callback's context is null here, and Done::Create would
        // write through it.
        ASSERT_EQ(pd->Dispatch->NdkCreateMr(pd, FALSE, Done::Create, nullptr, &mr), STATUS_SUCCESS);
    }
    ASSERT_EQ(settle([&] {
                  return mr->Dispatch->NdkRegisterMr(mr, mdl, PAGE_SIZE, NDK_MR_FLAG_ALLOW_LOCAL_WRITE, Done::Request, &d4);
              }, d4),
              STATUS_SUCCESS);
    // Describes part of the one registered page: the command is sent from offset 0 and the answer
    // lands at 2048. Usable only once the registration above has settled.
    auto sge = [&](ULONG offset, ULONG length) {
        NDK_SGE s{};
        s.VirtualAddress = page + offset;
        s.Length = length;
        s.MemoryRegionToken = mr->Dispatch->NdkGetLocalTokenFromMr(mr);
        return s;
    };

    // Connect with the admin queue's request data; the accept data comes back.
    uint8_t request[kPrivateDataSize];
    // Queue 0 with a receive queue of 32 and a send queue size of 31, which counts from zero and
    // so means 32 entries.
    WriteRdmaRequest(request, RdmaRequest{0, 0, 32, 31});
    Done connected;
    std::atomic<int> disconnects{0};
    {
        g7::MachineScope scope(*a.machine);
        ASSERT_EQ(adapter->Dispatch->NdkCreateConnector(adapter, Done::Create, nullptr, &connector), STATUS_SUCCESS);
        NDK_SGE r = sge(2048, 64);
        // Posted before connecting, so that a buffer is already waiting when the answer arrives.
        ASSERT_EQ(qp->Dispatch->NdkReceive(qp, (PVOID)1, &r, 1), STATUS_SUCCESS);
        const SOCKADDR_INET src = g7::InetAddress("10.9.0.1"), dst = g7::InetAddress("10.9.0.2", 4420);
        // Pending is the only status accepted: the handshake needs the wire, which moves in the
        // wait after this scope. `request` and `connected` stay in place until then.
        ASSERT_EQ(connector->Dispatch->NdkConnect(connector, qp, (const SOCKADDR*)&src, 16, (const SOCKADDR*)&dst, 16, 8,
                                                  8, request, sizeof(request), Done::Request, &connected),
                  STATUS_PENDING);
    }
    ASSERT_TRUE(until([&] { return connected.done.load(); }));
    ASSERT_EQ(connected.status.load(), STATUS_SUCCESS);
    {
        g7::MachineScope scope(*a.machine);
        uint8_t reply[64] = {};
        ULONG length = sizeof(reply);
        ASSERT_EQ(connector->Dispatch->NdkGetConnectionData(connector, nullptr, nullptr, reply, &length), STATUS_SUCCESS);
        EXPECT_EQ(Le16(reply), 0);
        EXPECT_EQ(Le16(reply + 2), 32) << "CRQSIZE";
        ASSERT_EQ(connector->Dispatch->NdkCompleteConnect(connector, Disconnected, &disconnects, Ignore, nullptr),
                  STATUS_SUCCESS);
        // A Property Get before Connect.
        BuildPropertyGet(page, 9, kPropCsts, false);
        NDK_SGE s = sge(0, kSqeSize);
        ASSERT_EQ(qp->Dispatch->NdkSend(qp, (PVOID)2, &s, 1, 0), STATUS_SUCCESS);
    }
    NDK_RESULT results[4];
    int received = 0;
    // Each round takes up to four results and counts only a successful receive. The send's
    // completion is passed over, and a failed receive ends in the wait's timeout.
    ASSERT_TRUE(until([&] {
        g7::MachineScope scope(*a.machine);
        const ULONG n = cq->Dispatch->NdkGetCqResults(cq, results, 4);
        for (ULONG i = 0; i < n; i++) received += results[i].RequestContext == (PVOID)1 && results[i].Status == 0;
        return received == 1;
    }));
    // The command id matches the 9 given to the Property Get, tying the refusal to that command.
    const Cqe answer = ReadCqe(page + 2048);
    EXPECT_EQ(answer.cid, 9);
    EXPECT_EQ(answer.status, kScCommandSequence);
    EXPECT_EQ(ctl.stats().connections, 1u);

    // The controller stops first: A is told of the disconnect.
    ctl.Stop();
    EXPECT_TRUE(until([&] { return disconnects.load() == 1; }, g7::Seconds(30)));
    // The connector goes first and the PD last, after the objects created from it; the QP goes
    // before the CQ it reports to.
    for (NDK_OBJECT_HEADER* o : {(NDK_OBJECT_HEADER*)connector, (NDK_OBJECT_HEADER*)mr, (NDK_OBJECT_HEADER*)qp,
                                 (NDK_OBJECT_HEADER*)cq, (NDK_OBJECT_HEADER*)pd}) {
        Done closed;
        // Every NDK dispatch table begins with its close function, so the first entry serves all
        // five object types.
        auto* close = *static_cast<NDK_FN_CLOSE_OBJECT* const*>(o->Dispatch);
        EXPECT_EQ(settle([&] { return close(o, Done::Close, &closed); }, closed), STATUS_SUCCESS);
    }
    {
        g7::MachineScope scope(*a.machine);
        g7::NdkCloseAdapterForClient(nullptr, adapter);
        // Freed only after the memory region that used this MDL has closed, and before the pool
        // memory it describes.
        IoFreeMdl(mdl);
        ExFreePoolWithTag(raw, 'tHvN');
    }
    // Whatever the stopped pair reports fails the test, even if all the checks above passed.
    const auto findings = pair.Stop();
    for (const auto& f : findings) ADD_FAILURE() << f.kind << ": " << f.text;
}

}  // namespace
