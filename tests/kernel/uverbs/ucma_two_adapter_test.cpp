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

    const LONG listener = UserListen(server, 6000);
    ASSERT_GE(listener, 0);
    const LONG active = CreateId(client, 0xA0);
    ASSERT_GE(active, 0);
    ASSERT_TRUE(ResolveRoute(client, active, 6000)) << "address and route resolved, each with its event";
    Bytes e;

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

// The commands around a connection in the making: query_route and init_qp_attr on a
// resolved id, notify on ids in and out of a connection, and a listener's reject that
// reaches the dialling process with its private data.
TEST_F(UcmaTwoAdapterTest, RouteQpAttributesNotifyAndRejectOnAConnectionInTheMaking)
{
    UserLib& server = Process(b_);
    UserLib& client = Process(a_);
    const ULONG qpA = UserQp(client);
    ASSERT_NE(qpA, 0u);
    ASSERT_NE(server.OpenUcma(), nullptr);
    const LONG listener = UserListen(server, 6100);
    ASSERT_GE(listener, 0);
    const LONG active = CreateId(client, 0xA0);
    ASSERT_GE(active, 0);
    ASSERT_TRUE(ResolveRoute(client, active, 6100));
    const SOCKADDR_IN aAddr = Ip(a_.ip, 0);
    const SOCKADDR_IN bAddr = Ip(b_.ip, 6100);
    Bytes e;

    // query_route: the device's node GUID, both addresses (16 bytes each for IPv4), the
    // port; an iWARP route has no path records.
    UCHAR* route = client.Memory(200);
    std::memset(route, 0xEE, 200);
    EXPECT_EQ(client.Ucma(5, Body(16).u64(0, client.Addr(route)).u32(8, (ULONG)active), 199), -28);
    ASSERT_EQ(client.Ucma(5, Body(16).u64(0, client.Addr(route)).u32(8, (ULONG)active), 200), 16 + 16);
    xriw_dev* devA = xriw_adapter_to_dev(nic(a_.adapter));
    ASSERT_NE(devA, nullptr);
    EXPECT_EQ(Get64(route), devA->ibdev.node_guid);
    EXPECT_NE(Get64(route), 0u) << "the port's MAC address";
    EXPECT_EQ(Bytes(route + 8, route + 136), Bytes(128, 0)) << "no path records";
    SOCKADDR_IN src, dst;
    std::memcpy(&src, route + 136, 16);
    std::memcpy(&dst, route + 164, 16);
    EXPECT_EQ(src.sin_family, AF_INET);
    EXPECT_EQ(src.sin_addr.s_addr, aAddr.sin_addr.s_addr);
    EXPECT_NE(src.sin_port, 0) << "the port the resolution bound";
    EXPECT_EQ(dst.sin_addr.s_addr, bAddr.sin_addr.s_addr);
    EXPECT_EQ(dst.sin_port, bAddr.sin_port);
    EXPECT_EQ(Bytes(route + 152, route + 164), Bytes(12, 0)) << "the rest of the IPv4 slot";
    EXPECT_EQ(Get32(route + 192), 0u) << "num_paths";
    EXPECT_EQ(route[196], 1) << "port_num";
    EXPECT_EQ(Bytes(route + 197, route + 200), Bytes(3, 0));
    // An id of the other process is not this file's.
    EXPECT_EQ(client.Ucma(5, Body(16).u64(0, client.Addr(route)).u32(8, (ULONG)listener), 200), -22);

    // Notify: only an id whose connection is under way has anything to notify.
    EXPECT_EQ(client.Ucma(15, Body(8).u32(0, (ULONG)active).u32(4, 9), 0), -22);

    Body connect = ConnParams(qpA, "hello");
    connect.u32(272, (ULONG)active).u32(276, 0);
    ASSERT_EQ(client.Ucma(6, connect, 0), 16 + 280);
    e = NextEvent(server);
    ASSERT_FALSE(e.empty());
    ASSERT_EQ(Get32(e.data() + 12), (ULONG)RDMA_CM_EVENT_CONNECT_REQUEST);
    const ULONG incoming = Get32(e.data() + 8);

    // init_qp_attr on the request's id: the mask and attributes of each state, in the
    // 144-byte user form; a state the CM has none for is refused.
    struct Row {
        ULONG state;
        LONG result;
        ULONG mask;
        ULONG access;
    };
    const Row rows[] = {{IB_QPS_INIT, 16 + 16, IB_QP_STATE | IB_QP_ACCESS_FLAGS, 7},
                        {IB_QPS_RTR, 16 + 16, IB_QP_STATE | IB_QP_ACCESS_FLAGS, 7},
                        {IB_QPS_RTS, 16 + 16, 0, 0},
                        {6, -22, 0, 0}};
    for (const Row& r : rows) {
        UCHAR* attr = server.Memory(144);
        std::memset(attr, 0xEE, 144);
        ASSERT_EQ(server.Ucma(11, Body(16).u64(0, server.Addr(attr)).u32(8, incoming).u32(12, r.state), 144), r.result)
            << r.state;
        if (r.result < 0) {
            EXPECT_EQ(attr[0], 0xEE) << "nothing written";
            continue;
        }
        EXPECT_EQ(Get32(attr), r.mask) << r.state;
        EXPECT_EQ(Get32(attr + 4), r.state) << "qp_state";
        EXPECT_EQ(Get32(attr + 36), r.access) << r.state;
        EXPECT_EQ(Bytes(attr + 139, attr + 144), Bytes(5, 0));
    }
    EXPECT_EQ(server.Ucma(11, Body(16).u64(0, 0).u32(8, incoming).u32(12, IB_QPS_INIT), 143), -28);

    EXPECT_EQ(server.Ucma(15, Body(8).u32(0, incoming).u32(4, 9), 0), 16 + 8) << "a connection under way";

    // The listener refuses with private data: the dialler learns why.
    Body reject(264);
    reject.u32(0, incoming);
    reject.b[4] = 3;
    std::memcpy(reject.b.data() + 8, "no!", 3);
    ASSERT_EQ(server.Ucma(9, reject, 0), 16 + 264);
    e = NextEvent(client);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(Get32(e.data() + 12), (ULONG)RDMA_CM_EVENT_REJECTED);
    EXPECT_EQ(Get64(e.data()), 0xA0u);
    EXPECT_EQ(std::string((const char*)e.data() + 28, e[284]), "no!");
    EXPECT_EQ(server.Ucma(9, reject, 0), -22) << "refused once";
    libs_.clear();
    apps_.clear();
    EXPECT_TRUE(EndpointsGone());
}

}  // namespace
