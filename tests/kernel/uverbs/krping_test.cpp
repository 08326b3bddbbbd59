// The kernel RDMA ping test driven as its tool drives it: a process on each adapter's
// NetworkDirect device registers two buffers and starts the server (B) or the clients
// (A); per connection B reads A's first buffer and writes A's second, and the statistics
// and the buffers' bytes show it. The adapters are joined by a wire, so every connection
// runs through both connection managers and the offloaded TCP.
#include <ws2def.h>

#include <atomic>
#include <thread>

#include <g7_rdma_formats.h>

#include "../iwarp/cm_two_adapter_fixture.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/lower_layer.h"
#include "iwarp/tx_completion.h"
#include "nic/mode_ops.h"
#include "g7/pool.h"
#include "g7/trace.h"
#include "nd_fixture.h"
#include "rdma/mem.h"
#include "uverbs/file_tables.h"
#include "uverbs/krping.h"
#include "uverbs/nd_device.h"

namespace {

using ndtest::App;
using ndtest::Bytes;

constexpr USHORT kPort = 7174;

struct Stats {
    ULONG64 send_bytes, sends, recv_bytes, recvs, write_bytes, writes, read_bytes, reads;
    ULONG started, established, disconnects, errors;
};

// One process's pair of registered buffers, at an 8-byte offset into its pages.
struct Buffers {
    UCHAR* read = nullptr;
    UCHAR* write = nullptr;
    ULONG length = 0;
};

class KrpingTest : public iwarptest::CmTwoAdapterTest {
protected:
    void SetUp() override
    {
        CmTwoAdapterTest::SetUp();
        for (iwarptest::CmHost* h : {&a_, &b_}) {
            NicCtx* n = nic(h->adapter);
            n->Config.fUserModeNetworkDirect = 1;
            ASSERT_EQ(G7Nd_RegisterDevice(n), NDIS_STATUS_SUCCESS);
            if (n->IbFileTables == NULL) n->IbFileTables = ib_file_tables_init();
            ASSERT_NE(n->IbFileTables, nullptr);
        }
        TraceFor(TRACE_FLAG_INIT, TRACE_LEVEL_VERBOSE);
    }
    void TearDown() override
    {
        apps_.clear();
        for (iwarptest::CmHost* h : {&a_, &b_}) {
            NicCtx* n = h->dev != nullptr ? nic(h->adapter) : nullptr;
            if (n == nullptr) continue;
            // What the adapter's halt does: the device goes, and the test record with it.
            G7Nd_DeRegisterDevice(n);
            n->Config.fUserModeNetworkDirect = 0;
            EXPECT_EQ(krping_find_record(n), nullptr);
            if (n->IbFileTables != NULL) {
                ib_file_tables_destroy(n->IbFileTables);
                n->IbFileTables = NULL;
            }
        }
        EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("KREP")), 0u) << "every endpoint freed";
        EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("KRRW")), 0u) << "every buffer record freed";
        CmTwoAdapterTest::TearDown();
    }

    App& Process(iwarptest::CmHost& h)
    {
        apps_.push_back(std::make_unique<App>());
        apps_.back()->name = "\\\\.\\G7ND" + std::to_string(G7Nic_AdapterNumber(nic(h.adapter)));
        return *apps_.back();
    }
    static Bytes Params(const char* ip, ULONG flags, ULONG mode, ULONG clients, UCHAR no_invalidate = 0)
    {
        krping_params p{};
        p.flags = flags;
        p.mem_mode = mode;
        const SOCKADDR_INET a = g7::InetAddress(ip, 0);
        std::memcpy(&p.addr, &a.Ipv4.sin_addr, 4);
        p.port = kPort;
        p.client_count = clients;
        p.no_invalidate = no_invalidate;
        const UCHAR* b = reinterpret_cast<const UCHAR*>(&p);
        return Bytes(b, b + sizeof(p));
    }
    // Registers a read and a write buffer of `length` bytes, holding `fill` + i and
    // (`fill` ^ 0x55) + i.
    NTSTATUS Register(App& app, HANDLE h, ULONG length, UCHAR fill, Buffers* out)
    {
        out->length = length;
        out->read = static_cast<UCHAR*>(app.process.Allocate(length + 4096)) + 8;
        out->write = static_cast<UCHAR*>(app.process.Allocate(length + 4096)) + 8;
        for (ULONG i = 0; i < length; i++) {
            out->read[i] = static_cast<UCHAR>(fill + i);
            out->write[i] = static_cast<UCHAR>((fill ^ 0x55) + i);
        }
        return RegisterAt(app, h, reinterpret_cast<ULONG64>(out->read), reinterpret_cast<ULONG64>(out->write), length);
    }
    NTSTATUS RegisterAt(App& app, HANDLE h, ULONG64 read, ULONG64 write, ULONG length)
    {
        krping_buf_reg r{};
        r.read_addr = read;
        r.write_addr = write;
        r.read_len = length;
        r.write_len = length;
        const UCHAR* b = reinterpret_cast<const UCHAR*>(&r);
        return app.Ioctl(h, KRPING_IOCTL_BUF_REG, Bytes(b, b + sizeof(r))).status;
    }
    Stats StatsOf(App& app, HANDLE h)
    {
        App::Answer a = app.Ioctl(h, KRPING_IOCTL_STATS, {}, sizeof(krping_stats));
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.bytes, sizeof(krping_stats));
        Stats s{};
        std::memcpy(&s, a.out.data(), sizeof(s));
        return s;
    }
    // Server on B with a buffer pair per connection; clients on A.
    void RunPing(ULONG mode, ULONG clients, ULONG length, UCHAR no_invalidate = 0)
    {
        App& server = Process(b_);
        App& client = Process(a_);
        hs_ = server.Open();
        hc_ = client.Open();
        sb_.resize(clients);
        cb_.resize(clients);
        for (ULONG i = 0; i < clients; i++) {
            ASSERT_EQ(Register(server, hs_, length, static_cast<UCHAR>(0x80 + i), &sb_[i]), STATUS_SUCCESS);
            ASSERT_EQ(Register(client, hc_, length, static_cast<UCHAR>(0x10 + i), &cb_[i]), STATUS_SUCCESS);
        }
        const ULONG both = KRPING_READ_TEST | KRPING_WRITE_TEST;
        ASSERT_EQ(server.Ioctl(hs_, KRPING_IOCTL_SERVER, Params(b_.ip, both, mode, 0)).status, STATUS_SUCCESS);
        ASSERT_EQ(client.Ioctl(hc_, KRPING_IOCTL_CLIENT, Params(b_.ip, both, mode, clients, no_invalidate)).status,
                  STATUS_SUCCESS);
        // The server's connections end with the clients' disconnects.
        for (int i = 0; i < 100 && krping_find_record(nic(b_.adapter)) != nullptr &&
                        !IsListEmpty(&krping_find_record(nic(b_.adapter))->endpoints);
             i++)
            Settle();
    }
    std::string Dump()
    {
        std::string text;
        for (const auto& r : g7::TraceRecords(machine()))
            if (r.flag == TRACE_FLAG_INIT) text += "  " + r.text;
        return text;
    }

    // The low bytes of the keys the client advertised, in order.
    std::vector<ULONG> AdvertisedKeyBytes()
    {
        std::vector<ULONG> keys;
        for (const auto& r : g7::TraceRecords(machine())) {
            const size_t at = r.text.find("Buf rkey:");
            if (at == std::string::npos) continue;
            keys.push_back(static_cast<ULONG>(std::stoul(r.text.substr(at + 9), nullptr, 16)) & 0xFF);
        }
        return keys;
    }

    std::vector<std::unique_ptr<App>> apps_;
    HANDLE hs_ = nullptr, hc_ = nullptr;
    std::vector<Buffers> sb_, cb_;
    // B's server started by `server` on handle `h`, and a peer on A that connects and
    // then says nothing: B's record holds the live endpoint.
    // A server on B with one buffer pair, serving a peer that connects and says nothing.
    struct Served {
        App* server = nullptr;
        HANDLE h = nullptr;
        Buffers pair;
        iwarptest::CmConsumer peer;
        rdma_cm_id* active = nullptr;
        krping_adapter* record = nullptr;
    };
    void ServeOnePair(Served& s)
    {
        s.server = &Process(b_);
        s.h = s.server->Open();
        ASSERT_EQ(Register(*s.server, s.h, 4096, 1, &s.pair), STATUS_SUCCESS);
        ServeASilentPeer(*s.server, s.h, s.peer, &s.active, &s.record);
    }
    void ServeASilentPeer(App& server, HANDLE h, iwarptest::CmConsumer& peer, rdma_cm_id** active,
                          krping_adapter** record)
    {
        ASSERT_EQ(server.Ioctl(h, KRPING_IOCTL_SERVER, Params(b_.ip, 3, KRPING_MEM_USER_MR, 0)).status,
                  STATUS_SUCCESS);
        *active = Connect(peer, a_, b_, kPort);
        ASSERT_NE(*active, nullptr);
        ASSERT_TRUE(peer.WaitFor(RDMA_CM_EVENT_ESTABLISHED, *active));
        *record = krping_find_record(nic(b_.adapter));
        ASSERT_NE(*record, nullptr);
        ASSERT_FALSE(IsListEmpty(&(*record)->endpoints));
    }
};

