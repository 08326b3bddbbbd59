// The physical function's end of the PF-VF channel, driven by scripted virtual
// functions through the configuration-block OIDs, with the iWARP device of a simulated
// adapter underneath: channel creation and its preconditions, resources of every kind,
// work requests of a hostile function, forwarded adapter messages, cookies, the reset
// and the teardown of a function.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <memory>
#include <vector>

#include <g7_formats.h>
#include <g7_pfvf.h>
#include <g7_tcp_offload_formats.h>

#include "../iwarp/device_fixture.h"
#include "../nic/adapter_fixture.h"
#include "g7/trace.h"
#include "iwarp/adapter_access.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/l2t.h"
#include "iwarp/resource_pool.h"
#include "iwarp/rx_handler.h"
#include "iwarp/rx_handler_seams.h"
#include "iwarp/tid_table.h"
#include "mpa_peer.h"
#include "nic/clip.h"
#include "nic/tx_ofld.h"
#include "pfvf_script.h"
#include "rdma/ndk_provider_seams.h"
#include "virt/pfvf_pf.h"
#include "virt/pfvf_resources.h"
#include "virt/pfvf_wr.h"
#include "virt/vswitch.h"

namespace {

using namespace pfvftest;

std::vector<Bytes>* g_provider;
int ToProvider(xriw_uld_context*, const UCHAR* Entry, NicRxBufList* BufList)
{
    if (BufList != G7NIC_RX_NOTIFICATION) g_provider->emplace_back(Entry, Entry + 64);
    return 0;
}


class PfVfPfTest : public nictest::NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        G7Ndk_AdapterInitTestHook = iwarptest::StartDevice;
        G7Ndk_AdapterExitTestHook = iwarptest::StopDevice;
        g7::SetTraceCapacity(machine(), 1 << 16);
        savedFlags_ = WindbgTraceFlags;
        savedLevel_ = WindbgTraceLevel;
        WindbgTraceFlags |= TRACE_FLAG_PFVF;
        WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
        g_provider = &provider_;
        a_ = AddBusAdapter(AdapterConfig());
        SetAdapterDword(a_, "*NetworkDirect", 1);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        n_ = nic(a_);
        ASSERT_NE(n_->UldContext, nullptr);
        ASSERT_NE(n_->Common.TidTables, nullptr);
        rdev_ = xriw_uld_to_rdev(n_->UldContext);
        // The NIC switch with functions 0 to 3, untagged, each attached to its NDK-enabled
        // VPort (function v to VPort v + 1), records zeroed but for the function.
        n_->IsVSwitch = TRUE;
        for (ULONG v = 0; v < 4; v++) {
            vfs_[v] = {};
            vfs_[v].VfId = v;
            vfs_[v].VPortIndex = v + 1;
            vports_[v] = {};
            vports_[v].pVF = &vfs_[v];
            n_->VSwitch->VPorts[v + 1] = &vports_[v];
            n_->VSwitch->VPortNdkEnabled[v + 1] = 1;
            n_->VSwitch->VfTable[v] = &vfs_[v];
        }
    }
    void TearDown() override
    {
        xriw_uld_rx_handlerTestHook = nullptr;
        if (n_ != nullptr) {
            machine().Drain();
            for (ULONG v = 0; v < PFVF_MAX_VFS; v++) PfVf_Pf_Iwarp_Deinit(n_, v);
            Reclaim();
            for (const auto& f : sim(a_).Faults()) ADD_FAILURE() << "adapter fault: " << f;
            if (peer_ != nullptr)
                for (const auto& r : peer_->refusals()) ADD_FAILURE() << "peer: " << r;
            peer_.reset();
            std::memset(n_->VSwitch, 0, sizeof(*n_->VSwitch));
            n_->IsVSwitch = FALSE;
        }
        DropAdapters();
        G7Ndk_AdapterInitTestHook = nullptr;
        G7Ndk_AdapterExitTestHook = nullptr;
        WindbgTraceFlags = savedFlags_;
        WindbgTraceLevel = savedLevel_;
        NicAdapterTest::TearDown();
    }

    virtual g7::BusChildConfig AdapterConfig() { return ChipWithRoomForFunctions(); }
    // The test chip's RQT (512 entries) grows to 2,048 entries, up to the PBL region: each
    // of the bus's four functions and the host may hold a fifth of it, room for a
    // function's 256-entry tables.
    static g7::BusChildConfig ChipWithRoomForFunctions()
    {
        g7::BusChildConfig c = iwarptest::ChipConfig(2);
        c.resource_ranges[3] = 0x20000;
        return c;
    }

    ScriptedVf OpenVf(ULONG v)
    {
        ScriptedVf vf(n_, v);
        EXPECT_EQ(vf.Init(), NDIS_STATUS_SUCCESS);
        Bytes answer = vf.ReadOne();
        EXPECT_EQ(answer.size(), PFVF_INIT_RSP_SIZE);
        return vf;
    }
    // The PF's rows of what functions hold: {kind name, vf, id, value}.
    struct Row {
        std::string name;
        USHORT vf;
        ULONG id, value;
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> Dump(ULONG* Total = nullptr)
    {
        std::vector<UCHAR> buf(4 + 96 * 64);
        const ULONG capacity = 64;
        std::memcpy(buf.data(), &capacity, 4);
        ULONG length = (ULONG)buf.size();
        EXPECT_EQ(PfVf_Pf_DumpResources(n_, buf.data(), &length), 0);
        ULONG total;
        std::memcpy(&total, buf.data(), 4);
        if (Total != nullptr) *Total = total;
        std::vector<Row> rows;
        for (ULONG i = 0; i < total && i < capacity; i++) {
            const UCHAR* r = buf.data() + 4 + 96 * i;
            Row row{std::string((const char*)r), 0, 0, 0};
            std::memcpy(&row.vf, r + 80, 2);
            std::memcpy(&row.id, r + 84, 4);
            std::memcpy(&row.value, r + 88, 4);
            rows.push_back(row);
        }
        return rows;
    }
    // The adapter reports only the requests it serves; until its offloaded connections
    // exist, the ones it only took are given back here, as a later update would.
    void Reclaim()
    {
        machine().Drain();
        for (ULONG q : {G7NIC_TX_RDMA, G7NIC_TX_CTRL}) (void)G7Nic_ReclaimTxOfldDesc(&n_->TxQue[q], nullptr);
    }
    // The requests the adapter took since the last call.
    std::vector<Bytes> Requests()
    {
        Reclaim();
        std::vector<g7::SimOffloadRequest> all = sim(a_).OffloadRequests();
        std::vector<Bytes> out;
        for (size_t i = seen_; i < all.size(); i++) out.push_back(all[i].bytes);
        seen_ = all.size();
        return out;
    }
    // An adapter message on the PF's RDMA queue, delivered through its DPC.
    void Inject(const Bytes& Cpl)
    {
        const ULONG iq = n_->RespQue[G7NIC_RX_RDMA_FIRST].Header.RelQueueId;
        ASSERT_TRUE(sim(a_).PostRdmaMessage(iq, Cpl.data(), Cpl.size()));
        machine().Drain();
    }
    tid_tables* tids() { return n_->Common.TidTables; }

    // --- Connections of a function, opened whole through the adapter's TCP to a peer.
    static constexpr uint8_t kLocalIp[4] = {10, 9, 0, 1};
    static constexpr uint8_t kPeerIp[4] = {10, 9, 0, 2};
    static constexpr uint8_t kNobodysIp[4] = {10, 9, 0, 3};
    static constexpr USHORT kPeerPort = 5001;
    // The peer on port 0, listening.
    mpapeer::MpaPeer& Peer()
    {
        if (peer_ == nullptr) {
            peer_ = std::make_unique<mpapeer::MpaPeer>(sim(a_), 0, mpapeer::MpaPeer::Config{});
            peer_->Listen(kPeerPort, mpapeer::MpaSettings{});
        }
        return *peer_;
    }
    // The L2T entry the PF gives the function for a next hop: its adapter index.
    ULONG L2tFor(ScriptedVf& Vf, const uint8_t (&Ip)[4])
    {
        Bytes e(PFVF_L2T_SIZE, 0);
        PfVfPut16(e.data() + PFVF_L2T_REQ_DEST, AF_INET);
        std::memcpy(e.data() + PFVF_L2T_REQ_DEST + 4, Ip, 4);
        std::memcpy(e.data() + PFVF_L2T_REQ_MAC, mpapeer::MpaPeer::Config{}.mac.data(), 6);
        if (std::memcmp(Ip, kPeerIp, 4) != 0) e[PFVF_L2T_REQ_MAC + 5] ^= 0x80;  // nobody's
        PfVfPut32(e.data() + PFVF_L2T_REQ_VALUE, 1500);
        PfVfPut32(e.data() + PFVF_L2T_REQ_TYPE, PFVF_L2T_REQ_ADD);
        Bytes answer;
        EXPECT_EQ(Vf.Alloc(PFVF_RES_L2T_IDX, PFVF_L2T_SIZE, e, &answer), 1u);
        machine().Drain();
        return answer.size() == PFVF_RES_RSP_SIZE ? PfVfGet16(answer.data() + PFVF_RES_RSP_INLINE + PFVF_L2T_HW_INDEX)
                                                  : 0;
    }
    // The function's whole active open on Atid to Ip (the peer's unless named).
    Bytes ActOpen(ScriptedVf& Vf, ULONG Atid, const uint8_t (&Ip)[4] = kPeerIp)
    {
        Peer();
        return ActOpenWr(Atid, kLocalIp, nextLocalPort_++, Ip, kPeerPort, L2tFor(Vf, Ip), n_->UldRxQueIds[0]);
    }
    // The adapter's messages of a function's connections, as the function reads them.
    std::vector<Bytes> Forwarded(ScriptedVf& Vf, UCHAR Opcode)
    {
        std::vector<Bytes> out;
        for (const Bytes& r : Vf.Read())
            if (PfVfGet16(r.data()) == PFVF_MSG_CPL && r[PFVF_CPL_DESC] == Opcode) out.push_back(r);
        return out;
    }
    // Lets the wire and the adapter's timers run for a while.
    void Run(ULONG Milliseconds)
    {
        machine().Advance(g7::Milliseconds(Milliseconds));
        machine().Drain();
    }
    // The tid of the function's connection that the adapter's ACT_ESTABLISH names.
    static ULONG TidOf(const Bytes& Forward) { return G7GetBe32(Forward.data() + PFVF_CPL_DESC + 8) & 0xFFFFFF; }
    // Opens on Atid to the peer: the tid the connection moved to (0: it did not).
    ULONG Connect(ScriptedVf& Vf, ULONG Atid)
    {
        EXPECT_EQ(Vf.Send(Vf.WrMessage(ActOpen(Vf, Atid))), NDIS_STATUS_SUCCESS);
        Run(10);
        // The work request's answer, and the adapter's establishment (it may come first).
        std::vector<Bytes> est;
        for (const Bytes& r : Vf.Read()) {
            if (PfVfGet16(r.data()) == PFVF_MSG_WR) {
                EXPECT_EQ(PfVfGet32(r.data() + PFVF_RSP_STATUS), 0u);
            }
            if (PfVfGet16(r.data()) == PFVF_MSG_CPL && r[PFVF_CPL_DESC] == G7NIC_CPL_ACT_ESTABLISH) est.push_back(r);
        }
        EXPECT_EQ(est.size(), 1u);
        return est.empty() ? 0 : TidOf(est[0]);
    }
    size_t Traced(const std::string& needle) { return g7::TraceCount(machine(), needle); }

    size_t a_ = 0;
    NicCtx* n_ = nullptr;
    xriw_rdev* rdev_ = nullptr;
    G7NIC_VF_CTX vfs_[4] = {};
    G7NIC_VPORT_CTX vports_[4] = {};
    std::vector<Bytes> provider_;
    size_t seen_ = 0;
    std::unique_ptr<mpapeer::MpaPeer> peer_;
    USHORT nextLocalPort_ = 40001;
    ULONG savedFlags_ = 0;
    ULONG savedLevel_ = 0;
};

Bytes Cpl(UCHAR Opcode, ULONG Tid, size_t Length = 16)
{
    Bytes c(Length, 0);
    c[0] = Opcode;
    c[1] = (uint8_t)(Tid >> 16);
    c[2] = (uint8_t)(Tid >> 8);
    c[3] = (uint8_t)Tid;
    return c;
}

