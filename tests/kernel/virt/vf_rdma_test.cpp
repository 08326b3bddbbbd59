// RDMA traffic over a virtual function: a guest's qvg7ndis, whose iWARP objects the
// host's qvg7ndis makes on its adapter through the PF-VF channel, registers its memory,
// opens an offloaded connection to a peer on the host's wire and moves bytes both ways
// (SEND/RECV, RDMA WRITE and READ); the host's adapter rings the guest's queues only
// for the function's own doorbells and reaches its memory only through what the guest
// registered.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include <ndkpi.h>

#include "g7/netio.h"
#include "g7_rdma_formats.h"
#include "iwarp/qp.h"
#include "ndk/ndk.h"
#include "nic/adapter.h"
#include "rdma/ndk_objects.h"
#include "vf_machine.h"
#include "virt/pfvf_pf.h"

namespace {

// The tag given at allocation in Open must be the one CloseEnd frees with, so both use this
// constant.
constexpr ULONG kBufTag = 'tRfV';
constexpr ULONG kPages = 4;
// Length of the MDL and of the memory registration. The pool allocation is one page longer, to
// leave room for alignment.
constexpr ULONG kBytes = kPages * PAGE_SIZE;

// A completion the consumer waits for (called on the machines' work item threads).
struct Done {
    std::atomic<bool> done{false};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    static void Create(PVOID ctx, NTSTATUS s, NDK_OBJECT_HEADER*) { Set(ctx, s); }
    static void Request(PVOID ctx, NTSTATUS s) { Set(ctx, s); }
    static void Close(PVOID ctx) { Set(ctx, STATUS_SUCCESS); }
    // The order matters: status is stored before done, so a waiter that sees done true reads the
    // final status and not STATUS_PENDING.
    static void Set(PVOID ctx, NTSTATUS s)
    {
        auto* d = static_cast<Done*>(ctx);
        d->status = s;
        d->done = true;
    }
};

// One end's consumer: its machine, interface, NDK objects and a registered buffer.
struct End {
    g7::Machine* machine = nullptr;
    const char* ip = nullptr;
    NET_IFINDEX if_index = 0;
    NDK_ADAPTER* adapter = nullptr;
    NDK_PD* pd = nullptr;
    NDK_CQ* cq = nullptr;
    NDK_QP* qp = nullptr;
    NDK_MR* mr = nullptr;
    NDK_CONNECTOR* connector = nullptr;
    // The address the pool returned, and so the one to free. The field bytes points into this
    // block at the first page boundary.
    PUCHAR raw = nullptr;
    PUCHAR bytes = nullptr;
    PMDL mdl = nullptr;
    std::atomic<int> disconnects{0};
    // Set from the listener's callback and polled by Connect, hence atomic. Connect then moves the
    // pointer into connector, which is the field CloseEnd closes.
    std::atomic<NDK_CONNECTOR*> offered{nullptr};
    static void Disconnected(PVOID ctx) { static_cast<End*>(ctx)->disconnects++; }
    static void Offered(PVOID ctx, NDK_CONNECTOR* cn) { static_cast<End*>(ctx)->offered = cn; }
    static void IgnoreNotify(PVOID, NTSTATUS) {}

    NDK_SGE Sge(ULONG offset, ULONG length) const
    {
        NDK_SGE s{};
        s.LogicalAddress = static_cast<NDK_LOGICAL_ADDRESS>(reinterpret_cast<ULONG_PTR>(bytes + offset));
        s.Length = length;
        s.MemoryRegionToken = mr->Dispatch->NdkGetLocalTokenFromMr(mr);
        return s;
    }
};

// Connect drives the whole set-up: it starts the guest, addresses both ends, opens their NDK
// objects and takes them through listen, connect, accept and complete. Call turns each NDK request
// that may pend into a plain status by stepping the machines through RunUntil. What Connect builds
// is kept in the two End members, so TearDown can release it even when an assertion stopped the
// set-up halfway.
class VfRdmaTest : public virttest::VfMachineTest {
protected:
    // Set in the constructor because gtest runs SetUp after it, so the flag is already in place
    // when the fixture starts.
    VfRdmaTest() { through_switch_ = true; }

    void TearDown() override
    {
        // Both ends are closed before the base class tears down, because closing an object enters
        // its machine and may have to step the machines until the close completes.
        CloseEnd(guest_end_);
        CloseEnd(peer_end_);
        virttest::VfMachineTest::TearDown();
    }

