// RDMA traffic over a virtual function: a guest's qvg7ndis, whose iWARP objects the
// host's qvg7ndis makes on its adapter through the PF-VF channel, registers its memory,
// opens an offloaded connection to a peer on the host's wire and moves bytes both ways
// (SEND/RECV, RDMA WRITE and READ). The connection's segments leave with the function's
// MAC, and come back to the host adapter's offload engine, not to the guest's NIC path.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include <ndkpi.h>

#include "g7/ndk_consumer.h"
#include "g7/ndk_done.h"
#include "g7/netio.h"
#include "g7_rdma_formats.h"
#include "iwarp/device.h"
#include "iwarp/qp.h"
#include "ndk/ndk.h"
#include "nic/adapter.h"
#include "rdma/ndk_objects.h"
#include "vf_machine.h"
#include "virt/pfvf_pf.h"

namespace {

constexpr ULONG kBufTag = 'tRfV';
constexpr ULONG kPages = 4;
constexpr ULONG kBytes = kPages * PAGE_SIZE;

// A completion the consumer waits for (called on the machines' work item threads).
using Done = g7::NdkDone;

// One end's consumer: its machine, interface, NDK objects and a registered buffer.
struct End : g7::NdkConsumer {
    g7::Machine* machine = nullptr;
    NDK_CONNECTOR* connector = nullptr;
    std::atomic<int> disconnects{0};
    std::atomic<NDK_CONNECTOR*> offered{nullptr};
    static void Disconnected(PVOID ctx) { static_cast<End*>(ctx)->disconnects++; }
    static void Offered(PVOID ctx, NDK_CONNECTOR* cn) { static_cast<End*>(ctx)->offered = cn; }
    static void IgnoreNotify(PVOID, NTSTATUS) {}
};

class VfRdmaTest : public virttest::VfMachineTest {
protected:
    VfRdmaTest() { through_switch_ = true; }

    void TearDown() override
    {
        CloseEnd(guest_end_);
        CloseEnd(peer_end_);
        virttest::VfMachineTest::TearDown();
    }

    PFVF_VF_CHANNEL* HostChannel()
    {
        PfVfChannel* area = HostNic()->PfVfChannel;
        return area == nullptr ? nullptr : PfVf_Pf_ChannelAt(area, vf_id_);
    }
    ULONG Held(ULONG kind)
    {
        PFVF_VF_CHANNEL* channel = HostChannel();
        return channel == nullptr ? 0 : channel->ResCount[kind];
    }

    // The fixture's stepping, not Settle: a connect's or an accept's work item waits for
    // the wire, which a drain would hold still while the clock ran to their time-outs.
    bool RunUntil(const std::function<bool()>& done, g7::Ticks limit = g7::Seconds(10))
    {
        return VfMachineTest::RunUntil(done, limit);
    }
    // A call on `end`'s machine that may complete later: its final status.
    NTSTATUS Call(End& end, const std::function<NTSTATUS(Done&)>& call)
    {
        Done d;
        NTSTATUS r;
        {
            g7::MachineScope scope(*end.machine);
            r = call(d);
        }
        if (r != STATUS_PENDING) return r;
        if (!RunUntil([&] { return d.done.load(); })) return STATUS_TIMEOUT;
        return d.status;
    }
    NTSTATUS CloseObject(End& end, void* object)
    {
        auto* o = static_cast<NDK_OBJECT_HEADER*>(object);
        auto* close = *static_cast<NDK_FN_CLOSE_OBJECT* const*>(o->Dispatch);
        return Call(end, [&](Done& d) { return close(o, Done::Close, &d); });
    }

