// Two processes, each on its own adapter's NetworkDirect device (the two-adapter CM
// fixture's adapters joined by a wire): their libraries, user QPs and the user RDMA CM
// commands that connect them.
#pragma once

#include <ws2def.h>

#include "../iwarp/cm_two_adapter_fixture.h"
#include "nd_fixture.h"
#include "user_verbs_lib.h"
#include "uverbs/file_tables.h"
#include "uverbs/nd_device.h"
#include "uverbs/user_map.h"

namespace uvtwo {

using ndtest::App;
using ndtest::Bytes;
using uvlib::Body;
using uvlib::Get32;
using uvlib::Get64;
using uvlib::UserLib;
using uvlib::ConnParams;
using uvlib::CreateId;
using uvlib::MappedUserQp;
using uvlib::UserEnd;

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
            // The NDK start's use of the device-mapping table, which maps queues into
            // processes.
            ASSERT_NE(io_map_hash_table_init(), nullptr);
            io_map_uses_++;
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
        // The fixture's uses of the mapping table, now that no process maps anything.
        for (; io_map_uses_ > 0; io_map_uses_--) io_map_hash_table_release(NULL);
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
    // The next event's record (event code at 12), waiting up to `rounds` get_events.
    Bytes NextEvent(UserLib& lib, int rounds = 10)
    {
        UCHAR* resp = lib.Memory(324);
        for (int i = 0; i < rounds; i++) {
            if (lib.Ucma(12, Body(8).u64(0, lib.Addr(resp)), 324) > 0) return Bytes(resp, resp + 324);
        }
        return {};
    }

    using CmTwoAdapterTest::PollFor;  // a kernel QP's completions
    // Waits (machine time) for `n` completions on an end's CQ: how many came.
    int PollFor(UserEnd& end, uvlib::UserWc* wc, int n, int rounds = 2000)
    {
        int got = 0;
        for (int i = 0; i < rounds && got < n; i++) {
            const int r = uvlib::PollCq(end.cq, end.qps, 1, wc + got, (ULONG)(n - got));
            if (r < 0) return got;
            got += r;
            if (got < n) {
                machine().Advance(g7::Milliseconds(1));
                machine().Drain();
            }
        }
        return got;
    }

    // B's process binds an id to `port` and listens on it: the listener, or -1.
    LONG UserListen(UserLib& server, USHORT port)
    {
        const LONG listener = CreateId(server, 0xB0);
        if (listener < 0) return -1;
        SOCKADDR_IN bAddr = Ip(b_.ip, port);
        if (server.Ucma(2, Body(40).bytes(8, &bAddr, sizeof(bAddr)).u32(36, (ULONG)listener), 0) != 16 + 40) return -1;
        if (server.Ucma(7, Body(8).u32(0, (ULONG)listener).u32(4, 4), 0) != 16 + 8) return -1;
        return listener;
    }

    // A's process resolves B's address at `port` and the route to it on `id`, taking each
    // step's event: false when a step failed.
    bool ResolveRoute(UserLib& client, LONG id, USHORT port)
    {
        SOCKADDR_IN bAddr = Ip(b_.ip, port);
        SOCKADDR_IN aAddr = Ip(a_.ip, 0);
        Body resolve(64);
        resolve.bytes(0, &aAddr, sizeof(aAddr)).bytes(28, &bAddr, sizeof(bAddr)).u32(56, (ULONG)id).u32(60, 2000);
        if (client.Ucma(3, resolve, 0) != 16 + 64) return false;
        Bytes e = NextEvent(client);
        if (e.empty() || Get32(e.data() + 12) != (ULONG)RDMA_CM_EVENT_ADDR_RESOLVED) return false;
        if (client.Ucma(4, Body(8).u32(0, (ULONG)id).u32(4, 2000), 0) != 16 + 8) return false;
        e = NextEvent(client);
        return !e.empty() && Get32(e.data() + 12) == (ULONG)RDMA_CM_EVENT_ROUTE_RESOLVED;
    }

    // A's process resolves B's address and route and connects its QP with `data`: false
    // when a step failed. The connection's events are the caller's to take.
    bool Dial(UserEnd& a, USHORT port, const void* data, size_t length)
    {
        UserLib& client = *a.lib;
        a.id = CreateId(client, 0xA0);
        if (a.id < 0) return false;
        if (!ResolveRoute(client, a.id, port)) return false;
        Body connect = ConnParams(a.qp.qpn, data, length);
        connect.u32(272, (ULONG)a.id).u32(276, 0);
        if (client.Ucma(6, connect, 0) != 16 + 280) return false;
        return true;
    }

    // B listens, A resolves and connects with `a_data`, B accepts with `b_data`; both see
    // the connection established. The ids go into the ends; false when a step failed.
    bool ConnectEnds(UserEnd& a, UserEnd& b, const void* a_data, size_t a_len, const void* b_data, size_t b_len,
                     Bytes* request_data = nullptr, Bytes* reply_data = nullptr, USHORT port = 6000)
    {
        UserLib& server = *b.lib;
        UserLib& client = *a.lib;
        if (UserListen(server, port) < 0) return false;
        if (!Dial(a, port, a_data, a_len)) return false;
        Bytes e = NextEvent(server);
        if (e.empty() || Get32(e.data() + 12) != (ULONG)RDMA_CM_EVENT_CONNECT_REQUEST) return false;
        if (request_data != nullptr) *request_data = Bytes(e.begin() + 28, e.begin() + 28 + e[284]);
        b.id = (LONG)Get32(e.data() + 8);
        Body accept(288);
        accept.u64(0, 0xB1);
        Body params = ConnParams(b.qp.qpn, b_data, b_len);
        accept.bytes(8, params.b.data(), params.b.size()).u32(280, (ULONG)b.id);
        if (server.Ucma(8, accept, 0) != 16 + 288) return false;
        e = NextEvent(client);
        if (e.empty() || Get32(e.data() + 12) != (ULONG)RDMA_CM_EVENT_ESTABLISHED) return false;
        if (reply_data != nullptr) *reply_data = Bytes(e.begin() + 28, e.begin() + 28 + e[284]);
        e = NextEvent(server);
        return !e.empty() && Get32(e.data() + 12) == (ULONG)RDMA_CM_EVENT_ESTABLISHED;
    }
    static SOCKADDR_IN Ip(const char* text, USHORT port)
    {
        SOCKADDR_INET a = g7::InetAddress(text, port);
        return a.Ipv4;
    }

    std::vector<std::unique_ptr<App>> apps_;
    std::vector<std::unique_ptr<UserLib>> libs_;
    int io_map_uses_ = 0;
};

}  // namespace uvtwo