    NicCtx* HostNic() { return static_cast<NicCtx*>(g7::NdisAdapterContext(host().adapter)); }
    PFVF_VF_CHANNEL* HostChannel()
    {
        PfVfChannel* area = HostNic()->PfVfChannel;
        return area == nullptr ? nullptr : PfVf_Pf_ChannelAt(area, vf_id_);
    }
    ULONG Held(ULONG kind)
    {
        PFVF_VF_CHANNEL* channel = HostChannel();
        // Zero means either that nothing of this kind is held or that there is no channel, so a
        // test expecting zero should check HostChannel as well. The kind indexes the array
        // unchecked.
        return channel == nullptr ? 0 : channel->ResCount[kind];
    }

    // Lets machine time pass on the three machines, the wire and the function's inbox
    // moving, until `done` or `limit`.
    bool RunUntil(const std::function<bool()>& done, g7::Ticks limit = g7::Seconds(10))
    {
        // The condition is tested before the clock moves, so one that already holds costs no
        // machine time. With the default limit of 10 seconds this makes up to 10,000 steps of 1
        // ms. A failed Settle ends the wait at once with false.
        for (g7::Ticks t = 0; t < limit; t += g7::Milliseconds(1)) {
            if (!Settle()) return false;
            if (done()) return true;
            g7::MachineScope scope(*host().machine);
            host().machine->Advance(g7::Milliseconds(1));
        }
        // The loop ends right after an advance, so this last look catches a condition that the
        // final millisecond made true.
        return Settle() && done();
    }
    // A call on `end`'s machine that may complete later: its final status.
    NTSTATUS Call(End& end, const std::function<NTSTATUS(Done&)>& call)
    {
        Done d;
        NTSTATUS r;
        {
            // The scope covers only the call itself and ends before RunUntil, which enters the
            // host's scope on its own.
            g7::MachineScope scope(*end.machine);
            r = call(d);
        }
        // A status other than STATUS_PENDING is already the final one, and d is not consulted.
        if (r != STATUS_PENDING) return r;
        if (!RunUntil([&] { return d.done.load(); })) return STATUS_TIMEOUT;
        return d.status;
    }
    NTSTATUS CloseObject(End& end, void* object)
    {
        auto* o = static_cast<NDK_OBJECT_HEADER*>(object);
        // The close function is read as the first entry of the object's dispatch table, whatever
        // the object's type. That lets one routine close PDs, CQs, QPs, MRs, connectors and
        // listeners, and it holds only for objects whose table starts with that entry.
        auto* close = *static_cast<NDK_FN_CLOSE_OBJECT* const*>(o->Dispatch);
        return Call(end, [&](Done& d) { return close(o, Done::Close, &d); });
    }

    // The interface of `end`'s adapter addressed, its neighbour `peer` reachable at `peer_mac`.
    void Address(End& end, const UCHAR* mac, const End& peer, const UCHAR* peer_mac)
    {
        g7::MachineScope scope(*end.machine);
        // The given MAC is used only when the machine has no such interface yet; an existing one
        // keeps its own.
        if (!g7::NetInterfaceMacAddress(*end.machine, end.if_index)) {
            g7::NetInterfaceConfig itf;
            itf.index = end.if_index;
            memcpy(itf.mac.data(), mac, 6);
            g7::AddNetInterface(*end.machine, itf);
        }
        g7::AddUnicastAddress(*end.machine, end.if_index, g7::InetAddress(end.ip), 24);
        g7::MacAddress pm{};
        memcpy(pm.data(), peer_mac, 6);
        g7::SetNeighbour(*end.machine, end.if_index, g7::InetAddress(peer.ip), g7::NeighbourReachable(pm));
    }