struct Mode {
    ULONG mode;
    ULONG clients;
    ULONG length;
};

class KrpingModeTest : public KrpingTest, public ::testing::WithParamInterface<Mode> {};

// Per connection: one READ of the client's first buffer and one WRITE into its second,
// with their lengths; the bytes arrive; the pins go with the cleanup.
TEST_P(KrpingModeTest, EveryConnectionReadsAndWritesThePeersBuffers)
{
    const Mode m = GetParam();
    RunPing(m.mode, m.clients, m.length);
    if (HasFatalFailure()) return;
    App& server = *apps_[0];
    App& client = *apps_[1];
    const Stats s = StatsOf(server, hs_);
    const Stats c = StatsOf(client, hc_);
    EXPECT_EQ(s.reads, m.clients) << Dump();
    EXPECT_EQ(s.read_bytes, ULONG64{m.clients} * m.length);
    EXPECT_EQ(s.writes, m.clients);
    EXPECT_EQ(s.write_bytes, ULONG64{m.clients} * m.length);
    EXPECT_EQ(s.recvs, 2u * m.clients) << "both advertisements";
    EXPECT_EQ(s.recv_bytes, 80u * m.clients);
    EXPECT_EQ(s.started, m.clients);
    EXPECT_EQ(s.established, m.clients);
    EXPECT_EQ(c.started, m.clients);
    EXPECT_EQ(c.established, m.clients);
    EXPECT_GE(c.sends, 2u * m.clients) << "two advertisements per connection";
    EXPECT_EQ(c.send_bytes, 40u * c.sends);
    EXPECT_GE(c.recvs, ULONG64{m.clients}) << "a completion message per connection";
    EXPECT_EQ(c.errors, 0u);
    EXPECT_EQ(s.errors, 0u);

    // Each of the server's buffers served one connection: its read buffer holds what one
    // client offered, and each client's write buffer what one server buffer held.
    for (ULONG i = 0; i < m.clients; i++) {
        bool read_matched = false, write_matched = false;
        for (ULONG j = 0; j < m.clients; j++) {
            read_matched |= std::memcmp(sb_[i].read, cb_[j].read, m.length) == 0;
            write_matched |= std::memcmp(cb_[i].write, sb_[j].write, m.length) == 0;
        }
        EXPECT_TRUE(read_matched) << "server read buffer " << i;
        EXPECT_TRUE(write_matched) << "client write buffer " << i;
    }

    if (m.mode == KRPING_MEM_FASTREG) {
        // Each advertisement follows a local invalidate and a fast registration under the
        // next key: the keys' low bytes count 1, 2.
        EXPECT_EQ(AdvertisedKeyBytes(), (std::vector<ULONG>{1, 2})) << Dump();
    }
    EXPECT_GT(server.process.LockedCount(), 0u);
    ASSERT_EQ(server.Ioctl(hs_, KRPING_IOCTL_CLEANUP).status, STATUS_SUCCESS);
    ASSERT_EQ(client.Ioctl(hc_, KRPING_IOCTL_CLEANUP).status, STATUS_SUCCESS);
    EXPECT_EQ(server.process.LockedCount(), 0u);
    EXPECT_EQ(client.process.LockedCount(), 0u);
    EXPECT_EQ(krping_find_record(nic(b_.adapter))->listen_id, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, KrpingModeTest,
                         ::testing::Values(Mode{KRPING_MEM_USER_MR, 1, 5000}, Mode{KRPING_MEM_FASTREG, 1, 5000},
                                           Mode{KRPING_MEM_USER_MR, 1, 40}, Mode{KRPING_MEM_FASTREG, 1, 12000}),
                         [](const auto& info) {
                             return "Mode" + std::to_string(info.param.mode) + "Bytes" +
                                    std::to_string(info.param.length);
                         });


// Fast registration without a local invalidate keeps the region's key.
TEST_F(KrpingTest, FastRegistrationWithoutInvalidateKeepsTheKeys)
{
    RunPing(KRPING_MEM_FASTREG, 1, 4096, /*no_invalidate=*/1);
    if (HasFatalFailure()) return;
    const Stats s = StatsOf(*apps_[0], hs_);
    EXPECT_EQ(s.reads, 1u) << Dump();
    EXPECT_EQ(s.writes, 1u);
    EXPECT_EQ(std::memcmp(sb_[0].read, cb_[0].read, 4096), 0);
    // The regions' own keys, not the counted ones.
    EXPECT_NE(AdvertisedKeyBytes(), (std::vector<ULONG>{1, 2}));
    EXPECT_EQ(AdvertisedKeyBytes().size(), 2u);
}

// A client advertising buffers longer than the server's: the server refuses to READ or
// WRITE past its own buffer and ends the connection.
TEST_F(KrpingTest, AnAdvertisedLengthPastTheLocalBufferIsRefused)
{
    App& server = Process(b_);
    App& client = Process(a_);
    hs_ = server.Open();
    hc_ = client.Open();
    Buffers s, c;
    ASSERT_EQ(Register(server, hs_, 4096, 0x80, &s), STATUS_SUCCESS);
    ASSERT_EQ(Register(client, hc_, 8192, 0x10, &c), STATUS_SUCCESS);
    ASSERT_EQ(server.Ioctl(hs_, KRPING_IOCTL_SERVER, Params(b_.ip, 3, KRPING_MEM_USER_MR, 0)).status, STATUS_SUCCESS);
    ASSERT_EQ(client.Ioctl(hc_, KRPING_IOCTL_CLIENT, Params(b_.ip, 3, KRPING_MEM_USER_MR, 1)).status, STATUS_SUCCESS);
    for (int i = 0; i < 100 && !IsListEmpty(&krping_find_record(nic(b_.adapter))->endpoints); i++) Settle();
    EXPECT_EQ(g7::TraceCount(machine(), "exceeds the local buffer"), 1u) << Dump();
    const Stats st = StatsOf(server, hs_);
    EXPECT_EQ(st.reads, 0u);
    EXPECT_EQ(st.writes, 0u);
    for (ULONG i = 0; i < 4096; i++) ASSERT_EQ(s.read[i], static_cast<UCHAR>(0x80 + i)) << "untouched";
}

// The requests' checks and the endpoints that cannot run, each with what it leaves.
TEST_F(KrpingTest, RequestChecksAndEndpointsThatCannotRun)
{
    App& app = Process(a_);
    HANDLE h = app.Open();
    // Statistics into 64 bytes.
    EXPECT_EQ(app.Ioctl(h, KRPING_IOCTL_STATS, {}, 64).status, STATUS_INVALID_BUFFER_SIZE);
    // Cleanup with nothing registered and no server, twice.
    EXPECT_EQ(app.Ioctl(h, KRPING_IOCTL_CLEANUP).status, STATUS_SUCCESS);
    EXPECT_EQ(app.Ioctl(h, KRPING_IOCTL_CLEANUP).status, STATUS_SUCCESS);
    // Parameter blocks of the wrong size.
    EXPECT_EQ(app.Ioctl(h, KRPING_IOCTL_SERVER, Bytes(71)).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(app.Ioctl(h, KRPING_IOCTL_CLIENT, Bytes(73)).status, STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(app.Ioctl(h, KRPING_IOCTL_BUF_REG, Bytes(39)).status, STATUS_NOT_SUPPORTED);
    // No endpoints: at once.
    EXPECT_EQ(app.Ioctl(h, KRPING_IOCTL_CLIENT, Params(b_.ip, 3, KRPING_MEM_USER_MR, 0)).status, STATUS_SUCCESS);

    // A kernel address, and an address the process does not own: the probe's exception,
    // nothing pinned or kept.
    UCHAR* user = static_cast<UCHAR*>(app.process.Allocate(8192));
    static UCHAR kernel_buffer[4096];
    EXPECT_EQ(RegisterAt(app, h, reinterpret_cast<ULONG64>(kernel_buffer), reinterpret_cast<ULONG64>(user), 4096),
              STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(RegisterAt(app, h, reinterpret_cast<ULONG64>(user), reinterpret_cast<ULONG64>(kernel_buffer), 4096),
              STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(RegisterAt(app, h, reinterpret_cast<ULONG64>(user) + 4, reinterpret_cast<ULONG64>(user), 16),
              STATUS_DATATYPE_MISALIGNMENT);
    EXPECT_EQ(app.process.LockedCount(), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("KRRW")), 0u);

    // Memory mode 2: the endpoint fails its set-up and ends; the request still succeeds.
    Buffers b;
    ASSERT_EQ(Register(app, h, 4096, 1, &b), STATUS_SUCCESS);
    EXPECT_EQ(app.Ioctl(h, KRPING_IOCTL_CLIENT, Params(b_.ip, 3, 2, 1)).status, STATUS_SUCCESS);
    Stats s = StatsOf(app, h);
    EXPECT_EQ(s.started, 1u);
    EXPECT_EQ(s.established, 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("KREP")), 0u);

    // Two endpoints, one buffer pair: the second finds none.
    g7::ClearTrace(machine());
    EXPECT_EQ(app.Ioctl(h, KRPING_IOCTL_CLIENT, Params(b_.ip, 3, KRPING_MEM_USER_MR, 2)).status, STATUS_SUCCESS);
    EXPECT_EQ(g7::TraceCount(machine(), "could not get read user mem"), 1u);
    s = StatsOf(app, h);
    EXPECT_EQ(s.started, 3u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("KREP")), 0u);
}

// A process that ends without a cleanup: its handle's close lets go of its buffers, also
// of those a running connection holds (the connection ends first), so the process does not
// end with locked pages.
TEST_F(KrpingTest, AHandlesCloseReleasesItsBuffersEvenWhileAConnectionHoldsThem)
{
    App& server = Process(b_);
    HANDLE h = server.Open();
    Buffers held, idle;
    ASSERT_EQ(Register(server, h, 4096, 1, &held), STATUS_SUCCESS);
    ASSERT_EQ(Register(server, h, 4096, 2, &idle), STATUS_SUCCESS);
    iwarptest::CmConsumer peer;
    rdma_cm_id* active = nullptr;
    krping_adapter* record = nullptr;
    ASSERT_NO_FATAL_FAILURE(ServeASilentPeer(server, h, peer, &active, &record));
    EXPECT_EQ(server.process.LockedCount(), 4u);

    ASSERT_EQ(g7::UserCloseHandle(server.process, h), STATUS_SUCCESS);
    EXPECT_EQ(server.process.LockedCount(), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("KRRW")), 0u);
    EXPECT_TRUE(IsListEmpty(&record->endpoints)) << "the connection that held a pair ended";
    EXPECT_TRUE(peer.WaitFor(RDMA_CM_EVENT_DISCONNECTED, active));
    // The listener stays for a later cleanup, which another process may send.
    EXPECT_NE(record->listen_id, nullptr);
    App& tool = Process(b_);
    HANDLE h2 = tool.Open();
    EXPECT_EQ(tool.Ioctl(h2, KRPING_IOCTL_CLEANUP).status, STATUS_SUCCESS);
    EXPECT_EQ(record->listen_id, nullptr);
}

// A client request returns only once every endpoint of its record has ended, the
// server's connections included, and so does one whose parameter block it refuses.
TEST_F(KrpingTest, AClientRequestWaitsForTheRecordsEndpointsEvenWhenItsParametersAreRefused)
{
    Served served;
    ASSERT_NO_FATAL_FAILURE(ServeOnePair(served));
    App& server = *served.server;
    HANDLE h = served.h;
    rdma_cm_id* active = served.active;
    krping_adapter* record = served.record;

    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_PENDING;
    const size_t sent = server.ioctls;
    std::thread tool([&] {
        g7::MachineScope scope(machine());
        status = server.Ioctl(h, KRPING_IOCTL_CLIENT, Bytes(73)).status;
        done = true;
    });
    // Machine time only: the server's work item waits for its connection, and a drain
    // would wait for the work item.
    auto step = [&] { machine().Advance(g7::Milliseconds(10)); };
    // Once the request is in the driver, time moves only while it waits.
    while (server.ioctls == sent) std::this_thread::yield();
    for (int i = 0; i < 300 && !done; i++) step();
    EXPECT_FALSE(done) << "returned while the server's connection lived";
    // The peer ends the connection; the server's endpoint ends, and the request with it.
    EXPECT_EQ(rdma_disconnect(active), 0);
    for (int i = 0; i < 1000 && !done; i++) step();
    EXPECT_TRUE(done) << "still waiting after the endpoint ended" << Dump();
    // Otherwise the handle's close ends the endpoint that holds its buffers.
    if (!done) {
        EXPECT_EQ(g7::UserCloseHandle(server.process, h), STATUS_SUCCESS);
    }
    while (!done) step();
    tool.join();
    EXPECT_EQ(status, STATUS_INVALID_BUFFER_SIZE);
    EXPECT_TRUE(IsListEmpty(&record->endpoints));
}

}  // namespace

