// SR-IOV on the physical function through NDIS's OIDs: capabilities, the NIC switch and
// its default VPort, virtual functions (made, freed, their configuration space, reset,
// ids and BARs), VPorts with their queue pairs and VI, and the receive filters moved
// between host VPorts and a VF's VPort.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include <cstdio>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "adapter_fixture.h"
#include "ctl/control_device.h"
#include "ctl/debug_dump_writers.h"
#include "ctl/ioctl.h"
#include "ctl/ioctl_codes.h"
#include "ctl/dump_text.h"
#include "g7/ndis_oid.h"
#include "receive_filter_request.h"
#include "switch_request.h"
#include "g7/trace.h"
#include "g7_sriov_formats.h"
#include "nic/queue_accounting.h"
#include "nic/trace_log.h"
#include "g7_pfvf.h"
#include "virt/pfvf_pf.h"
#include "virt/receive_filter.h"
#include "virt/sriov_records.h"
#include "virt/vport.h"
#include "virt/vswitch.h"

namespace {

using Bytes = std::vector<uint8_t>;

using virttest::NdisHeader;
using virttest::PutField;

template <typename T>
T Get(const Bytes& b, size_t at)
{
    T v;
    std::memcpy(&v, b.data() + at, sizeof(T));
    return v;
}

constexpr UCHAR kVfMac[6] = {0x02, 0x16, 0x3e, 0x11, 0x22, 0x33};
constexpr UCHAR kHostMac[6] = {0x02, 0x16, 0x3e, 0x00, 0x00, 0x05};

class SriovSwitchTest : public nictest::NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        g7::SetTraceCapacity(machine(), 1 << 14);
        savedFlags_ = WindbgTraceFlags;
        savedLevel_ = WindbgTraceLevel;
        WindbgTraceFlags |= TRACE_FLAG_VMQ;
        WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
        // VPort free lists take their buffers from NDIS shared memory.
        g7::NdisSetRoutinePresent(machine(), "NdisAllocateSharedMemory", true);
        g7::NdisSetRoutinePresent(machine(), "NdisFreeSharedMemory", true);
    }
    void TearDown() override
    {
        if (HasFailure())
            for (const auto& r : g7::TraceRecords(machine()))
                if (r.flag == TRACE_FLAG_VMQ) std::printf("trace: %s", r.text.c_str());
        for (size_t i = 0; i < adapterCount(); i++)
            for (const auto& f : sim(i).Faults()) ADD_FAILURE() << "adapter fault: " << f;
        DropAdapters();
        WindbgTraceFlags = savedFlags_;
        WindbgTraceLevel = savedLevel_;
        NicAdapterTest::TearDown();
    }

    static g7::BusChildConfig SriovChild()
    {
        g7::BusChildConfig c = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
        c.capability_flags |= VBD_CAP_SRIOV;
        c.vf_count = 4;
        c.rss_vport_count = 8;
        c.vf_device_word = 0x1F340000;
        c.vf_bar_base[2] = 0xE000000C;
        c.vf_bar_size[2] = 0x2000;
        for (ULONG i = 0; i < 6; i++) c.probed_bars[i] = 0xF0000000 + i * 0x10;
        c.max_vis = 16;
        return c;
    }

    size_t SriovAdapter(std::vector<std::pair<std::string, ULONG>> keywords = {},
                        g7::BusChildConfig config = SriovChild())
    {
        size_t a = AddBusAdapter(config);
        SetAdapterDword(a, "*SRIOV", 1);
        SetAdapterDword(a, "*SriovPreferred", 1);
        for (const auto& [k, v] : keywords) SetAdapterDword(a, k, v);
        EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        return a;
    }

    g7::NdisOidResult Oid(size_t a, NDIS_REQUEST_TYPE type, NDIS_OID oid, Bytes* b,
                          std::optional<ULONG> input = std::nullopt)
    {
        g7::NdisOidOptions o;
        o.input_length = input;
        return g7::NdisOidRequest(ndis(a), type, oid, b, o);
    }

    g7::NdisOidResult CreateSwitch(size_t a, ULONG switchId = 0, ULONG defaultPairs = 1, size_t size = 552)
    {
        Bytes b = virttest::CreateSwitchRequest(switchId, defaultPairs, size);
        return Oid(a, NdisRequestMethod, OID_NIC_SWITCH_CREATE_SWITCH, &b);
    }
    g7::NdisOidResult DeleteSwitch(size_t a)
    {
        Bytes b = NdisHeader(12);
        return Oid(a, NdisRequestSetInformation, OID_NIC_SWITCH_DELETE_SWITCH, &b);
    }
    // A VF allocated for kVfMac: its id (or -1) and the request's result.
    std::pair<LONG, g7::NdisOidResult> AllocateVf(size_t a)
    {
        Bytes b = NdisHeader(G7NIC_VF_PARAMS_SIZE);
        std::memcpy(b.data() + G7NIC_VF_PARAMS_PERM_MAC, kVfMac, 6);
        g7::NdisOidResult r = Oid(a, NdisRequestMethod, OID_NIC_SWITCH_ALLOCATE_VF, &b);
        if (r.status != NDIS_STATUS_SUCCESS) return {-1, r};
        return {Get<USHORT>(b, G7NIC_VF_PARAMS_VF_ID), r};
    }
    NDIS_STATUS FreeVf(size_t a, USHORT vf, bool header = true)
    {
        Bytes b = NdisHeader(G7NIC_FREE_VF_PARAMS_SIZE);
        if (!header) std::memset(b.data(), 0, sizeof(NDIS_OBJECT_HEADER));
        PutField<USHORT>(b, 8, vf);
        return Oid(a, NdisRequestSetInformation, OID_NIC_SWITCH_FREE_VF, &b).status;
    }
    NDIS_STATUS CreateVPort(size_t a, ULONG id, ULONG function, ULONG pairs, ULONG64 affinity = 1,
                            size_t size = NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_1, bool ndk = false)
    {
        NDIS_NIC_SWITCH_VPORT_PARAMETERS p = virttest::VPortParams(id);
        p.Header.Revision = size > NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_1 ? 2 : 1;
        p.Header.Size = static_cast<USHORT>(size);
        p.AttachedFunctionId = function;
        p.NumQueuePairs = pairs;
        p.ProcessorAffinity.Mask = affinity;
        p.NdkRequest = ndk ? 1 : 0;
        std::memcpy(p.NdkMacAddress, kHostMac, 6);
        Bytes b = virttest::VPortRequest(p, size);
        return Oid(a, NdisRequestMethod, OID_NIC_SWITCH_CREATE_VPORT, &b).status;
    }
    NDIS_STATUS SetVPort(size_t a, ULONG id, ULONG flags, ULONG pairs = 0, ULONG state = 0, ULONG64 affinity = 0)
    {
        NDIS_NIC_SWITCH_VPORT_PARAMETERS p = virttest::VPortParams(id);
        p.Flags = flags;
        p.NumQueuePairs = pairs;
        p.VPortState = static_cast<NDIS_NIC_SWITCH_VPORT_STATE>(state);
        p.ProcessorAffinity.Mask = affinity;
        Bytes b = virttest::VPortRequest(p);
        return Oid(a, NdisRequestSetInformation, OID_NIC_SWITCH_VPORT_PARAMETERS, &b).status;
    }
    NDIS_STATUS Activate(size_t a, ULONG id) { return SetVPort(a, id, 0x80000, 0, 1); }
    NDIS_STATUS DeleteVPort(size_t a, ULONG id)
    {
        Bytes b = virttest::DeleteVPortRequest(id);
        return Oid(a, NdisRequestSetInformation, OID_NIC_SWITCH_DELETE_VPORT, &b).status;
    }
    NDIS_STATUS SetFilter(size_t a, ULONG vport, ULONG filterId, const UCHAR* mac)
    {
        Bytes b = virttest::MacFilterRequest(vport, filterId, mac);
        return Oid(a, NdisRequestMethod, OID_RECEIVE_FILTER_SET_FILTER, &b).status;
    }
    NDIS_STATUS ClearFilter(size_t a, ULONG filterId)
    {
        Bytes b = NdisHeader(sizeof(NDIS_RECEIVE_FILTER_CLEAR_PARAMETERS));
        PutField<ULONG>(b, offsetof(NDIS_RECEIVE_FILTER_CLEAR_PARAMETERS, FilterId), filterId);
        return Oid(a, NdisRequestSetInformation, OID_RECEIVE_FILTER_CLEAR_FILTER, &b).status;
    }
    NDIS_STATUS MoveFilter(size_t a, ULONG filterId, ULONG from, ULONG to, ULONG sourceQueue = 0)
    {
        NDIS_RECEIVE_FILTER_MOVE_FILTER_PARAMETERS p = {};
        p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        p.Header.Revision = 1;
        p.Header.Size = sizeof(p);
        p.FilterId = filterId;
        p.SourceQueueId = sourceQueue;
        p.SourceVPortId = from;
        p.DestVPortId = to;
        Bytes b(sizeof(p));
        std::memcpy(b.data(), &p, sizeof(p));
        return Oid(a, NdisRequestSetInformation, OID_RECEIVE_FILTER_MOVE_FILTER, &b).status;
    }

    // Runs `work` while another thread dumps VPort `id` (the switch dump's subtype 1)
    // over and over: the work starts once a dump has run, and two more dumps follow it.
    void DumpVPortWhile(size_t a, ULONG id, const std::function<void()>& work)
    {
        NicCtx* n = nic(a);
        std::atomic<bool> stop{false};
        std::atomic<int> dumps{0};
        std::thread reader([&] {
            g7::MachineScope scope(machine(), 1);
            std::vector<char> text(4 << 20);
            UCHAR request[16] = {};
            const ULONG subtype = 1;
            std::memcpy(request + 4 * DUMP_REQUEST_SELECTOR, &subtype, 4);
            std::memcpy(request + 4 * DUMP_REQUEST_ARGUMENT, &id, 4);
            while (!stop.load()) {
                dump_cursor d;
                dump_cursor_init(&d, text.data(), (ULONG)text.size());
                (void)vswitch_dump(n, request, &d);
                dumps++;
                // The others' turn: with fewer cores than threads, dumps one straight after
                // the other could keep the work from the switch's lock for long.
                std::this_thread::yield();
            }
        });
        // The reader's thread may not have run at all before the work is done.
        while (dumps.load() == 0) std::this_thread::yield();
        work();
        const int during = dumps.load();
        while (dumps.load() < during + 2) std::this_thread::yield();
        stop = true;
        reader.join();
    }

    size_t Traced(const std::string& needle) { return g7::TraceCount(machine(), needle); }
    G7NIC_VSWITCH_CTX* Switch(size_t a) { return nic(a)->VSwitch; }
    G7NIC_VPORT_CTX* VPort(size_t a, ULONG id) { return G7Nic_VPortAt(nic(a), id); }
    std::vector<int> BusCommands(size_t a, ULONG code)
    {
        std::vector<int> results;
        for (const auto& c : bus(a).Commands())
            if (c.code == code) results.push_back(c.result);
        return results;
    }

    ULONG savedFlags_ = 0;
    ULONG savedLevel_ = 0;
};

// --- Capabilities.

struct CapsRow {
    const char* name;
    UCHAR minor;
    bool sriov, preferred, rssOnHost;
    UCHAR switchRevision;  // 0: no SR-IOV blocks at all
    USHORT switchSize;
    ULONG switchCaps;
    ULONG vportLimit;
    bool currentSwitch, currentSriov;
};
const CapsRow kCapsRows[] = {
    {"ndis620", 20, true, true, false, 0, 0, 0, 0, false, false},
    {"ndis630_sriov", 30, true, true, false, 2, 116, 0x15, 60, true, true},
    {"ndis640_sriov_off", 40, false, false, false, 2, 116, 0x15, 60, false, false},
    {"ndis650", 50, true, false, false, 2, 116, 0x55, 60, true, false},
    {"ndis660_rss_on_host", 60, true, true, true, 3, 132, 0x55 | 0x180 | 0xF00, 33, true, true},
};

class SriovCapsTest : public SriovSwitchTest, public ::testing::WithParamInterface<CapsRow> {};