TEST_F(PfVfPfTest, AChannelOpensOnlyForAFunctionOfTheSwitchWithNdkOnItsVport)
{
    struct Case {
        const char* name;
        ULONG vf;
        std::function<void()> arrange;
        NTSTATUS status;
    };
    G7NIC_VSWITCH_CTX* sw = n_->VSwitch;
    const Case cases[] = {
        {"VF id 32", 32, [] {}, STATUS_INVALID_PARAMETER},
        {"a deleted VF", 2, [&] { sw->VfTable[2] = nullptr; }, STATUS_INVALID_PARAMETER},
        {"no NIC switch", 0, [&] { n_->IsVSwitch = FALSE; }, NDIS_STATUS_ADAPTER_NOT_READY},
        {"no VPort", 0, [&] { sw->VPorts[1] = nullptr; }, NDIS_STATUS_ADAPTER_NOT_READY},
        {"NDK off on the VPort", 0, [&] { sw->VPortNdkEnabled[1] = 0; }, NDIS_STATUS_ADAPTER_NOT_READY},
        {"a VPort index past 63", 0, [&] { vfs_[0].VPortIndex = 64; }, NDIS_STATUS_ADAPTER_NOT_READY},
        {"another function's VPort", 0, [&] { vfs_[0].VPortIndex = 2; }, NDIS_STATUS_ADAPTER_NOT_READY},
        {"a host VPort", 0, [&] { vports_[0].pVF = nullptr; }, NDIS_STATUS_ADAPTER_NOT_READY},
    };
    ScriptedVf script(n_, 0);
    const Bytes init = script.InitMessage(PFVF_OP_INIT);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(PfVf_Pf_Iwarp_Init(n_, c.vf, init.data()), c.status);
        EXPECT_EQ(PfVf_Pf_FindChannel(n_, c.vf), nullptr);
        // restore
        n_->IsVSwitch = TRUE;
        sw->VfTable[2] = &vfs_[2];
        sw->VPorts[1] = &vports_[0];
        sw->VPortNdkEnabled[1] = 1;
        vfs_[0].VPortIndex = 1;
        vports_[0].pVF = &vfs_[0];
    }
    EXPECT_TRUE(ScriptedVf(n_, 0).Read().empty());

    // Opened: the init answer carries the PF's sizes and counts, and no addresses.
    ScriptedVf vf(n_, 3);
    ASSERT_EQ(vf.Init(), NDIS_STATUS_SUCCESS);
    Bytes a = vf.ReadOne();
    ASSERT_EQ(a.size(), PFVF_INIT_RSP_SIZE);
    EXPECT_EQ(PfVfGet16(a.data()), PFVF_MSG_IWARP);
    EXPECT_EQ(a[3], PFVF_OP_INIT);
    EXPECT_EQ(PfVfGet32(a.data() + 4), 344u);
    EXPECT_EQ(PfVfGet64(a.data() + PFVF_RSP_COOKIE), 0x1111u);
    EXPECT_EQ(PfVfGet32(a.data() + PFVF_RSP_STATUS), 0u);
    EXPECT_EQ(PfVfGet16(a.data() + PFVF_INIT_TX_OFLD_QSIZE), n_->TxQue[G7NIC_TX_RDMA].Header.ElementCount);
    EXPECT_EQ(PfVfGet16(a.data() + PFVF_INIT_TX_CTRL_QSIZE), n_->TxQue[G7NIC_TX_CTRL].Header.ElementCount);
    EXPECT_EQ(PfVfGet32(a.data() + PFVF_INIT_NTIDS), tids()->ntids);
    EXPECT_EQ(PfVfGet32(a.data() + PFVF_INIT_NSTIDS), tids()->nstids);
    EXPECT_EQ(PfVfGet32(a.data() + PFVF_INIT_NATIDS), tids()->natids);
    EXPECT_EQ(PfVfGet32(a.data() + PFVF_INIT_STID_BASE), (ULONG)tids()->stid_base);
    EXPECT_EQ(PfVfGet32(a.data() + PFVF_INIT_VF_ID), 3u);
    EXPECT_EQ(PfVfGet32(a.data() + PFVF_INIT_RANGE_4_5), n_->Common.ResourceRanges.Pbl.Start);
    // The two tables the lower-layer record points at: the first four RDMA ingress-queue
    // ids (the answers' queue first) and the MTU table, as this adapter holds them.
    ASSERT_GE(n_->QueueCounts.RxRdma, 2u);
    ASSERT_NE(n_->UldRxQueIds[1], 0u);
    EXPECT_EQ(std::memcmp(a.data() + PFVF_INIT_REPLY_QUEUE, n_->UldRxQueIds, 8), 0);
    EXPECT_EQ(std::memcmp(a.data() + PFVF_INIT_TABLE, n_->Common.Identity + VBD_IDENTITY_MTU_TABLE, 32), 0);
    EXPECT_NE(PfVfGet16(a.data() + PFVF_INIT_TABLE), 0u);
    tarnet_lower_layer_info info;
    std::memcpy(&info, a.data() + PFVF_INIT_ULD_INFO, sizeof(info));
    EXPECT_EQ(info.adapter, nullptr);
    EXPECT_EQ(info.tids, nullptr);
    EXPECT_EQ(info.bar2, nullptr);
    EXPECT_EQ(info.pbl_size, n_->Common.ResourceRanges.Pbl.Size);
    // A second init replaces the channel (what the first held goes back) and answers again.
    ASSERT_EQ(vf.Init(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(vf.ReadOne().size(), PFVF_INIT_RSP_SIZE);
}

// An adapter whose functions' doorbell pages hold fewer queues than its own.
class PfVfPfFunctionDensityTest : public PfVfPfTest {
protected:
    g7::BusChildConfig AdapterConfig() override
    {
        g7::BusChildConfig c = ChipWithRoomForFunctions();
        c.adapter.vf_user_db_density_log2 = 3;
        c.adapter.vf_user_cq_density_log2 = 2;
        return c;
    }
};

TEST_F(PfVfPfFunctionDensityTest, TheInitAnswerCarriesTheFunctionsDoorbellDensities)
{
    ScriptedVf vf(n_, 1);
    ASSERT_EQ(vf.Init(), NDIS_STATUS_SUCCESS);
    Bytes a = vf.ReadOne();
    ASSERT_EQ(a.size(), PFVF_INIT_RSP_SIZE);
    tarnet_lower_layer_info info;
    std::memcpy(&info, a.data() + PFVF_INIT_ULD_INFO, sizeof(info));
    EXPECT_EQ(info.udb_density, 8u);
    EXPECT_EQ(info.ucq_density, 4u);
    // The function's own provider keeps the adapter's densities.
    EXPECT_EQ(rdev_->lli.udb_density, 32u);
    EXPECT_EQ(rdev_->lli.ucq_density, 32u);
}

// A CLIP request's socket address: IPv6 (family 23) fe80::Last.
Bytes LinkLocalClip(UCHAR Last)
{
    Bytes clip(28, 0);
    clip[0] = 23;
    clip[8] = 0xFE;
    clip[9] = 0x80;
    clip[23] = Last;
    return clip;
}

TEST_F(PfVfPfTest, EveryKindIsAllocatedRecordedAndFreedWithItsOwnConvention)
{
    ScriptedVf vf = OpenVf(0);
    n_->ClipTable = clipm_alloc(8);
    ASSERT_NE(n_->ClipTable, nullptr);
    const ULONG64 pdBefore = rdev_->stats->pd.cur, stagBefore = rdev_->stats->stag.cur;
    const LONG atidsBefore = tids()->atids_in_use, stidsBefore = tids()->stids_in_use;
    const LONG sftidsBefore = tids()->sftids_in_use;
    const Bytes clip = LinkLocalClip(7);
    struct Case {
        UCHAR kind;
        ULONG value;
        Bytes inl;
        bool ok;
        ULONG refused;  // the result a refusal carries
    };
    const Case cases[] = {
        {PFVF_RES_PBL, 4096, {}, true, 0},  {PFVF_RES_RQT, 256, {}, true, 0},
        {PFVF_RES_PDID, 0, {}, true, 0},    {PFVF_RES_QID, 0, {}, true, 0},
        {PFVF_RES_STAG, 0, {}, true, 0},    {PFVF_RES_ATID, 0, {}, true, 0xFFFFFFFF},
        {PFVF_RES_STID, 2, {}, true, 0xFFFFFFFF}, {PFVF_RES_SFTID, 2, {}, true, 0xFFFFFFFF},
        {PFVF_RES_CLIP, 28, clip, true, 0},
    };
    std::vector<std::pair<UCHAR, ULONG>> held;
    for (const Case& c : cases) {
        SCOPED_TRACE(PfVfResKindName(c.kind));
        Bytes answer;
        const ULONG result = vf.Alloc(c.kind, c.value, c.inl, &answer);
        ASSERT_EQ(answer.size(), PFVF_RES_RSP_SIZE);
        EXPECT_EQ(answer[2], c.kind);
        EXPECT_EQ(answer[3], PFVF_OP_ALLOC);
        if (c.kind == PFVF_RES_CLIP) EXPECT_EQ(result, 0u);
        else EXPECT_NE(result, c.refused);
        held.emplace_back(c.kind, result);
    }
    ULONG total = 0;
    std::vector<Row> rows = Dump(&total);
    EXPECT_EQ(total, held.size());
    EXPECT_EQ(rows.front(), (Row{"PBL", 0, held[0].second, 4096}));
    EXPECT_EQ(rdev_->stats->pd.cur, pdBefore + 1);
    EXPECT_EQ(rdev_->stats->stag.cur, stagBefore + 32);
    EXPECT_EQ(tids()->atids_in_use, atidsBefore + 1);
    EXPECT_EQ(tids()->stids_in_use, stidsBefore + 1);
    EXPECT_EQ(tids()->sftids_in_use, sftidsBefore + 1);
    EXPECT_NE(clipm_entry_lookup(n_->ClipTable, reinterpret_cast<const clipm_entry*>(clip.data())), nullptr);

    // A release names what the function holds; anything else changes nothing.
    vf.Free(PFVF_RES_PBL, held[0].second + 64, 4096);
    vf.Free(PFVF_RES_ATID, held[5].second + 1, 0);
    EXPECT_EQ(Dump().size(), held.size());
    EXPECT_EQ(Traced("PBL Resource missing before delete"), 1u);
    for (size_t i = 0; i < held.size(); i++) {
        const Case& c = cases[i];
        vf.Free(c.kind, held[i].second, c.value, c.inl);
    }
    EXPECT_TRUE(Dump().empty());
    EXPECT_EQ(rdev_->stats->pd.cur, pdBefore);
    EXPECT_EQ(rdev_->stats->stag.cur, stagBefore);
    EXPECT_EQ(tids()->atids_in_use, atidsBefore);
    EXPECT_EQ(tids()->stids_in_use, stidsBefore);
    EXPECT_EQ(tids()->sftids_in_use, sftidsBefore);
    EXPECT_EQ(clipm_entry_lookup(n_->ClipTable, reinterpret_cast<const clipm_entry*>(clip.data())), nullptr);
    // Releases are never answered; kinds 1..7 and unknown kinds allocate nothing.
    EXPECT_TRUE(vf.Read().empty());
    EXPECT_EQ(vf.Alloc(PFVF_RES_ACT_CONN, 0), 0u);
    EXPECT_EQ(vf.Alloc(40, 0), 0u);
    EXPECT_TRUE(Dump().empty());
    ASSERT_EQ(clipm_free(n_->ClipTable), 0);
    n_->ClipTable = nullptr;
}

// One function holds at most an even share of each kind among the bus's four functions
// and the host: past it an allocation is refused as the kind's allocator refuses, while
// another function still gets its own and a release makes room again.
TEST_F(PfVfPfTest, AFunctionHoldsAtMostItsShareOfEachKind)
{
    n_->ClipTable = clipm_alloc(8);
    ASSERT_NE(n_->ClipTable, nullptr);
    ScriptedVf vf = OpenVf(0);
    ScriptedVf other = OpenVf(1);
    const Bytes clip = LinkLocalClip(9);
    struct Case {
        UCHAR kind;
        ULONG value;
        Bytes inl;
        ULONG share;    // of the test chip's amount, a fifth
        ULONG refused;  // the result a refusal carries
    };
    const Case cases[] = {
        {PFVF_RES_QID, 0, {}, 6, 0},                  // 1,024 ids in doorbell blocks of 32
        {PFVF_RES_SFTID, 2, {}, 3, 0xFFFFFFFF},       // 16 server-filter tids
        {PFVF_RES_CLIP, 28, clip, 1, (ULONG)-12},     // 8 CLIP entries
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(PfVfResKindName(c.kind));
        const size_t tracedBefore = Traced("holds its share of");
        std::vector<ULONG> ids;
        for (ULONG k = 0; k < c.share; k++) {
            const ULONG id = vf.Alloc(c.kind, c.value, c.inl);
            if (c.kind == PFVF_RES_CLIP) EXPECT_EQ(id, 0u);
            else EXPECT_NE(id, c.refused) << k;
            ids.push_back(id);
        }
        EXPECT_EQ(vf.Alloc(c.kind, c.value, c.inl), c.refused);
        EXPECT_EQ(Traced("holds its share of"), tracedBefore + 1);
        const ULONG othersId = other.Alloc(c.kind, c.value, c.inl);
        if (c.kind != PFVF_RES_CLIP) EXPECT_NE(othersId, c.refused);
        else EXPECT_EQ(othersId, 0u);
        vf.Free(c.kind, ids[0], c.value, c.inl);
        ids[0] = vf.Alloc(c.kind, c.value, c.inl);
        if (c.kind != PFVF_RES_CLIP) EXPECT_NE(ids[0], c.refused);
        else EXPECT_EQ(ids[0], 0u);
        for (ULONG id : ids) vf.Free(c.kind, id, c.value, c.inl);
        other.Free(c.kind, othersId, c.value, c.inl);
        EXPECT_TRUE(Dump().empty());
    }
    // Adapter memory counts by size in whole chunks of 16 entries: 2,048 RQT entries,
    // 409 for a function, so 25 chunks.
    const ULONG big = vf.Alloc(PFVF_RES_RQT, 384);
    EXPECT_NE(big, 0u);
    EXPECT_EQ(vf.Alloc(PFVF_RES_RQT, 26), 0u);
    EXPECT_EQ(vf.Alloc(PFVF_RES_RQT, 0xFFFFFFFF), 0u);
    const ULONG rest = vf.Alloc(PFVF_RES_RQT, 9);
    EXPECT_NE(rest, 0u);
    EXPECT_EQ(vf.Alloc(PFVF_RES_RQT, 1), 0u);
    const ULONG others = other.Alloc(PFVF_RES_RQT, 256);
    EXPECT_NE(others, 0u);
    vf.Free(PFVF_RES_RQT, big, 384);
    const ULONG again = vf.Alloc(PFVF_RES_RQT, 256);
    EXPECT_NE(again, 0u);
    vf.Free(PFVF_RES_RQT, again, 256);
    vf.Free(PFVF_RES_RQT, rest, 9);
    other.Free(PFVF_RES_RQT, others, 256);
    EXPECT_TRUE(Dump().empty());
    ASSERT_EQ(clipm_free(n_->ClipTable), 0);
    n_->ClipTable = nullptr;
}

// A function is charged what an allocation really takes: the pools hand out whole chunks
// (1,024 bytes of RQT, 16 entries; 32 bytes of PBL) and an IPv6 server takes a pair of
// server tids, an IPv6 server filter a block of four. Asking for a little at a time must
// not take more than the function's share, or it empties the pool for the others.
TEST_F(PfVfPfTest, SmallAllocationsCountWhatThePoolTakesAgainstTheShare)
{
    ScriptedVf vf = OpenVf(0);
    ScriptedVf other = OpenVf(1);
    struct Case {
        UCHAR kind;
        ULONG value;       // a little: one entry, one byte, one server
        ULONG takes;       // what the allocator takes for it, in the share's unit
        ULONG refused;     // the result a refusal carries
        ULONG othersValue;  // what the other function then still gets
    };
    const Case cases[] = {
        {PFVF_RES_RQT, 1, 16, 0, 256},  // share 409 entries
        {PFVF_RES_PBL, 1, 32, 0, 4096},  // share 13,107 bytes
        {PFVF_RES_STID, TID_FAMILY_IPV6, 2, 0xFFFFFFFF, TID_FAMILY_IPV6},  // share 12 tids
        {PFVF_RES_SFTID, TID_FAMILY_IPV6, 4, 0xFFFFFFFF, TID_FAMILY_IPV4},  // share 3 tids
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(PfVfResKindName(c.kind));
        const ULONG64 share = PfVf_Pf_ResourceShare(n_, rdev_, c.kind);
        std::vector<ULONG> taken;
        for (ULONG64 k = 0; k <= share; k++) {
            const ULONG a = vf.Alloc(c.kind, c.value);
            if (a == c.refused || a == 0xDEAD) break;
            taken.push_back(a);
        }
        EXPECT_EQ(taken.size(), share / c.takes);
        EXPECT_EQ(PfVf_Pf_FindChannel(n_, 0)->ResAmount[c.kind], taken.size() * c.takes);
        const ULONG others = other.Alloc(c.kind, c.othersValue);
        EXPECT_NE(others, c.refused) << "the other function's share is gone";
        if (others != c.refused && others != 0xDEAD) other.Free(c.kind, others, c.othersValue);
        for (ULONG a : taken) vf.Free(c.kind, a, c.value);
        EXPECT_EQ(PfVf_Pf_FindChannel(n_, 0)->ResAmount[c.kind], 0u);
        EXPECT_TRUE(Dump().empty());
    }
}

TEST_F(PfVfPfTest, AHostileFunctionsRequestsAreRefusedAndChangeNothing)
{
    ScriptedVf mine = OpenVf(0);
    ScriptedVf other = OpenVf(1);
    // What the two functions hold: the other one an atid and a connection on it.
    const ULONG pbl = mine.Alloc(PFVF_RES_PBL, 4096);
    const ULONG qid = mine.Alloc(PFVF_RES_QID, 0);
    const ULONG myAtid = mine.Alloc(PFVF_RES_ATID, 0);
    const ULONG otherAtid = other.Alloc(PFVF_RES_ATID, 0);
    const ULONG otherQid = other.Alloc(PFVF_RES_QID, 0);
    const ULONG otherTid = Connect(other, otherAtid);
    ASSERT_NE(otherTid, 0u);
    const ULONG otherL2t = L2tFor(other, kPeerIp);
    (void)other.Read();
    (void)Requests();
    const std::vector<Row> before = Dump();

    struct Case {
        const char* name;
        Bytes message;
    };
    const ULONG pblEnd = pbl + 4096;
    const Case cases[] = {
        {"TID_RELEASE of another function's tid", mine.WrMessage(TpWr(0x1A, otherTid))},
        {"ABORT_REQ of another function's tid", mine.WrMessage(TpWr(0x0A, otherTid))},
        {"a tid past the table", mine.WrMessage(TpWr(0x08, 0xFFFFFF))},
        {"ACT_OPEN_REQ on an atid not held", mine.WrMessage(TpWr(0x03, otherAtid))},
        {"ACT_OPEN_REQ on an atid past the table", mine.WrMessage(TpWr(0x03, 0x3FFF))},
        {"ACT_OPEN_REQ through another function's next hop",
         mine.WrMessage(ActOpenWr(myAtid, kLocalIp, 40100, kPeerIp, kPeerPort, otherL2t, n_->UldRxQueIds[0]))},
        {"ACT_OPEN_REQ shorter than the chip's", mine.WrMessage(TpWr(0x03, myAtid, 48))},
        {"OFLD_CONNECTION_WR active through another function's next hop",
         mine.WrMessage(OfldConnWr(true, myAtid, 5, kLocalIp, 40100, kPeerIp, kPeerPort, otherL2t, 0))},
        {"PASS_OPEN_REQ on an stid not held", mine.WrMessage(TpWr(0x01, (ULONG)tids()->stid_base))},
        {"SET_TCB_FIELD of another function's tid", mine.WrMessage(TpWr(0x05, otherTid))},
        {"RX_DATA_ACK of another function's tid", mine.WrMessage(TpWr(0x0D, otherTid))},
        {"FLOWC on another function's flow", mine.WrMessage(FlowWr(0x0A, otherTid))},
        {"OFLD_TX_DATA on another function's flow", mine.WrMessage(FlowWr(0x0B, otherTid))},
        {"RI_WR on another function's flow", mine.WrMessage(FlowWr(0x0D, otherTid, 128))},
        {"ULPTX past its PBL", mine.WrMessage(UlpTxWr(pblEnd - 32, 2))},
        {"ULPTX into the host's memory", mine.WrMessage(UlpTxWr(0, 1))},
        {"RI_RES_WR on a queue not its own", mine.WrMessage(CqResWr(otherQid, 0, 5))},
        {"RI_RES_WR reset of a CQ it never made", mine.WrMessage(CqResWr(qid, 1, 5))},
        {"work request opcode 0x08", mine.WrMessage(FlowWr(0x08, 1))},
        {"OFLD_CONNECTION_WR of 32 bytes", mine.WrMessage(FlowWr(0x2F, 1))},
        {"OFLD_CONNECTION_WR active on an atid not held",
         mine.WrMessage(OfldConnWr(true, otherAtid, 0, kLocalIp, 40100, kPeerIp, kPeerPort, 0, 0))},
        {"OFLD_CONNECTION_WR passive for a server not held",
         mine.WrMessage(OfldConnWr(false, (ULONG)tids()->stid_base, 9, kLocalIp, 40100, kPeerIp, kPeerPort, 0, 0))},
        {"OFLD_CONNECTION_WR of another kind", [&] {
             Bytes w = OfldConnWr(true, myAtid, 0, kLocalIp, 40100, kPeerIp, kPeerPort, 0, 0);
             w[G7NIC_OFLD_CONN_ID] = 0x10;
             return mine.WrMessage(w);
         }()},
        {"a queue class of its own", mine.WrMessage(TpWr(0x1A, 1), 0x00400000)},
        {"a work request of 513 bytes", mine.WrMessage(Bytes(513, 0x0A))},
        {"a header whose length disagrees", [&] {
             Bytes w = UlpTxWr(pbl, 1);
             w[7]++;
             return mine.WrMessage(w);
         }()},
        {"TP_WR whose flow id is another function's tid", [&] {
             Bytes w = TpWr(0x0A, otherTid);
             ScriptedVf::PutFlow(w, otherTid + 1);
             return mine.WrMessage(w);
         }()},
        {"TP_WR with more immediate bytes than it has", [&] {
             Bytes w = TpWr(0x1A, otherTid);
             w[3] = 0x40;
             return mine.WrMessage(w);
         }()},
        {"a ULPTX write whose words disagree", [&] {
             Bytes w = UlpTxWr(pbl, 1);
             w[G7NIC_ULPTX_DATA_LEN + 3] ^= 0x20;
             return mine.WrMessage(w);
         }()},
        {"a truncated work request", [&] {
             Bytes m = mine.WrMessage(TpWr(0x03, myAtid));
             m.resize(m.size() - 8);
             return m;
         }()},
        {"a work request behind the message", [&] {
             Bytes m = mine.WrMessage(TpWr(0x03, myAtid));
             PfVfPut32(m.data() + PFVF_MSG_WR_OFFSET, 0xFFFFFFF0);
             return m;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ULONG status = mine.SubmitMessage(c.message);
        EXPECT_TRUE(status == (ULONG)STATUS_INVALID_PARAMETER || status == (ULONG)STATUS_UNSUCCESSFUL) << std::hex
                                                                                                         << status;
        EXPECT_TRUE(Requests().empty());
        EXPECT_EQ(Dump(), before);
    }
    // A message shorter than its type's fields is dropped unanswered.
    Bytes shortRes = mine.ResourceMessage(PFVF_OP_ALLOC, PFVF_RES_PBL, 4096, 0);
    shortRes.resize(100);
    EXPECT_EQ(mine.Send(shortRes), NDIS_STATUS_SUCCESS);
    Bytes badBody = mine.ResourceMessage(PFVF_OP_ALLOC, PFVF_RES_PBL, 4096, 0);
    PfVfPut32(badBody.data() + PFVF_MSG_BODY_OFFSET, 0x10000);
    EXPECT_EQ(mine.Send(badBody), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(mine.Read().empty());
    // Its own requests pass: a ULPTX write into its PBL, a CQ on its queue id; a one-page
    // list of 8 bytes is written as the adapter's 32-byte unit, all of it the function's,
    // and not a unit more.
    EXPECT_EQ(mine.Submit(UlpTxWr(pbl, 2)), 0u);
    EXPECT_EQ(Requests().size(), 1u);
    const ULONG onePage = mine.Alloc(PFVF_RES_PBL, 8);
    EXPECT_EQ(mine.Submit(UlpTxWr(onePage, 1)), 0u);
    EXPECT_EQ(Requests().size(), 1u);
    EXPECT_EQ(mine.Submit(UlpTxWr(onePage, 2)), (ULONG)STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Requests().empty());
    // A connected function points its own connection's messages at its queue and returns
    // its receive credits, each request as long as its CPL (the adapter reads whole
    // 16-byte units); a CPL outside those it may send stays refused on its own tid.
    Bytes setTcb = TpWr(0x05, otherTid, G7NIC_SET_TCB_FIELD_SIZE);
    setTcb.resize(G7NIC_SET_TCB_FIELD_SIZE);
    G7PutBe16(setTcb.data() + G7NIC_SET_TCB_FIELD_QUEUE, G7NIC_SET_TCB_FIELD_NO_REPLY);
    EXPECT_EQ(other.Submit(setTcb), 0u);
    Bytes creditsBack = TpWr(0x0D, otherTid, G7NIC_RX_DATA_ACK_SIZE);
    creditsBack.resize(G7NIC_RX_DATA_ACK_SIZE);
    EXPECT_EQ(other.Submit(creditsBack), 0u);
    EXPECT_EQ(Requests().size(), 2u);
    EXPECT_EQ(other.Submit(TpWr(0x04, otherTid)), (ULONG)STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Requests().empty());
}

// A function's CQ request reaches the adapter as that function's, whatever function its
// guest wrote into it, so the adapter looks its ring up only in that function's memory:
// a ring in the host's memory is refused there, without a device fault, and the function
// keeps no CQ the adapter never made.
TEST_F(PfVfPfTest, ACqRequestNamesItsFunctionAndItsRingIsLookedUpOnlyInThatFunctionsMemory)
{
    ScriptedVf mine = OpenVf(3);
    const ULONG qid = mine.Alloc(PFVF_RES_QID, 0);
    ASSERT_NE(qid, 0u);
    (void)Requests();
    Bytes w = CqResWr(qid, G7NIC_RI_RES_OP_CREATE, 5);
    // Claims the physical function, and names a ring the host registered for itself.
    G7PutBe32(w.data(), G7RiResWrWithFunction(G7GetBe32(w.data()), 0));
    G7PutBe32(w.data() + G7NIC_RI_RES_CQ_IQ,
              G7NIC_RI_RES_CQ_IQ_BITS | n_->RespQue[G7NIC_RX_RDMA_FIRST].Header.RelQueueId);
    G7PutBe16(w.data() + G7NIC_RI_RES_CQ_PORT, G7NIC_RI_RES_CQ_PORT_BITS | G7NIC_RI_RES_CQE_SIZE_64);
    G7PutBe16(w.data() + G7NIC_RI_RES_CQ_SLOTS, 16);
    G7PutBe64(w.data() + G7NIC_RI_RES_CQ_RING, n_->TxQue[G7NIC_TX_CTRL].Header.HwRingBusAddress);
    // The work request's answer and the adapter's refusal forwarded to the function,
    // in whichever order they came.
    ASSERT_EQ(mine.Send(mine.WrMessage(w, PFVF_QUEUE_CLASS_CTRL)), NDIS_STATUS_SUCCESS);
    const std::vector<Bytes> taken = Requests();
    size_t accepted = 0;
    for (const Bytes& a : mine.Read())
        if (PfVfGet16(a.data()) == PFVF_MSG_WR && PfVfGet32(a.data() + PFVF_RSP_STATUS) == 0) accepted++;
    EXPECT_EQ(accepted, 1u);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(G7RiResWrFunction(G7GetBe32(taken[0].data())), 3u + 1);
    EXPECT_FALSE(sim(a_).RdmaCqInfo(qid).has_value());
    EXPECT_EQ(sim(a_).FunctionDmaRefused(), 1u);
    // The refused create leaves the function no CQ, so its teardown resets none.
    machine().Drain();
    EXPECT_EQ(PfVf_Pf_FindChannel(n_, 3)->ResCount[PFVF_RES_CQ], 0u);
}

// A CQ request without a firmware cookie (no answer wanted) is still the function's: it
// passes the same checks, and the CQ it makes is recorded, so that the function's end
// resets it on the adapter rather than leaving it writing into the guest's memory.
TEST_F(PfVfPfTest, ACqRequestWithoutACookieIsCheckedAndItsCqIsResetWhenTheFunctionGoes)
{
    ScriptedVf mine = OpenVf(2);
    ScriptedVf other = OpenVf(1);
    // The function's memory is reached through the host's DMA adapter here, so a ring
    // the host allocates is one the adapter may write for it.
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 2};
    sim(a_).AttachVirtualFunction(2, mac, 0, [](const uint8_t*, size_t) {}, sim(a_).dma_adapter());
    PVOID ring = nullptr;
    PHYSICAL_ADDRESS ringBus{};
    tarnet_dma_mem* ringMem = nullptr;
    ASSERT_TRUE(NT_SUCCESS(tarnet_alloc_dma_mem(n_, 64 * 64, &ring, &ringBus, &ringMem)));
    const ULONG qid = mine.Alloc(PFVF_RES_QID, 0);
    const ULONG otherQid = other.Alloc(PFVF_RES_QID, 0);
    ASSERT_NE(qid, 0u);
    ASSERT_NE(otherQid, 0u);
    (void)Requests();
    struct Case {
        const char* name;
        ULONG cqid;
        UCHAR op;
        bool accepted;
    } cases[] = {
        {"a create on another function's queue id", otherQid, G7NIC_RI_RES_OP_CREATE, false},
        {"a reset of a CQ it never made", qid, G7NIC_RI_RES_OP_RESET, false},
        {"a create on its own queue id", qid, G7NIC_RI_RES_OP_CREATE, true},
        {"a second create of that CQ", qid, G7NIC_RI_RES_OP_CREATE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes w = CqResWr(c.cqid, c.op, 0);
        w[1] &= ~0x20;  // no reply wanted
        if (c.op == G7NIC_RI_RES_OP_CREATE) {
            G7PutBe32(w.data() + G7NIC_RI_RES_CQ_IQ,
                      G7NIC_RI_RES_CQ_IQ_BITS | n_->RespQue[G7NIC_RX_RDMA_FIRST].Header.RelQueueId);
            G7PutBe16(w.data() + G7NIC_RI_RES_CQ_PORT, G7NIC_RI_RES_CQ_PORT_BITS | G7NIC_RI_RES_CQE_SIZE_64);
            G7PutBe16(w.data() + G7NIC_RI_RES_CQ_SLOTS, 64);
            G7PutBe64(w.data() + G7NIC_RI_RES_CQ_RING, (ULONG64)ringBus.QuadPart);
        }
        const ULONG status = mine.SubmitMessage(mine.WrMessage(w, PFVF_QUEUE_CLASS_CTRL));
        EXPECT_EQ(status == 0, c.accepted) << std::hex << status;
        const std::vector<Bytes> sent = Requests();
        EXPECT_EQ(sent.size(), c.accepted ? 1u : 0u);
        // A request without a cookie goes to the adapter as the function wrote it.
        if (c.accepted && sent.size() == 1) {
            EXPECT_EQ(G7RiWrCookie(sent[0].data()), 0u);
        }
    }
    machine().Drain();
    EXPECT_TRUE(sim(a_).RdmaCqInfo(qid).has_value());
    EXPECT_EQ(PfVf_Pf_FindChannel(n_, 2)->ResCount[PFVF_RES_CQ], 1u);
    // A reset refused for want of a cookie record is not sent, and the CQ stays the
    // function's: its teardown still resets it.
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(n_, 2);
    const ULONG cookies = channel->CookieCount;
    channel->CookieCount = PFVF_MAX_COOKIES;
    EXPECT_EQ(mine.Submit(CqResWr(qid, G7NIC_RI_RES_OP_RESET, 7), PFVF_QUEUE_CLASS_CTRL),
              (ULONG)STATUS_INSUFFICIENT_RESOURCES);
    channel->CookieCount = cookies;
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(channel->ResCount[PFVF_RES_CQ], 1u);
    // The function goes: its CQ is reset on the adapter.
    ASSERT_EQ(mine.Teardown(), NDIS_STATUS_SUCCESS);
    bool reset = false;
    for (const Bytes& r : Requests())
        reset |= r.size() >= 24 && r[0] == 0x0C && r[G7NIC_RI_RES_TYPE] == G7NIC_RI_RES_TYPE_CQ &&
                 r[G7NIC_RI_RES_OP] == G7NIC_RI_RES_OP_RESET && G7GetBe32(r.data() + G7NIC_RI_RES_CQID) == qid;
    EXPECT_TRUE(reset);
    machine().Drain();
    EXPECT_FALSE(sim(a_).RdmaCqInfo(qid).has_value());
    EXPECT_EQ(PfVf_Pf_FindChannel(n_, 2), nullptr);
    sim(a_).DetachVirtualFunction(2);
    tarnet_free_dma_mem(n_, ringMem);
}

// While the adapter takes none of them, a function has at most its cap of work requests
// waiting on the physical function's rings: past it its requests are refused and take
// nothing (no cookie record), another function's still go, and the count outlives a
// function that goes while its requests wait. As the adapter takes them the function
// may send again.
TEST_F(PfVfPfTest, AFunctionHasAtMostItsCapOfWorkRequestsWaitingForTheAdapter)
{
    ScriptedVf mine = OpenVf(0);
    ScriptedVf other = OpenVf(1);
    const ULONG pbl = mine.Alloc(PFVF_RES_PBL, 4096);
    const ULONG otherPbl = other.Alloc(PFVF_RES_PBL, 4096);
    ASSERT_NE(pbl, 0u);
    ASSERT_NE(otherPbl, 0u);
    (void)Requests();
    PfVfChannel* area = n_->PfVfChannel;
    NicTxQue* ring = &n_->TxQue[G7NIC_TX_RDMA];
    sim(a_).SetProcessEgressOnDoorbell(false);
    for (LONG k = 0; k < PFVF_MAX_PENDING_WRS; k++) ASSERT_EQ(mine.Submit(UlpTxWr(pbl, 1)), 0u) << k;
    EXPECT_EQ(area->WrsPending[0], PFVF_MAX_PENDING_WRS);
    const ULONG cookies = PfVf_Pf_FindChannel(n_, 0)->CookieCount;
    EXPECT_EQ(mine.Submit(UlpTxWr(pbl, 1, 0x77)), (ULONG)STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Traced("work requests pending"), 1u);
    EXPECT_EQ(PfVf_Pf_FindChannel(n_, 0)->CookieCount, cookies);
    EXPECT_EQ(area->WrsPending[0], PFVF_MAX_PENDING_WRS);
    EXPECT_EQ(other.Submit(UlpTxWr(otherPbl, 1)), 0u);
    EXPECT_EQ(area->WrsPending[1], 1);
    ASSERT_EQ(other.Teardown(), NDIS_STATUS_SUCCESS);

    sim(a_).SetProcessEgressOnDoorbell(true);
    for (int round = 0; round < 64 && (area->WrsPending[0] != 0 || area->WrsPending[1] != 0); round++) {
        (void)sim(a_).ProcessEgress(ring->Header.RelQueueId);
        Reclaim();
    }
    EXPECT_EQ(area->WrsPending[0], 0);
    EXPECT_EQ(area->WrsPending[1], 0);
    EXPECT_EQ(mine.Submit(UlpTxWr(pbl, 1)), 0u);
    Reclaim();
    EXPECT_EQ(area->WrsPending[0], 0);
}

TEST_F(PfVfPfTest, ChunksReassembleInTheirSlotAndBlockParametersAreChecked)
{
    ScriptedVf vf = OpenVf(0);
    // Block 35 is slot 0, as block 3 is: the chunks meet in one staging area.
    Bytes m = vf.ResourceMessage(PFVF_OP_ALLOC, PFVF_RES_PDID, 0, 0);
    ASSERT_EQ(vf.WriteChunk(35, Bytes(m.begin(), m.begin() + 128)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(vf.WriteChunk(3 | PFVF_BLOCK_LAST, Bytes(m.begin() + 128, m.end())), NDIS_STATUS_SUCCESS);
    Bytes r = vf.ReadOne();
    ASSERT_EQ(r.size(), PFVF_RES_RSP_SIZE);
    const ULONG pd = PfVfGet32(r.data() + PFVF_RSP_STATUS);
    EXPECT_NE(pd, 0u);
    vf.Free(PFVF_RES_PDID, pd, 0);
    // A chunk past the 1,024 bytes of its staging area is refused and the slot starts over.
    Bytes chunk(128, 0);
    for (int i = 0; i < 8; i++) ASSERT_EQ(vf.WriteChunk(7, chunk), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(vf.WriteChunk(7, Bytes(1, 0)), NDIS_STATUS_INVALID_PARAMETER);
    ASSERT_EQ(vf.WriteChunk(7, Bytes(m.begin(), m.begin() + 128)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(vf.WriteChunk(7 | PFVF_BLOCK_LAST, Bytes(m.begin() + 128, m.end())), NDIS_STATUS_SUCCESS);
    r = vf.ReadOne();
    ASSERT_EQ(r.size(), PFVF_RES_RSP_SIZE);
    vf.Free(PFVF_RES_PDID, PfVfGet32(r.data() + PFVF_RSP_STATUS), 0);

    // The OID's offset and length must lie in its buffer; the VF id must be below 32.
    struct Case {
        const char* name;
        ULONG vf, offset, length, bufferLength;
        NDIS_STATUS status;
    };
    const Case cases[] = {
        {"offset past the buffer", 0, 4096, 16, 64, NDIS_STATUS_INVALID_PARAMETER},
        {"length past the buffer", 0, 20, 200, 64, NDIS_STATUS_INVALID_PARAMETER},
        {"offset inside the parameters", 0, 4, 16, 64, NDIS_STATUS_INVALID_PARAMETER},
        {"VF id 32", 32, 20, 16, 64, NDIS_STATUS_INVALID_PARAMETER},
        {"a buffer shorter than the parameters", 0, 20, 0, 16, NDIS_STATUS_INVALID_LENGTH},
    };
    for (bool write : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (write ? " (write)" : " (read)"));
            BlockOid oid(write, c.vf, 3, {}, 0);
            NDIS_SRIOV_WRITE_VF_CONFIG_BLOCK_PARAMETERS* p =
                reinterpret_cast<NDIS_SRIOV_WRITE_VF_CONFIG_BLOCK_PARAMETERS*>(oid.buffer.data());
            p->BufferOffset = c.offset;
            p->Length = c.length;
            oid.buffer.resize(std::max<size_t>(c.bufferLength, 20));
            p = reinterpret_cast<NDIS_SRIOV_WRITE_VF_CONFIG_BLOCK_PARAMETERS*>(oid.buffer.data());
            if (write) {
                oid.request.DATA.SET_INFORMATION.InformationBuffer = oid.buffer.data();
                oid.request.DATA.SET_INFORMATION.InformationBufferLength = c.bufferLength;
                EXPECT_EQ(PfVf_Pf_WriteConfigBlock(n_, &oid.request), c.status);
            } else {
                oid.request.DATA.METHOD_INFORMATION.InformationBuffer = oid.buffer.data();
                oid.request.DATA.METHOD_INFORMATION.InputBufferLength = c.bufferLength;
                oid.request.DATA.METHOD_INFORMATION.OutputBufferLength = c.bufferLength;
                EXPECT_EQ(PfVf_Pf_OidReadConfigBlock(n_, &oid.request), c.status);
            }
        }
    }
    // Blocks 0 and 2 copy nothing, nor does a response block when nothing new waits in
    // the ring; block 1 needs 56 bytes and carries the VLAN.
    ASSERT_TRUE(vf.Read().empty());
    for (ULONG block : {0u, 2u, 3u, 34u}) {
        SCOPED_TRACE(block);
        BlockOid oid(false, 0, block, {}, 64);
        std::memset(oid.data(), 0x5A, 64);
        EXPECT_EQ(PfVf_Pf_OidReadConfigBlock(n_, &oid.request), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(oid.data()[0], 0x5A);
        EXPECT_LE(oid.request.DATA.METHOD_INFORMATION.BytesWritten, sizeof(NDIS_SRIOV_READ_VF_CONFIG_BLOCK_PARAMETERS));
    }
    n_->VSwitch->VfVlanIds[2] = 102;
    BlockOid small(false, 2, PFVF_BLOCK_ADAPTER_INFO, {}, 40);
    EXPECT_EQ(PfVf_Pf_OidReadConfigBlock(n_, &small.request), NDIS_STATUS_BUFFER_TOO_SHORT);
    // Told what would hold the block: more than the request's buffer, as NDIS requires of
    // a buffer too short.
    EXPECT_EQ(small.request.DATA.METHOD_INFORMATION.BytesNeeded,
              sizeof(NDIS_SRIOV_READ_VF_CONFIG_BLOCK_PARAMETERS) + PFVF_INFO_SIZE);
    EXPECT_GT(small.request.DATA.METHOD_INFORMATION.BytesNeeded, small.request.DATA.METHOD_INFORMATION.OutputBufferLength);
    BlockOid info(false, 2, PFVF_BLOCK_ADAPTER_INFO, {}, 56);
    EXPECT_EQ(PfVf_Pf_OidReadConfigBlock(n_, &info.request), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(PfVfGet16(info.data() + PFVF_INFO_VLAN), 102u);
    // The VF's port information goes to the bus (command 114): PF, VF id + 1, VLAN.
    const std::vector<g7::BusCommand> commands = bus(a_).Commands();
    auto portInfo = std::find_if(commands.rbegin(), commands.rend(),
                                 [](const g7::BusCommand& c) { return c.code == G7_SET_VF_PORT_INFO; });
    ASSERT_NE(portInfo, commands.rend());
    EXPECT_EQ(portInfo->U32(8), n_->Common.PfId);
    EXPECT_EQ(portInfo->U32(12), 3u);
    EXPECT_EQ(portInfo->U32(16), 102u);
    EXPECT_EQ(PfVfGet32(info.data() + PFVF_INFO_DRIVER_VERSION), n_->DriverContext->DriverVersion);
    // The adapter's description and model, each ending in its NUL.
    EXPECT_STREQ(reinterpret_cast<const char*>(info.data() + PFVF_INFO_IDENTITY1), "G9 dual-port 100GbE");
    EXPECT_STREQ(reinterpret_cast<const char*>(info.data() + PFVF_INFO_IDENTITY2), "G9-2X100");
    EXPECT_EQ(info.data()[PFVF_INFO_IDENTITY2 - 1], 0);
    EXPECT_EQ(info.data()[PFVF_INFO_VLAN - 1], 0);
    // Without the bus's identity the texts say so, as the function shows an unreadable
    // block.
    bus(a_).InjectCommandFailure(G7_QUERY_INFO, -5);
    BlockOid unknown(false, 2, PFVF_BLOCK_ADAPTER_INFO, {}, 56);
    EXPECT_EQ(PfVf_Pf_OidReadConfigBlock(n_, &unknown.request), NDIS_STATUS_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(unknown.data() + PFVF_INFO_IDENTITY1), "Not available");
    EXPECT_STREQ(reinterpret_cast<const char*>(unknown.data() + PFVF_INFO_IDENTITY2), "Not available");
    EXPECT_EQ(PfVfGet16(unknown.data() + PFVF_INFO_VLAN), 102u);
}

// A read's answer goes to the output buffer: the block area must fit there, whatever the
// input length. An area past the output is refused before anything is read (a response
// waiting stays for the next read), never a success that claims more written than the
// output holds.
TEST_F(PfVfPfTest, AReadBlockIsBoundByTheOutputLengthNotTheInput)
{
    ScriptedVf vf = OpenVf(0);
    // A response waits in the ring: an allocation's answer.
    ASSERT_EQ(vf.Send(vf.ResourceMessage(PFVF_OP_ALLOC, PFVF_RES_PDID, 0, 0)), NDIS_STATUS_SUCCESS);
    constexpr ULONG kParams = sizeof(NDIS_SRIOV_READ_VF_CONFIG_BLOCK_PARAMETERS);
    struct Case {
        const char* name;
        ULONG block, length, input, output;
        NDIS_STATUS status;
        ULONG written;
    };
    const Case cases[] = {
        {"adapter information past the output", PFVF_BLOCK_ADAPTER_INFO, PFVF_INFO_SIZE, kParams + PFVF_INFO_SIZE, 40,
         NDIS_STATUS_INVALID_PARAMETER, 0},
        {"a waiting response past the output", PFVF_BLOCK_FIRST_SLOT, PFVF_CHUNK_MAX, kParams + PFVF_CHUNK_MAX,
         kParams + 8, NDIS_STATUS_INVALID_PARAMETER, 0},
        {"an output shorter than the parameters", PFVF_BLOCK_FIRST_SLOT, 0, kParams, kParams - 4,
         NDIS_STATUS_INVALID_PARAMETER, 0},
        {"an input of the parameters alone", PFVF_BLOCK_ADAPTER_INFO, PFVF_INFO_SIZE, kParams,
         kParams + PFVF_INFO_SIZE, NDIS_STATUS_SUCCESS, kParams + PFVF_INFO_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockOid oid(false, 0, c.block, {}, c.length);
        oid.buffer.resize(std::max(c.input, c.output));
        auto& m = oid.request.DATA.METHOD_INFORMATION;
        m.InformationBuffer = oid.buffer.data();
        m.InputBufferLength = c.input;
        m.OutputBufferLength = c.output;
        EXPECT_EQ(PfVf_Pf_OidReadConfigBlock(n_, &oid.request), c.status);
        EXPECT_EQ(m.BytesWritten, c.written);
        EXPECT_LE(m.BytesWritten, m.OutputBufferLength);
    }
    const Bytes r = vf.ReadOne();
    ASSERT_EQ(r.size(), PFVF_RES_RSP_SIZE) << "the refused read took the waiting response";
    vf.Free(PFVF_RES_PDID, PfVfGet32(r.data() + PFVF_RSP_STATUS), 0);
}

TEST_F(PfVfPfTest, AdapterMessagesOfAFunctionsConnectionsReachItAndTheRestTheProvider)
{
    xriw_uld_rx_handlerTestHook = ToProvider;
    ScriptedVf vf = OpenVf(0);
    const ULONG atid = vf.Alloc(PFVF_RES_ATID, 0);
    Peer().SetSilent(true);  // the open waits for its SYN's retransmission
    ASSERT_EQ(vf.Submit(ActOpen(vf, atid)), 0u);
    const std::vector<Bytes> sent = Requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()[16], 0x03);

    // ACT_OPEN_RPL with status 0 leaves the record under its atid; ACT_ESTABLISH moves it.
    Bytes rpl = Cpl(0x25, 0, 16);
    rpl[4] = (uint8_t)(atid >> 16);
    rpl[5] = (uint8_t)(atid >> 8);
    rpl[6] = (uint8_t)atid;
    Inject(rpl);
    std::vector<Bytes> got = vf.Read();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(PfVfGet16(got[0].data()), PFVF_MSG_CPL);
    EXPECT_EQ(got[0].size(), PFVF_CPL_RSP_HEADER);
    EXPECT_EQ(PfVfGet32(got[0].data() + PFVF_CPL_DESC_OFFSET), 48u);
    EXPECT_EQ(PfVfGet32(got[0].data() + PFVF_CPL_DESC_LENGTH), 64u);
    EXPECT_EQ(PfVfGet32(got[0].data() + PFVF_CPL_PAYLOAD_OFFSET), 112u);
    EXPECT_EQ(PfVfGet32(got[0].data() + PFVF_CPL_PAYLOAD_LENGTH), 0u);
    EXPECT_EQ(got[0][PFVF_CPL_DESC], 0x25);
    EXPECT_EQ(0, std::memcmp(got[0].data() + PFVF_CPL_DESC + 8, rpl.data(), rpl.size()));

    Peer().SetSilent(false);
    Run(3000);
    const std::vector<Bytes> est = Forwarded(vf, G7NIC_CPL_ACT_ESTABLISH);
    ASSERT_EQ(est.size(), 1u);
    const ULONG tid = TidOf(est[0]);
    // Now the tid is the function's: its messages go to it, each with its state bit.
    for (UCHAR op : {0x26, 0x39, 0x2B}) {
        SCOPED_TRACE(op);
        Inject(Cpl(op, tid, 16));
        got = vf.Read();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][PFVF_CPL_DESC], op);
    }
    EXPECT_TRUE(provider_.empty());
    // A tid nobody's, an opcode of no function and a tid past the table reach the provider.
    Inject(Cpl(0x26, tid + 1, 16));
    Inject(Cpl(0x23, tid, 16));
    Inject(Cpl(0x26, 0xFFFFFF, 16));
    EXPECT_EQ(provider_.size(), 3u);
    EXPECT_TRUE(vf.Read().empty());
    // A message with a payload carries it whole behind the descriptor.
    Bytes data = Cpl(0x39, tid, 300);
    for (size_t i = 16; i < data.size(); i++) data[i] = (uint8_t)i;
    Inject(data);
    got = vf.Read();
    ASSERT_EQ(got.size(), 1u);
    const ULONG m = PfVfGet32(got[0].data() + PFVF_CPL_PAYLOAD_LENGTH);
    ASSERT_EQ(got[0].size(), PFVF_CPL_PAYLOAD + m);
    const ULONG shift = n_->PacketShift;
    ASSERT_EQ(m, shift + 300);
    EXPECT_EQ(0, std::memcmp(got[0].data() + PFVF_CPL_PAYLOAD + shift, data.data(), 300));
    // One that runs over several of the queue's free-list buffers is still the function's.
    const ULONG stride = n_->RespQue[G7NIC_RX_RDMA_FIRST].FreeList[0].UsableBufferLength + shift;
    Inject(Cpl(0x39, tid, stride + 16));
    EXPECT_EQ(provider_.size(), 3u);
    EXPECT_TRUE(vf.Read().empty());
    // One too long for any read answer is not forwarded: the ring would never move again.
    Inject(Cpl(0x39, tid, PFVF_CPL_PAYLOAD_MAX + 1 - shift));
    EXPECT_TRUE(vf.Read().empty());
    Inject(Cpl(0x26, tid, 16));
    EXPECT_EQ(vf.Read().size(), 1u);
    // The function ends it: TID_RELEASE frees the record and the tid is nobody's again.
    ASSERT_EQ(vf.Submit(TpWr(0x1A, tid)), 0u);
    Inject(Cpl(0x26, tid, 16));
    EXPECT_TRUE(vf.Read().empty());
    EXPECT_EQ(provider_.size(), 4u);
}

// An adapter whose RDMA free-list buffers are short, so a message a function can read
// still spans several of them.
class PfVfPfShortBufferTest : public PfVfPfTest {
protected:
    g7::BusChildConfig AdapterConfig() override
    {
        g7::BusChildConfig c = ChipWithRoomForFunctions();
        c.adapter.free_list_buffer_sizes[6] = 576;
        return c;
    }
};

TEST_F(PfVfPfShortBufferTest, AMessageOverSeveralBuffersReachesTheFunctionWhole)
{
    xriw_uld_rx_handlerTestHook = ToProvider;
    ScriptedVf vf = OpenVf(0);
    const ULONG atid = vf.Alloc(PFVF_RES_ATID, 0);
    Peer().SetSilent(true);  // the connection's messages come after the request's answer
    ASSERT_EQ(vf.Submit(ActOpen(vf, atid)), 0u);
    Peer().SetSilent(false);
    Run(3000);
    const std::vector<Bytes> est = Forwarded(vf, G7NIC_CPL_ACT_ESTABLISH);
    ASSERT_EQ(est.size(), 1u);
    const ULONG tid = TidOf(est[0]);
    const ULONG shift = n_->PacketShift;
    const ULONG stride = n_->RespQue[G7NIC_RX_RDMA_FIRST].FreeList[0].UsableBufferLength + shift;
    ASSERT_EQ(stride, 576u);
    // Just over one buffer, and the longest a read answer holds (two buffers).
    for (ULONG length : {stride + 1 - shift, PFVF_CPL_PAYLOAD_MAX - shift}) {
        SCOPED_TRACE(length);
        Bytes data = Cpl(0x39, tid, length);
        for (size_t i = 16; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + 3);
        Inject(data);
        std::vector<Bytes> got = vf.Read();
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(PfVfGet32(got[0].data() + PFVF_CPL_PAYLOAD_LENGTH), shift + length);
        ASSERT_EQ(got[0].size(), PFVF_CPL_PAYLOAD + shift + length);
        EXPECT_EQ(0, std::memcmp(got[0].data() + PFVF_CPL_PAYLOAD + shift, data.data(), length));
    }
    EXPECT_TRUE(provider_.empty());
}

// An active open's reply by its status: the function gets it in every case; a refusal
// (1..3, 21, 22) frees the open's record, a status of 35..37 keeps it under its atid, any
// other moves it to the reply's tid, whose later messages are then the function's.
TEST_F(PfVfPfTest, AnActiveOpensFailedReplyIsForwardedAndItsRecordFollowsTheStatus)
{
    xriw_uld_rx_handlerTestHook = ToProvider;
    ScriptedVf vf = OpenVf(0);
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(n_, 0);
    ASSERT_NE(channel, nullptr);
    enum Outcome { Freed, Kept, Moved };
    const struct {
        UCHAR status;
        Outcome outcome;
    } cases[] = {{1, Freed}, {3, Freed}, {21, Freed}, {22, Freed}, {35, Kept}, {37, Kept}, {10, Moved}};
    Peer().SetSilent(true);  // no open gets further than its SYN
    ULONG tid = 0x300;
    for (const auto& c : cases) {
        SCOPED_TRACE((int)c.status);
        const ULONG atid = vf.Alloc(PFVF_RES_ATID, 0);
        ASSERT_EQ(vf.Submit(ActOpen(vf, atid)), 0u);
        const ULONG held = channel->ResCount[PFVF_RES_ACT_CONN];
        ASSERT_GE(held, 1u);
        Bytes rpl = Cpl(0x25, ++tid, 16);
        rpl[4] = (uint8_t)(atid >> 16);
        rpl[5] = (uint8_t)(atid >> 8);
        rpl[6] = (uint8_t)atid;
        rpl[7] = c.status;
        const size_t toProvider = provider_.size();
        Inject(rpl);
        std::vector<Bytes> got = vf.Read();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][PFVF_CPL_DESC], 0x25);
        EXPECT_EQ(provider_.size(), toProvider);
        EXPECT_EQ(channel->ResCount[PFVF_RES_ACT_CONN], c.outcome == Freed ? held - 1 : held);
        // A message of the reply's tid is the function's only once the open moved there.
        Inject(Cpl(0x26, tid, 16));
        if (c.outcome == Moved) {
            EXPECT_EQ(vf.Read().size(), 1u);
            EXPECT_EQ(provider_.size(), toProvider);
        } else {
            EXPECT_TRUE(vf.Read().empty());
            EXPECT_EQ(provider_.size(), toProvider + 1);
        }
    }
}

// A function's listener through its life: the open's reply, a connection request that
// makes the new tid the function's, its establishment, the close of the listener; and a
// refused open, which frees the listener. Each message reaches the function; once the
// listener is gone its stid's messages are the provider's.
TEST_F(PfVfPfTest, AListenersMessagesReachItsFunctionAndItsConnectionsBecomeTheFunctions)
{
    xriw_uld_rx_handlerTestHook = ToProvider;
    sim(a_).WithholdOffloadReplies(true);  // the test plays the adapter's server replies
    ScriptedVf vf = OpenVf(0);
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(n_, 0);
    ASSERT_NE(channel, nullptr);
    auto listen = [&] {
        const ULONG stid = vf.Alloc(PFVF_RES_STID, 2);
        EXPECT_EQ(vf.Submit(TpWr(0x01, stid)), 0u);
        (void)vf.Read();
        return stid;
    };
    auto reaches = [&](const Bytes& cpl) {
        const size_t toProvider = provider_.size();
        Inject(cpl);
        std::vector<Bytes> got = vf.Read();
        EXPECT_EQ(provider_.size(), toProvider);
        return got.size() == 1 && got[0][PFVF_CPL_DESC] == cpl[0];
    };
    auto toProvider = [&](const Bytes& cpl) {
        const size_t before = provider_.size();
        Inject(cpl);
        return vf.Read().empty() && provider_.size() == before + 1;
    };
    const ULONG stid = listen();
    ASSERT_EQ(channel->ResCount[PFVF_RES_LISTENER], 1u);
    EXPECT_TRUE(reaches(Cpl(0x24, stid, 16)));  // PASS_OPEN_RPL, status 0
    EXPECT_EQ(channel->ResCount[PFVF_RES_LISTENER], 1u);
    const ULONG tid = 0x345;
    EXPECT_TRUE(toProvider(Cpl(0x26, tid, 16)));  // nobody's tid yet
    Bytes accept = Cpl(0x44, tid, 48);            // PASS_ACCEPT_REQ naming the listener
    accept[17] = (uint8_t)(stid >> 16);
    accept[18] = (uint8_t)(stid >> 8);
    accept[19] = (uint8_t)stid;
    EXPECT_TRUE(reaches(accept));
    EXPECT_EQ(channel->ResCount[PFVF_RES_PASS_CONN], 1u);
    EXPECT_TRUE(reaches(Cpl(0x41, tid, 16)));  // PASS_ESTABLISH
    EXPECT_TRUE(reaches(Cpl(0x26, tid, 16)));  // the connection's own messages
    // The function lets the connection go (the adapter never had it).
    ASSERT_EQ(vf.Submit(TpWr(0x1A, tid)), 0u);
    EXPECT_EQ(channel->ResCount[PFVF_RES_PASS_CONN], 0u);
    EXPECT_TRUE(reaches(Cpl(0x20, stid, 16)));  // CLOSE_LISTSRV_RPL
    EXPECT_EQ(channel->ResCount[PFVF_RES_LISTENER], 0u);
    EXPECT_TRUE(toProvider(Cpl(0x24, stid, 16)));

    // A refused open: forwarded, and the listener goes with it.
    const ULONG refused = listen();
    ASSERT_EQ(channel->ResCount[PFVF_RES_LISTENER], 1u);
    Bytes failed = Cpl(0x24, refused, 16);
    failed[7] = 1;
    EXPECT_TRUE(reaches(failed));
    EXPECT_EQ(channel->ResCount[PFVF_RES_LISTENER], 0u);
    EXPECT_TRUE(toProvider(Cpl(0x24, refused, 16)));
}

TEST_F(PfVfPfTest, FirmwareRepliesGetTheFunctionsCookieBackAndOtherCookiesAreNeverFollowed)
{
    xriw_uld_rx_handlerTestHook = ToProvider;
    ScriptedVf vf = OpenVf(0);
    const ULONG pbl = vf.Alloc(PFVF_RES_PBL, 4096);
    const ULONG64 mine = 0xFEEDF00D12345678ULL;
    ASSERT_EQ(vf.Submit(UlpTxWr(pbl, 1, mine)), 0u);
    const std::vector<Bytes> sent = Requests();
    ASSERT_EQ(sent.size(), 1u);
    ULONG64 substituted;
    std::memcpy(&substituted, sent[0].data() + 8, 8);
    EXPECT_NE(substituted, mine);
    EXPECT_NE(substituted, 0u);
    // The firmware's reply (FW6_MSG type 1) names the PF's cookie; the function gets its own.
    Bytes fw6(24, 0);
    fw6[0] = 0xE0;
    fw6[1] = 1;
    auto answered = [&](ULONG64 cookie) {
        (void)vf.Read();
        provider_.clear();
        std::memcpy(fw6.data() + 16, &cookie, 8);
        Inject(fw6);
        std::vector<Bytes> got = vf.Read();
        ULONG64 back = 0;
        if (got.size() == 1) std::memcpy(&back, got[0].data() + PFVF_CPL_DESC + 8 + 16, 8);
        EXPECT_TRUE(provider_.empty());
        return back;
    };
    // The move of its own connection into RDMA mode, whose answer the function's connect
    // waits for, is answered to it the same way (prepared only: the queue pair lives in
    // the guest's memory, which these tests do not build).
    const ULONG tid = Connect(vf, vf.Alloc(PFVF_RES_ATID, 0));
    ASSERT_NE(tid, 0u);
    Bytes rdmaMode = FlowWr(0x0D, tid, G7NIC_FW_RI_WR_SIZE);
    G7RiWrPutCookie(rdmaMode.data(), mine + 1);
    ASSERT_EQ(PfVf_Pf_WRSubmitPrepare(n_, PfVf_Pf_FindChannel(n_, 0), rdev_, rdmaMode.data(), G7NIC_FW_RI_WR_SIZE),
              STATUS_SUCCESS);
    EXPECT_NE(G7RiWrCookie(rdmaMode.data()), mine + 1);
    EXPECT_EQ(answered(G7RiWrCookie(rdmaMode.data())), mine + 1);
    EXPECT_EQ(answered(substituted), mine);
    // Taken back once: the same value again is the PF's own.
    Inject(fw6);
    EXPECT_TRUE(vf.Read().empty());
    EXPECT_EQ(provider_.size(), 1u);
    // Random cookies of either form go to the provider without being followed.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 64; i++) {
        Bytes f(40, 0);
        f[0] = 0xE0;
        f[1] = (uint8_t)(i % 2 == 0 ? 1 : 3);
        f[20] = 3;
        const ULONG64 cookie = rng();
        std::memcpy(f.data() + 16, &cookie, 8);
        std::memcpy(f.data() + 8, &cookie, 8);
        Inject(f);
    }
    EXPECT_TRUE(vf.Read().empty());
    EXPECT_EQ(provider_.size(), 65u);
}

TEST_F(PfVfPfTest, AResetReleasesEveryKindOnceAndTheCountersComeBack)
{
    sim(a_).WithholdOffloadReplies(true);  // the listener's open stays unanswered
    ScriptedVf vf = OpenVf(0);
    const ULONG64 pdBefore = rdev_->stats->pd.cur, stagBefore = rdev_->stats->stag.cur;
    const LONG atidsBefore = tids()->atids_in_use, stidsBefore = tids()->stids_in_use;
    const LONG sftidsBefore = tids()->sftids_in_use;
    const ULONG pbl = vf.Alloc(PFVF_RES_PBL, 8192);
    vf.Alloc(PFVF_RES_RQT, 128);
    vf.Alloc(PFVF_RES_PDID, 0);
    vf.Alloc(PFVF_RES_QID, 0);
    vf.Alloc(PFVF_RES_STAG, 0);
    vf.Alloc(PFVF_RES_SFTID, 2);
    const ULONG stid = vf.Alloc(PFVF_RES_STID, 2);
    const ULONG atid = vf.Alloc(PFVF_RES_ATID, 0);
    const ULONG atid2 = vf.Alloc(PFVF_RES_ATID, 0);
    ASSERT_EQ(vf.Submit(TpWr(0x01, stid)), 0u);
    ASSERT_EQ(vf.Submit(ActOpen(vf, atid, kNobodysIp)), 0u);  // never answered: stays under its atid
    const ULONG tid2 = Connect(vf, atid2);
    ASSERT_NE(tid2, 0u);
    (void)vf.Read();
    (void)Requests();

    PfVf_Pf_FreeAllResources(n_, PfVf_Pf_FindChannel(n_, 0));
    EXPECT_TRUE(Dump().empty());
    EXPECT_EQ(rdev_->stats->pd.cur, pdBefore);
    EXPECT_EQ(rdev_->stats->stag.cur, stagBefore);
    EXPECT_EQ(tids()->atids_in_use, atidsBefore);
    EXPECT_EQ(tids()->stids_in_use, stidsBefore);
    EXPECT_EQ(tids()->sftids_in_use, sftidsBefore);
    // The established connection is aborted and its tid released; the unmoved one's atid
    // is no tid at all: nothing is sent in its name.
    std::vector<ULONG> tidsSent;
    for (const Bytes& r : Requests())
        if (r.size() >= 20 && r[0] == 0x05) tidsSent.push_back(G7GetBe32(r.data() + 16) & 0xFFFFFF);
    for (ULONG t : tidsSent) EXPECT_NE(t, atid) << "a request named the unmoved connection's atid";
    EXPECT_NE(std::find(tidsSent.begin(), tidsSent.end(), tid2), tidsSent.end());
    // The channel stays, and what was released can be had again.
    ASSERT_NE(PfVf_Pf_FindChannel(n_, 0), nullptr);
    EXPECT_EQ(vf.Alloc(PFVF_RES_PBL, 8192), pbl);
}

TEST_F(PfVfPfTest, ATeardownEndsLiveConnectionsAndReleasesEverything)
{
    xriw_uld_rx_handlerTestHook = ToProvider;
    ScriptedVf vf = OpenVf(0);
    ScriptedVf stays = OpenVf(1);
    const LONG atidsBefore = tids()->atids_in_use;
    const ULONG atid = vf.Alloc(PFVF_RES_ATID, 0);
    vf.Alloc(PFVF_RES_PBL, 4096);
    vf.Alloc(PFVF_RES_SFTID, 2);
    const ULONG tid = Connect(vf, atid);
    ASSERT_NE(tid, 0u);
    (void)vf.Read();
    (void)Requests();
    // The teardown sends ABORT_REQ for the live connection and waits for the adapter.
    ASSERT_EQ(vf.Teardown(), NDIS_STATUS_SUCCESS);
    bool aborted = false;
    // The adapter's answer ends it with a TID_RELEASE, and the teardown without its time-out
    // (which would then have aborted the released tid again).
    bool released = false;
    for (const Bytes& r : Requests()) {
        aborted |= r.size() >= 20 && r[16] == 0x0A && (G7GetBe32(r.data() + 16) & 0xFFFFFF) == tid;
        released |= r.size() >= 20 && r[16] == 0x1A && (G7GetBe32(r.data() + 16) & 0xFFFFFF) == tid;
    }
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(released);
    EXPECT_EQ(Traced("connections not closed in time"), 0u);
    EXPECT_EQ(PfVf_Pf_FindChannel(n_, 0), nullptr);
    EXPECT_EQ(tids()->atids_in_use, atidsBefore);
    EXPECT_TRUE(Dump().empty());
    // The other function's channel is untouched, and messages of the gone one's tid go
    // to the provider.
    EXPECT_NE(PfVf_Pf_FindChannel(n_, 1), nullptr);
    Inject(Cpl(0x26, tid, 16));
    EXPECT_EQ(provider_.size(), 1u);
    EXPECT_TRUE(stays.Read().empty());
}

// Ending one connection of a function by the state its record reached, the first match
// winning: what goes to the adapter, the state it leaves, whether the record is gone and
// whether an answer is still awaited. A request that reaches the adapter names a
// connection it has: rows that abort or wait for an abort take an open connection's
// record and give it the row's state.
TEST_F(PfVfPfTest, EachConnectionIsEndedByTheStateItReached)
{
    ScriptedVf vf = OpenVf(0);
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(n_, 0);
    ASSERT_NE(channel, nullptr);
    PfVfChannel* area = n_->PfVfChannel;
    const ULONG stid0 = (ULONG)area->StidBase;
    constexpr UCHAR kNone = 0;
    constexpr ULONG kLive = ~0u;  // an established connection's tid
    constexpr LONG kAccepted = PFVF_CONN_PASS_ACCEPT_REQ;
    const struct {
        const char* what;
        ULONG kind, id;
        LONG state;
        UCHAR sent;  // the CPL opcode of the request sent in the connection's name
        bool freed;
        LONG added;             // state bits the termination adds to a record that stays
        bool answered = false;  // the adapter answers at once: the record goes then
    } rows[] = {
        {"tid already released", PFVF_RES_PASS_CONN, 0x201, PFVF_CONN_TID_RELEASED | kAccepted, kNone, true, 0},
        {"listener closed", PFVF_RES_LISTENER, stid0 + 1, PFVF_CONN_CLOSE_LISTSRV_RPL | PFVF_CONN_PASS_OPEN_RPL, kNone,
         true, 0},
        {"close answered", PFVF_RES_PASS_CONN, 0x202, kAccepted | PFVF_CONN_PASS_ESTABLISHED | PFVF_CONN_CLOSE_CON_RPL,
         G7NIC_CPL_TID_RELEASE, true, 0},
        {"abort answered", PFVF_RES_PASS_CONN, 0x203, kAccepted | PFVF_CONN_ABORT_REQ_SENT | PFVF_CONN_ABORT_RPL_RSS,
         G7NIC_CPL_TID_RELEASE, true, 0},
        {"abort reply sent", PFVF_RES_PASS_CONN, 0x204, kAccepted | PFVF_CONN_ABORT_RPL_SENT, G7NIC_CPL_TID_RELEASE,
         true, 0},
        {"active, moved to its tid", PFVF_RES_PASS_CONN, 0x205, PFVF_CONN_MOVED_TO_TID, G7NIC_CPL_TID_RELEASE, true, 0},
        {"abort awaited", PFVF_RES_PASS_CONN, 0x207, PFVF_CONN_PASS_ESTABLISHED | PFVF_CONN_ABORT_REQ_SENT, kNone, false,
         0},
        {"close awaited", PFVF_RES_PASS_CONN, 0x208, PFVF_CONN_ACT_ESTABLISHED | PFVF_CONN_CLOSE_CON_SENT, kNone, false,
         0},
        {"listener close awaited", PFVF_RES_LISTENER, stid0 + 2, PFVF_CONN_PASS_OPEN_RPL | PFVF_CONN_CLOSE_LISTSRV_SENT,
         kNone, false, 0},
        {"active established", PFVF_RES_ACT_CONN, kLive, PFVF_CONN_ACT_ESTABLISHED, G7NIC_CPL_ABORT_REQ, false,
         PFVF_CONN_ABORT_REQ_SENT},
        {"passive established", PFVF_RES_ACT_CONN, kLive, kAccepted | PFVF_CONN_PASS_ESTABLISHED, G7NIC_CPL_ABORT_REQ,
         false, PFVF_CONN_ABORT_REQ_SENT},
        {"accept answered", PFVF_RES_ACT_CONN, kLive, kAccepted | PFVF_CONN_PASS_ACCEPT_RPL_SENT, G7NIC_CPL_ABORT_REQ,
         false, PFVF_CONN_ABORT_REQ_SENT},
        {"peer closed", PFVF_RES_ACT_CONN, kLive, kAccepted | PFVF_CONN_PEER_CLOSE, G7NIC_CPL_ABORT_REQ, false,
         PFVF_CONN_ABORT_REQ_SENT},
        {"listener running", PFVF_RES_LISTENER, stid0 + 3, PFVF_CONN_PASS_OPEN_RPL, G7NIC_CPL_CLOSE_LISTSRV_REQ, false,
         PFVF_CONN_CLOSE_LISTSRV_SENT, true},
        {"listener opening", PFVF_RES_LISTENER, stid0 + 4, PFVF_CONN_PASS_OPEN_SENT, kNone, false, 0},
        {"active open awaiting its reply", PFVF_RES_ACT_CONN, 3, PFVF_CONN_ACT_OPEN_SENT, kNone, false, 0},
        {"active open not yet sent", PFVF_RES_ACT_CONN, 4, 0, kNone, false, 0},
        {"passive connection only offered", PFVF_RES_PASS_CONN, 0x206, kAccepted, G7NIC_CPL_TID_RELEASE, true, 0},
    };
    // The tids a last walk will release once the adapter answered what they wait for.
    std::vector<ULONG> answeredLater;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        PFVF_RES_REC* rec = nullptr;
        ULONG id = r.id;
        if (id == kLive) {
            // The peer takes one connection at a time: the previous one was aborted.
            Run(100);
            (void)vf.Read();
            id = Connect(vf, vf.Alloc(PFVF_RES_ATID, 0));
            ASSERT_NE(id, 0u);
            (void)vf.Read();
            rec = PfVf_Pf_FindRecord(channel, r.kind, id);
            ASSERT_NE(rec, nullptr);
        } else {
            ASSERT_EQ(PfVf_Pf_AllocSocketResources(n_, channel, r.kind, id, 6, 0, &rec), STATUS_SUCCESS);
        }
        rec->ConnState = r.state;
        (void)Requests();
        const ULONG held = channel->ResCount[r.kind];
        EXPECT_EQ(PfVf_Pf_TerminateConnection(n_, channel, rec), r.freed ? STATUS_SUCCESS : STATUS_PENDING);
        const bool gone = r.freed || r.answered;
        EXPECT_EQ(channel->ResCount[r.kind], gone ? held - 1 : held);
        EXPECT_EQ(PfVf_Pf_FindRecord(channel, r.kind, id) != nullptr, !gone);
        if (!gone) {
            EXPECT_EQ(rec->ConnState & ~PFVF_CONN_ABORT_RPL_RSS, r.state | r.added);
        }
        std::vector<UCHAR> sent;
        for (const Bytes& q : Requests()) {
            ASSERT_GE(q.size(), 20u);
            EXPECT_EQ(G7GetBe32(q.data() + 16) & 0xFFFFFF, id);
            sent.push_back(q[16]);
        }
        EXPECT_EQ(sent, r.sent == kNone ? std::vector<UCHAR>{} : std::vector<UCHAR>{r.sent});
        // A second pass over a record that waits sends nothing more.
        if (!gone && r.added == 0) {
            EXPECT_EQ(PfVf_Pf_TerminateConnection(n_, channel, rec), STATUS_PENDING);
            EXPECT_TRUE(Requests().empty());
        }
        if (!gone && r.kind != PFVF_RES_LISTENER && (r.state & PFVF_CONN_ACT_OPEN_SENT) == 0 && r.state != 0) {
            InterlockedOr(&rec->ConnState, PFVF_CONN_ABORT_RPL_RSS);
            answeredLater.push_back(id);
        }
    }
    // A record whose end needs a request finds the channel's pool empty: nothing is sent
    // and nothing changes.
    PFVF_RES_REC* rec = nullptr;
    ASSERT_EQ(PfVf_Pf_AllocSocketResources(n_, channel, PFVF_RES_PASS_CONN, 0x209, 6, 0, &rec), STATUS_SUCCESS);
    rec->ConnState = kAccepted;
    std::vector<pkt_ctx*> taken;
    for (pkt_ctx* p; (p = PfVf_Pf_AllocSendBufferFromList(channel)) != nullptr;) taken.push_back(p);
    EXPECT_EQ(PfVf_Pf_TerminateConnection(n_, channel, rec), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(rec->ConnState, kAccepted);
    EXPECT_NE(PfVf_Pf_FindRecord(channel, PFVF_RES_PASS_CONN, 0x209), nullptr);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(Traced("PfVf_Pf_AllocSendBufferFromList failed"), 1u);
    for (pkt_ctx* p : taken) PfVf_Pf_FreeSendBufferNow(p);
    // The walk over every list ends the offered ones (more than one pass takes) and the
    // answered ones at once, and leaves the listeners and the opens waiting.
    const ULONG waiting = channel->ResCount[PFVF_RES_PASS_CONN] + channel->ResCount[PFVF_RES_ACT_CONN] +
                          channel->ResCount[PFVF_RES_LISTENER] - 1 - (ULONG)answeredLater.size();
    EXPECT_EQ(waiting, 4u);
    for (ULONG t = 0x300; t < 0x314; t++) {
        ASSERT_EQ(PfVf_Pf_AllocSocketResources(n_, channel, PFVF_RES_PASS_CONN, t, 6, 0, &rec), STATUS_SUCCESS);
        rec->ConnState = kAccepted;
    }
    PfVf_Pf_TerminateAllConnections(n_, channel);
    EXPECT_EQ(channel->ResCount[PFVF_RES_PASS_CONN] + channel->ResCount[PFVF_RES_ACT_CONN] +
                  channel->ResCount[PFVF_RES_LISTENER],
              waiting);
    std::vector<ULONG> released;
    for (const Bytes& q : Requests()) {
        EXPECT_EQ(q[16], G7NIC_CPL_TID_RELEASE);
        released.push_back(G7GetBe32(q.data() + 16) & 0xFFFFFF);
    }
    std::sort(released.begin(), released.end());
    std::vector<ULONG> ended = answeredLater;
    ended.push_back(0x209);
    for (ULONG t = 0x300; t < 0x314; t++) ended.push_back(t);
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(released, ended);
}

TEST_F(PfVfPfTest, AConnectionRecordForAChannelThatIsGoingIsRefused)
{
    // The receive DPC finds the listener's channel under the area's lock and makes the
    // connection's record after dropping it; a teardown may begin in between.
    [[maybe_unused]] ScriptedVf vf = OpenVf(0);
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(n_, 0);
    ASSERT_NE(channel, nullptr);
    channel->State |= PFVF_STATE_TEARDOWN;
    PFVF_RES_REC* rec = nullptr;
    EXPECT_NE(PfVf_Pf_AllocSocketResources(n_, channel, PFVF_RES_PASS_CONN, 5, 6, 0, &rec), STATUS_SUCCESS);
    EXPECT_EQ(rec, nullptr);
    EXPECT_TRUE(Dump().empty());
    channel->State &= ~PFVF_STATE_TEARDOWN;
    // With the channel in place the same record is made.
    ASSERT_EQ(PfVf_Pf_AllocSocketResources(n_, channel, PFVF_RES_PASS_CONN, 5, 6, 0, &rec), STATUS_SUCCESS);
    EXPECT_NE(rec, nullptr);
}

// A function's L2T request: its 128-byte entry with the request area filled.
Bytes L2tRequest(ULONG Type, UCHAR AddressLast, UCHAR MacLast)
{
    Bytes e(PFVF_L2T_SIZE, 0);
    PfVfPut16(e.data() + PFVF_L2T_REQ_DEST, AF_INET);
    e[PFVF_L2T_REQ_DEST + 4] = 10;
    e[PFVF_L2T_REQ_DEST + 7] = AddressLast;
    e[PFVF_L2T_REQ_MAC] = 2;
    e[PFVF_L2T_REQ_MAC + 5] = MacLast;
    PfVfPut32(e.data() + PFVF_L2T_REQ_VALUE, 1500);
    PfVfPut32(e.data() + PFVF_L2T_REQ_TYPE, Type);
    return e;
}

TEST_F(PfVfPfTest, EveryReferenceToAnL2tEntryJoinsItsOneHandleAndEachReleaseGivesOneBack)
{
    ScriptedVf vf = OpenVf(0);
    ScriptedVf other = OpenVf(1);
    l2t_table* table = tarnet_get_l2t_table(n_);
    l2t_entry* entry = nullptr;  // the PF's entry, as the function's first record names it
    auto entryOf = [&]() {
        KIRQL irql;
        KeAcquireSpinLock(&table->lock, &irql);
        const ULONG refs = entry->refcount;
        KeReleaseSpinLock(&table->lock, irql);
        return refs;
    };
    auto handleOf = [](const Bytes& Answer) { return PfVfGet64(Answer.data() + PFVF_RES_RSP_INLINE + PFVF_L2T_HANDLE); };

    // An add, an update of its address, a find and another reference: one handle, one
    // record, four references at the PF.
    Bytes answer;
    ASSERT_EQ(vf.Alloc(PFVF_RES_L2T_IDX, PFVF_L2T_SIZE, L2tRequest(PFVF_L2T_REQ_ADD, 9, 0xA), &answer), 1u);
    const ULONG64 handle = handleOf(answer);
    {
        PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(n_, 0);
        ASSERT_EQ(channel->ResCount[PFVF_RES_L2T_IDX], 1u);
        entry = (l2t_entry*)CONTAINING_RECORD(channel->ResLists[PFVF_RES_L2T_IDX].Flink, PFVF_RES_REC, Link)->L2tEntry;
        ASSERT_NE(entry, nullptr);
    }
    for (ULONG type : {PFVF_L2T_REQ_ADD, PFVF_L2T_REQ_FIND, PFVF_L2T_REQ_REF}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(vf.Alloc(PFVF_RES_L2T_IDX, PFVF_L2T_SIZE, L2tRequest(type, 9, 0xB), &answer), 1u);
        EXPECT_EQ(handleOf(answer), handle);
    }
    EXPECT_EQ(entryOf(), 4u);
    EXPECT_EQ(Dump().size(), 1u);
    // Another function's add of the same destination is its own entry and handle.
    ASSERT_EQ(other.Alloc(PFVF_RES_L2T_IDX, PFVF_L2T_SIZE, L2tRequest(PFVF_L2T_REQ_ADD, 9, 0xB), &answer), 1u);
    const ULONG64 others = handleOf(answer);
    EXPECT_NE(others, handle);
    EXPECT_EQ(entryOf(), 4u);

    // Each release with the one handle gives back one reference; the last ends the
    // record, and the handle then names nothing.
    for (ULONG left = 3; left != (ULONG)-1; left--) {
        vf.Free(PFVF_RES_L2T_IDX, 0, 0, {}, handle);
        EXPECT_EQ(entryOf(), left);
    }
    EXPECT_EQ(Dump().size(), 1u);  // the other function's
    vf.Free(PFVF_RES_L2T_IDX, 0, 0, {}, handle);
    EXPECT_EQ(entryOf(), 0u);
    EXPECT_EQ(Traced("L2T_IDX Resource missing before delete"), 1u);

    // A new reference after the last is a new record with a new handle; a reset gives
    // back every reference the record stands for.
    ASSERT_EQ(vf.Alloc(PFVF_RES_L2T_IDX, PFVF_L2T_SIZE, L2tRequest(PFVF_L2T_REQ_REF, 9, 0xB), &answer), 1u);
    EXPECT_NE(handleOf(answer), handle);
    ASSERT_EQ(vf.Alloc(PFVF_RES_L2T_IDX, PFVF_L2T_SIZE, L2tRequest(PFVF_L2T_REQ_REF, 9, 0xB), &answer), 1u);
    EXPECT_EQ(entryOf(), 2u);
    PfVf_Pf_FreeAllResources(n_, PfVf_Pf_FindChannel(n_, 0));
    EXPECT_EQ(entryOf(), 0u);
    other.Free(PFVF_RES_L2T_IDX, 0, 0, {}, others);
    EXPECT_TRUE(Dump().empty());
}

// One function's address request must not change the next hop another function's (or
// the host's) connections to the same destination send through: a guest would redirect
// another tenant's offloaded traffic to a MAC of its choice. Functions on the host's VLAN
// share its key, so each function's entries are its own; a function's find reaches only
// those.
TEST_F(PfVfPfTest, AFunctionCannotRewriteTheNextHopAnotherFunctionHolds)
{
    ScriptedVf vf = OpenVf(0);
    ScriptedVf other = OpenVf(1);
    auto destination = [](UCHAR last) {
        SOCKADDR_IN d{};
        d.sin_family = AF_INET;
        reinterpret_cast<UCHAR*>(&d.sin_addr)[0] = 10;
        reinterpret_cast<UCHAR*>(&d.sin_addr)[3] = last;
        return d;
    };
    auto recordedEntry = [&](ULONG vfId) {
        return (l2t_entry*)CONTAINING_RECORD(PfVf_Pf_FindChannel(n_, vfId)->ResLists[PFVF_RES_L2T_IDX].Flink,
                                             PFVF_RES_REC, Link)->L2tEntry;
    };
    const UCHAR hostMac[6] = {2, 0, 0, 0, 0, 0xC};
    const SOCKADDR_IN hostDest = destination(9), hostOnly = destination(20);
    l2t_entry* host = xriw_l2t_add(rdev_, n_, (const SOCKADDR*)&hostDest, hostMac, 1500, (ULONG)-1);
    l2t_entry* hostOnlyEntry = xriw_l2t_add(rdev_, n_, (const SOCKADDR*)&hostOnly, hostMac, 1500, (ULONG)-1);
    ASSERT_NE(host, nullptr);
    ASSERT_NE(hostOnlyEntry, nullptr);
    // Both functions on the host's VLAN: their entries' key is the host's.
    for (ULONG v : {0u, 1u}) n_->VSwitch->VfVlanIds[v] = host->vlan;

    Bytes answer;
    ASSERT_EQ(vf.Alloc(PFVF_RES_L2T_IDX, PFVF_L2T_SIZE, L2tRequest(PFVF_L2T_REQ_ADD, 9, 0xA), &answer), 1u);
    const ULONG64 handle = PfVfGet64(answer.data() + PFVF_RES_RSP_INLINE + PFVF_L2T_HANDLE);
    l2t_entry* entry = recordedEntry(0);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->mac[5], 0xA);
    EXPECT_EQ(entry->vlan, host->vlan) << "the host's entry is not of the same key: nothing shown";
    EXPECT_NE(entry, host);
    EXPECT_EQ(host->mac[5], 0xC) << "the function moved the host's next hop";
    Bytes others;
    ASSERT_EQ(other.Alloc(PFVF_RES_L2T_IDX, PFVF_L2T_SIZE, L2tRequest(PFVF_L2T_REQ_ADD, 9, 0xE), &others), 1u);
    machine().Drain();
    EXPECT_EQ(entry->mac[5], 0xA) << "the other function moved this function's next hop";
    EXPECT_EQ(host->mac[5], 0xC) << "the other function moved the host's next hop";
    l2t_entry* othersEntry = recordedEntry(1);
    EXPECT_NE(othersEntry->hw_index, entry->hw_index);
    EXPECT_NE(othersEntry->hw_index, host->hw_index);
    EXPECT_EQ(host->refcount, 1u);
    EXPECT_EQ(entry->refcount, 1u);
    // A function finds only what it added, never the host's entry of a destination.
    EXPECT_EQ(vf.Alloc(PFVF_RES_L2T_IDX, PFVF_L2T_SIZE, L2tRequest(PFVF_L2T_REQ_FIND, 20, 0), &answer), 0u);
    EXPECT_EQ(hostOnlyEntry->refcount, 1u);

    other.Free(PFVF_RES_L2T_IDX, 0, 0, {}, PfVfGet64(others.data() + PFVF_RES_RSP_INLINE + PFVF_L2T_HANDLE));
    vf.Free(PFVF_RES_L2T_IDX, 0, 0, {}, handle);
    machine().Drain();
    EXPECT_TRUE(Dump().empty());
    xriw_l2t_unref(rdev_, host);
    xriw_l2t_unref(rdev_, hostOnlyEntry);
}

// A chip of eight L2T entries: a function's share is one.
class PfVfPfSmallL2tTest : public PfVfPfTest {
protected:
    g7::BusChildConfig AdapterConfig() override
    {
        g7::BusChildConfig c = ChipWithRoomForFunctions();
        c.resource_ranges[12] = 8;
        return c;
    }
};

// References to the entry a function holds join its record whatever its share; a new
// entry past the share, while the one it has is in use, is refused and leaves nothing in
// the table.
TEST_F(PfVfPfSmallL2tTest, ANewL2tEntryPastTheShareIsRefusedAndLeavesNothing)
{
    ScriptedVf vf = OpenVf(0);
    ScriptedVf other = OpenVf(1);
    Bytes answer;
    ASSERT_EQ(vf.Alloc(PFVF_RES_L2T_IDX, PFVF_L2T_SIZE, L2tRequest(PFVF_L2T_REQ_ADD, 9, 0xA), &answer), 1u);
    const ULONG64 handle = PfVfGet64(answer.data() + PFVF_RES_RSP_INLINE + PFVF_L2T_HANDLE);
    ASSERT_EQ(vf.Alloc(PFVF_RES_L2T_IDX, PFVF_L2T_SIZE, L2tRequest(PFVF_L2T_REQ_REF, 9, 0xA), &answer), 1u);
    EXPECT_EQ(vf.Alloc(PFVF_RES_L2T_IDX, PFVF_L2T_SIZE, L2tRequest(PFVF_L2T_REQ_ADD, 10, 0xB), &answer), 0u);
    EXPECT_EQ(Traced("uses all 1 L2T entries it may hold"), 1u);
    EXPECT_EQ(Dump().size(), 1u);
    std::string table(xriw_l2t_dump_bytes(n_), '\0');
    table.resize(xriw_l2t_dump_table(n_, table.data(), (ULONG)table.size()));
    EXPECT_EQ(table.find("10.0.0.10 "), std::string::npos) << table;
    // The other function still gets its own entry of that destination.
    ASSERT_EQ(other.Alloc(PFVF_RES_L2T_IDX, PFVF_L2T_SIZE, L2tRequest(PFVF_L2T_REQ_ADD, 10, 0xB), &answer), 1u);
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(n_, 1);
    auto* entry =
        (l2t_entry*)CONTAINING_RECORD(channel->ResLists[PFVF_RES_L2T_IDX].Flink, PFVF_RES_REC, Link)->L2tEntry;
    EXPECT_EQ(entry->refcount, 1u);
    other.Free(PFVF_RES_L2T_IDX, 0, 0, {}, PfVfGet64(answer.data() + PFVF_RES_RSP_INLINE + PFVF_L2T_HANDLE));
    for (int k = 0; k < 2; k++) vf.Free(PFVF_RES_L2T_IDX, 0, 0, {}, handle);
    EXPECT_TRUE(Dump().empty());
}

TEST_F(PfVfPfTest, AResetTakesAFunctionsBoundQueuePairOffItsConnectionAndTheConnectionToThePfsQueue)
{
    ScriptedVf vf = OpenVf(0);
    const ULONG atid = vf.Alloc(PFVF_RES_ATID, 0);
    const ULONG tid = Connect(vf, atid);
    ASSERT_NE(tid, 0u);
    // What the function's RI_WR init leaves: the tid's RI record (the queue pair itself
    // lives in the guest's memory, which these tests do not build).
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(n_, 0);
    auto* ri = static_cast<PFVF_RES_REC*>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(PFVF_RES_REC), PFVF_RES_TAG));
    ASSERT_NE(ri, nullptr);
    ri->Kind = PFVF_RES_RI;
    ri->VfNumber = channel->VfNumber;
    ri->Id = tid;
    KIRQL irql;
    KeAcquireSpinLock(&n_->PfVfChannel->Lock, &irql);
    InsertTailList(&channel->ResLists[PFVF_RES_RI], &ri->Link);
    channel->ResCount[PFVF_RES_RI]++;
    KeReleaseSpinLock(&n_->PfVfChannel->Lock, irql);
    (void)vf.Read();
    (void)Requests();

    PfVf_Pf_FreeAllResources(n_, channel);
    Run(10);
    // In order: the connection's messages to the PF's queue (FLOWC, SET_TCB_FIELD word 3),
    // the queue pair's fini, then the connection's abort and its release.
    const ULONG queue = n_->UldRxQueIds[0];
    std::vector<std::string> seen;
    for (const Bytes& r : Requests()) {
        if (r[0] == G7NIC_WR_OP_FLOWC) {
            EXPECT_EQ(G7GetBe32(r.data() + 4) >> 8, tid);
            EXPECT_EQ(r[G7NIC_FLOWC_PARAMS], G7NIC_FLOWC_IQ);
            EXPECT_EQ(G7GetBe32(r.data() + G7NIC_FLOWC_PARAMS + 4), queue);
            seen.push_back("FLOWC");
        } else if (r[0] == 0x0D) {
            EXPECT_EQ(G7GetBe32(r.data() + 4) >> 8, tid);
            EXPECT_EQ(r[16], 1);
            seen.push_back("RI_WR fini");
        } else if (r[0] == 0x05 && r.size() >= 40 && (G7GetBe32(r.data() + 16) & 0xFFFFFF) == tid) {
            if (r[16] == G7NIC_CPL_SET_TCB_FIELD) {
                EXPECT_EQ(G7GetBe16(r.data() + 22) & 0x1F, 3);
                EXPECT_EQ(G7GetBe64(r.data() + 24), 0x3FFu);
                EXPECT_EQ(G7GetBe64(r.data() + 32), queue);
                seen.push_back("SET_TCB_FIELD");
            }
        }
        if (r[0] == 0x05 && r.size() >= 20 && (G7GetBe32(r.data() + 16) & 0xFFFFFF) == tid && r[16] == 0x0A)
            seen.push_back("ABORT_REQ");
        if (r[0] == 0x05 && r.size() >= 20 && (G7GetBe32(r.data() + 16) & 0xFFFFFF) == tid && r[16] == 0x1A)
            seen.push_back("TID_RELEASE");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"FLOWC", "SET_TCB_FIELD", "RI_WR fini", "ABORT_REQ", "TID_RELEASE"}));
    // The adapter's answers are the PF's own now: nothing reaches the function.
    EXPECT_TRUE(Forwarded(vf, G7NIC_CPL_ABORT_RPL_RSS).empty());
    EXPECT_TRUE(Dump().empty());
}