namespace {

// Buffers one process registered and another process (any user may open the device)
// cleans up, or that the adapter's removal finds still registered: their pins are let go
// of in the process that made them.
TEST_F(KrpingTest, BuffersAreUnpinnedInTheirOwnProcessByAnotherProcessOrTheRemoval)
{
    App& owner = Process(a_);
    HANDLE h = owner.Open();
    Buffers first;
    ASSERT_EQ(Register(owner, h, 4096, 1, &first), STATUS_SUCCESS);
    EXPECT_EQ(owner.process.LockedCount(), 2u);
    App& other = Process(a_);
    HANDLE h2 = other.Open();
    ASSERT_EQ(other.Ioctl(h2, KRPING_IOCTL_CLEANUP).status, STATUS_SUCCESS);
    EXPECT_EQ(owner.process.LockedCount(), 0u);
    EXPECT_EQ(owner.process.SecuredCount(), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("KRRW")), 0u);

    // Registered again, and the adapter's device goes while the handle is still open.
    Buffers second;
    ASSERT_EQ(Register(owner, h, 8192, 2, &second), STATUS_SUCCESS);
    EXPECT_EQ(owner.process.LockedCount(), 2u);
    NicCtx* n = nic(a_.adapter);
    G7Nd_DeRegisterDevice(n);
    EXPECT_EQ(owner.process.LockedCount(), 0u);
    EXPECT_EQ(owner.process.SecuredCount(), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("KRRW")), 0u);
    EXPECT_EQ(g7::UserCloseHandle(owner.process, h), STATUS_SUCCESS);
    EXPECT_EQ(g7::UserCloseHandle(other.process, h2), STATUS_SUCCESS);
}

}  // namespace