TEST_P(SriovCapsTest, FollowNdisVersionAndKeywords)
{
    const CapsRow& r = GetParam();
    SetNdisVersion(6, r.minor);
    size_t a = AddBusAdapter(SriovChild());
    SetAdapterDword(a, "*SRIOV", r.sriov);
    SetAdapterDword(a, "*SriovPreferred", r.preferred);
    SetAdapterDword(a, "*RssOnHostVPorts", r.rssOnHost);
    ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
    NicCtx* n = nic(a);
    auto* hw = reinterpret_cast<NDIS_NIC_SWITCH_CAPABILITIES*>(&n->HwNicSwitchCapabilities);
    auto* cur = reinterpret_cast<NDIS_NIC_SWITCH_CAPABILITIES*>(&n->CurrentNicSwitchCapabilities);
    auto* sriov = reinterpret_cast<NDIS_SRIOV_CAPABILITIES*>(&n->HwSriovCapabilities);
    auto* curSriov = reinterpret_cast<NDIS_SRIOV_CAPABILITIES*>(&n->CurrentSriovCapabilities);
    EXPECT_EQ(hw->Header.Revision, r.switchRevision);
    if (r.switchRevision != 0) {
        EXPECT_EQ(hw->Header.Size, r.switchSize);
        EXPECT_EQ(hw->NicSwitchCapabilities, r.switchCaps);
        EXPECT_EQ(hw->MaxNumVPorts, r.vportLimit);
        EXPECT_EQ(n->ChildRecord.VPortLimit, r.vportLimit);
        EXPECT_EQ(hw->MaxNumVFs, 4u);
        EXPECT_EQ(sriov->SriovCapabilities, 3u);
        EXPECT_EQ(sriov->Header.Size, 12u);
        EXPECT_EQ(hw->MaxNumQueuePairsPerNonDefaultVPort, r.rssOnHost ? 4u : 1u);
        if (r.rssOnHost) {
            EXPECT_EQ(hw->MaxNumRssCapableNonDefaultPFVPorts, 7u);
        }
    }
    EXPECT_EQ(cur->Header.Revision != 0, r.currentSwitch);
    EXPECT_EQ(curSriov->SriovCapabilities != 0, r.currentSriov);
}
INSTANTIATE_TEST_SUITE_P(Rows, SriovCapsTest, ::testing::ValuesIn(kCapsRows),
                         [](const ::testing::TestParamInfo<CapsRow>& i) { return std::string(i.param.name); });

// --- The switch.