TEST_F(PfVfPfTest, AFunctionsFirmwareOffloadedConnectionsAreItsOwn)
{
    xriw_uld_rx_handlerTestHook = ToProvider;
    ScriptedVf vf = OpenVf(0);
    // Active: an open on its atid, established through the adapter's TCP to the peer.
    const ULONG atid = vf.Alloc(PFVF_RES_ATID, 0);
    const ULONG l2t = L2tFor(vf, kPeerIp);
    Peer();
    ASSERT_EQ(vf.Send(vf.WrMessage(
                  OfldConnWr(true, atid, 0, kLocalIp, 40200, kPeerIp, kPeerPort, l2t, n_->UldRxQueIds[0]))),
              NDIS_STATUS_SUCCESS);
    Run(10);
    ULONG tid = 0;
    for (const Bytes& r : vf.Read()) {
        if (PfVfGet16(r.data()) == PFVF_MSG_WR) {
            EXPECT_EQ(PfVfGet32(r.data() + PFVF_RSP_STATUS), 0u);
        }
        if (PfVfGet16(r.data()) == PFVF_MSG_CPL && r[PFVF_CPL_DESC] == G7NIC_CPL_ACT_ESTABLISH) tid = TidOf(r);
    }
    ASSERT_NE(tid, 0u);

    // Passive: a SYN of one of its server-filter tids; the firmware's answer carries the
    // function's own cookie back, and the new tid's messages are the function's.
    const ULONG sftid = vf.Alloc(PFVF_RES_SFTID, 2);
    const ULONG64 cookie = 0x0123456789ABCDEFULL;
    (void)Requests();
    ASSERT_EQ(vf.Send(vf.WrMessage(
                  OfldConnWr(false, sftid, cookie, kLocalIp, 5002, kPeerIp, 41000, l2t, n_->UldRxQueIds[0]))),
              NDIS_STATUS_SUCCESS);
    Run(10);
    const std::vector<Bytes> sent = Requests();
    ASSERT_FALSE(sent.empty());
    ULONG64 onWire;
    std::memcpy(&onWire, sent.back().data() + G7NIC_OFLD_CONN_COOKIE, 8);
    EXPECT_NE(onWire, cookie);
    ULONG passiveTid = 0;
    for (const Bytes& r : vf.Read()) {
        if (PfVfGet16(r.data()) != PFVF_MSG_CPL || r[PFVF_CPL_DESC] != G7NIC_CPL_FW6_MSG) continue;
        const UCHAR* fw = r.data() + PFVF_CPL_DESC + 8;
        ULONG64 back;
        std::memcpy(&back, fw + G7NIC_FW6_OFLD_CONN_COOKIE, 8);
        EXPECT_EQ(back, cookie);
        EXPECT_EQ(fw[G7NIC_FW6_OFLD_CONN_STATUS], 0);
        passiveTid = G7GetBe32(fw + G7NIC_FW6_OFLD_CONN_TID);
    }
    ASSERT_NE(passiveTid, 0u);
    Inject(Cpl(0x39, passiveTid, 16));
    EXPECT_EQ(Forwarded(vf, 0x39).size(), 1u);
    EXPECT_TRUE(provider_.empty());
}