namespace {

// A record runs a bounded number of endpoints: each takes a system work item for as long
// as it runs. A client request for more is refused before any is queued.
TEST_F(KrpingTest, AClientRequestForMoreEndpointsThanARecordRunsIsRefused)
{
    App& app = Process(a_);
    HANDLE h = app.Open();
    EXPECT_EQ(app.Ioctl(h, KRPING_IOCTL_CLIENT, Params(b_.ip, 3, KRPING_MEM_USER_MR, KRPING_MAX_ENDPOINTS + 1)).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(app.Ioctl(h, KRPING_IOCTL_CLIENT, Params(b_.ip, 3, KRPING_MEM_USER_MR, 0xFFFFFFFF)).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(StatsOf(app, h).started, 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("KREP")), 0u);
}

// Server requests and cleanups of one record, from several handles at once: each listener
// is destroyed once, and the last cleanup leaves none.
TEST_F(KrpingTest, ServerRequestsAndCleanupsAtOnceDestroyEachListenerOnce)
{
    App& app = Process(b_);
    HANDLE servers = app.Open();
    HANDLE cleanups = app.Open();
    const Bytes params = Params(b_.ip, 3, KRPING_MEM_USER_MR, 0);
    const uint64_t ids = g7::PoolLiveCount(machine(), RDMA_TAG("ca05"));
    std::thread server([&] {
        g7::MachineScope scope(machine());
        // A listener just destroyed may still hold the port: a bind may fail meanwhile.
        for (int i = 0; i < 300; i++) (void)app.Ioctl(servers, KRPING_IOCTL_SERVER, params);
    });
    std::thread cleanup([&] {
        g7::MachineScope scope(machine());
        for (int i = 0; i < 300; i++) EXPECT_EQ(app.Ioctl(cleanups, KRPING_IOCTL_CLEANUP).status, STATUS_SUCCESS);
    });
    server.join();
    cleanup.join();
    EXPECT_EQ(app.Ioctl(cleanups, KRPING_IOCTL_CLEANUP).status, STATUS_SUCCESS);
    EXPECT_EQ(krping_find_record(nic(b_.adapter))->listen_id, nullptr);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("ca05")), ids);
}

