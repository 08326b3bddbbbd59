// Two processes, each on its own adapter's NetworkDirect device, connect their user RC
// QPs through the user RDMA CM: B listens, A resolves, connects with private data, B
// accepts, both see the connection established, A disconnects and both see it end.
#include <ws2def.h>

#include "../iwarp/cm_two_adapter_fixture.h"
#include "nd_fixture.h"
#include "user_verbs_lib.h"
#include "uverbs/file_tables.h"
#include "uverbs/nd_device.h"

namespace {

using ndtest::App;
using ndtest::Bytes;
using uvlib::Body;
using uvlib::Get32;
using uvlib::Get64;
using uvlib::UserLib;

constexpr ULONG kCqeSize = 64;

class UcmaTwoAdapterTest : public iwarptest::CmTwoAdapterTest {
protected:
    void SetUp() override
    {
        CmTwoAdapterTest::SetUp();
        for (iwarptest::CmHost* h : {&a_, &b_}) {
            NicCtx* n = nic(h->adapter);
            // The adapter's NetworkDirect device and file table, as an adapter with user-mode
            // NetworkDirect and its NDK start make them.
            n->Config.fUserModeNetworkDirect = 1;
            ASSERT_EQ(G7Nd_RegisterDevice(n), NDIS_STATUS_SUCCESS);
            if (n->IbFileTables == NULL) n->IbFileTables = ib_file_tables_init();
            ASSERT_NE(n->IbFileTables, nullptr);
        }
    }
    void TearDown() override
    {
        libs_.clear();
        apps_.clear();
        for (iwarptest::CmHost* h : {&a_, &b_}) {
            NicCtx* n = h->adapter != 0 || h->dev != nullptr ? nic(h->adapter) : nullptr;
            if (n != nullptr && n->IbFileTables != NULL) {
                ib_file_tables_destroy(n->IbFileTables);
                n->IbFileTables = NULL;
            }
        }
        CmTwoAdapterTest::TearDown();
    }
    UserLib& Process(iwarptest::CmHost& h)
    {
        apps_.push_back(std::make_unique<App>());
        apps_.back()->name = "\\\\.\\G7ND" + std::to_string(G7Nic_AdapterNumber(nic(h.adapter)));
        libs_.push_back(std::make_unique<UserLib>(*apps_.back()));
        return *libs_.back();
    }
    // A context, PD, CQ and RC QP: the QP number, or 0.
    ULONG UserQp(UserLib& lib)
    {
        if (lib.OpenVerbs() == nullptr || lib.OpenUcma() == nullptr) return 0;
        LONG result = 0;
        lib.GetContext(&result, {}, 16);
        if (result <= 0) return 0;
        const LONG pd = lib.AllocPd(4);
        Bytes tail(24, 0);
        const ULONG64 size = kCqeSize;
        std::memcpy(tail.data(), &size, 8);
        const LONG cq = lib.CreateCq(32, 1, 0, 0, tail, 40);
        Bytes reply;
        const LONG qp = lib.CreateQp((ULONG)pd, (ULONG)cq, (ULONG)cq, 16, IB_QPT_RC, {}, 80, &result, &reply);
        return qp >= 0 ? Get32(reply.data() + 4) : 0;
    }
    LONG CreateId(UserLib& lib, ULONG64 uid)
    {
        UCHAR* resp = lib.Memory(4);
        return lib.Ucma(0, Body(24).u64(0, uid).u64(8, lib.Addr(resp)).u16(16, RDMA_PS_TCP), 4) > 0 ? (LONG)Get32(resp)
                                                                                                      : -1;
    }
    // The next event's record (event code at 12), waiting up to `rounds` get_events.
    Bytes NextEvent(UserLib& lib, int rounds = 10)
    {
        UCHAR* resp = lib.Memory(324);
        for (int i = 0; i < rounds; i++) {
            if (lib.Ucma(12, Body(8).u64(0, lib.Addr(resp)), 324) > 0) return Bytes(resp, resp + 324);
        }
        return {};
    }
    Body ConnParams(ULONG qpn, const char* data)
    {
        Body p(272);
        p.u32(0, qpn).bytes(8, data, std::strlen(data)).u8(264, (UCHAR)std::strlen(data));
        p.u8(266, 1).u8(267, 1).u8(271, 1);
        return p;
    }
    static SOCKADDR_IN Ip(const char* text, USHORT port)
    {
        SOCKADDR_INET a = g7::InetAddress(text, port);
        return a.Ipv4;
    }

