// Two processes, each on its own adapter's NetworkDirect device, connect their user RC
// QPs through the user RDMA CM: B listens, A resolves, connects with private data, B
// accepts, both see the connection established, A disconnects and both see it end.
#include "ucma_two_adapter_fixture.h"

namespace {

using namespace uvtwo;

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