// The adapter sends the messages of a connection or server to the ingress queue its
// request names. A function's go to one of the physical function's RDMA queues, which
// hand them to the function, whatever queue its guest wrote: pointed at another queue
// (here the host's own), the function's connection messages, received payload and all,
// would reach the host or another function, and the function would wait for them.
class PfVfPfQueueTest : public PfVfPfTest {
protected:
    void SetUp() override
    {
        PfVfPfTest::SetUp();
        if (HasFatalFailure()) return;
        foreign_ = n_->RespQue[0].Header.RelQueueId;
        for (ULONG i = 0; i < 4 && i < n_->QueueCounts.RxRdma; i++) ASSERT_NE(foreign_, n_->UldRxQueIds[i]);
    }
    // The last request the adapter took with this work-request opcode (and CPL opcode).
    static Bytes Taken(const std::vector<Bytes>& Sent, UCHAR Opcode, int Cpl = -1)
    {
        for (auto r = Sent.rbegin(); r != Sent.rend(); ++r)
            if ((*r)[0] == Opcode && (Cpl < 0 || (r->size() > 16 && (*r)[16] == Cpl))) return *r;
        ADD_FAILURE() << "no request " << (int)Opcode << "/" << Cpl;
        return Bytes(128, 0);
    }
    // Sends a work request; its answer's status. The adapter's messages that came since
    // are kept in `forwarded_`.
    ULONG Send(ScriptedVf& Vf, const Bytes& Wr, ULONG QueueClass = PFVF_QUEUE_CLASS_RDMA)
    {
        EXPECT_EQ(Vf.Send(Vf.WrMessage(Wr, QueueClass)), NDIS_STATUS_SUCCESS);
        Run(10);
        return Collect(Vf);
    }
    // Reads what came: the adapter's messages into `forwarded_`; a work request's status.
    ULONG Collect(ScriptedVf& Vf)
    {
        ULONG status = 0xDEAD;
        for (const Bytes& r : Vf.Read()) {
            if (PfVfGet16(r.data()) == PFVF_MSG_WR) status = PfVfGet32(r.data() + PFVF_RSP_STATUS);
            if (PfVfGet16(r.data()) == PFVF_MSG_CPL) forwarded_.push_back(r[PFVF_CPL_DESC]);
        }
        return status;
    }
    bool Came(UCHAR Opcode) { return std::count(forwarded_.begin(), forwarded_.end(), Opcode) != 0; }
    ULONG Pf() const { return n_->UldRxQueIds[0]; }