// The adapter's end destroys the listener before it stops the endpoints: a connection
// arriving meanwhile would start one that nothing stops. Here the listener is held (its
// mutex) while the end runs: no endpoint is stopped until the listener is let go.
TEST_F(KrpingTest, TheAdaptersEndDestroysTheListenerBeforeItStopsTheEndpoints)
{
    Served served;
    ASSERT_NO_FATAL_FAILURE(ServeOnePair(served));
    iwarptest::CmConsumer& peer = served.peer;
    rdma_cm_id* active = served.active;
    krping_adapter* record = served.record;
    auto* endpoint = CONTAINING_RECORD(record->endpoints.Flink, krping_cb, link);
    ASSERT_EQ(KeWaitForSingleObject(&record->listen_mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    std::atomic<bool> done{false};
    std::thread end([&] {
        g7::MachineScope scope(machine());
        krping_adapter_exit(nic(b_.adapter));
        done = true;
    });
    for (int i = 0; i < 200000 && ReadAcquire(&endpoint->stop) == 0; i++) std::this_thread::yield();
    EXPECT_EQ(ReadAcquire(&endpoint->stop), 0) << "an endpoint was stopped while the listener still took connections";
    KeReleaseMutex(&record->listen_mutex, FALSE);
    // The end waits for the endpoint in steps of machine time.
    while (!done) machine().Advance(g7::Milliseconds(10));
    end.join();
    EXPECT_EQ(record->listen_id, nullptr);
    EXPECT_TRUE(peer.WaitFor(RDMA_CM_EVENT_DISCONNECTED, active));
}

}  // namespace

namespace {

// The adapter takes an RDMA connection's fini and never answers it: a connection's end
// then waits for the firmware in rounds of 30 seconds.
const IWARP_MODE_OPS* g_realOps = nullptr;
std::atomic<bool> g_swallowFini{false};
int SwallowFini(lld_port* port, pkt_ctx* p)
{
    if (g_swallowFini && p->DataLength > G7NIC_FW_RI_TYPE && p->Data[0] == G7NIC_WR_OP_RI &&
        p->Data[G7NIC_FW_RI_TYPE] == G7NIC_FW_RI_TYPE_FINI) {
        G7Iwarp_CompleteTxPkt(port->Common->Adapter, &p->Head);
        return 0;
    }
    return g_realOps->ofld_send(port, p);
}

// The adapter's sends go through SwallowFini from before the first connection to the
// end: the adapter's workers read the table unlocked.
void SendThroughSwallowFini(NicCtx* n)
{
    g_realOps = n->IwarpModeOps;
    static IWARP_MODE_OPS ops;
    ops = *g_realOps;
    ops.ofld_send = SwallowFini;
    n->IwarpModeOps = &ops;
}

// A handle's close waits for the endpoints that hold its buffers however long their end
// takes (each of their waits is bounded): buffers pin the process's pages, which must
// not stay pinned once its handle is gone. Here the connection's end waits two minutes
// for a fini the firmware never answers.
TEST_F(KrpingTest, AHandlesCloseWaitsForItsBuffersHoweverLongTheirEndpointTakes)
{
    NicCtx* n = nic(b_.adapter);
    SendThroughSwallowFini(n);
    Served served;
    ASSERT_NO_FATAL_FAILURE(ServeOnePair(served));
    App& server = *served.server;
    HANDLE h = served.h;
    krping_adapter* record = served.record;
    g_swallowFini = true;
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        g7::MachineScope scope(machine());
        EXPECT_EQ(g7::UserCloseHandle(server.process, h), STATUS_SUCCESS);
        closed = true;
    });
    // The endpoint's waits for the firmware end with its answer, or once it is given up
    // on: after two minutes the device is taken for dead (marked failed). The rest runs
    // on a device taken as live again.
    xriw_dev* dev = xriw_adapter_to_dev(n);
    for (int s = 0; !closed; s++) {
        if (s == 300) InterlockedOr(&dev->rdev.flags, XRIW_RDEV_STOPPED);
        machine().Advance(g7::Seconds(1));
    }
    closer.join();
    InterlockedAnd(&dev->rdev.flags, ~(LONG)(XRIW_RDEV_STOPPED | XRIW_RDEV_FAILED));
    g_swallowFini = false;
    EXPECT_EQ(server.process.LockedCount(), 0u) << "the close returned with the process's pages pinned";
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("KRRW")), 0u);
    EXPECT_TRUE(IsListEmpty(&record->endpoints));
}