TEST_F(SriovSwitchTest, SwitchRefusesOtherIdsAndShortRequestsAndBuildsDefaultVPort)
{
    size_t a = SriovAdapter();
    EXPECT_EQ(CreateSwitch(a, 1).status, NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(nic(a)->IsVSwitch);
    // The handler copies 552 bytes: 548 (the size the parameters OID accepts) is short.
    EXPECT_EQ(CreateSwitch(a, 0, 1, 548).status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_FALSE(nic(a)->IsVSwitch);
    EXPECT_EQ(Traced("SwitchId: 1 is invalid"), 1u);

    ASSERT_EQ(CreateSwitch(a, 0, 4).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(nic(a)->IsVSwitch);
    G7NIC_VPORT_CTX* v0 = VPort(a, 0);
    ASSERT_NE(v0, nullptr);
    // Without *RssOnHostVPorts the default VPort gets one pair whatever was asked.
    EXPECT_EQ(v0->Params.NumQueuePairs, 1u);
    EXPECT_EQ(v0->fQPairEnabled, 1);
    EXPECT_EQ(v0->ViId, nic(a)->Common.LldPort.ViId);
    EXPECT_EQ(bus(a).VmResourcesInUse(), 1u);

    Bytes shortDelete = NdisHeader(8);
    EXPECT_EQ(Oid(a, NdisRequestSetInformation, OID_NIC_SWITCH_DELETE_SWITCH, &shortDelete).status,
              NDIS_STATUS_INVALID_LENGTH);
    ASSERT_EQ(DeleteSwitch(a).status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(nic(a)->IsVSwitch);
    EXPECT_EQ(VPort(a, 0), nullptr);
    EXPECT_EQ(bus(a).VmResourcesInUse(), 0u);
}

// --- Virtual functions.

TEST_F(SriovSwitchTest, AllocatedVfGetsMacAccessListAndFreeGivesItBack)
{
    size_t a = SriovAdapter();
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    auto [vf, r] = AllocateVf(a);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(vf, 0);
    ASSERT_NE(Switch(a)->VfTable[0], nullptr);
    EXPECT_EQ(Switch(a)->VfTable[0]->Params.RequestorId, 8u);  // segment 0, bus 0, function 8

    // Golden bytes: opcode 0x18 with request and write, PF, VF + 1; three units; four
    // slots with the MAC in the port's.
    Bytes acl;
    for (const auto& cmd : sim(a).MailboxLog())
        if (cmd.size() == 48 && cmd[0] == 0x18) acl = cmd;
    ASSERT_EQ(acl.size(), 48u);
    const ULONG pf = nic(a)->ChildRecord.PfNumber;
    const ULONG port = nic(a)->PortIndex;
    Bytes expected(48, 0);
    G7PutBe32(expected.data(), 0x18A00000u | (pf << 8) | 1);
    G7PutBe32(expected.data() + 4, 3);
    expected[8] = 4;
    std::memcpy(expected.data() + 18 + 8 * port, kVfMac, 6);
    EXPECT_EQ(acl, expected);

    // The free request's header is not looked at: a zeroed one frees the VF too.
    EXPECT_EQ(FreeVf(a, 0, false), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(bus(a).VirtualFunctions().empty());
    EXPECT_EQ(FreeVf(a, 0), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Traced("VFId: 0 is deleted already"), 1u);
    EXPECT_EQ(FreeVf(a, 32), NDIS_STATUS_INVALID_PARAMETER);
    // A free request too short to hold the VF id is refused, not read past its end.
    Bytes shortFree = NdisHeader(8);
    EXPECT_EQ(Oid(a, NdisRequestSetInformation, OID_NIC_SWITCH_FREE_VF, &shortFree).status,
              NDIS_STATUS_INVALID_LENGTH);
}

TEST_F(SriovSwitchTest, VfAllocationFailuresGiveTheVfBackButNeverALiveOne)
{
    size_t a = SriovAdapter();
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    bus(a).InjectCommandFailure(G7_ALLOC_VFS, -28, 0, 1);
    EXPECT_EQ(AllocateVf(a).second.status, NDIS_STATUS_NOT_SUPPORTED);
    // The MAC list refused: the VF goes back (command 88).
    sim(a).InjectMailboxFailureWhen([](const uint8_t* c, ULONG) { return c[0] == G7_FW_VF_MAC_ACL_OPCODE; }, -5, 1);
    EXPECT_EQ(AllocateVf(a).second.status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(BusCommands(a, G7_FREE_VF).size(), 1u);
    EXPECT_TRUE(bus(a).VirtualFunctions().empty());
    // An id beyond the table: given back, the request fails.
    bus(a).SetCommandHandler(G7_ALLOC_VFS, [](g7::BusChild&, ULONG, void* block) {
        ULONG* id;
        std::memcpy(&id, static_cast<UCHAR*>(block) + 0x30, sizeof(id));
        *id = 32;
        return 0;
    });
    EXPECT_EQ(AllocateVf(a).second.status, NDIS_STATUS_FAILURE);
    ASSERT_EQ(BusCommands(a, G7_FREE_VF).size(), 2u);
    bus(a).SetCommandHandler(G7_ALLOC_VFS, {});
    // The id of a VF the switch holds already: refused, and that VF keeps its allocation.
    ASSERT_EQ(AllocateVf(a).first, 0);
    G7NIC_VF_CTX* live = Switch(a)->VfTable[0];
    bus(a).SetCommandHandler(G7_ALLOC_VFS, [](g7::BusChild&, ULONG, void* block) {
        ULONG* id;
        std::memcpy(&id, static_cast<UCHAR*>(block) + 0x30, sizeof(id));
        *id = 0;
        return 0;
    });
    EXPECT_EQ(AllocateVf(a).second.status, NDIS_STATUS_FAILURE);
    bus(a).SetCommandHandler(G7_ALLOC_VFS, {});
    EXPECT_EQ(BusCommands(a, G7_FREE_VF).size(), 2u);
    EXPECT_EQ(bus(a).VirtualFunctions().size(), 1u);
    EXPECT_EQ(Switch(a)->VfTable[0], live);
    EXPECT_EQ(FreeVf(a, 0), NDIS_STATUS_SUCCESS);
}

TEST_F(SriovSwitchTest, ConfigSpaceResetIdsAndBars)
{
    size_t a = SriovAdapter();
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(AllocateVf(a).first, 0);

    auto read = [&](ULONG vf, ULONG offset, ULONG length, NDIS_STATUS* status) {
        Bytes b = NdisHeader(20 + length);
        PutField<USHORT>(b, 4, static_cast<USHORT>(vf));
        PutField<ULONG>(b, 8, offset);
        PutField<ULONG>(b, 12, length);
        PutField<ULONG>(b, 16, 20);
        *status = Oid(a, NdisRequestMethod, OID_SRIOV_READ_VF_CONFIG_SPACE, &b, 20).status;
        return Bytes(b.begin() + 20, b.end());
    };
    NDIS_STATUS st;
    Bytes head = read(0, 0, 4, &st);
    ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Get<USHORT>(head, 0), G7NIC_PCI_VENDOR_ID);
    Bytes own = read(0, 2, 2, &st);
    EXPECT_EQ(Get<USHORT>(own, 0), 0x1F34);  // the VF's own device id, unchanged
    read(5, 0, 4, &st);
    EXPECT_EQ(st, NDIS_STATUS_INVALID_PARAMETER);

    // Reset: Device Control bit 15 at the PCI Express capability + 8.
    Bytes reset = NdisHeader(6);
    PutField<USHORT>(reset, 4, 0);
    EXPECT_EQ(Oid(a, NdisRequestSetInformation, OID_SRIOV_RESET_VF, &reset).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bus(a).VirtualFunctionResets(0), 1u);
    EXPECT_EQ(Traced("Reset Completed for VFId:0"), 1u);
    // A capability list that loops back on itself ends the walk: no reset, success.
    bus(a).SetVirtualFunctionConfig(0, 0x50, {0x11, 0x40});
    bus(a).SetVirtualFunctionConfig(0, 0x70, {0x05, 0x00});
    EXPECT_EQ(Oid(a, NdisRequestSetInformation, OID_SRIOV_RESET_VF, &reset).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bus(a).VirtualFunctionResets(0), 1u);
    EXPECT_EQ(Traced("capability list does not end"), 1u);
    // A list without a PCI Express capability, or no list at all: success, and nothing
    // written (no reset).
    for (UCHAR first : {UCHAR{0x50}, UCHAR{0x00}}) {
        SCOPED_TRACE(static_cast<int>(first));
        bus(a).SetVirtualFunctionConfig(0, 0x34, {first});
        bus(a).SetVirtualFunctionConfig(0, 0x50, {0x01, 0x60});  // power management
        bus(a).SetVirtualFunctionConfig(0, 0x60, {0x05, 0x00});  // MSI, the last
        const size_t writes = BusCommands(a, G7_WRITE_VF_CONFIG).size();
        EXPECT_EQ(Oid(a, NdisRequestSetInformation, OID_SRIOV_RESET_VF, &reset).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(bus(a).VirtualFunctionResets(0), 1u);
        EXPECT_EQ(BusCommands(a, G7_WRITE_VF_CONFIG).size(), writes);
    }

    // Vendor and device id: the upper half of command 28's word, bits 8-10 cleared, 11 set.
    Bytes ids = NdisHeader(10);
    ASSERT_EQ(Oid(a, NdisRequestMethod, OID_SRIOV_VF_VENDOR_DEVICE_ID, &ids).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Get<USHORT>(ids, 6), G7NIC_PCI_VENDOR_ID);
    EXPECT_EQ(Get<USHORT>(ids, 8), 0x1834);

    // BAR resources of VF 0 at BAR 2; an index of 6 and a descriptor past the buffer are refused.
    auto bar = [&](USHORT index, ULONG at, size_t size) {
        Bytes b = NdisHeader(size);
        PutField<USHORT>(b, 4, 0);
        PutField<USHORT>(b, 6, index);
        PutField<ULONG>(b, 8, at);
        NDIS_STATUS s = Oid(a, NdisRequestMethod, OID_SRIOV_BAR_RESOURCES, &b, 12).status;
        return std::make_pair(s, b);
    };
    auto [barStatus, barBytes] = bar(2, 16, 32);
    ASSERT_EQ(barStatus, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Get<ULONG>(barBytes, 16), 0x103u);
    EXPECT_EQ(Get<ULONG64>(barBytes, 20), 0xE0000000u);
    EXPECT_EQ(Get<ULONG>(barBytes, 28), 0x2000u);
    EXPECT_EQ(bar(6, 16, 32).first, NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bar(2, 20, 32).first, NDIS_STATUS_INVALID_PARAMETER);

    // Probed BARs: a 24-byte buffer is told 32.
    Bytes probed = NdisHeader(24);
    g7::NdisOidResult pr = Oid(a, NdisRequestQueryInformation, OID_SRIOV_PROBED_BARS, &probed);
    EXPECT_EQ(pr.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(pr.bytes_needed, 32u);
    probed = NdisHeader(64);
    PutField<ULONG>(probed, 4, 8);
    pr = Oid(a, NdisRequestQueryInformation, OID_SRIOV_PROBED_BARS, &probed);
    ASSERT_EQ(pr.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Get<ULONG>(probed, 8 + 4 * 5), 0xF0000050u);
}

TEST_F(SriovSwitchTest, BarStartIsBasePlusVfTimesSize)
{
    // VF 3 of BAR 2 with base 0xE000000C and 0x2000 per VF starts at 0xE0006000.
    size_t a = SriovAdapter();
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    for (int i = 0; i < 4; i++) ASSERT_EQ(AllocateVf(a).first, i);
    Bytes b = NdisHeader(32);
    PutField<USHORT>(b, 4, 3);
    PutField<USHORT>(b, 6, 2);
    PutField<ULONG>(b, 8, 16);
    ASSERT_EQ(Oid(a, NdisRequestMethod, OID_SRIOV_BAR_RESOURCES, &b, 12).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Get<ULONG64>(b, 20), 0xE0006000u);
    EXPECT_EQ(Get<ULONG>(b, 28), 0x2000u);
}

// --- VPorts.

TEST_F(SriovSwitchTest, VPortIdsFunctionsAndRssBound)
{
    size_t a = SriovAdapter({{"*RssOnHostVPorts", 1}});
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    const ULONG limit = reinterpret_cast<NDIS_NIC_SWITCH_CAPABILITIES*>(&nic(a)->HwNicSwitchCapabilities)->MaxNumVPorts;
    EXPECT_EQ(CreateVPort(a, 0, 0xFFFF, 1), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CreateVPort(a, limit, 0xFFFF, 1), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CreateVPort(a, 2, 3, 1), NDIS_STATUS_INVALID_PARAMETER);  // no VF 3
    EXPECT_EQ(Traced("VFId: 3 is invalid for VPortId: 2"), 1u);
    ASSERT_EQ(CreateVPort(a, 7, 0xFFFF, 2), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(CreateVPort(a, 7, 0xFFFF, 2), NDIS_STATUS_INVALID_PARAMETER);  // taken
    EXPECT_TRUE(VPort(a, 7)->fvRssEnabled);
    // Two pairs take an RSS key index of their own, given back at deletion.
    EXPECT_EQ(bus(a).RssKeyIndexesTaken().size(), 1u);
    ASSERT_EQ(CreateVPort(a, 8, 0xFFFF, 2), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(VPort(a, 8)->fvRssEnabled);
    EXPECT_EQ(Traced("VPortId: 8 is exceeding the MaxRssCapableVPorts: 7"), 1u);
    EXPECT_EQ(DeleteVPort(a, 7), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(bus(a).RssKeyIndexesTaken().empty());
    EXPECT_EQ(DeleteVPort(a, 7), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DeleteVPort(a, 8), NDIS_STATUS_SUCCESS);
}

// The state and the moderation of a new VPort are words of the request: a value neither
// enumeration names is refused before anything is made (read as the enumeration, it is
// undefined behaviour, and the VPort would keep it).
TEST_F(SriovSwitchTest, ACreateWithAStateOrModerationNoneNamesIsRefused)
{
    size_t a = SriovAdapter({{"*RssOnHostVPorts", 1}});
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    struct Case {
        ULONG state, moderation;
        NDIS_STATUS status;
    };
    const Case cases[] = {
        {44, 0, NDIS_STATUS_INVALID_PARAMETER},
        {NdisNicSwitchVPortStateMaximum, 0, NDIS_STATUS_INVALID_PARAMETER},
        {0, 0xFFFFFFFF, NDIS_STATUS_INVALID_PARAMETER},
        {NdisNicSwitchVPortStateDeactivated, NdisNicSwitchVPortInterruptModerationOff, NDIS_STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << " " << c.moderation);
        NDIS_NIC_SWITCH_VPORT_PARAMETERS p = virttest::VPortParams(3);
        p.AttachedFunctionId = 0xFFFF;
        p.NumQueuePairs = 1;
        p.ProcessorAffinity.Mask = 1;
        Bytes b = virttest::VPortRequest(p);
        std::memcpy(b.data() + offsetof(NDIS_NIC_SWITCH_VPORT_PARAMETERS, VPortState), &c.state, sizeof(ULONG));
        std::memcpy(b.data() + offsetof(NDIS_NIC_SWITCH_VPORT_PARAMETERS, InterruptModeration), &c.moderation,
                    sizeof(ULONG));
        EXPECT_EQ(Oid(a, NdisRequestMethod, OID_NIC_SWITCH_CREATE_VPORT, &b).status, c.status);
        EXPECT_EQ(VPort(a, 3) != nullptr, c.status == NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(DeleteVPort(a, 3), NDIS_STATUS_SUCCESS);
}

TEST_F(SriovSwitchTest, ActivationBuildsPairsOnTheAffinitysProcessors)
{
    size_t a = SriovAdapter({{"*RssOnHostVPorts", 1}});
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 1, 0xFFFF, 3, 0b1011), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(VPort(a, 1)->fQPairEnabled, 0);  // creation builds no queues
    ASSERT_EQ(Activate(a, 1), NDIS_STATUS_SUCCESS);
    G7NIC_VPORT_CTX* v = VPort(a, 1);
    EXPECT_EQ(v->fQPairEnabled, 1);
    EXPECT_EQ(Traced("No filter set on VPortId: 1"), 1u);
    EXPECT_EQ(SetVPort(a, 1, 0x100000, 0, 0, 0b1011), NDIS_STATUS_SUCCESS);
    // With RSS the VPort's processors follow RSS; without it the affinity's bits.
    v->fvRssEnabled = 0;
    G7Nic_SetVPortProcessors(nic(a), v);
    v->fvRssEnabled = 1;
    const UCHAR want[3] = {0, 1, 3};
    for (int i = 0; i < 3; i++) {
        const NicRespQue& q = v->QPairs[i].RxQueue;
        EXPECT_NE(q.Header.Flags & G7NIC_QUE_ACTIVE, 0u);
        EXPECT_EQ(q.TargetProcessor.Number, want[i]) << "pair " << i;
        // Both of the queue's DPCs run there (a DPC names its target as index + 1).
        EXPECT_EQ(q.Interrupt.Dpc.Number, want[i] + 1) << "pair " << i;
        EXPECT_EQ(q.FreeList[0].RefillDpc.Number, want[i] + 1) << "pair " << i;
    }
    NicTxQue* tx[16];
    NicRespQue* rx[16];
    EXPECT_EQ(G7Nic_VPortHostQueuePairs(nic(a), 1, tx, rx, 16), 3u);
    EXPECT_EQ(DeleteVPort(a, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bus(a).VmResourcesInUse(), 1u);  // the default VPort's
}

TEST_F(SriovSwitchTest, FailedActivationUndoesEveryPairBuilt)
{
    size_t a = SriovAdapter({{"*RssOnHostVPorts", 1}});
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 1, 0xFFFF, 3), NDIS_STATUS_SUCCESS);
    const size_t before = bus(a).VmResourcesInUse();
    // The third pair's transmit queue is refused by the firmware.
    int egress = 0;
    sim(a).InjectMailboxFailureWhen(
        [&egress](const uint8_t* c, ULONG) {
            return c[0] == G7NIC_FW_OP_ETH_EGRESS && (G7FwCmdAction(c) & G7NIC_FW_ACT_ALLOC) != 0 && ++egress == 3;
        },
        -5, 1);
    EXPECT_NE(Activate(a, 1), NDIS_STATUS_SUCCESS);
    G7NIC_VPORT_CTX* v = VPort(a, 1);
    EXPECT_EQ(v->fQPairEnabled, 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(v->QPairs[i].RxQueue.Header.Flags & G7NIC_QUE_ACTIVE, 0u) << i;
    EXPECT_EQ(bus(a).VmResourcesInUse(), before);
    // The next request to activate it builds its pairs, once.
    ASSERT_EQ(Activate(a, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(v->fQPairEnabled, 1);
    for (int i = 0; i < 3; i++) EXPECT_NE(v->QPairs[i].RxQueue.Header.Flags & G7NIC_QUE_ACTIVE, 0u) << i;
    const size_t running = bus(a).VmResourcesInUse();
    ASSERT_EQ(Activate(a, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bus(a).VmResourcesInUse(), running);
    EXPECT_EQ(DeleteVPort(a, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bus(a).VmResourcesInUse(), before);
}

TEST_F(SriovSwitchTest, AVPortWhoseActivationFailedIsDeletedWithoutTouchingQueues)
{
    size_t a = SriovAdapter({{"*RssOnHostVPorts", 1}});
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 1, 0xFFFF, 2), NDIS_STATUS_SUCCESS);
    const size_t before = bus(a).VmResourcesInUse();
    sim(a).InjectMailboxFailureWhen(
        [](const uint8_t* c, ULONG) {
            return c[0] == G7NIC_FW_OP_ETH_EGRESS && (G7FwCmdAction(c) & G7NIC_FW_ACT_ALLOC) != 0;
        },
        -5, 1);
    EXPECT_NE(Activate(a, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(DeleteVPort(a, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bus(a).VmResourcesInUse(), before);
}

TEST_F(SriovSwitchTest, SeventeenPairsAreRefusedWithNothingStored)
{
    size_t a = SriovAdapter({{"*RssOnHostVPorts", 1}});
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 1, 0xFFFF, 1), NDIS_STATUS_SUCCESS);
    EXPECT_NE(SetVPort(a, 1, 0x800000, 17), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(VPort(a, 1)->Params.NumQueuePairs, 1u);
    // The next activation builds the one pair it has, nothing past the 16.
    ASSERT_EQ(Activate(a, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(VPort(a, 1)->Params.NumQueuePairs, 1u);
    // Changing the count of a running VPort rebuilds its pairs.
    ASSERT_EQ(SetVPort(a, 1, 0x800000, 2), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(VPort(a, 1)->Params.NumQueuePairs, 2u);
    EXPECT_EQ(VPort(a, 1)->fQPairEnabled, 1);
    EXPECT_EQ(DeleteVPort(a, 1), NDIS_STATUS_SUCCESS);
}

TEST_F(SriovSwitchTest, WithoutRssOnHostVPortsAPairChangeDoesNothing)
{
    size_t a = SriovAdapter();
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 1, 0xFFFF, 4), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(VPort(a, 1)->Params.NumQueuePairs, 1u);
    EXPECT_EQ(SetVPort(a, 1, 0x800000, 2), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(VPort(a, 1)->Params.NumQueuePairs, 1u);
}

// --- Filters.

TEST_F(SriovSwitchTest, FilterLimitAndSetBeforeActivation)
{
    size_t a = SriovAdapter();
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 1, 0xFFFF, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(SetFilter(a, 1, 61, kHostMac), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Traced("FilterId: 61 is exceeding the limit (60)"), 1u);
    ASSERT_EQ(SetFilter(a, 1, 5, kHostMac), NDIS_STATUS_SUCCESS);
    G7NIC_VPORT_CTX* v = VPort(a, 1);
    EXPECT_EQ(v->QPairs[0].RxQueue.VmqMacFilterBitmap, 1ULL << 4);
    EXPECT_EQ(nic(a)->RxFilters[4].OwnerVPort, v);
    EXPECT_EQ(nic(a)->RxFilters[4].Started, 0);
    ASSERT_EQ(Activate(a, 1), NDIS_STATUS_SUCCESS);
    EXPECT_NE(nic(a)->RxFilters[4].Started, 0);
    ASSERT_EQ(ClearFilter(a, 5), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(v->QPairs[0].RxQueue.VmqMacFilterBitmap, 0u);
    EXPECT_EQ(nic(a)->RxFilters[4].OwnerVPort, nullptr);
    EXPECT_EQ(ClearFilter(a, 5), NDIS_STATUS_INVALID_PARAMETER);
}

// NDIS clears a VPort's filters before deleting it; one left set is freed with the VPort
// (the halt that follows walks the slots' owners) and its slot can be taken again.
TEST_F(SriovSwitchTest, DeletingAVPortFreesTheFiltersItStillOwns)
{
    const struct {
        const char* what;
        bool rss;
        bool activate;
    } cases[] = {
        {"activated, without RSS", false, true},
        {"activated, with RSS", true, true},
        {"never activated", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t a = SriovAdapter({{"*RssOnHostVPorts", c.rss ? 1u : 0u}});
        ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(CreateVPort(a, 1, 0xFFFF, 2), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(SetFilter(a, 1, 5, kHostMac), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(SetFilter(a, 1, 9, kVfMac), NDIS_STATUS_SUCCESS);
        if (c.activate) {
            ASSERT_EQ(Activate(a, 1), NDIS_STATUS_SUCCESS);
        }
        const size_t entries = sim(a).MacEntries().size();
        ASSERT_EQ(DeleteVPort(a, 1), NDIS_STATUS_SUCCESS);
        for (ULONG slot : {4u, 8u}) {
            EXPECT_EQ(nic(a)->RxFilters[slot].OwnerVPort, nullptr) << slot;
            EXPECT_EQ(nic(a)->RxFilters[slot].UsageCount, 0) << slot;
            EXPECT_EQ(nic(a)->RxFilters[slot].Started, 0) << slot;
        }
        // Without RSS the filters held the adapter's address entries.
        if (!c.rss) {
            EXPECT_LT(sim(a).MacEntries().size(), entries);
        }
        ASSERT_EQ(CreateVPort(a, 2, 0xFFFF, 1), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(SetFilter(a, 2, 5, kHostMac), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(nic(a)->RxFilters[4].OwnerVPort, VPort(a, 2));
        DropAdapters();
    }
}

// A halt after a fatal error frees the switch without a command to the dead adapter; a
// shutdown stops the VPorts' queues itself (NDIS deletes nothing after it), so that the
// halt after it, with the function detached, has nothing to tell the bus either.
TEST_F(SriovSwitchTest, AHaltAfterAFatalErrorOrAShutdownFreesTheSwitchWithoutDrivingTheAdapter)
{
    for (bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "shutdown" : "fatal error");
        size_t a = SriovAdapter();
        ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(CreateVPort(a, 1, 0xFFFF, 2), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(SetFilter(a, 1, 5, kHostMac), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(Activate(a, 1), NDIS_STATUS_SUCCESS);
        ASSERT_FALSE(g7::NdisSharedMemoryAllocations(ndis(a)).empty());
        if (shutdown) {
            g7::NdisShutdownAdapter(ndis(a), NdisShutdownPowerOff);
            OnlyHaltFollows(a);
            EXPECT_TRUE(sim(a).Queues().empty());
        } else {
            ASSERT_EQ(bus(a).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
        }
        bus(a).ClearCommands();
        HaltAdapter(a);
        for (ULONG code : bus(a).CommandCodes())
            EXPECT_TRUE(!shutdown && (code == G7_DISCONNECT_INTERRUPT || code == G7_REGISTER_CALLBACK ||
                                      code == G7_REGISTER_LINK_CALLBACK || code == G7_FREE_CHILD_RESOURCES))
                << code;
        EXPECT_TRUE(g7::NdisSharedMemoryAllocations(ndis(a)).empty());
        DropAdapters();
    }
}

// The default VPort takes an RSS key index of its own for more than one pair: the
// switch's deletion, and a halt with the switch still there, give it back, also once the
// VPort is back to one pair.
TEST_F(SriovSwitchTest, TheDefaultVPortsOwnRssKeyIndexGoesBackWithTheSwitchOrAtAHalt)
{
    for (bool halt : {true, false}) {
        for (ULONG pairsAtEnd : {2u, 1u}) {
            SCOPED_TRACE(testing::Message() << (halt ? "halt, " : "deletion, ") << pairsAtEnd << " pairs");
            size_t a = SriovAdapter({{"*RssOnHostVPorts", 1}});
            ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
            ASSERT_TRUE(bus(a).RssKeyIndexesTaken().empty());
            ASSERT_EQ(SetVPort(a, 0, 0x800000, 2), NDIS_STATUS_SUCCESS);
            ASSERT_EQ(bus(a).RssKeyIndexesTaken().size(), 1u);
            if (pairsAtEnd == 1) {
                ASSERT_EQ(SetVPort(a, 0, 0x800000, 1), NDIS_STATUS_SUCCESS);
            }
            if (halt) {
                HaltAdapter(a);
            } else {
                ASSERT_EQ(DeleteSwitch(a).status, NDIS_STATUS_SUCCESS);
            }
            EXPECT_TRUE(bus(a).RssKeyIndexesTaken().empty());
            DropAdapters();
        }
    }
}

// A function's PF-VF channel opens only through its own VPort with NDK. Once NDIS deleted
// that VPort, the id may go to another owner's VPort (the host's here, NDK on): the
// function must not open its channel through it.
TEST_F(SriovSwitchTest, AFunctionWhoseVPortIsGoneCannotOpenItsChannelThroughTheIdsNextOwner)
{
    size_t a = SriovAdapter();
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    NicCtx* n = nic(a);
    const UCHAR savedNdk = n->NdkEnabled;
    n->NdkEnabled = 1;
    const ULONG savedFlags = WindbgTraceFlags;
    WindbgTraceFlags |= TRACE_FLAG_PFVF;
    ASSERT_EQ(AllocateVf(a).first, 0);
    ASSERT_EQ(AllocateVf(a).first, 1);
    const Bytes init(PFVF_IWARP_MSG_SIZE, 0);
    auto refusedForItsVPort = [&](ULONG vf) {
        const size_t before = Traced("NDK not enabled on VPORT");
        const NTSTATUS status = PfVf_Pf_Iwarp_Init(n, vf, init.data());
        return status == NDIS_STATUS_ADAPTER_NOT_READY && Traced("NDK not enabled on VPORT") == before + 1;
    };
    constexpr size_t kRev2 = NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2;
    ASSERT_EQ(CreateVPort(a, 2, 0, 1, 1, kRev2, true), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Switch(a)->VPortNdkEnabled[2], 1);
    EXPECT_FALSE(refusedForItsVPort(0)) << "its own VPort is its way in";
    ASSERT_EQ(DeleteVPort(a, 2), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 2, 0xFFFF, 1, 1, kRev2, true), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Switch(a)->VPortNdkEnabled[2], 1);
    EXPECT_TRUE(refusedForItsVPort(0)) << "the host's VPort";
    EXPECT_EQ(PfVf_Pf_FindChannel(n, 0), nullptr);
    // Nor through another function's VPort, whatever index it holds.
    EXPECT_EQ(DeleteVPort(a, 2), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 3, 1, 1, 1, kRev2, true), NDIS_STATUS_SUCCESS);
    Switch(a)->VfTable[0]->VPortIndex = 3;
    EXPECT_TRUE(refusedForItsVPort(0)) << "function 1's VPort";
    EXPECT_EQ(DeleteVPort(a, 3), NDIS_STATUS_SUCCESS);
    WindbgTraceFlags = savedFlags;
    n->NdkEnabled = savedNdk;
}

TEST_F(SriovSwitchTest, FilterMovesHostToVfAndBack)
{
    size_t a = SriovAdapter();
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(AllocateVf(a).first, 0);
    ASSERT_EQ(CreateVPort(a, 2, 0, 1), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetFilter(a, 0, 5, kVfMac), NDIS_STATUS_SUCCESS);
    ASSERT_NE(nic(a)->RxFilters[4].Started, 0);
    EXPECT_EQ(MoveFilter(a, 5, 0, 2, 1), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Traced("SourceQueueId:1 or DestQueueId:0 invalid"), 1u);

    ASSERT_EQ(MoveFilter(a, 5, 0, 2), NDIS_STATUS_SUCCESS);
    G7NIC_VF_CTX* vf = Switch(a)->VfTable[0];
    ASSERT_NE(vf->VfFilterParams, nullptr);
    EXPECT_EQ(nic(a)->RxFilters[4].UsageCount, 0);
    EXPECT_EQ(VPort(a, 0)->QPairs[0].RxQueue.VmqMacFilterBitmap & (1ULL << 4), 0u);
    // The VF holds one parked filter: a second moved onto it is refused and stays
    // where it was, running, and the first stays parked.
    ASSERT_EQ(SetFilter(a, 0, 6, kHostMac), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(MoveFilter(a, 6, 0, 2), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(nic(a)->RxFilters[5].OwnerVPort, VPort(a, 0));
    EXPECT_NE(nic(a)->RxFilters[5].Started, 0);
    ASSERT_NE(vf->VfFilterParams, nullptr);
    EXPECT_EQ(vf->VfFilterParams->FilterId, 5u);
    // Only the filter parked there comes back from the VF: naming another is refused.
    EXPECT_EQ(MoveFilter(a, 6, 2, 0), NDIS_STATUS_INVALID_PARAMETER);
    ASSERT_NE(vf->VfFilterParams, nullptr);
    // Back to the host VPort: its slot is taken again from the parked copy, with its own
    // address, and started.
    ASSERT_EQ(MoveFilter(a, 5, 2, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(vf->VfFilterParams, nullptr);
    EXPECT_EQ(nic(a)->RxFilters[4].OwnerVPort, VPort(a, 0));
    EXPECT_NE(nic(a)->RxFilters[4].Started, 0);
    EXPECT_EQ(std::memcmp(nic(a)->RxFilters[4].Destination, kVfMac, 6), 0);
    EXPECT_NE(VPort(a, 0)->QPairs[0].RxQueue.VmqMacFilterBitmap & (1ULL << 4), 0u);
    EXPECT_EQ(ClearFilter(a, 5), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ClearFilter(a, 6), NDIS_STATUS_SUCCESS);
}

// A filter parked for a function carries its VLAN to that function's entry of the
// switch (which the function reads as its own VLAN), also when NDIS moves it on from one
// function's VPort to another's, where the function it left loses it; taken back by a
// host VPort it steers with its VLAN.
TEST_F(SriovSwitchTest, AParkedFilterGivesItsVlanToTheFunctionItIsParkedFor)
{
    size_t a = SriovAdapter({{"*VMQVlanFiltering", 1}});
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(AllocateVf(a).first, 0);
    ASSERT_EQ(AllocateVf(a).first, 1);
    ASSERT_EQ(CreateVPort(a, 2, 0, 1), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 3, 1, 1), NDIS_STATUS_SUCCESS);
    Bytes set = virttest::MacVlanFilterRequest(0, 5, kVfMac, 100);
    ASSERT_EQ(Oid(a, NdisRequestMethod, OID_RECEIVE_FILTER_SET_FILTER, &set).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic(a)->RxFilters[4].VlanId, 100);

    struct Step {
        ULONG from, to;
        USHORT vlan0, vlan1;  // the switch's VLAN entries of functions 0 and 1 after it
    } steps[] = {{0, 2, 100, 0}, {2, 3, 0, 100}};
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.from << " -> " << s.to);
        ASSERT_EQ(MoveFilter(a, 5, s.from, s.to), NDIS_STATUS_SUCCESS);
        G7NIC_VF_CTX* parked = VPort(a, s.to)->pVF;
        ASSERT_NE(parked->VfFilterParams, nullptr);
        EXPECT_EQ(parked->VlanId, 100u);
        EXPECT_EQ(Switch(a)->VfVlanIds[0], s.vlan0);
        EXPECT_EQ(Switch(a)->VfVlanIds[1], s.vlan1);
    }
    EXPECT_EQ(Switch(a)->VfTable[0]->VfFilterParams, nullptr);
    ASSERT_EQ(MoveFilter(a, 5, 3, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Switch(a)->VfTable[1]->VfFilterParams, nullptr);
    EXPECT_EQ(Switch(a)->VfVlanIds[1], 0);
    EXPECT_EQ(nic(a)->RxFilters[4].VlanId, 100);
    EXPECT_NE(nic(a)->RxFilters[4].Started, 0);
    EXPECT_EQ(ClearFilter(a, 5), NDIS_STATUS_SUCCESS);
}

// A parked filter is cleared like any other, and goes with the VF's VPort: either way the
// function's VLAN goes with it, so the PF no longer hands it to the function. One set
// directly on a VF's VPort is parked as a moved one is (no slot, no entry in the PF's
// tables) and can be moved to a host VPort.
TEST_F(SriovSwitchTest, AParkedFilterIsClearedOrGoesWithTheVfsVPortAndOneSetThereIsParked)
{
    size_t a = SriovAdapter({{"*VMQVlanFiltering", 1}});
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(AllocateVf(a).first, 0);
    ASSERT_EQ(CreateVPort(a, 2, 0, 1), NDIS_STATUS_SUCCESS);
    G7NIC_VF_CTX* vf = Switch(a)->VfTable[0];
    auto parkWithVlan = [&] {
        Bytes set = virttest::MacVlanFilterRequest(0, 5, kVfMac, 100);
        ASSERT_EQ(Oid(a, NdisRequestMethod, OID_RECEIVE_FILTER_SET_FILTER, &set).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(MoveFilter(a, 5, 0, 2), NDIS_STATUS_SUCCESS);
        ASSERT_NE(vf->VfFilterParams, nullptr);
        ASSERT_EQ(Switch(a)->VfVlanIds[0], 100);
    };
    // The VLAN the PF gives the function in its adapter information block.
    auto handedVlan = [&] {
        UCHAR info[PFVF_INFO_SIZE] = {};
        EXPECT_EQ(PfVf_Pf_AdapterInfo(nic(a), 0, info, sizeof(info)), NDIS_STATUS_SUCCESS);
        return PfVfGet16(info + PFVF_INFO_VLAN);
    };
    auto unparked = [&] {
        EXPECT_EQ(vf->VfFilterParams, nullptr);
        EXPECT_EQ(vf->VlanId, 0);
        EXPECT_EQ(Switch(a)->VfVlanIds[0], 0);
        EXPECT_EQ(handedVlan(), 0);
    };

    ASSERT_NO_FATAL_FAILURE(parkWithVlan());
    EXPECT_EQ(handedVlan(), 100);
    EXPECT_EQ(ClearFilter(a, 5), NDIS_STATUS_SUCCESS);
    unparked();
    EXPECT_EQ(ClearFilter(a, 5), NDIS_STATUS_INVALID_PARAMETER);

    ASSERT_NO_FATAL_FAILURE(parkWithVlan());
    EXPECT_EQ(DeleteVPort(a, 2), NDIS_STATUS_SUCCESS);
    unparked();

    ASSERT_EQ(CreateVPort(a, 2, 0, 1), NDIS_STATUS_SUCCESS);
    const size_t entries = sim(a).MacEntries().size();
    ASSERT_EQ(SetFilter(a, 2, 7, kVfMac), NDIS_STATUS_SUCCESS);
    ASSERT_NE(vf->VfFilterParams, nullptr);
    EXPECT_EQ(vf->VfFilterParams->FilterId, 7u);
    EXPECT_EQ(nic(a)->RxFilters[6].UsageCount, 0);
    EXPECT_EQ(nic(a)->RxFilters[6].OwnerVPort, nullptr);
    EXPECT_EQ(sim(a).MacEntries().size(), entries);
    // One parked filter per VF, whichever way it came.
    EXPECT_EQ(SetFilter(a, 2, 8, kHostMac), NDIS_STATUS_RESOURCES);
    // A FilterId parked on a VF is not set again elsewhere while it is.
    EXPECT_EQ(SetFilter(a, 0, 7, kHostMac), NDIS_STATUS_INVALID_PARAMETER);
    ASSERT_EQ(MoveFilter(a, 7, 2, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(vf->VfFilterParams, nullptr);
    EXPECT_EQ(nic(a)->RxFilters[6].OwnerVPort, VPort(a, 0));
    EXPECT_NE(nic(a)->RxFilters[6].Started, 0);
    EXPECT_EQ(ClearFilter(a, 7), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(DeleteVPort(a, 2), NDIS_STATUS_SUCCESS);
}

// A filter set on a VPort whose activation failed is not started: its pairs have no
// queue (a filter started there would steer to queue 0, another owner's). It starts once
// the VPort's pairs run.
TEST_F(SriovSwitchTest, AFilterStartsOnlyOnAVPortWhosePairsRun)
{
    size_t a = SriovAdapter();
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 1, 0xFFFF, 1), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 2, 0xFFFF, 1), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Activate(a, 2), NDIS_STATUS_SUCCESS);
    sim(a).InjectMailboxFailureWhen(
        [](const uint8_t* c, ULONG) {
            return c[0] == G7NIC_FW_OP_ETH_EGRESS && (G7FwCmdAction(c) & G7NIC_FW_ACT_ALLOC) != 0;
        },
        -5, 1);
    ASSERT_NE(Activate(a, 1), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(VPort(a, 1)->Params.VPortState, NdisNicSwitchVPortStateActivated);
    ASSERT_EQ(SetFilter(a, 1, 5, kHostMac), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic(a)->RxFilters[4].Started, 0);
    // Nor when moved there from a VPort where it ran.
    ASSERT_EQ(SetFilter(a, 2, 6, kVfMac), NDIS_STATUS_SUCCESS);
    ASSERT_NE(nic(a)->RxFilters[5].Started, 0);
    ASSERT_EQ(MoveFilter(a, 6, 2, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic(a)->RxFilters[5].Started, 0);
    EXPECT_EQ(nic(a)->RxFilters[5].OwnerVPort, VPort(a, 1));
    // Activated with its pairs, the VPort starts its lowest filter on its own queue.
    ASSERT_EQ(Activate(a, 1), NDIS_STATUS_SUCCESS);
    EXPECT_NE(nic(a)->RxFilters[4].Started, 0);
    EXPECT_EQ(ClearFilter(a, 5), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ClearFilter(a, 6), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(DeleteVPort(a, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(DeleteVPort(a, 2), NDIS_STATUS_SUCCESS);
}

// Between host VPorts a filter's steering moves with it. Where the two differ in RSS (a
// VI of its own against a first pair's queue) the slot is given back and taken again in
// the destination's form; where they are alike the slot stays as it is.
TEST_F(SriovSwitchTest, HostToHostMovesRetakeTheSlotOnlyWhenTheirRssDiffers)
{
    // RSS-capable VPorts end at 7: VPort 7 has its own VI, 8 and 9 have none.
    size_t a = SriovAdapter({{"*RssOnHostVPorts", 1}});
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    for (ULONG id : {7u, 8u, 9u}) {
        ASSERT_EQ(CreateVPort(a, id, 0xFFFF, 1), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(Activate(a, id), NDIS_STATUS_SUCCESS);
    }
    ASSERT_TRUE(VPort(a, 7)->fvRssEnabled);
    ASSERT_FALSE(VPort(a, 8)->fvRssEnabled);
    ASSERT_EQ(SetFilter(a, 7, 5, kHostMac), NDIS_STATUS_SUCCESS);
    const G7NIC_RX_FILTER& f = nic(a)->RxFilters[4];

    struct Step {
        ULONG from, to;
        bool retaken;  // released and taken again (the RSS settings differ)
    } steps[] = {{7, 8, true}, {8, 9, false}, {9, 7, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.from << " -> " << s.to);
        const size_t retakes = Traced("and DST vRSS:");
        const LONG entryBefore = f.DestIdx;
        ASSERT_EQ(MoveFilter(a, 5, s.from, s.to), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Traced("and DST vRSS:") - retakes, s.retaken ? 1u : 0u);
        EXPECT_EQ(f.UsageCount, 1);
        EXPECT_EQ(f.OwnerVPort, VPort(a, s.to));
        EXPECT_NE(f.Started, 0);
        if (!s.retaken) {
            EXPECT_EQ(f.DestIdx, entryBefore);
        }
        EXPECT_EQ(VPort(a, s.from)->QPairs[0].RxQueue.VmqMacFilterBitmap & (1ULL << 4), 0u);
        EXPECT_NE(VPort(a, s.to)->QPairs[0].RxQueue.VmqMacFilterBitmap & (1ULL << 4), 0u);
    }
    EXPECT_EQ(ClearFilter(a, 5), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(f.UsageCount, 0);
}

// NDK on a VPort: with the adapter's NDK on, the request's result byte says so, a VPort
// with its own VI gets a source-MAC entry for the request's address, and VPort 1 tells
// the bus its interface, source-MAC index and address (all zero when NDK goes off).
// Other VPorts never send that command.
TEST_F(SriovSwitchTest, NdkOnAVPortAnswersTakesASourceMacEntryAndTellsTheBusForVPortOne)
{
    size_t a = SriovAdapter({{"*RssOnHostVPorts", 1}});
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    NicCtx* n = nic(a);
    struct Told {
        ULONG ifIndex, smac;
        std::array<UCHAR, 6> mac;
    };
    std::vector<Told> told;
    bus(a).SetCommandHandler(G7_SET_RDMA_QUEUES, [&](g7::BusChild&, ULONG, void* block) {
        const UCHAR* b = static_cast<const UCHAR*>(block);
        Told t{};
        std::memcpy(&t.ifIndex, b + 0x08, 4);
        std::memcpy(&t.smac, b + 0x0C, 4);
        const UCHAR* mac;
        std::memcpy(&mac, b + 0x30, sizeof(mac));
        std::memcpy(t.mac.data(), mac, 6);
        told.push_back(t);
        return 0;
    });
    // A request with the NDK block: created (method) or changed (set, flag 0x200000).
    auto ndk = [&](ULONG id, bool create, UCHAR request, UCHAR* result) {
        NDIS_NIC_SWITCH_VPORT_PARAMETERS p = virttest::VPortParams(id);
        p.Header.Revision = 2;
        p.Header.Size = NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2;
        p.AttachedFunctionId = 0xFFFF;
        p.NumQueuePairs = 1;
        p.ProcessorAffinity.Mask = 1;
        p.Flags = create ? 0 : 0x200000;
        p.NdkRequest = request;
        p.NdkNetIfIndex = 70 + id;
        p.NdkResult = 0xEE;
        std::memcpy(p.NdkMacAddress, kHostMac, 6);
        Bytes b = virttest::VPortRequest(p, NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2);
        const NDIS_STATUS status = Oid(a, create ? NdisRequestMethod : NdisRequestSetInformation,
                                       create ? OID_NIC_SWITCH_CREATE_VPORT : OID_NIC_SWITCH_VPORT_PARAMETERS, &b)
                                       .status;
        *result = b[offsetof(NDIS_NIC_SWITCH_VPORT_PARAMETERS, NdkResult)];
        return status;
    };
    auto smtCommands = [&] {
        std::vector<Bytes> found;
        for (const auto& cmd : sim(a).MailboxLog())
            if (cmd.size() == 64 && cmd[0] == 0x15) found.push_back(cmd);
        return found;
    };

    const UCHAR savedNdk = n->NdkEnabled;
    n->NdkEnabled = 1;
    UCHAR result = 0;
    ASSERT_EQ(ndk(1, true, 1, &result), NDIS_STATUS_SUCCESS);
    G7NIC_VPORT_CTX* v1 = VPort(a, 1);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(v1->NdkState, 1);
    EXPECT_EQ(Switch(a)->VPortNdkEnabled[1], 1);
    // The source-MAC entry: the VPort's VI, 0x88, the request's address.
    std::vector<Bytes> smt = smtCommands();
    ASSERT_EQ(smt.size(), 1u);
    EXPECT_EQ(G7GetBe32(smt[0].data()), 0x15A00000u | v1->ViId);
    EXPECT_EQ(G7GetBe32(smt[0].data() + 4), 1u);
    EXPECT_EQ(smt[0][8], 0x88);
    EXPECT_EQ(std::memcmp(smt[0].data() + 10, kHostMac, 6), 0);
    EXPECT_EQ(Traced("_SetSMT] - [nic"), 1u);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].ifIndex, 71u);
    EXPECT_EQ(told[0].smac, v1->SmacIdx);
    EXPECT_EQ(std::memcmp(told[0].mac.data(), kHostMac, 6), 0);

    // VPort 2 without the adapter's NDK: refused in the result byte, nothing told.
    n->NdkEnabled = 0;
    ASSERT_EQ(ndk(2, true, 1, &result), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(VPort(a, 2)->NdkState, 0);
    // Nor does the PF-VF channel take the VPort for one with NDK.
    EXPECT_EQ(Switch(a)->VPortNdkEnabled[2], 0);
    ASSERT_EQ(ndk(2, false, 0, &result), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(smtCommands().size(), 1u);

    // NDK off on VPort 1: the bus is told zeros.
    ASSERT_EQ(ndk(1, false, 0, &result), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(v1->NdkState, 0);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].ifIndex, 0u);
    EXPECT_EQ(told[1].smac, 0u);
    EXPECT_EQ(told[1].mac, (std::array<UCHAR, 6>{}));
    EXPECT_EQ(Traced("VPortId:1 RdmaState:0\n"), 1u);
    n->NdkEnabled = savedNdk;
    bus(a).SetCommandHandler(G7_SET_RDMA_QUEUES, {});
}

// The source-MAC index: the firmware's answer when it reports indexes, else computed
// from the VI (its low 7 bits on G9, twice it on older chips).
TEST_F(SriovSwitchTest, SourceMacIndexFromTheReplyOrTheVi)
{
    size_t a = SriovAdapter();
    NicCtx* n = nic(a);
    const ULONG savedFlags = n->Common.HwAccessFlags;
    const ULONG savedChip = n->Common.ChipIdentity;
    struct Row {
        bool reported;
        ULONG chip;
        USHORT vi;
        ULONG index;
    } rows[] = {
        {true, 0x60, 0x85, 0xAB}, {true, 0x50, 0x12, 0xAB}, {false, 0x60, 0x85, 0x05},
        {false, 0x50, 0x12, 0x24}, {false, 0x40, 0x90, 0x20},
    };
    UCHAR reply[64] = {};
    G7PutBe32(reply, 0x000AB000);
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.reported << " " << std::hex << r.chip << " " << r.vi);
        n->Common.HwAccessFlags = r.reported ? (savedFlags | G7NIC_HWACC_SMT_INDEX) : (savedFlags & ~G7NIC_HWACC_SMT_INDEX);
        n->Common.ChipIdentity = r.chip;
        EXPECT_EQ(G7Nic_SmacIndexOf(n, r.vi, reply), r.index);
    }
    n->Common.HwAccessFlags = savedFlags;
    n->Common.ChipIdentity = savedChip;
}

// The switch parameters change nothing but the friendly name, and that only when the
// request flags it; their header, length and switch id are checked first.
TEST_F(SriovSwitchTest, SwitchParametersTakeTheFriendlyNameOnlyWhenFlagged)
{
    size_t a = SriovAdapter();
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    struct Row {
        const char* what;
        ULONG switchId, flags;
        UCHAR revision;
        size_t size;
        WCHAR letter;  // the request's one-letter name
        NDIS_STATUS status;
        WCHAR kept;  // the switch's name afterwards (0: none)
    } rows[] = {
        {"name not flagged", 0, 0, 1, 548, u'A', NDIS_STATUS_SUCCESS, 0},
        {"name flagged", 0, 0x10000, 1, 548, u'B', NDIS_STATUS_SUCCESS, u'B'},
        {"other switch", 1, 0x10000, 1, 548, u'C', NDIS_STATUS_INVALID_PARAMETER, u'B'},
        {"revision 0", 0, 0x10000, 0, 548, u'D', NDIS_STATUS_NOT_SUPPORTED, u'B'},
        {"short", 0, 0x10000, 1, 544, u'E', NDIS_STATUS_INVALID_LENGTH, u'B'},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        NDIS_NIC_SWITCH_PARAMETERS p = {};
        p.Header = {NDIS_OBJECT_TYPE_DEFAULT, r.revision, static_cast<USHORT>(r.size)};
        p.Flags = r.flags;
        p.SwitchId = r.switchId;
        p.SwitchFriendlyName.NameLength = sizeof(WCHAR);
        p.SwitchFriendlyName.NameBuffer[0] = r.letter;
        Bytes b(r.size);
        std::memcpy(b.data(), &p, r.size);
        EXPECT_EQ(Oid(a, NdisRequestSetInformation, OID_NIC_SWITCH_PARAMETERS, &b).status, r.status);
        const NDIS_NIC_SWITCH_FRIENDLYNAME& name = Switch(a)->Params.SwitchFriendlyName;
        EXPECT_EQ(name.NameBuffer[0], r.kept);
        EXPECT_EQ(name.NameLength, r.kept != 0 ? sizeof(WCHAR) : 0u);
    }
    EXPECT_EQ(Traced("SwitchId: 1 is invalid"), 1u);
}

// The RSS v2 path's change of a VPort's queue pairs: refused for a VPort that does not
// exist, carried out as a parameters request's change is, its failure logged.
TEST_F(SriovSwitchTest, QueueCountsFromRssGoToTheVPortsPairs)
{
    size_t a = SriovAdapter({{"*RssOnHostVPorts", 1}});
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 1, 0xFFFF, 1), NDIS_STATUS_SUCCESS);
    struct Row {
        ULONG vport, queues;
        NTSTATUS status;
        ULONG pairs;  // the VPort's count afterwards
    } rows[] = {
        {64, 2, STATUS_INVALID_PARAMETER, 1},
        {5, 2, STATUS_INVALID_PARAMETER, 1},
        {1, 2, STATUS_SUCCESS, 2},
        {1, 17, STATUS_INSUFFICIENT_RESOURCES, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "VPort " << r.vport << " queues " << r.queues);
        NDIS_RECEIVE_SCALE_PARAMETERS_V2 p = virttest::RssParamsV2(0);
        p.NumberOfQueues = r.queues;
        EXPECT_EQ(G7Nic_SetVPortQueues(nic(a), r.vport, &p), r.status);
        EXPECT_EQ(VPort(a, 1)->Params.NumQueuePairs, r.pairs);
    }
    EXPECT_EQ(Traced("VPortId: 64 is invalid"), 1u);
    EXPECT_EQ(Traced("VPortId: 5 is invalid"), 1u);
    EXPECT_EQ(Traced("NumQueuePairs on VPortId: 1 changed from 1 to 2"), 1u);
    EXPECT_EQ(Traced("pVPort: 1 Changing NumQueuePairs failed"), 1u);
}

// Every NIC-switch and SR-IOV handler logs its entry and exit (the VF allocation and the
// switch parameters their exit as "< s"), refusals included.
TEST_F(SriovSwitchTest, HandlersLogTheirEntryAndExit)
{
    size_t a = SriovAdapter();
    const std::string nicName = "] - [nic" + std::to_string(G7Nic_AdapterNumber(nic(a)));
    struct Row {
        NDIS_OID oid;
        NDIS_REQUEST_TYPE type;
        const char* handler;
        const char* exit;
    } rows[] = {
        {OID_NIC_SWITCH_CREATE_SWITCH, NdisRequestMethod, "G7Nic_CreateVSwitch", "< "},
        {OID_NIC_SWITCH_PARAMETERS, NdisRequestSetInformation, "G7Nic_SetVSwitchParams", "< s"},
        {OID_NIC_SWITCH_DELETE_SWITCH, NdisRequestSetInformation, "G7Nic_DeleteVSwitch", "< "},
        {OID_NIC_SWITCH_ALLOCATE_VF, NdisRequestMethod, "G7Nic_AllocateVF", "< s"},
        {OID_NIC_SWITCH_FREE_VF, NdisRequestSetInformation, "G7Nic_FreeVF", "< "},
        {OID_SRIOV_READ_VF_CONFIG_SPACE, NdisRequestMethod, "G7Nic_VFReadConfigSpace", "< "},
        {OID_SRIOV_WRITE_VF_CONFIG_SPACE, NdisRequestSetInformation, "G7Nic_VFWriteConfigSpace", "< "},
        {OID_SRIOV_RESET_VF, NdisRequestSetInformation, "G7Nic_VFReset", "< "},
        {OID_SRIOV_SET_VF_POWER_STATE, NdisRequestSetInformation, "G7Nic_VFSetPowerState", "< "},
        {OID_SRIOV_VF_VENDOR_DEVICE_ID, NdisRequestMethod, "G7Nic_VFVendorDeviceId", "< "},
        {OID_SRIOV_BAR_RESOURCES, NdisRequestMethod, "G7Nic_VFBarResources", "< "},
        {OID_SRIOV_PROBED_BARS, NdisRequestQueryInformation, "G7Nic_VFProbedBars", "< "},
        {OID_NIC_SWITCH_CREATE_VPORT, NdisRequestMethod, "G7Nic_CreateVPort", "< "},
        {OID_NIC_SWITCH_VPORT_PARAMETERS, NdisRequestSetInformation, "G7Nic_SetVPortParams", "< "},
        {OID_NIC_SWITCH_DELETE_VPORT, NdisRequestSetInformation, "G7Nic_DeleteVPort", "< "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.handler);
        const std::string prefix = std::string(r.handler) + nicName;
        const size_t entered = Traced(prefix + "] > \n"), left = Traced(prefix + "] " + r.exit + "\n");
        Bytes tooShort(4, 0);
        EXPECT_NE(Oid(a, r.type, r.oid, &tooShort).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Traced(prefix + "] > \n"), entered + 1);
        EXPECT_EQ(Traced(prefix + "] " + r.exit + "\n"), left + 1);
    }
}

TEST_F(SriovSwitchTest, MoveFromAVPortNotActivatedToAVfIsRefused)
{
    size_t a = SriovAdapter();
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(AllocateVf(a).first, 0);
    ASSERT_EQ(CreateVPort(a, 1, 0xFFFF, 1), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 2, 0, 1), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetFilter(a, 1, 3, kVfMac), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(MoveFilter(a, 3, 1, 2), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(nic(a)->RxFilters[2].OwnerVPort, VPort(a, 1));
    EXPECT_EQ(Switch(a)->VfTable[0]->VfFilterParams, nullptr);
    EXPECT_EQ(ClearFilter(a, 3), NDIS_STATUS_SUCCESS);
}

// The switch dump reads a VPort's rings while its pairs are rebuilt and freed: it sees a
// pair whole or not at all, never rings being freed under it.
// (GCC names a thread-sanitised build with __SANITIZE_THREAD__, clang through __has_feature.)
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SWITCH_DUMP_THREAD_SANITISED 1
#endif
#endif
TEST_F(SriovSwitchTest, TheSwitchDumpRacesPairRebuildsAndDeletion)
{
#if defined(__SANITIZE_THREAD__) || defined(SWITCH_DUMP_THREAD_SANITISED)
    // The dump ends in a byte-wise copy of the live VPort record, whose counters the
    // pairs' paths write as they run: a race on a diagnostic copy by design. What this
    // case guards, rings freed under the dump, is the address sanitiser's to see.
    GTEST_SKIP() << "the dump's copy of the live record races its writers by design";
#endif
    size_t a = SriovAdapter({{"*RssOnHostVPorts", 1}});
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 1, 0xFFFF, 2), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Activate(a, 1), NDIS_STATUS_SUCCESS);
    // The rebuilds and the deletion meet dumps already running, and more follow them.
    DumpVPortWhile(a, 1, [&] {
        for (ULONG pairs : {3u, 2u, 4u, 1u}) EXPECT_EQ(SetVPort(a, 1, 0x800000, pairs), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(DeleteVPort(a, 1), NDIS_STATUS_SUCCESS);
    });
}

// Pairs a failed activation or a failed rebuild built and frees again leave the dump's
// view first: a dump running meanwhile never reads their rings as they are freed.
TEST_F(SriovSwitchTest, TheSwitchDumpRacesFailedActivationsAndRebuilds)
{
#if defined(__SANITIZE_THREAD__) || defined(SWITCH_DUMP_THREAD_SANITISED)
    GTEST_SKIP() << "the dump's copy of the live record races its writers by design";
#endif
    size_t a = SriovAdapter({{"*RssOnHostVPorts", 1}});
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 1, 0xFFFF, 3), NDIS_STATUS_SUCCESS);
    // The third pair's transmit queue is refused: two pairs are built, then freed.
    auto refuseThirdEgress = [&] {
        auto egress = std::make_shared<int>(0);
        sim(a).InjectMailboxFailureWhen(
            [egress](const uint8_t* c, ULONG) {
                return c[0] == G7NIC_FW_OP_ETH_EGRESS && (G7FwCmdAction(c) & G7NIC_FW_ACT_ALLOC) != 0 &&
                       ++*egress == 3;
            },
            -5, 1);
    };
    DumpVPortWhile(a, 1, [&] {
        for (int i = 0; i < 8; i++) {
            refuseThirdEgress();
            EXPECT_NE(Activate(a, 1), NDIS_STATUS_SUCCESS);
        }
        ASSERT_EQ(Activate(a, 1), NDIS_STATUS_SUCCESS);
        for (ULONG pairs : {4u, 3u}) {
            refuseThirdEgress();
            EXPECT_NE(SetVPort(a, 1, 0x800000, pairs), NDIS_STATUS_SUCCESS);
        }
    });
    EXPECT_EQ(DeleteVPort(a, 1), NDIS_STATUS_SUCCESS);
}

// The control device's coalescing request reaches every running pair of the host's
// VPorts: each gets the holdoff and the firmware the packet-count index of its queue.
TEST_F(SriovSwitchTest, CoalescingReachesTheRunningPairsOfHostVPorts)
{
    size_t a = SriovAdapter({{"*RssOnHostVPorts", 1}});
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 1, 0xFFFF, 2), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 2, 0xFFFF, 1), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Activate(a, 1), NDIS_STATUS_SUCCESS);  // VPort 2 stays idle
    NicCtx* n = nic(a);
    NicDeviceExtension extension{};
    extension.Signature = G7NIC_DEVICE_EXT_SIGNATURE;
    extension.DriverContext = n->DriverContext;
    extension.Adapter = n;
    UCHAR request[G7NIC_COALESCE_REQUEST_SIZE] = {};
    const ULONG time = 50, threshold = 8;
    std::memcpy(request, &time, 4);
    std::memcpy(request + 4, &threshold, 4);
    ULONG bytes = 1;
    ASSERT_EQ(G7Nic_IoctlQueueCoalesce(&extension, request, sizeof(request), &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 0u);
    const ULONG wanted = n->RespQue[0].HoldoffParams;
    G7NIC_VPORT_CTX* v = VPort(a, 1);
    for (ULONG i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v->QPairs[i].RxQueue.HoldoffParams, wanted);
        EXPECT_EQ(v->QPairs[i].RxQueue.PktCntIndex, n->RespQue[0].PktCntIndex);
    }
    // The idle VPort's pair has no queue to set.
    EXPECT_EQ(VPort(a, 2)->QPairs[0].RxQueue.HoldoffParams, 0u);
    EXPECT_EQ(DeleteVPort(a, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(DeleteVPort(a, 2), NDIS_STATUS_SUCCESS);
}

// A pair count the queue counters refuse on a running VPort leaves its pairs stopped and
// the new count in place; the pairs' free lists take their buffers for receive.
TEST_F(SriovSwitchTest, ARebuildTheCountersRefuseKeepsTheNewCountWithThePairsStopped)
{
    size_t a = SriovAdapter({{"*RssOnHostVPorts", 1}});
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 1, 0xFFFF, 2), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Activate(a, 1), NDIS_STATUS_SUCCESS);
    G7NIC_VPORT_CTX* v = VPort(a, 1);
    for (ULONG i = 0; i < 2; i++)
        EXPECT_EQ(v->QPairs[i].RxQueue.FreeList[0].SharedMemoryUsage, (ULONG)NdisSharedMemoryUsageReceive) << i;
    // VPorts of 8, 4, 2 and then 1 pair take what the counters have left.
    ULONG id = 2;
    bool full = false;
    for (ULONG pairs : {8u, 4u, 2u, 1u}) {
        while (id < 33) {
            ASSERT_EQ(CreateVPort(a, id, 0xFFFF, pairs), NDIS_STATUS_SUCCESS) << id;
            if (Activate(a, id) != NDIS_STATUS_SUCCESS) {
                EXPECT_EQ(DeleteVPort(a, id), NDIS_STATUS_SUCCESS);
                full = pairs == 1;
                break;
            }
            id++;
        }
    }
    ASSERT_TRUE(full) << "the counters never ran out";
    // Its own two pairs back, three are still too many.
    EXPECT_NE(SetVPort(a, 1, 0x800000, 3), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(v->Params.NumQueuePairs, 3u);
    EXPECT_EQ(v->fQPairEnabled, 0);
    for (ULONG k = 2; k < id; k++) EXPECT_EQ(DeleteVPort(a, k), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(DeleteVPort(a, 1), NDIS_STATUS_SUCCESS);
}

// A pair count the queue counters refuse leaves the VPort with that count and its pairs
// stopped but set up as its own: activated again, it builds nothing while the counters
// still refuse, and once they take the pairs every one is the VPort's (owner, queue bit,
// receive buffers), none left as the default VPort's.
TEST_F(SriovSwitchTest, ARefusedPairCountIsSetUpForTheVPortAndActivatedOnlyOnceTheCountersTakeIt)
{
    size_t a = SriovAdapter({{"*RssOnHostVPorts", 1}});
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 1, 0xFFFF, 2), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Activate(a, 1), NDIS_STATUS_SUCCESS);
    NicCtx* n = nic(a);
    G7NIC_VPORT_CTX* v = VPort(a, 1);
    // Whatever queues are left go to others: the VPort's own two are all it can have.
    ULONG left = 0;
    while (left < 4096 && NT_SUCCESS(G7Nic_CheckQCounter(n, left + 1, left + 1))) left++;
    ASSERT_EQ(G7Nic_UpdateQCounter(n, left, left, TRUE), STATUS_SUCCESS);
    EXPECT_NE(SetVPort(a, 1, 0x800000, 3), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Traced("Requested NumQueuePairs:3 exeeding the limits"), 1u);
    EXPECT_EQ(v->Params.NumQueuePairs, 3u);
    EXPECT_EQ(v->fQPairEnabled, 0);
    auto pairsAreItsOwn = [&] {
        for (ULONG i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            const NicRespQue& rx = v->QPairs[i].RxQueue;
            EXPECT_EQ(rx.VPortIndex, 1u);
            EXPECT_EQ(rx.TxQueueBitmap, 1u << i);
            EXPECT_EQ(rx.FreeList[0].SharedMemoryUsage, (ULONG)NdisSharedMemoryUsageReceive);
        }
    };
    pairsAreItsOwn();
    EXPECT_NE(Activate(a, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(v->fQPairEnabled, 0);
    for (ULONG i = 0; i < 3; i++) EXPECT_EQ(v->QPairs[i].RxQueue.Header.Flags & G7NIC_QUE_ACTIVE, 0u) << i;
    ASSERT_EQ(G7Nic_UpdateQCounter(n, left, left, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(Activate(a, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(v->fQPairEnabled, 1);
    for (ULONG i = 0; i < 3; i++) EXPECT_NE(v->QPairs[i].RxQueue.Header.Flags & G7NIC_QUE_ACTIVE, 0u) << i;
    pairsAreItsOwn();
    EXPECT_EQ(DeleteVPort(a, 1), NDIS_STATUS_SUCCESS);
}

// Writes to a function's configuration space land where the read finds them; power-state
// requests are taken for a function that exists. Each handler checks its header first.
TEST_F(SriovSwitchTest, ConfigSpaceWritesAndPowerStatesCheckTheirRequests)
{
    size_t a = SriovAdapter();
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(AllocateVf(a).first, 0);
    auto space = [&](NDIS_REQUEST_TYPE type, NDIS_OID oid, ULONG vf, ULONG offset, const Bytes& data,
                     UCHAR revision = 1, size_t size = 0) {
        Bytes b = NdisHeader(size != 0 ? size : 20 + data.size(), revision);
        PutField<USHORT>(b, 4, static_cast<USHORT>(vf));
        PutField<ULONG>(b, 8, offset);
        PutField<ULONG>(b, 12, static_cast<ULONG>(data.size()));
        PutField<ULONG>(b, 16, 20);
        if (b.size() >= 20 + data.size()) std::copy(data.begin(), data.end(), b.begin() + 20);
        g7::NdisOidResult r = Oid(a, type, oid, &b, type == NdisRequestMethod ? std::optional<ULONG>(20) : std::nullopt);
        return std::make_pair(r.status, b.size() >= 20 ? Bytes(b.begin() + 20, b.end()) : Bytes{});
    };
    // The latency timer byte (0x0D) written, then read back.
    EXPECT_EQ(space(NdisRequestSetInformation, OID_SRIOV_WRITE_VF_CONFIG_SPACE, 0, 0x0D, {0x40}).first,
              NDIS_STATUS_SUCCESS);
    auto back = space(NdisRequestMethod, OID_SRIOV_READ_VF_CONFIG_SPACE, 0, 0x0D, {0});
    ASSERT_EQ(back.first, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(back.second.at(0), 0x40);
    const struct {
        const char* name;
        ULONG vf;
        UCHAR revision;
        size_t size;
        NDIS_STATUS status;
    } refusals[] = {
        {"no such function", 5, 1, 0, NDIS_STATUS_INVALID_PARAMETER},
        {"header revision 0", 0, 0, 0, NDIS_STATUS_NOT_SUPPORTED},
        {"shorter than its fields", 0, 1, 19, NDIS_STATUS_INVALID_LENGTH},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(space(NdisRequestSetInformation, OID_SRIOV_WRITE_VF_CONFIG_SPACE, r.vf, 0x0D, {0x11}, r.revision,
                        r.size)
                      .first,
                  r.status);
    }
    EXPECT_EQ(space(NdisRequestMethod, OID_SRIOV_READ_VF_CONFIG_SPACE, 0, 0x0D, {0}).second.at(0), 0x40);

    // The data must lie inside the request's buffer: a buffer offset or a length that
    // reaches past it (or wraps) is refused, read or write, and nothing is read or written.
    const struct {
        const char* name;
        ULONG bufferOffset;
        ULONG length;
        NDIS_STATUS status;
    } placements[] = {
        {"the data fills the buffer", 20, 4, NDIS_STATUS_SUCCESS},
        {"one byte past the end", 20, 5, NDIS_STATUS_INVALID_PARAMETER},
        {"offset at the end, one byte", 24, 1, NDIS_STATUS_INVALID_PARAMETER},
        {"offset past the end", 25, 0, NDIS_STATUS_INVALID_PARAMETER},
        {"length that wraps", 20, 0xFFFFFFF0, NDIS_STATUS_INVALID_PARAMETER},
    };
    for (const auto& p : placements) {
        SCOPED_TRACE(p.name);
        for (bool write : {false, true}) {
            SCOPED_TRACE(write ? "write" : "read");
            Bytes b = NdisHeader(24);
            PutField<USHORT>(b, 4, 0);
            PutField<ULONG>(b, 8, 0x0C);
            PutField<ULONG>(b, 12, p.length);
            PutField<ULONG>(b, 16, p.bufferOffset);
            std::fill(b.begin() + 20, b.end(), 0x5A);
            const size_t accesses = BusCommands(a, write ? G7_WRITE_VF_CONFIG : G7_READ_VF_CONFIG).size();
            const g7::NdisOidResult r =
                write ? Oid(a, NdisRequestSetInformation, OID_SRIOV_WRITE_VF_CONFIG_SPACE, &b)
                      : Oid(a, NdisRequestMethod, OID_SRIOV_READ_VF_CONFIG_SPACE, &b, 20);
            EXPECT_EQ(r.status, p.status);
            EXPECT_EQ(BusCommands(a, write ? G7_WRITE_VF_CONFIG : G7_READ_VF_CONFIG).size(),
                      accesses + (p.status == NDIS_STATUS_SUCCESS ? 1 : 0));
        }
    }
    // What the good write put there (config bytes 0x0C-0x0F) reads back; 0x0D among them.
    EXPECT_EQ(space(NdisRequestMethod, OID_SRIOV_READ_VF_CONFIG_SPACE, 0, 0x0D, {0}).second.at(0), 0x5A);

    auto power = [&](ULONG vf, size_t size, UCHAR revision = 1) {
        Bytes b = NdisHeader(size, revision);
        if (size >= 6) PutField<USHORT>(b, 4, static_cast<USHORT>(vf));
        return Oid(a, NdisRequestSetInformation, OID_SRIOV_SET_VF_POWER_STATE, &b).status;
    };
    EXPECT_EQ(power(0, 13), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(power(5, 13), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(power(0, 12), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(power(0, 13, 0), NDIS_STATUS_NOT_SUPPORTED);
}


// A filter NDIS left on the default VPort when it deletes the switch goes with the
// VPort, as one left on another VPort does: otherwise its slot names the freed record as
// owner (the halt's walk of the slots reads it) and keeps the adapter's address entry.
TEST_F(SriovSwitchTest, DeletingTheSwitchFreesTheFiltersTheDefaultVPortStillOwns)
{
    size_t a = SriovAdapter();
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    const size_t entries = sim(a).MacEntries().size();
    ASSERT_EQ(SetFilter(a, 0, 5, kHostMac), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(nic(a)->RxFilters[4].OwnerVPort, VPort(a, 0));
    ASSERT_EQ(DeleteSwitch(a).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic(a)->RxFilters[4].OwnerVPort, nullptr);
    EXPECT_EQ(nic(a)->RxFilters[4].UsageCount, 0);
    EXPECT_EQ(nic(a)->RxFilters[4].Started, 0);
    EXPECT_EQ(sim(a).MacEntries().size(), entries);
}


// Filters set or moved onto a VPort while its activation had failed wait, unstarted, for
// its pairs: once they run, each of them steers, not only the lowest. A filter set there
// while the state said activated would have been started at once on running pairs.
TEST_F(SriovSwitchTest, FiltersHeldBackByAFailedActivationAllStartOnceThePairsRun)
{
    size_t a = SriovAdapter();
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(a, 1, 0xFFFF, 1), NDIS_STATUS_SUCCESS);
    sim(a).InjectMailboxFailureWhen(
        [](const uint8_t* c, ULONG) {
            return c[0] == G7NIC_FW_OP_ETH_EGRESS && (G7FwCmdAction(c) & G7NIC_FW_ACT_ALLOC) != 0;
        },
        -5, 1);
    ASSERT_NE(Activate(a, 1), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetFilter(a, 1, 5, kHostMac), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetFilter(a, 1, 9, kVfMac), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(nic(a)->RxFilters[8].Started, 0);
    ASSERT_EQ(Activate(a, 1), NDIS_STATUS_SUCCESS);
    EXPECT_NE(nic(a)->RxFilters[4].Started, 0);
    EXPECT_NE(nic(a)->RxFilters[8].Started, 0);
    EXPECT_EQ(ClearFilter(a, 5), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ClearFilter(a, 9), NDIS_STATUS_SUCCESS);
}

// A pair-count rebuild the counters refuse leaves the VI's filters started and holds
// back the ones set meanwhile. Whichever request builds the pairs again (activation or
// another count) starts those, and a filter still started on the VI is not started a
// second time (it keeps its one address entry).
TEST_F(SriovSwitchTest, FiltersSetWhileARefusedRebuildLeftNoPairsStartWithThePairs)
{
    for (bool byActivation : {true, false}) {
        SCOPED_TRACE(byActivation ? "activated again" : "rebuilt with two pairs");
        size_t a = SriovAdapter({{"*RssOnHostVPorts", 1}});
        ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(CreateVPort(a, 1, 0xFFFF, 2), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(SetFilter(a, 1, 5, kHostMac), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(Activate(a, 1), NDIS_STATUS_SUCCESS);
        NicCtx* n = nic(a);
        ASSERT_NE(n->RxFilters[4].Started, 0);
        ULONG left = 0;
        while (left < 4096 && NT_SUCCESS(G7Nic_CheckQCounter(n, left + 1, left + 1))) left++;
        ASSERT_EQ(G7Nic_UpdateQCounter(n, left, left, TRUE), STATUS_SUCCESS);
        ASSERT_NE(SetVPort(a, 1, 0x800000, 3), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(VPort(a, 1)->fQPairEnabled, 0);
        const size_t entries = sim(a).MacEntries().size();
        ASSERT_EQ(SetFilter(a, 1, 9, kVfMac), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(n->RxFilters[8].Started, 0);
        ASSERT_EQ(G7Nic_UpdateQCounter(n, left, left, FALSE), STATUS_SUCCESS);
        ASSERT_EQ(byActivation ? Activate(a, 1) : SetVPort(a, 1, 0x800000, 2), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(VPort(a, 1)->fQPairEnabled, 1);
        EXPECT_NE(n->RxFilters[4].Started, 0);
        EXPECT_NE(n->RxFilters[8].Started, 0);
        EXPECT_EQ(sim(a).MacEntries().size(), entries + 1);
        EXPECT_EQ(ClearFilter(a, 5), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(ClearFilter(a, 9), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(sim(a).MacEntries().size(), entries - 1);
        EXPECT_EQ(DeleteVPort(a, 1), NDIS_STATUS_SUCCESS);
    }
}

// A move whose start on the destination the adapter refuses is refused as a whole: the
// filter stays where NDIS still sees it (parked on the source VF, or steering on the
// source host VPort, or held back there when it cannot start again either), NDIS can
// clear it, and the slot, address entry and filter ids taken for the destination go back.
TEST_F(SriovSwitchTest, AMoveWhoseStartIsRefusedLeavesTheFilterWhereNdisSeesIt)
{
    // VPorts up to 7 steer on a VI of their own (RSS), 8 on its first pair's queue.
    size_t a = SriovAdapter({{"*RssOnHostVPorts", 1}});
    ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(AllocateVf(a).first, 0);
    ASSERT_EQ(CreateVPort(a, 2, 0, 1), NDIS_STATUS_SUCCESS);
    for (ULONG id : {1u, 6u, 8u}) {
        ASSERT_EQ(CreateVPort(a, id, 0xFFFF, 1), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(Activate(a, id), NDIS_STATUS_SUCCESS);
    }
    ASSERT_TRUE(VPort(a, 1)->fvRssEnabled);
    ASSERT_FALSE(VPort(a, 8)->fvRssEnabled);
    const size_t entries = sim(a).MacEntries().size();
    struct Case {
        const char* what;
        ULONG from, to;
        uint64_t refusals;  // of the address change that starts a filter on a VI
        bool startedAgain;  // on the source VPort
    };
    const Case cases[] = {
        {"parked on a VF, back to a host VPort", 2, 1, 1, false},
        {"between host VPorts alike in RSS", 1, 6, 1, true},
        {"alike, and the source refuses it too", 1, 6, 2, false},
        {"between host VPorts that differ in RSS", 8, 1, 1, true},
    };
    const G7NIC_RX_FILTER& f = nic(a)->RxFilters[4];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(SetFilter(a, c.from, 5, c.from == 2 ? kVfMac : kHostMac), NDIS_STATUS_SUCCESS);
        G7NIC_VF_CTX* vf = VPort(a, c.from)->pVF;
        bus(a).InjectCommandFailure(G7_CHANGE_MAC, -28, 0, c.refusals);
        EXPECT_EQ(MoveFilter(a, 5, c.from, c.to), NDIS_STATUS_FAILURE);
        EXPECT_EQ(VPort(a, c.to)->QPairs[0].RxQueue.VmqMacFilterBitmap & (1ULL << 4), 0u);
        EXPECT_EQ(VPort(a, c.to)->HeldBackFilters, 0u);
        if (vf != nullptr) {
            ASSERT_NE(vf->VfFilterParams, nullptr);
            EXPECT_EQ(vf->VfFilterParams->FilterId, 5u);
            EXPECT_EQ(f.UsageCount, 0) << "the slot taken for the destination stays taken";
            EXPECT_EQ(sim(a).MacEntries().size(), entries);
        } else {
            G7NIC_VPORT_CTX* src = VPort(a, c.from);
            EXPECT_EQ(f.OwnerVPort, src);
            EXPECT_EQ(f.UsageCount, 1);
            EXPECT_NE(src->QPairs[0].RxQueue.VmqMacFilterBitmap & (1ULL << 4), 0u);
            EXPECT_EQ(f.Started != 0, c.startedAgain);
            EXPECT_EQ((src->HeldBackFilters >> 4 & 1) != 0, !c.startedAgain);
        }
        EXPECT_EQ(ClearFilter(a, 5), NDIS_STATUS_SUCCESS) << "the filter NDIS knows as 5 is nowhere";
        EXPECT_EQ(f.UsageCount, 0);
        EXPECT_EQ(sim(a).MacEntries().size(), entries);
        EXPECT_EQ(VPort(a, c.from)->HeldBackFilters, 0u);
    }
    for (ULONG id : {1u, 2u, 6u, 8u}) EXPECT_EQ(DeleteVPort(a, id), NDIS_STATUS_SUCCESS);
}

// A host VPort with an RSS key index of its own, left to the halt after a power-down or
// a fatal error: the bus's key index goes back as at an ordinary halt.
TEST_F(SriovSwitchTest, AHostVPortsOwnRssKeyIndexGoesBackAtAHaltAfterD3OrAFatalError)
{
    for (bool fatal : {false, true}) {
        SCOPED_TRACE(fatal ? "fatal error" : "D3");
        size_t a = SriovAdapter({{"*RssOnHostVPorts", 1}});
        ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(CreateVPort(a, 7, 0xFFFF, 2), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(bus(a).RssKeyIndexesTaken().size(), 1u);
        if (fatal) {
            ASSERT_EQ(bus(a).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
            HaltAdapter(a, NdisHaltDeviceFailed);
        } else {
            ASSERT_EQ(g7::NdisSetDevicePower(ndis(a), NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
            HaltAdapter(a, NdisHaltDevicePoweredDown);
        }
        EXPECT_TRUE(bus(a).RssKeyIndexesTaken().empty());
        DropAdapters();
    }
}

// The key index given back at the power-down is taken again at the power-up, and goes
// with a deletion at D3 or after the power-up.
TEST_F(SriovSwitchTest, AHostVPortsOwnRssKeyIndexIsTakenAgainAtPowerUpAndGoesWithItsDeletion)
{
    for (bool powerUp : {false, true}) {
        SCOPED_TRACE(powerUp ? "deleted after the power-up" : "deleted at D3");
        size_t a = SriovAdapter({{"*RssOnHostVPorts", 1}});
        ASSERT_EQ(CreateSwitch(a).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(CreateVPort(a, 7, 0xFFFF, 2), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(g7::NdisSetDevicePower(ndis(a), NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(bus(a).RssKeyIndexesTaken().empty());
        if (powerUp) {
            ASSERT_EQ(g7::NdisSetDevicePower(ndis(a), NdisDeviceStateD0), NDIS_STATUS_SUCCESS);
            EXPECT_EQ(bus(a).RssKeyIndexesTaken().size(), 1u);
        }
        EXPECT_EQ(DeleteVPort(a, 7), NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(bus(a).RssKeyIndexesTaken().empty());
        if (!powerUp) {
            ASSERT_EQ(g7::NdisSetDevicePower(ndis(a), NdisDeviceStateD0), NDIS_STATUS_SUCCESS);
        }
        DropAdapters();
    }
}

}  // namespace