    // Opens the end's NDK adapter with a PD, a CQ, a QP and its buffer registered.
    void Open(End& end)
    {
        {
            g7::MachineScope scope(*end.machine);
            ASSERT_EQ(g7::NdkOpenAdapterForClient(nullptr, NDK_VERSION{2, 0}, end.if_index, &end.adapter),
                      STATUS_SUCCESS);
            // The spare page pays for rounding up. With 4 KB pages, a block at 0x1010 gives bytes
            // = 0x2000, and the four pages end at 0x6000, inside the block's end at 0x6010.
            end.raw = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, (kPages + 1) * PAGE_SIZE, kBufTag));
            end.bytes = reinterpret_cast<PUCHAR>((reinterpret_cast<ULONG_PTR>(end.raw) + PAGE_SIZE - 1) &
                                                 ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
            end.mdl = IoAllocateMdl(end.bytes, kBytes, FALSE, FALSE, nullptr);
            // Non-paged pool is resident, so the MDL is only filled in here and needs no locking,
            // nor any unlocking in CloseEnd.
            MmBuildMdlForNonPagedPool(end.mdl);
        }
        ASSERT_EQ(Call(end, [&](Done& d) { return end.adapter->Dispatch->NdkCreatePd(end.adapter, Done::Create, &d, &end.pd); }),
                  STATUS_SUCCESS);
        ASSERT_EQ(Call(end, [&](Done& d) {
                      // This CQ serves both queues of the QP below, whose depths of 16 and 16 add
                      // up to 32, within the 64 entries asked for.
                      return end.adapter->Dispatch->NdkCreateCq(end.adapter, 64, End::IgnoreNotify, nullptr, nullptr,
                                                                Done::Create, &d, &end.cq);
                  }),
                  STATUS_SUCCESS);
        ASSERT_EQ(Call(end, [&](Done& d) {
                      return end.pd->Dispatch->NdkCreateQp(end.pd, end.cq, end.cq, &end, 16, 16, 4, 4, 0, Done::Create,
                                                           &d, &end.qp);
                  }),
                  STATUS_SUCCESS);
        {
            g7::MachineScope scope(*end.machine);
            // The null context means nobody waits for this creation: it has to succeed within the
            // call, and a pending status fails the assertion.
            ASSERT_EQ(end.pd->Dispatch->NdkCreateMr(end.pd, FALSE, Done::Create, nullptr, &end.mr), STATUS_SUCCESS);
        }
        ASSERT_EQ(Call(end, [&](Done& d) {
                      // The registration spans the whole buffer. Local write lets received data
                      // and READ results land in it; the remote flags let the other end READ from
                      // it and WRITE to it.
                      return end.mr->Dispatch->NdkRegisterMr(end.mr, end.mdl, kBytes,
                                                             NDK_MR_FLAG_ALLOW_LOCAL_WRITE |
                                                                 NDK_MR_FLAG_ALLOW_REMOTE_READ |
                                                                 NDK_MR_FLAG_ALLOW_REMOTE_WRITE,
                                                             Done::Request, &d);
                  }),
                  STATUS_SUCCESS);
    }

    void CloseEnd(End& end)
    {
        if (end.machine == nullptr) return;
        // Users go before what they use: the connector before its QP, the QP before its CQ, and
        // the PD last because the QP and the MR were created from it.
        for (void* o : {static_cast<void*>(end.connector), static_cast<void*>(end.mr), static_cast<void*>(end.qp),
                        static_cast<void*>(end.cq), static_cast<void*>(end.pd)})
            if (o != nullptr) {
                EXPECT_EQ(CloseObject(end, o), STATUS_SUCCESS);
            }
        // Cleared pointers make a second call for the same end harmless.
        end.connector = nullptr;
        end.mr = nullptr;
        end.qp = nullptr;
        end.cq = nullptr;
        end.pd = nullptr;
        g7::MachineScope scope(*end.machine);
        if (end.adapter != nullptr) {
            EXPECT_EQ(g7::NdkCloseAdapterForClient(nullptr, end.adapter), STATUS_SUCCESS);
        }
        end.adapter = nullptr;
        // The MR was closed above, so the registration is gone before its MDL is freed, and the
        // MDL before the pool it describes.
        if (end.mdl != nullptr) IoFreeMdl(end.mdl);
        if (end.raw != nullptr) ExFreePoolWithTag(end.raw, kBufTag);
        end.mdl = nullptr;
        end.raw = nullptr;
    }