// The same close, while the device's removal waits for it: once the removal began, the
// close waits for the endpoint's end a bounded time only, the removal ends, and the
// buffer still goes (with the record) once its endpoint ends.
TEST_F(KrpingTest, TheDevicesRemovalEndsAHandlesCloseThatWaitsForItsBuffers)
{
    NicCtx* n = nic(b_.adapter);
    SendThroughSwallowFini(n);
    Served served;
    ASSERT_NO_FATAL_FAILURE(ServeOnePair(served));
    App& server = *served.server;
    HANDLE h = served.h;
    krping_adapter* record = served.record;
    auto endpoint = [&] {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&record->ep_lock, &handle);
        krping_cb* cb =
            IsListEmpty(&record->endpoints) ? nullptr : CONTAINING_RECORD(record->endpoints.Flink, krping_cb, link);
        const bool stopped = cb != nullptr && ReadAcquire(&cb->stop) != 0;
        KeReleaseInStackQueuedSpinLock(&handle);
        return stopped;
    };
    g_swallowFini = true;
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        g7::MachineScope scope(machine());
        EXPECT_EQ(g7::UserCloseHandle(server.process, h), STATUS_SUCCESS);
        closed = true;
    });
    // The close has stopped the endpoint holding its buffers, and waits for it.
    while (!endpoint()) std::this_thread::yield();
    std::atomic<bool> removed{false};
    std::thread halt([&] {
        g7::MachineScope scope(machine());
        G7Nd_DeRegisterDevice(n);
        removed = true;
    });
    // The ten minutes count from the removal's stop of the ping endpoints (after its
    // wait for open handles).
    while (ReadAcquire(&record->stopping) == 0 && !removed) machine().Advance(g7::Milliseconds(100));
    for (int s = 0; s < 600 && !(removed && closed); s++) machine().Advance(g7::Seconds(1));
    EXPECT_TRUE(closed) << "the close still waits ten minutes after the removal began";
    EXPECT_TRUE(removed) << "the device's removal still waits after ten minutes";
    // The device's stop ends the endpoint's waits for the firmware.
    xriw_dev* dev = xriw_adapter_to_dev(n);
    InterlockedOr(&dev->rdev.flags, XRIW_RDEV_STOPPED);
    while (!removed || !closed || !IsListEmpty(&record->endpoints)) machine().Advance(g7::Seconds(1));
    halt.join();
    closer.join();
    InterlockedAnd(&dev->rdev.flags, ~(LONG)XRIW_RDEV_STOPPED);
    g_swallowFini = false;
    // What the adapter's end gives back of a record whose endpoint outlived the removal.
    krping_adapter_exit(n);
    EXPECT_EQ(server.process.LockedCount(), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("KRRW")), 0u);
}

}  // namespace