    std::vector<std::unique_ptr<App>> apps_;
    std::vector<std::unique_ptr<UserLib>> libs_;
};

TEST_F(UcmaTwoAdapterTest, TwoProcessesConnectTheirQpsAcceptAndDisconnect)
{
    UserLib& server = Process(b_);
    UserLib& client = Process(a_);
    const ULONG qpB = UserQp(server);
    const ULONG qpA = UserQp(client);
    ASSERT_NE(qpB, 0u);
    ASSERT_NE(qpA, 0u);

    const LONG listener = CreateId(server, 0xB0);
    ASSERT_GE(listener, 0);
    SOCKADDR_IN bAddr = Ip(b_.ip, 6000);
    ASSERT_EQ(server.Ucma(2, Body(40).bytes(8, &bAddr, sizeof(bAddr)).u32(36, (ULONG)listener), 0), 16 + 40);
    ASSERT_EQ(server.Ucma(7, Body(8).u32(0, (ULONG)listener).u32(4, 4), 0), 16 + 8);

    const LONG active = CreateId(client, 0xA0);
    ASSERT_GE(active, 0);
    SOCKADDR_IN aAddr = Ip(a_.ip, 0);
    Body resolve(64);
    resolve.bytes(0, &aAddr, sizeof(aAddr)).bytes(28, &bAddr, sizeof(bAddr)).u32(56, (ULONG)active).u32(60, 2000);
    ASSERT_EQ(client.Ucma(3, resolve, 0), 16 + 64);
    Bytes e = NextEvent(client);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(Get32(e.data() + 12), (ULONG)RDMA_CM_EVENT_ADDR_RESOLVED);
    ASSERT_EQ(client.Ucma(4, Body(8).u32(0, (ULONG)active).u32(4, 2000), 0), 16 + 8);
    e = NextEvent(client);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(Get32(e.data() + 12), (ULONG)RDMA_CM_EVENT_ROUTE_RESOLVED);

    Body connect = ConnParams(qpA, "hello");
    connect.u32(272, (ULONG)active).u32(276, 0);
    ASSERT_EQ(client.Ucma(6, connect, 0), 16 + 280);

    e = NextEvent(server);
    ASSERT_FALSE(e.empty());
    ASSERT_EQ(Get32(e.data() + 12), (ULONG)RDMA_CM_EVENT_CONNECT_REQUEST);
    EXPECT_EQ(std::string((const char*)e.data() + 28, e[284]), "hello");
    const ULONG incoming = Get32(e.data() + 8);
    EXPECT_NE(incoming, (ULONG)listener);
    Body accept(288);
    accept.u64(0, 0xB1);
    Body params = ConnParams(qpB, "welcome");
    accept.bytes(8, params.b.data(), params.b.size()).u32(280, incoming);
    ASSERT_EQ(server.Ucma(8, accept, 0), 16 + 288);

    e = NextEvent(client);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(Get32(e.data() + 12), (ULONG)RDMA_CM_EVENT_ESTABLISHED);
    EXPECT_EQ(Get64(e.data()), 0xA0u);
    EXPECT_EQ(std::string((const char*)e.data() + 28, e[284]), "welcome");
    e = NextEvent(server);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(Get32(e.data() + 12), (ULONG)RDMA_CM_EVENT_ESTABLISHED);
    EXPECT_EQ(Get64(e.data()), 0xB1u) << "the uid the accept gave";

    ASSERT_EQ(client.Ucma(10, Body(4).u32(0, (ULONG)active), 0), 16 + 4);
    e = NextEvent(server);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(Get32(e.data() + 12), (ULONG)RDMA_CM_EVENT_DISCONNECTED);
    e = NextEvent(client);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(Get32(e.data() + 12), (ULONG)RDMA_CM_EVENT_DISCONNECTED);
    // The processes end with their ids, QPs and CQs open.
    libs_.clear();
    apps_.clear();
    EXPECT_TRUE(EndpointsGone());
}

}  // namespace