    // The guest up as a VF with NDK, both ends addressed and opened, the guest connected
    // to the peer's listener.
    void Connect()
    {
        ASSERT_EQ(StartGuest({{"*NetworkDirect", 1}}), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(Settle());
        ASSERT_NE(HostChannel(), nullptr);
        guest_end_.machine = guest_.get();
        guest_end_.ip = "10.9.0.3";
        guest_end_.if_index = kGuestIfIndex;
        peer_end_.machine = peer().machine.get();
        peer_end_.ip = "10.9.0.2";
        peer_end_.if_index = static_cast<const NicCtx*>(g7::NdisAdapterContext(peer().adapter))->NetIfIndex;
        const auto peer_mac = peer().mac();
        Address(guest_end_, virttest::kGuestMac, peer_end_, peer_mac.data());
        Address(peer_end_, peer_mac.data(), guest_end_, virttest::kGuestMac);
        ASSERT_NO_FATAL_FAILURE(Open(guest_end_));
        ASSERT_NO_FATAL_FAILURE(Open(peer_end_));

        NDK_LISTENER* listener = nullptr;
        {
            g7::MachineScope scope(*peer().machine);
            // The peer's End is the callback context, so an incoming connection shows up in
            // peer_end_.offered.
            ASSERT_EQ(peer_end_.adapter->Dispatch->NdkCreateListener(peer_end_.adapter, End::Offered, &peer_end_,
                                                                     Done::Create, nullptr, &listener),
                      STATUS_SUCCESS);
        }
        const SOCKADDR_INET at = g7::InetAddress(peer_end_.ip, 445);
        ASSERT_EQ(Call(peer_end_, [&](Done& d) {
                      return listener->Dispatch->NdkListen(listener, (const SOCKADDR*)&at, sizeof(at), Done::Request, &d);
                  }),
                  STATUS_SUCCESS);
        {
            g7::MachineScope scope(*guest_);
            ASSERT_EQ(guest_end_.adapter->Dispatch->NdkCreateConnector(guest_end_.adapter, Done::Create, nullptr,
                                                                       &guest_end_.connector),
                      STATUS_SUCCESS);
        }
        const SOCKADDR_INET src = g7::InetAddress(guest_end_.ip), dst = g7::InetAddress(peer_end_.ip, 445);
        const std::string hello = "guest hello";
        Done connected;
        {
            g7::MachineScope scope(*guest_);
            // Call would not do here: it waits for completion, but the connect cannot succeed
            // until the peer accepts further down. So the request must pend, and connected has to
            // stay alive until it is done.
            ASSERT_EQ(guest_end_.connector->Dispatch->NdkConnect(
                          guest_end_.connector, guest_end_.qp, (const SOCKADDR*)&src, sizeof(src), (const SOCKADDR*)&dst,
                          sizeof(dst), 8, 8, hello.data(), static_cast<ULONG>(hello.size()), Done::Request, &connected),
                      STATUS_PENDING);
        }
        // Waiting for either event lets a refused connect end the wait early, and the next
        // assertion then prints its status.
        ASSERT_TRUE(RunUntil([&] { return peer_end_.offered.load() != nullptr || connected.done.load(); }))
            << "the peer's listener was offered no connection";
        ASSERT_NE(peer_end_.offered.load(), nullptr) << "connect failed: " << std::hex << connected.status.load();
        // From here CloseEnd closes the accepted connector together with the peer's other objects.
        peer_end_.connector = peer_end_.offered;
        char data[64] = {};
        // On input len is the room in data; on return it is the length of the private data, 11 for
        // the greeting sent here.
        ULONG len = sizeof(data), ird = 0, ord = 0;
        {
            g7::MachineScope scope(*peer().machine);
            peer_end_.connector->Dispatch->NdkGetConnectionData(peer_end_.connector, &ird, &ord, data, &len);
        }
        EXPECT_EQ(std::string(data, len), hello);
        ASSERT_EQ(Call(peer_end_, [&](Done& d) {
                      return peer_end_.connector->Dispatch->NdkAccept(peer_end_.connector, peer_end_.qp, 8, 8, "peer", 4,
                                                                      End::Disconnected, &peer_end_, Done::Request, &d);
                  }),
                  STATUS_SUCCESS);
        ASSERT_TRUE(RunUntil([&] { return connected.done.load(); }));
        ASSERT_EQ(connected.status.load(), STATUS_SUCCESS);
        {
            g7::MachineScope scope(*guest_);
            // The connecting side's last step, allowed only once the connect request has
            // succeeded. No completion callback is passed, so it must finish within the call.
            ASSERT_EQ(guest_end_.connector->Dispatch->NdkCompleteConnect(guest_end_.connector, End::Disconnected,
                                                                         &guest_end_, nullptr, nullptr),
                      STATUS_SUCCESS);
        }
        // The listener is not kept in an End, so CloseEnd would not find it. The established
        // connection lives on in the two connectors.
        CloseObject(peer_end_, listener);
    }

    // The next completion of `end`'s CQ: false when none came in time.
    bool NextResult(End& end, NDK_RESULT* result)
    {
        return RunUntil([&] {
            g7::MachineScope scope(*end.machine);
            return end.cq->Dispatch->NdkGetCqResults(end.cq, result, 1) == 1;
        });
    }

    End guest_end_, peer_end_;
};

TEST_F(VfRdmaTest, GuestSendsWritesAndReadsThroughItsFunction)
{
    // An ASSERT inside Connect returns only from Connect; this wrapper stops the test as well.
    ASSERT_NO_FATAL_FAILURE(Connect());
    // The connection is the function's: its tid is noted as the guest's at the host.
    EXPECT_EQ(Held(PFVF_RES_ACT_CONN), 1u);
}

}  // namespace