namespace {

// A client request waits for every endpoint of its record, and a server's connection to
// a peer that says nothing lives on: the adapter's halt, which waits for the requests
// inside the device, must still end in bounded time (the connection ends with the
// device, and the request with it).
TEST_F(KrpingTest, TheDevicesRemovalEndsAClientRequestThatWaitsForAServersConnection)
{
    Served served;
    ASSERT_NO_FATAL_FAILURE(ServeOnePair(served));
    App& server = *served.server;
    HANDLE h = served.h;
    std::atomic<bool> returned{false};
    const size_t sent = server.ioctls;
    std::thread tool([&] {
        g7::MachineScope scope(machine());
        (void)server.Ioctl(h, KRPING_IOCTL_CLIENT, Params(b_.ip, 3, KRPING_MEM_USER_MR, 0));
        returned = true;
    });
    while (server.ioctls == sent) std::this_thread::yield();
    std::atomic<bool> removed{false};
    std::thread halt([&] {
        g7::MachineScope scope(machine());
        G7Nd_DeRegisterDevice(nic(b_.adapter));
        removed = true;
    });
    // The ten minutes count from the removal's stop of the ping endpoints (after its
    // wait for open handles).
    while (ReadAcquire(&served.record->stopping) == 0 && !removed) machine().Advance(g7::Milliseconds(100));
    for (int s = 0; s < 600 && !removed; s++) machine().Advance(g7::Seconds(1));
    EXPECT_TRUE(removed) << "the device's removal still waits after ten minutes";
    // Let everything go: the peer ends its connection.
    if (!removed) {
        EXPECT_EQ(rdma_disconnect(served.active), 0);
    }
    while (!removed || !returned) machine().Advance(g7::Milliseconds(10));
    halt.join();
    tool.join();
}

}  // namespace