    // The interface of `end`'s adapter addressed, its neighbour `peer` reachable at `peer_mac`.
    void Address(End& end, const UCHAR* mac, const End& peer, const UCHAR* peer_mac)
    {
        g7::MachineScope scope(*end.machine);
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

    // A PD and a CQ on the end's open NDK adapter.
    void CreatePdAndCq(End& end)
    {
        ASSERT_EQ(Call(end, [&](Done& d) { return end.adapter->Dispatch->NdkCreatePd(end.adapter, Done::Create, &d, &end.pd); }),
                  STATUS_SUCCESS);
        ASSERT_EQ(Call(end, [&](Done& d) {
                      return end.adapter->Dispatch->NdkCreateCq(end.adapter, 64, End::IgnoreNotify, nullptr, nullptr,
                                                                Done::Create, &d, &end.cq);
                  }),
                  STATUS_SUCCESS);
    }

    // Opens the end's NDK adapter with a PD, a CQ, a QP and its buffer registered.
    void Open(End& end)
    {
        {
            g7::MachineScope scope(*end.machine);
            const NET_IFINDEX ndk_index = end.if_index == kSyntheticIfIndex ? kGuestIfIndex : end.if_index;
            ASSERT_EQ(g7::NdkOpenAdapterForClient(nullptr, NDK_VERSION{2, 0}, ndk_index, &end.adapter),
                      STATUS_SUCCESS);
            end.raw = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, (kPages + 1) * PAGE_SIZE, kBufTag));
            end.bytes = reinterpret_cast<PUCHAR>((reinterpret_cast<ULONG_PTR>(end.raw) + PAGE_SIZE - 1) &
                                                 ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
            end.mdl = IoAllocateMdl(end.bytes, kBytes, FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(end.mdl);
        }
        ASSERT_NO_FATAL_FAILURE(CreatePdAndCq(end));
        ASSERT_EQ(Call(end, [&](Done& d) {
                      return end.pd->Dispatch->NdkCreateQp(end.pd, end.cq, end.cq, &end, 16, 16, 4, 4, 0, Done::Create,
                                                           &d, &end.qp);
                  }),
                  STATUS_SUCCESS);
        {
            g7::MachineScope scope(*end.machine);
            ASSERT_EQ(end.pd->Dispatch->NdkCreateMr(end.pd, FALSE, Done::Create, nullptr, &end.mr), STATUS_SUCCESS);
        }
        ASSERT_EQ(Call(end, [&](Done& d) {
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
        for (void* o : {static_cast<void*>(end.connector), static_cast<void*>(end.mr), static_cast<void*>(end.qp),
                        static_cast<void*>(end.cq), static_cast<void*>(end.pd)})
            if (o != nullptr) {
                EXPECT_EQ(CloseObject(end, o), STATUS_SUCCESS);
            }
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
        if (end.mdl != nullptr) IoFreeMdl(end.mdl);
        if (end.raw != nullptr) ExFreePoolWithTag(end.raw, kBufTag);
        end.mdl = nullptr;
        end.raw = nullptr;
    }

    // The guest up as a VF with NDK, its end on the synthetic adapter above the function.
    void StartGuestEnd()
    {
        ASSERT_EQ(StartGuest({{"*NetworkDirect", 1}}), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(Settle());
        // The guest's IP interface is the synthetic adapter above the function, whose
        // index the guest's NDIS tells the function's driver.
        guest_end_.machine = guest_.get();
        guest_end_.if_index = kSyntheticIfIndex;
        std::vector<uint8_t> info(20, 0);
        PutHeader(info, 1);
        Put32(info, 8, kSyntheticIfIndex);
        g7::MachineScope scope(*guest_);
        ASSERT_EQ(
            g7::NdisOidRequest(guest_adapter_, NdisRequestSetInformation, OID_SRIOV_OVERLYING_ADAPTER_INFO, &info)
                .status,
            NDIS_STATUS_SUCCESS);
    }

    // The guest up as a VF with NDK, both ends addressed and opened, the guest connected
    // to the peer's listener.
    void Connect()
    {
        ASSERT_NO_FATAL_FAILURE(StartGuestEnd());
        ASSERT_NE(HostChannel(), nullptr);
        guest_end_.ip = "10.9.0.3";
        peer_end_.machine = peer().machine.get();
        peer_end_.ip = "10.9.0.2";
        peer_end_.if_index = static_cast<const NicCtx*>(g7::NdisAdapterContext(peer().adapter))->NetIfIndex;
        const auto peer_mac = peer().mac();
        Address(guest_end_, virttest::kGuestMac, peer_end_, peer_mac.data());
        Address(peer_end_, peer_mac.data(), guest_end_, virttest::kGuestMac);
        // The connection's segments as they cross the host's wire.
        pair_.SetFrameObserver([this](bool from_host, const uint8_t* frame, size_t length) {
            if (length < 14 + 20 + 20 || frame[12] != 0x08 || frame[13] != 0x00 || frame[14 + 9] != 6) return;
            const uint8_t* tcp = frame + 14 + (frame[14] & 0xF) * 4;
            const unsigned port = from_host ? (tcp[2] << 8 | tcp[3]) : (tcp[0] << 8 | tcp[1]);
            if (port != kWirePort) return;
            if (!from_host) return;
            (memcmp(frame + 6, virttest::kGuestMac, 6) == 0 ? guest_segments_ : foreign_segments_)++;
        });
        ASSERT_NO_FATAL_FAILURE(Open(guest_end_));
        ASSERT_NO_FATAL_FAILURE(Open(peer_end_));

        NDK_LISTENER* listener = nullptr;
        {
            g7::MachineScope scope(*peer().machine);
            ASSERT_EQ(peer_end_.adapter->Dispatch->NdkCreateListener(peer_end_.adapter, End::Offered, &peer_end_,
                                                                     Done::Create, nullptr, &listener),
                      STATUS_SUCCESS);
        }
        const SOCKADDR_INET at = g7::InetAddress(peer_end_.ip, kPort);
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
        const SOCKADDR_INET src = g7::InetAddress(guest_end_.ip), dst = g7::InetAddress(peer_end_.ip, kPort);
        const std::string hello = "guest hello";
        Done connected;
        {
            g7::MachineScope scope(*guest_);
            ASSERT_EQ(guest_end_.connector->Dispatch->NdkConnect(
                          guest_end_.connector, guest_end_.qp, (const SOCKADDR*)&src, sizeof(src), (const SOCKADDR*)&dst,
                          sizeof(dst), 8, 8, hello.data(), static_cast<ULONG>(hello.size()), Done::Request, &connected),
                      STATUS_PENDING);
        }
        ASSERT_TRUE(RunUntil([&] { return peer_end_.offered.load() != nullptr || connected.done.load(); }))
            << "the peer's listener was offered no connection";
        ASSERT_NE(peer_end_.offered.load(), nullptr) << "connect failed: " << std::hex << connected.status.load();
        peer_end_.connector = peer_end_.offered;
        char data[64] = {};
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
            ASSERT_EQ(guest_end_.connector->Dispatch->NdkCompleteConnect(guest_end_.connector, End::Disconnected,
                                                                         &guest_end_, nullptr, nullptr),
                      STATUS_SUCCESS);
        }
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

    // Posts a receive of `length` bytes at `offset` of `end`'s buffer.
    void PostReceive(End& end, ULONG offset, ULONG length, PVOID context)
    {
        g7::MachineScope scope(*end.machine);
        NDK_SGE sge = end.Sge(offset, length);
        ASSERT_EQ(end.qp->Dispatch->NdkReceive(end.qp, context, &sge, 1), STATUS_SUCCESS);
    }

    static void Fill(End& end, ULONG offset, ULONG length, UCHAR seed)
    {
        for (ULONG i = 0; i < length; i++) end.bytes[offset + i] = static_cast<UCHAR>(seed + i * 13);
    }

    static constexpr NET_IFINDEX kSyntheticIfIndex = 62;
    static constexpr unsigned kPort = 445;
    // NDK's connections to the SMB port go on the wire to SMB Direct's.
    static constexpr unsigned kWirePort = 5445;
    End guest_end_, peer_end_;
    std::atomic<int> guest_segments_{0}, foreign_segments_{0};
};

// One operation of a consumer on its connection, and where its bytes must land.
struct Operation {
    const char* name;
    bool guest_posts;  // the guest's QP posts it (else the peer's)
    enum Kind { Send, Write, Read } kind;
    ULONG from, to, length;  // offsets in the poster's and the other end's buffers
};

TEST_F(VfRdmaTest, GuestSendsWritesAndReadsThroughItsFunction)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    // The connection is the function's: its tid is noted as the guest's at the host.
    EXPECT_EQ(Held(PFVF_RES_ACT_CONN), 1u);

    // Lengths over one segment and off the pages' edges; each end's placements land in
    // the other's registered memory only through its own registration.
    const Operation operations[] = {
        {"guest SEND", true, Operation::Send, 0, 0, 100},
        {"peer SEND", false, Operation::Send, 64, 128, 3000},
        {"guest WRITE", true, Operation::Write, PAGE_SIZE, 2 * PAGE_SIZE + 7, 5000},
        {"guest READ", true, Operation::Read, 3 * PAGE_SIZE, PAGE_SIZE / 2, 700},
        {"peer WRITE", false, Operation::Write, 2 * PAGE_SIZE, PAGE_SIZE + 1, 2049},
        {"peer READ", false, Operation::Read, 3 * PAGE_SIZE + 9, 5, 1500},
    };
    const uint64_t switched_before = host().sim().VirtualFunctionPortCounters(vf_id_).to_function;
    UCHAR seed = 0x11;
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.name);
        End& poster = op.guest_posts ? guest_end_ : peer_end_;
        End& other = op.guest_posts ? peer_end_ : guest_end_;
        seed = static_cast<UCHAR>(seed + 0x25);
        // The bytes come from the poster's buffer, except a READ's, from the other's.
        End& source = op.kind == Operation::Read ? other : poster;
        End& target = op.kind == Operation::Read ? poster : other;
        const ULONG source_at = op.kind == Operation::Read ? op.to : op.from;
        const ULONG target_at = op.kind == Operation::Read ? op.from : op.to;
        Fill(source, source_at, op.length, seed);
        memset(target.bytes + target_at, 0, op.length);
        if (op.kind == Operation::Send) {
            ASSERT_NO_FATAL_FAILURE(PostReceive(other, op.to, op.length, &other));
        }
        {
            g7::MachineScope scope(*poster.machine);
            NDK_SGE sge = poster.Sge(op.from, op.length);
            const ULONG64 remote = static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(other.bytes + op.to));
            const ULONG token = other.mr->Dispatch->NdkGetRemoteTokenFromMr(other.mr);
            NTSTATUS posted = op.kind == Operation::Send ? poster.qp->Dispatch->NdkSend(poster.qp, &poster, &sge, 1, 0)
                              : op.kind == Operation::Write
                                  ? poster.qp->Dispatch->NdkWrite(poster.qp, &poster, &sge, 1, remote, token, 0)
                                  : poster.qp->Dispatch->NdkRead(poster.qp, &poster, &sge, 1, remote, token, 0);
            ASSERT_EQ(posted, STATUS_SUCCESS);
        }
        NDK_RESULT done{};
        ASSERT_TRUE(NextResult(poster, &done)) << "no completion of the request";
        EXPECT_EQ(done.Status, STATUS_SUCCESS);
        EXPECT_EQ(done.RequestContext, &poster);
        if (op.kind == Operation::Send) {
            NDK_RESULT received{};
            ASSERT_TRUE(NextResult(other, &received)) << "no completion of the receive";
            EXPECT_EQ(received.Status, STATUS_SUCCESS);
            EXPECT_EQ(received.BytesTransferred, op.length);
        }
        if (op.kind == Operation::Read) {
            EXPECT_EQ(done.BytesTransferred, op.length);
        }
        EXPECT_EQ(memcmp(target.bytes + target_at, source.bytes + source_at, op.length), 0) << "bytes differ";
    }

    // Every segment the host's wire carried for the connection left with the function's
    // MAC; none reached the guest's NIC path.
    EXPECT_EQ(host().sim().VirtualFunctionPortCounters(vf_id_).to_function, switched_before);
    EXPECT_GT(guest_segments_.load(), 0);
    EXPECT_EQ(foreign_segments_.load(), 0);
    EXPECT_EQ(host().sim().FunctionDmaRefused(), 0u);
}

// A function's queue pair rings its queues only through their mapped doorbell pages: one
// whose page the bus does not map is refused, and nothing of it stays behind.
TEST_F(VfRdmaTest, AQueuePairWithoutItsDoorbellPagesIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartGuestEnd());
    {
        g7::MachineScope scope(*guest_);
        ASSERT_EQ(g7::NdkOpenAdapterForClient(nullptr, NDK_VERSION{2, 0}, kGuestIfIndex, &guest_end_.adapter),
                  STATUS_SUCCESS);
    }
    End& end = guest_end_;
    ASSERT_NO_FATAL_FAILURE(CreatePdAndCq(end));
    auto createQp = [&] {
        return Call(end, [&](Done& d) {
            return end.pd->Dispatch->NdkCreateQp(end.pd, end.cq, end.cq, &end, 16, 16, 4, 4, 0, Done::Create, &d,
                                                 &end.qp);
        });
    };
    // The receive queue's page, then the send queue's.
    for (uint64_t skip : {0u, 1u}) {
        SCOPED_TRACE(skip);
        guest_bus_->InjectCommandFailure(G7_VF_MAP_QUEUE_DB, -22, skip, 1);
        EXPECT_NE(createQp(), STATUS_SUCCESS);
        end.qp = nullptr;  // a failed creation hands out nothing to close
    }
    ASSERT_EQ(createQp(), STATUS_SUCCESS);
    ASSERT_NE(end.qp, nullptr);
}

// A host adapter in filter mode: its listeners are server filters, which a function
// cannot have (its tables hold no filter range and the host puts no filter request on the
// adapter for it). A guest's listener is refused at once, not left waiting for
// connections that never come, and the server-filter tid it took goes back to the host.
class VfRdmaFilterModeTest : public VfRdmaTest {
protected:
    VfRdmaFilterModeTest() { filter_mode_ = true; }
};

TEST_F(VfRdmaFilterModeTest, AGuestListenerIsRefusedAndGivesItsServerFilterTidBack)
{
    ASSERT_NO_FATAL_FAILURE(StartGuestEnd());
    {
        g7::MachineScope scope(*guest_);
        ASSERT_EQ(g7::NdkOpenAdapterForClient(nullptr, NDK_VERSION{2, 0}, kGuestIfIndex, &guest_end_.adapter),
                  STATUS_SUCCESS);
    }
    ASSERT_NE(GuestNic()->UldContext, nullptr);
    ASSERT_NE(GuestNic()->UldContext->dev->filter_mode, 0) << "the guest's device is not in filter mode";
    NDK_LISTENER* listener = nullptr;
    {
        g7::MachineScope scope(*guest_);
        ASSERT_EQ(guest_end_.adapter->Dispatch->NdkCreateListener(guest_end_.adapter, End::Offered, &guest_end_,
                                                                  Done::Create, nullptr, &listener),
                  STATUS_SUCCESS);
    }
    const SOCKADDR_INET at = g7::InetAddress("10.9.0.3", kPort);
    const NTSTATUS listened = Call(guest_end_, [&](Done& d) {
        return listener->Dispatch->NdkListen(listener, (const SOCKADDR*)&at, sizeof(at), Done::Request, &d);
    });
    EXPECT_NE(listened, STATUS_SUCCESS);
    EXPECT_NE(listened, STATUS_TIMEOUT);
    ASSERT_TRUE(RunUntil([&] { return Held(PFVF_RES_SFTID) == 0; }));
    EXPECT_EQ(Held(PFVF_RES_STID), 0u);
    EXPECT_EQ(CloseObject(guest_end_, listener), STATUS_SUCCESS);
    EXPECT_TRUE(host().sim().Faults().empty());
}

}  // namespace