    ULONG foreign_ = 0;
    std::vector<UCHAR> forwarded_;
};

TEST_F(PfVfPfQueueTest, AConnectionsMessagesComeToThePfWhateverQueueItsRequestsName)
{
    ScriptedVf vf = OpenVf(0);
    Peer();
    const ULONG l2t = L2tFor(vf, kPeerIp);
    (void)Requests();
    // An active open naming the other queue in its atid word and its opt2.
    const ULONG atid = vf.Alloc(PFVF_RES_ATID, 0);
    Bytes open = ActOpenWr(atid, kLocalIp, 40300, kPeerIp, kPeerPort, l2t, foreign_);
    G7PutBe32(open.data() + G7NIC_ACT_OPEN_ATID_WORD,
              G7GetBe32(open.data() + G7NIC_ACT_OPEN_ATID_WORD) | foreign_ << G7NIC_ACT_OPEN_QUEUE_SHIFT);
    ASSERT_EQ(Send(vf, open), 0u);
    EXPECT_TRUE(Came(G7NIC_CPL_ACT_ESTABLISH));
    Bytes taken = Taken(Requests(), 0x05, G7NIC_CPL_ACT_OPEN_REQ);
    EXPECT_EQ(G7GetBe32(taken.data() + G7NIC_ACT_OPEN_ATID_WORD) >> G7NIC_ACT_OPEN_QUEUE_SHIFT & G7NIC_ACT_OPEN_QUEUE_MASK,
              Pf());
    EXPECT_EQ(G7GetBe32(taken.data() + G7NIC_ACT_OPEN_OPT2) & G7NIC_OPT2_QUEUE_MASK, Pf());
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(n_, 0);
    const ULONG tid = CONTAINING_RECORD(channel->ResLists[PFVF_RES_ACT_CONN].Flink, PFVF_RES_REC, Link)->Id;

    // Its control block pointed at the other queue, and the reply asked there.
    auto setTcb = [&](ULONG64 Mask, ULONG Value, ULONG ReplyQueue) {
        Bytes w = TpWr(0x05, tid, G7NIC_SET_TCB_FIELD_SIZE);
        w.resize(G7NIC_SET_TCB_FIELD_SIZE);
        G7PutBe16(w.data() + G7NIC_SET_TCB_FIELD_QUEUE, (USHORT)ReplyQueue);
        G7PutBe16(w.data() + G7NIC_SET_TCB_FIELD_WORD, (USHORT)G7NIC_TCB_WORD_INGRESS);
        G7PutBe64(w.data() + G7NIC_SET_TCB_FIELD_MASK, Mask);
        G7PutBe64(w.data() + G7NIC_SET_TCB_FIELD_VALUE, 0x1000 | Value);
        return w;
    };
    ASSERT_EQ(Send(vf, setTcb(G7NIC_TCB_INGRESS_MASK, foreign_, foreign_)), 0u);
    EXPECT_TRUE(Came(G7NIC_CPL_SET_TCB_RPL));
    taken = Taken(Requests(), 0x05, 0x05);
    EXPECT_EQ(G7GetBe16(taken.data() + G7NIC_SET_TCB_FIELD_QUEUE), Pf());
    EXPECT_EQ(G7GetBe64(taken.data() + G7NIC_SET_TCB_FIELD_VALUE), 0x1000u | Pf()) << "the other bits as written";
    // Another of the PF's queues is kept; a mask taking part of the queue id is refused.
    if (n_->QueueCounts.RxRdma > 1) {
        ASSERT_EQ(Send(vf, setTcb(G7NIC_TCB_INGRESS_MASK, n_->UldRxQueIds[1], n_->UldRxQueIds[1])), 0u);
        taken = Taken(Requests(), 0x05, 0x05);
        EXPECT_EQ(G7GetBe16(taken.data() + G7NIC_SET_TCB_FIELD_QUEUE), n_->UldRxQueIds[1]);
        EXPECT_EQ(G7GetBe64(taken.data() + G7NIC_SET_TCB_FIELD_VALUE) & G7NIC_TCB_INGRESS_MASK, n_->UldRxQueIds[1]);
    }
    EXPECT_EQ(Send(vf, setTcb(0xFF, foreign_, Pf())), (ULONG)STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Requests().empty());

    // Its flow control naming the other queue, among its other parameters.
    Bytes flowc = FlowWr(0x0A, tid, G7NIC_FLOWC_SIZE);
    G7PutBe32(flowc.data(), G7GetBe32(flowc.data()) | 2);
    flowc[G7NIC_FLOWC_PARAMS] = G7NIC_FLOWC_MSS;
    G7PutBe32(flowc.data() + G7NIC_FLOWC_PARAMS + 4, 1460);
    flowc[G7NIC_FLOWC_PARAMS + 8] = G7NIC_FLOWC_IQ;
    G7PutBe32(flowc.data() + G7NIC_FLOWC_PARAMS + 12, foreign_);
    ASSERT_EQ(Send(vf, flowc), 0u);
    taken = Taken(Requests(), 0x0A);
    EXPECT_EQ(G7GetBe32(taken.data() + G7NIC_FLOWC_PARAMS + 4), 1460u);
    EXPECT_EQ(G7GetBe32(taken.data() + G7NIC_FLOWC_PARAMS + 12), Pf());
    // The connection's payload comes to the PF, and so to the function.
    forwarded_.clear();
    Peer().Send(Bytes(64, 0x5A));
    Run(10);
    (void)Collect(vf);
    EXPECT_TRUE(Came(G7NIC_CPL_RX_DATA));

    // The answer of a memory write from the function's memory, asked on the other queue.
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 1};
    sim(a_).AttachVirtualFunction(0, mac, 0, [](const uint8_t*, size_t) {}, sim(a_).dma_adapter());
    PVOID data = nullptr;
    PHYSICAL_ADDRESS dataBus{};
    tarnet_dma_mem* dataMem = nullptr;
    ASSERT_TRUE(NT_SUCCESS(tarnet_alloc_dma_mem(n_, 64, &data, &dataBus, &dataMem)));
    const ULONG pbl = vf.Alloc(PFVF_RES_PBL, 64);
    Bytes dsgl(G7NIC_ULPTX_DSGL_SIZE, 0);
    G7PutBe32(dsgl.data(), G7NIC_ULPTX_WORD0 | 0x00200000);  // an answer wanted
    dsgl[7] = (uint8_t)(dsgl.size() / 16);
    const ULONG64 cookie = 0x77;
    std::memcpy(dsgl.data() + 8, &cookie, 8);
    G7PutBe32(dsgl.data() + G7NIC_ULPTX_CMD, G7NIC_ULPTX_MEM_WRITE_DSGL | foreign_ << G7NIC_ULPTX_DSGL_IQ_SHIFT);
    G7PutBe32(dsgl.data() + G7NIC_ULPTX_CMD_LEN16, 2);
    G7PutBe32(dsgl.data() + G7NIC_ULPTX_LEN32, 2);
    G7PutBe32(dsgl.data() + G7NIC_ULPTX_ADDR, pbl / G7NIC_ADAPTER_MEM_UNIT);
    G7PutBe32(dsgl.data() + G7NIC_ULPTX_SUBCMD, G7NIC_ULPTX_DSGL_ONE);
    G7PutBe32(dsgl.data() + G7NIC_ULPTX_DATA_LEN, 64);
    G7PutBe64(dsgl.data() + G7NIC_ULPTX_DSGL_ADDR, (ULONG64)dataBus.QuadPart);
    forwarded_.clear();
    ASSERT_EQ(Send(vf, dsgl, PFVF_QUEUE_CLASS_CTRL), 0u);
    EXPECT_TRUE(Came(G7NIC_CPL_FW6_MSG));
    taken = Taken(Requests(), 0x04);
    EXPECT_EQ(G7GetBe32(taken.data() + G7NIC_ULPTX_CMD), G7NIC_ULPTX_MEM_WRITE_DSGL | Pf() << G7NIC_ULPTX_DSGL_IQ_SHIFT);
    sim(a_).DetachVirtualFunction(0);
    tarnet_free_dma_mem(n_, dataMem);
}

TEST_F(PfVfPfQueueTest, AServersMessagesComeToThePfWhateverQueueItsRequestsName)
{
    ScriptedVf vf = OpenVf(0);
    Peer();
    const ULONG l2t = L2tFor(vf, kPeerIp);
    (void)Requests();
    // A listener whose opt1 names the other queue: its reply and its connection requests.
    const ULONG stid = vf.Alloc(PFVF_RES_STID, 2);
    constexpr USHORT kPort = 5003;
    Bytes listen = TpWr(0x01, stid);
    G7PutBe16(listen.data() + G7NIC_PASS_OPEN_LOCAL_PORT, kPort);
    std::memcpy(listen.data() + G7NIC_PASS_OPEN_LOCAL_IP, kLocalIp, 4);
    G7PutBe64(listen.data() + G7NIC_PASS_OPEN_OPT1, G7NIC_OPT1_PASS_OPEN | (ULONG64)foreign_ << G7NIC_OPT1_QUEUE_SHIFT);
    ASSERT_EQ(Send(vf, listen), 0u);
    EXPECT_TRUE(Came(G7NIC_CPL_PASS_OPEN_RPL));
    Bytes taken = Taken(Requests(), 0x05, G7NIC_CPL_PASS_OPEN_REQ);
    EXPECT_EQ(G7GetBe64(taken.data() + G7NIC_PASS_OPEN_OPT1),
              G7NIC_OPT1_PASS_OPEN | (ULONG64)Pf() << G7NIC_OPT1_QUEUE_SHIFT);
    std::array<uint8_t, 6> adapterMac;
    std::memcpy(adapterMac.data(), n_->Common.LldPort.CurrentMacAddress, 6);
    Peer().Connect({kLocalIp[0], kLocalIp[1], kLocalIp[2], kLocalIp[3]}, kPort, 41100, mpapeer::MpaSettings{},
                   adapterMac);
    Run(10);
    (void)Collect(vf);
    ASSERT_TRUE(Came(G7NIC_CPL_PASS_ACCEPT_REQ));
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(n_, 0);
    ASSERT_EQ(channel->ResCount[PFVF_RES_PASS_CONN], 1u);
    const ULONG tid = CONTAINING_RECORD(channel->ResLists[PFVF_RES_PASS_CONN].Flink, PFVF_RES_REC, Link)->Id;

    // The accept naming the other queue: the establishment still comes to the function.
    Bytes accept = TpWr(0x02, tid);
    G7PutBe32(accept.data() + G7NIC_PASS_ACCEPT_RPL_OPT2, foreign_);
    G7PutBe64(accept.data() + G7NIC_PASS_ACCEPT_RPL_OPT0, (ULONG64)8 << G7NIC_OPT0_MTU_INDEX_SHIFT |
                                                              (ULONG64)l2t << G7NIC_OPT0_L2T_SHIFT |
                                                              (ULONG64)64 << G7NIC_OPT0_RCV_BUF_SHIFT);
    ASSERT_EQ(Send(vf, accept), 0u);
    EXPECT_TRUE(Came(G7NIC_CPL_PASS_ESTABLISH));
    taken = Taken(Requests(), 0x05, G7NIC_CPL_PASS_ACCEPT_RPL);
    EXPECT_EQ(G7GetBe32(taken.data() + G7NIC_PASS_ACCEPT_RPL_OPT2) & G7NIC_OPT2_QUEUE_MASK, Pf());
    // A PASS_ACCEPT_RPL shorter than the adapter reads is refused.
    EXPECT_EQ(Send(vf, TpWr(0x02, tid, 32)), (ULONG)STATUS_INVALID_PARAMETER);

    // The listener's removal answered where its request names.
    Bytes close = TpWr(0x09, stid);
    G7PutBe16(close.data() + G7NIC_CLOSE_LISTSRV_QUEUE, (USHORT)foreign_);
    ASSERT_EQ(Send(vf, close), 0u);
    EXPECT_TRUE(Came(G7NIC_CPL_CLOSE_LISTSRV_RPL));
    taken = Taken(Requests(), 0x05, G7NIC_CPL_CLOSE_LISTSRV_REQ);
    EXPECT_EQ(G7GetBe16(taken.data() + G7NIC_CLOSE_LISTSRV_QUEUE), Pf());

    // The firmware's offload of a server-filter tid's SYN, its queue in opt2.
    const ULONG sftid = vf.Alloc(PFVF_RES_SFTID, 2);
    forwarded_.clear();
    ASSERT_EQ(Send(vf, OfldConnWr(false, sftid, 0x55, kLocalIp, 5004, kPeerIp, 41200, l2t, foreign_)), 0u);
    EXPECT_TRUE(Came(G7NIC_CPL_FW6_MSG));
    taken = Taken(Requests(), G7NIC_WR_OP_OFLD_CONNECTION);
    EXPECT_EQ(G7GetBe32(taken.data() + G7NIC_OFLD_CONN_OPT2) & G7NIC_OPT2_QUEUE_MASK, Pf());
}

TEST_F(PfVfPfTest, ADebugRequestShowsOnlyTheFunctionsOwnQueuesAndRqtEntries)
{
    ScriptedVf vf = OpenVf(0);
    ScriptedVf other = OpenVf(1);
    const ULONG qid = vf.Alloc(PFVF_RES_QID, 0), othersQid = other.Alloc(PFVF_RES_QID, 0);
    const ULONG rqt = vf.Alloc(PFVF_RES_RQT, 256), othersRqt = other.Alloc(PFVF_RES_RQT, 256);
    ASSERT_NE(qid, othersQid);
    ASSERT_NE(rqt, othersRqt);
    auto debug = [&](UCHAR Op, ULONG Id, ULONG Index) {
        Bytes m(PFVF_IWARP_MSG_SIZE);
        PfVfBuildRequest(m.data(), (ULONG)m.size(), PFVF_MSG_DEBUG, 0, Op, 0);
        PfVfPut32(m.data() + PFVF_MSG_DEBUG_ID, Id);
        PfVfPut32(m.data() + PFVF_MSG_DEBUG_INDEX, Index);
        EXPECT_EQ(vf.Send(m), NDIS_STATUS_SUCCESS);
        machine().Drain();
    };
    char ownQ[32], foreignQ[32];
    struct Case {
        const char* name;
        UCHAR op;
        ULONG id, index;
        const char* label;  // what the report starts with, or null for no report
    };
    const Case cases[] = {
        {"its CQ", 2, qid, 0, "CQ"},        {"another's CQ", 2, othersQid, 0, nullptr},
        {"its RQ", 3, qid, 0, "RQ"},        {"another's RQ", 3, othersQid, 0, nullptr},
        {"its SQ", 4, qid, 0, "SQ"},        {"another's SQ", 4, othersQid, 0, nullptr},
        {"its RQT entry", 5, rqt, 0, ": stag"}, {"another's RQT entry", 5, othersRqt, 0, nullptr},
        {"an index that wraps to its table", 5, rqt, 0x4000000, nullptr},
        {"the adapter's DMA stop", 1, qid, 0, nullptr}, {"an unknown op", 9, qid, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh second of the host's report budget, so only ownership decides.
        machine().Advance(g7::Seconds(2));
        g7::ClearTrace(machine());
        debug(c.op, c.id, c.index);
        EXPECT_EQ(Traced(": debug op " + std::to_string(c.op) + "\n"), 1u);
        std::snprintf(ownQ, sizeof(ownQ), "%s %#x ret", c.label != nullptr ? c.label : "", c.id);
        std::snprintf(foreignQ, sizeof(foreignQ), " %#x ret", c.id);
        if (c.label == nullptr) {
            EXPECT_EQ(Traced(foreignQ), 0u);
            EXPECT_EQ(Traced(": stag"), 0u);
        } else if (c.op == 5) {
            EXPECT_EQ(Traced(": stag"), 1u);
        } else {
            EXPECT_EQ(Traced(ownQ), 1u);
        }
    }
    // Nothing is answered and the function's records are as they were.
    EXPECT_TRUE(vf.Read().empty());
    EXPECT_EQ(Dump().size(), 4u);
}


// A function may send its init in chunks, reassembled in its channel's staging area: the
// channel it replaces goes, staging area and all, and the new one's answer still carries
// the cookie the function sent.
TEST_F(PfVfPfTest, AnInitReassembledInTheOldChannelIsAnsweredWithItsOwnCookie)
{
    ScriptedVf vf = OpenVf(0);
    Bytes init = vf.InitMessage(PFVF_OP_INIT, 0x2222);
    init.resize(200, 0);
    ASSERT_EQ(vf.Send(init), NDIS_STATUS_SUCCESS);
    Bytes answer = vf.ReadOne();
    ASSERT_EQ(answer.size(), PFVF_INIT_RSP_SIZE);
    EXPECT_EQ(PfVfGet64(answer.data() + PFVF_RSP_COOKIE), 0x2222u);
}

// A function's share bounds the L2T entries kept for it, in use or not: those it adds
// and gives back make room for its next destinations, so that a guest cycling through
// destinations takes no more of the adapter's indexes than its share, and the host can
// still take every other one.
TEST_F(PfVfPfSmallL2tTest, AFunctionCyclingDestinationsKeepsNoMoreL2tIndexesThanItsShare)
{
    ScriptedVf vf = OpenVf(0);
    ASSERT_EQ(PfVf_Pf_ResourceShare(n_, rdev_, PFVF_RES_L2T_IDX), 1u);
    auto cycle = [&](UCHAR last) {
        Bytes answer;
        const ULONG added = vf.Alloc(PFVF_RES_L2T_IDX, PFVF_L2T_SIZE, L2tRequest(PFVF_L2T_REQ_ADD, last, 0xA), &answer);
        if (added == 1u) vf.Free(PFVF_RES_L2T_IDX, 0, 0, {}, PfVfGet64(answer.data() + PFVF_RES_RSP_INLINE + PFVF_L2T_HANDLE));
        machine().Drain();
        return added;
    };
    for (UCHAR last = 30; last < 30 + 8; last++) EXPECT_EQ(cycle(last), 1u) << (int)last;
    EXPECT_TRUE(Dump().empty()) << "the function holds nothing";
    // The host takes every index but the one the function's unused entry keeps.
    const UCHAR mac[6] = {2, 0, 0, 0, 0, 0xC};
    std::vector<l2t_entry*> host;
    for (UCHAR last = 90; last < 90 + 8; last++) {
        SOCKADDR_IN d{};
        d.sin_family = AF_INET;
        reinterpret_cast<UCHAR*>(&d.sin_addr)[0] = 10;
        reinterpret_cast<UCHAR*>(&d.sin_addr)[3] = last;
        l2t_entry* e = xriw_l2t_add(rdev_, n_, (const SOCKADDR*)&d, mac, 1500, (ULONG)-1);
        if (e == nullptr) break;
        host.push_back(e);
    }
    EXPECT_EQ(host.size(), tarnet_get_l2t_table(n_)->size - 1);
    // The function still reaches a new destination, in place of its unused entry.
    EXPECT_EQ(cycle(50), 1u);
    for (l2t_entry* e : host) xriw_l2t_unref(rdev_, e);
}

// A function gives back the server tid its listener still runs on. The adapter still
// has that server: were the tid handed to the host's next listener, the connection
// requests of either would be taken for the other's. The function keeps it until its
// listener is gone; a release then goes through.
TEST_F(PfVfPfTest, AServerTidGivenBackUnderARunningListenerStaysTheFunctionsUntilTheListenerEnds)
{
    xriw_uld_rx_handlerTestHook = ToProvider;
    sim(a_).WithholdOffloadReplies(true);  // the test plays the adapter's server replies
    ScriptedVf vf = OpenVf(0);
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(n_, 0);
    const ULONG stid = vf.Alloc(PFVF_RES_STID, 2);
    ASSERT_EQ(vf.Submit(TpWr(0x01, stid)), 0u);
    Inject(Cpl(0x24, stid, 16));  // PASS_OPEN_RPL: its listener runs
    (void)vf.Read();
    vf.Free(PFVF_RES_STID, stid, 2);
    machine().Drain();
    EXPECT_EQ(Traced("still in use: kept"), 1u);
    EXPECT_EQ(channel->ResCount[PFVF_RES_STID], 1u);
    int hostOwner = 0;
    const int host = G7Iwarp_AllocStid(rdev_, tids(), 2, &hostOwner);
    ASSERT_GE(host, 0);
    EXPECT_NE((ULONG)host, stid);
    auto accept = [&](ULONG Stid, ULONG Tid) {
        Bytes a = Cpl(0x44, Tid, 48);  // PASS_ACCEPT_REQ naming the server
        a[17] = (uint8_t)(Stid >> 16);
        a[18] = (uint8_t)(Stid >> 8);
        a[19] = (uint8_t)Stid;
        return a;
    };
    // Each listener's connection request reaches its own owner.
    size_t before = provider_.size();
    Inject(accept((ULONG)host, 0x345));
    EXPECT_EQ(provider_.size(), before + 1);
    EXPECT_TRUE(vf.Read().empty());
    Inject(accept(stid, 0x346));
    EXPECT_EQ(provider_.size(), before + 1);
    EXPECT_EQ(Forwarded(vf, 0x44).size(), 1u);
    ASSERT_EQ(vf.Submit(TpWr(0x1A, 0x346)), 0u);  // the function lets that connection go
    G7Iwarp_FreeStid(rdev_, tids(), host, 2);

    // Its listener's removal answered, the function's release goes through: the tid is
    // free, and a request naming it now is nobody's but the host's to look at.
    ASSERT_EQ(vf.Submit(TpWr(0x09, stid)), 0u);  // CLOSE_LISTSRV_REQ
    Inject(Cpl(0x20, stid, 16));                  // CLOSE_LISTSRV_RPL
    (void)vf.Read();
    EXPECT_EQ(channel->ResCount[PFVF_RES_LISTENER], 0u);
    vf.Free(PFVF_RES_STID, stid, 2);
    machine().Drain();
    EXPECT_EQ(channel->ResCount[PFVF_RES_STID], 0u);
    const int again = G7Iwarp_AllocStid(rdev_, tids(), 2, &hostOwner);
    EXPECT_EQ((ULONG)again, stid);
    before = provider_.size();
    Inject(accept(stid, 0x347));
    EXPECT_EQ(provider_.size(), before + 1);
    EXPECT_TRUE(vf.Read().empty());
    G7Iwarp_FreeStid(rdev_, tids(), again, 2);
}

// The same for an active open: a function gives back the atid its open still waits on.
// Handed to the host's next open, the establishment of either would go to the other (and
// with it the connection's tid). The function keeps it until the open is answered.
TEST_F(PfVfPfTest, AnAtidGivenBackUnderAPendingOpenStaysTheFunctionsUntilTheOpenIsAnswered)
{
    xriw_uld_rx_handlerTestHook = ToProvider;
    ScriptedVf vf = OpenVf(0);
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(n_, 0);
    const ULONG atid = vf.Alloc(PFVF_RES_ATID, 0);
    ASSERT_EQ(vf.Submit(ActOpen(vf, atid, kNobodysIp)), 0u);  // nobody answers: the open waits
    (void)vf.Read();
    vf.Free(PFVF_RES_ATID, atid, 0);
    machine().Drain();
    EXPECT_EQ(Traced("still in use: kept"), 1u);
    EXPECT_EQ(channel->ResCount[PFVF_RES_ATID], 1u);
    int hostOwner = 0;
    const int host = G7Iwarp_AllocAtid(rdev_, tids(), &hostOwner);
    ASSERT_GE(host, 0);
    EXPECT_NE((ULONG)host, atid);
    Bytes established = Cpl(0x40, 0x345, 16);  // ACT_ESTABLISH of the host's open
    G7PutBe16(established.data() + 10, (USHORT)host);
    const size_t before = provider_.size();
    Inject(established);
    EXPECT_EQ(provider_.size(), before + 1);
    EXPECT_TRUE(Forwarded(vf, 0x40).empty());
    KIRQL irql;
    KeAcquireSpinLock(&n_->PfVfChannel->Lock, &irql);
    const bool hijacked = n_->PfVfChannel->VfTidOwners[0x345] != nullptr;
    KeReleaseSpinLock(&n_->PfVfChannel->Lock, irql);
    EXPECT_FALSE(hijacked) << "the function owns the host's connection";
    G7Iwarp_FreeAtid(rdev_, tids(), host);

    // The adapter gives up on the open: the atid is no connection's any more, and the
    // function's release of it goes through.
    // The function, as its connection manager does, gives back the tid the reply names
    // and then the atid.
    Run(300000);
    const std::vector<Bytes> replies = Forwarded(vf, 0x25);  // ACT_OPEN_RPL
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(vf.Submit(TpWr(0x1A, TidOf(replies[0]))), 0u);
    EXPECT_EQ(channel->ResCount[PFVF_RES_ACT_CONN], 0u);
    vf.Free(PFVF_RES_ATID, atid, 0);
    machine().Drain();
    EXPECT_EQ(channel->ResCount[PFVF_RES_ATID], 0u);
}

// A queue id the function gives back while one of its CQs runs on it (on any id of the
// doorbell block the id stands for) stays its own until the CQ is reset: the adapter
// still writes that CQ's completions for the function.
TEST_F(PfVfPfTest, AQueueIdGivenBackUnderItsCqStaysTheFunctionsUntilTheCqIsReset)
{
    ScriptedVf mine = OpenVf(2);
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 2};
    sim(a_).AttachVirtualFunction(2, mac, 0, [](const uint8_t*, size_t) {}, sim(a_).dma_adapter());
    PVOID ring = nullptr;
    PHYSICAL_ADDRESS ringBus{};
    tarnet_dma_mem* ringMem = nullptr;
    ASSERT_TRUE(NT_SUCCESS(tarnet_alloc_dma_mem(n_, 64 * 64, &ring, &ringBus, &ringMem)));
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(n_, 2);
    const ULONG qid = mine.Alloc(PFVF_RES_QID, 0);
    ASSERT_NE(qid, 0u);
    const ULONG cqid = qid | (rdev_->qpmask & 1);  // the block's second id where it has one
    Bytes w = CqResWr(cqid, G7NIC_RI_RES_OP_CREATE, 0);
    w[1] &= ~0x20;  // no reply wanted
    G7PutBe32(w.data() + G7NIC_RI_RES_CQ_IQ, G7NIC_RI_RES_CQ_IQ_BITS | n_->RespQue[G7NIC_RX_RDMA_FIRST].Header.RelQueueId);
    G7PutBe16(w.data() + G7NIC_RI_RES_CQ_PORT, G7NIC_RI_RES_CQ_PORT_BITS | G7NIC_RI_RES_CQE_SIZE_64);
    G7PutBe16(w.data() + G7NIC_RI_RES_CQ_SLOTS, 64);
    G7PutBe64(w.data() + G7NIC_RI_RES_CQ_RING, (ULONG64)ringBus.QuadPart);
    ASSERT_EQ(mine.Submit(w, PFVF_QUEUE_CLASS_CTRL), 0u);
    machine().Drain();
    ASSERT_TRUE(sim(a_).RdmaCqInfo(cqid).has_value());

    mine.Free(PFVF_RES_QID, qid, 0);
    EXPECT_EQ(Traced("still in use: kept"), 1u);
    EXPECT_EQ(channel->ResCount[PFVF_RES_QID], 1u);
    // Reset, the CQ names the id no more and the release goes through.
    Bytes reset = CqResWr(cqid, G7NIC_RI_RES_OP_RESET, 0);
    reset[1] &= ~0x20;
    ASSERT_EQ(mine.Submit(reset, PFVF_QUEUE_CLASS_CTRL), 0u);
    machine().Drain();
    EXPECT_FALSE(sim(a_).RdmaCqInfo(cqid).has_value());
    mine.Free(PFVF_RES_QID, qid, 0);
    EXPECT_EQ(channel->ResCount[PFVF_RES_QID], 0u);
    EXPECT_TRUE(Dump().empty());
    sim(a_).DetachVirtualFunction(2);
    tarnet_free_dma_mem(n_, ringMem);
}

}  // namespace
