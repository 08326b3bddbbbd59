// The QoS side of DCB: the capabilities, the three parameter sets an adapter starts
// with, the conversions between NDIS sets and the firmware-neutral record (with the
// bus commands and priorities they touch), and the transmit queues' DCB priorities.
#include "qos_fixture.h"

#include "virt/dcb.h"

namespace {

using namespace qostest;

// Covers the conversions between NDIS QoS sets and G7NIC_DCB_INFO by calling ConvertFromNDIS and
// ConvertToNDIS directly on a running adapter's context. Besides the converted record, each
// conversion may send bus commands, trace, and change dcb_data.iwarp_priority, so the tests take
// counts just before the call and compare what was added. Adapters come up through QosAdapter,
// which silences the firmware's DCBX agent, so what is read stems from the bring-up and the test's
// own calls. Rows of a table share one adapter, and therefore each row sets again the context
// fields it depends on.
class QosParametersTest : public QosAdapterTest {};

// The default local set, byte for byte where it matters, and its conversion.
TEST_F(QosParametersTest, AdapterStartsWithTheDefaultLocalSetAndEmptyPeerSets)
{
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    const Bytes local = Stored(a, G7NIC_QOS_LOCAL);
    const NDIS_QOS_PARAMETERS p = Record(local);
    EXPECT_EQ(p.Header.Type, NDIS_OBJECT_TYPE_QOS_PARAMETERS);
    EXPECT_EQ(p.Header.Revision, 1);
    // The 64-byte record is followed by three 16-byte elements, so Header.Size is 112 and covers
    // the elements too.
    EXPECT_EQ(p.Header.Size, 64 + 3 * 16);
    // The low pairs of bits are "changed" and "configured" for ETS (0x3), PFC (0x300) and
    // classification (0x30000); the top bit is "willing", which the conversion below carries into
    // ets.willing.
    EXPECT_EQ(p.Flags, 0x80030303u);
    EXPECT_EQ(p.NumTrafficClasses, 8u);
    // Eight equal shares of 100 percent would be 12.5 each, so 12 and 13 alternate: 4 x 12 + 4 x
    // 13 = 100.
    const std::array<UCHAR, 8> identity = {0, 1, 2, 3, 4, 5, 6, 7}, shares = {12, 13, 12, 13, 12, 13, 12, 13},
                               ets = {2, 2, 2, 2, 2, 2, 2, 2};
    EXPECT_EQ(0, memcmp(p.PriorityAssignmentTable, identity.data(), 8));
    EXPECT_EQ(0, memcmp(p.TcBandwidthAssignmentTable, shares.data(), 8));
    EXPECT_EQ(0, memcmp(p.TsaAssignmentTable, ets.data(), 8));
    EXPECT_EQ(p.PfcEnable, 0u);
    // Each triple is selector, field, priority: the EtherTypes of FCoE and its initialization
    // protocol at priority 3, then iSCSI's TCP port 3260 at priority 5.
    const std::vector<std::array<USHORT, 3>> elements = {{5, 0x8906, 3}, {5, 0x8914, 3}, {2, 3260, 5}};
    EXPECT_EQ(Elements(local), elements);
    // Each element as NDIS lays it out: header word 0x001001B7, flags 0, then the four fields.
    const uint8_t third[16] = {0xB7, 0x01, 0x10, 0x00, 0, 0, 0, 0, 2, 0, 0xBC, 0x0C, 0, 0, 5, 0};
    // The third element starts at 64 + 2 x 16 = 96. Its bytes 0xBC 0x0C are 0x0CBC, port 3260, in
    // little-endian order.
    EXPECT_EQ(0, memcmp(local.data() + 96, third, 16));

    for (UCHAR kind : {G7NIC_QOS_REMOTE, G7NIC_QOS_OPERATIONAL}) {
        // Record copies the fields out, so e stays valid after the temporary bytes from Stored are
        // gone.
        const NDIS_QOS_PARAMETERS e = Record(Stored(a, kind));
        EXPECT_EQ(e.Header.Size, 64);
        EXPECT_EQ(e.Flags, 0u);
        EXPECT_EQ(e.NumTrafficClasses, 0u);
        EXPECT_EQ(e.ClassificationElementSize, 16u);
        EXPECT_EQ(e.FirstClassificationElementOffset, 64u);
    }

    // Converted for the firmware: the map with priority 0 on top, the shares, no PFC,
    // three application entries, and the iSCSI priority for the storage functions.
    const size_t commands = CommandCount(a);
    G7NIC_DCB_INFO info{};
    ConvertFromNDIS(n, (const NDIS_QOS_PARAMETERS*)n->QosLocal, &info);
    // The firmware's map holds one hex digit per priority with priority 0 in the top digit, so the
    // identity table {0, 1, ..., 7} reads 0x01234567.
    EXPECT_EQ(info.ets.priority_map, 0x01234567u);
    EXPECT_EQ(0, memcmp(info.ets.bandwidth, shares.data(), 8));
    EXPECT_EQ(0, memcmp(info.ets.tsa, ets.data(), 8));
    EXPECT_EQ(info.ets.willing, 1);
    EXPECT_EQ(info.pfc.enable_map, 0);
    ASSERT_EQ(info.app.count, 3);
    // The selectors are renumbered on the way: NDIS's EtherType 5 becomes 0 and its TCP port 2
    // becomes 1. The order of the elements is kept.
    const G7NIC_DCB_APP_ENTRY entries[3] = {{3, 0, 0x8906}, {3, 0, 0x8914}, {5, 1, 3260}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(info.app.entries[i].priority, entries[i].priority) << i;
        EXPECT_EQ(info.app.entries[i].selector, entries[i].selector) << i;
        EXPECT_EQ(info.app.entries[i].protocol, entries[i].protocol) << i;
    }
    // Two commands come from one conversion: first 0, which clears the earlier priority, then 5
    // once the port 3260 element is met. Counting from `commands` leaves out what the bring-up
    // sent.
    EXPECT_EQ(IscsiPriorities(a, commands), (std::vector<ULONG>{0, 5}));
}

// NDIS set -> firmware record.
struct FromNdisRow {
    const char* name;
    Parameters set;
    int headerShortBy;  // Header.Size this much below the elements' end
    // Bit order is mirrored against PfcEnable: priority n is bit n for NDIS and bit 7 - n here.
    UCHAR pfcMap;
    std::vector<G7NIC_DCB_APP_ENTRY> app;  // {priority, selector, protocol}
    std::vector<ULONG> iscsi;              // bus 104, in order
    // The value expected after the conversion; the loop puts 9 there first, so 0 means the
    // conversion reset it.
    LONG iwarp;
    bool logsFour;
};

// Starts from TwoClasses so that the rows differ only in PFC and elements; the ETS part and the
// flags stay the same, which lets the loop check them once for all rows. The 3260 element of
// TwoClasses is replaced, not added to.
Parameters WithElements(std::vector<Element> e, ULONG pfc = 0)
{
    Parameters p = TwoClasses();
    p.pfc = pfc;
    p.elements = std::move(e);
    return p;
}

TEST_F(QosParametersTest, NdisSetsConvertToTheFirmwareRecord)
{
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    constexpr USHORT kTcp = NDIS_QOS_CONDITION_TCP_PORT, kNd = NDIS_QOS_CONDITION_NETDIRECT_PORT;
    // In the first row PfcEnable 0x09 is bits 0 and 3, which become bits 7 and 4, so 0x90. In the
    // row shortened by one byte, two elements end at 64 + 32 = 96 but Header.Size says 95: neither
    // is taken, not even the first, which would fit, and its port 3260 is not told to the bus.
    const FromNdisRow rows[] = {
        {"PFC on priorities 0 and 3", WithElements({}, 0x09), 0, 0x90, {}, {0}, 0, false},
        {"six elements: the first four", WithElements({{kTcp, 1, 1}, {kTcp, 2, 2}, {kTcp, 3, 3}, {kTcp, 4, 4},
                                                       {kTcp, 5, 5}, {kTcp, 6, 6}}),
         0, 0, {{1, 1, 1}, {2, 1, 2}, {3, 1, 3}, {4, 1, 4}}, {0}, 0, true},
        {"elements past Header.Size", WithElements({{kTcp, 3260, 4}, {kTcp, 80, 1}}), 1, 0, {}, {0}, 0, false},
        {"iSCSI's priority to the storage functions", WithElements({{kTcp, 3260, 4}}), 0, 0, {{4, 1, 3260}}, {0, 4},
         0, false},
        {"NetworkDirect port", WithElements({{kNd, 445, 6}}), 0, 0, {{6, 1, 445}}, {0}, 6, false},
        {"each selector", WithElements({{NDIS_QOS_CONDITION_ETHERTYPE, 0x8906, 3}, {NDIS_QOS_CONDITION_UDP_PORT, 4791, 2},
                                        {NDIS_QOS_CONDITION_TCP_OR_UDP_PORT, 53, 1}, {NDIS_QOS_CONDITION_DEFAULT, 0, 7}}),
         0, 0, {{3, 0, 0x8906}, {2, 2, 4791}, {1, 3, 53}, {7, 3, 0}}, {0}, 0, false},
    };
    for (const FromNdisRow& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes set = row.set.Build();
        if (row.headerShortBy != 0) {
            auto* p = reinterpret_cast<NDIS_QOS_PARAMETERS*>(set.data());
            // Only the declared size shrinks; the element count and the bytes stay, so the size
            // alone makes the elements be dropped.
            p->Header.Size = static_cast<USHORT>(p->Header.Size - row.headerShortBy);
        }
        // No priority is 9, as they run from 0 to 7, so any write by the conversion shows, a write
        // of 0 included.
        InterlockedExchange(&n->dcb_data.iwarp_priority, 9);
        const size_t commands = CommandCount(a);
        const size_t warned = Traced("We Support only 4 Classification Elements");
        G7NIC_DCB_INFO info{};
        ConvertFromNDIS(n, reinterpret_cast<const NDIS_QOS_PARAMETERS*>(set.data()), &info);
        EXPECT_EQ(info.pfc.enable_map, row.pfcMap);
        ASSERT_EQ(info.app.count, row.app.size());
        for (size_t i = 0; i < row.app.size(); i++) {
            EXPECT_EQ(info.app.entries[i].priority, row.app[i].priority) << i;
            EXPECT_EQ(info.app.entries[i].selector, row.app[i].selector) << i;
            EXPECT_EQ(info.app.entries[i].protocol, row.app[i].protocol) << i;
        }
        EXPECT_EQ(IscsiPriorities(a, commands), row.iscsi);
        EXPECT_EQ(n->dcb_data.iwarp_priority, row.iwarp);
        // The trace comes once per set, not once per surplus element: six elements leave two over
        // and still give one line.
        EXPECT_EQ(Traced("We Support only 4 Classification Elements") - warned, row.logsFour ? 1u : 0u);
        // The record's ETS and PFC follow the set's flags and the adapter's capabilities.
        EXPECT_EQ(info.ets.classes, 8);
        // The set's ETS "changed" and "configured" flags arrive as `changed` and `apply`. The
        // flags Parameters starts with have no willing bit, hence willing 0 below, unlike the
        // default local set.
        EXPECT_EQ(info.ets.flags.changed, 1);
        EXPECT_EQ(info.ets.flags.apply, 1);
        EXPECT_EQ(info.ets.willing, 0);
        EXPECT_EQ(info.pfc.max_classes, 8);
    }
}

// Firmware record -> NDIS set.
struct ToNdisRow {
    const char* name;
    // Fills in a record that starts out all zero, so a row names only the fields it is about.
    std::function<void(G7NIC_DCB_INFO&)> record;
    ULONG networkDirect;
    std::function<void(const NDIS_QOS_PARAMETERS&, const Bytes&)> expect;
    std::vector<ULONG> iscsi;
    // 9 stands for "left alone": this direction does not reset the priority, it only writes it
    // when a port 445 entry is found.
    LONG iwarp;
};

TEST_F(QosParametersTest, FirmwareRecordsConvertToNdisSets)
{
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    // Restarts the count at 0 and then appends, so the entries given are the whole application
    // table.
    auto app = [](G7NIC_DCB_INFO& r, std::initializer_list<G7NIC_DCB_APP_ENTRY> entries) {
        r.app.count = 0;
        for (const G7NIC_DCB_APP_ENTRY& e : entries) r.app.entries[r.app.count++] = e;
    };
    const ToNdisRow rows[] = {
        {"PFC map 0x90 back to PfcEnable 0x09", [](G7NIC_DCB_INFO& r) { r.pfc.enable_map = 0x90; }, 0,
         [](const NDIS_QOS_PARAMETERS& p, const Bytes&) { EXPECT_EQ(p.PfcEnable, 0x09u); }, {}, 9},
        {"only classes with bandwidth count",
         [](G7NIC_DCB_INFO& r) {
             r.ets.classes = 8;
             // Read from the top digit, priorities 3 and 5 are in class 1 and the others in class
             // 0. The record claims eight classes, but only two have a share, so the set reports
             // two.
             r.ets.priority_map = 0x00010100;
             r.ets.bandwidth[0] = r.ets.bandwidth[1] = 50;
             r.ets.tsa[0] = r.ets.tsa[1] = 2;
         },
         0,
         [](const NDIS_QOS_PARAMETERS& p, const Bytes&) {
             EXPECT_EQ(p.NumTrafficClasses, 2u);
             const UCHAR map[8] = {0, 0, 0, 1, 0, 1, 0, 0};
             EXPECT_EQ(0, memcmp(p.PriorityAssignmentTable, map, 8));
             EXPECT_EQ(p.TcBandwidthAssignmentTable[1], 50);
         },
         {}, 9},
        {"port 445 is a NetworkDirect element with *NetworkDirect",
         [&](G7NIC_DCB_INFO& r) { app(r, {{4, G7NIC_DCB_APP_SEL_TCP, 445}}); }, 1,
         [](const NDIS_QOS_PARAMETERS& p, const Bytes& b) {
             // The record's own flags are zero here; having an application entry is enough for the
             // classification flags to be set.
             EXPECT_EQ(p.Flags & 0x30000u, 0x30000u);
             EXPECT_EQ(Elements(b), (std::vector<std::array<USHORT, 3>>{{NDIS_QOS_CONDITION_NETDIRECT_PORT, 445, 4}}));
         },
         {}, 4},
        {"port 445 is a TCP element without it", [&](G7NIC_DCB_INFO& r) { app(r, {{4, G7NIC_DCB_APP_SEL_UDP, 445}}); },
         0,
         [](const NDIS_QOS_PARAMETERS&, const Bytes& b) {
             // The entry says UDP, yet the element comes out as TCP: for port 445 the port decides
             // and the record's selector does not. The iWARP priority is taken with the keyword on
             // or off.
             EXPECT_EQ(Elements(b), (std::vector<std::array<USHORT, 3>>{{NDIS_QOS_CONDITION_TCP_PORT, 445, 4}}));
         },
         {}, 4},
        {"port 3260 of any selector is TCP and told to the bus",
         [&](G7NIC_DCB_INFO& r) { app(r, {{2, G7NIC_DCB_APP_SEL_TCP_UDP, 3260}, {1, G7NIC_DCB_APP_SEL_ETHERTYPE, 0x8906}}); },
         0,
         [](const NDIS_QOS_PARAMETERS& p, const Bytes& b) {
             // Header.Size grows with the elements: 64 + 2 x 16 = 96.
             EXPECT_EQ(p.Header.Size, 96);
             EXPECT_EQ(Elements(b), (std::vector<std::array<USHORT, 3>>{{NDIS_QOS_CONDITION_TCP_PORT, 3260, 2},
                                                                         {NDIS_QOS_CONDITION_ETHERTYPE, 0x8906, 1}}));
         },
         {2}, 9},
        {"the empty-sets flag empties all but the flags",
         [&](G7NIC_DCB_INFO& r) {
             // Classes, PFC and an application entry are all filled in, so the zeros expected
             // below come from empty_sets and not from an empty record.
             r.ets.classes = 2;
             r.ets.bandwidth[0] = 100;
             r.ets.flags.configured = 1;
             r.pfc.enable_map = 0x80;
             app(r, {{5, G7NIC_DCB_APP_SEL_TCP, 80}});
             r.control.empty_sets = 1;
         },
         0,
         [](const NDIS_QOS_PARAMETERS& p, const Bytes&) {
             // What is left is ETS "configured" (0x2) and the two classification flags (0x30000).
             // The flags still reflect the record, while the tables and the elements do not.
             EXPECT_EQ(p.Flags, 0x30002u);
             EXPECT_EQ(p.NumTrafficClasses, 0u);
             EXPECT_EQ(p.PfcEnable, 0u);
             EXPECT_EQ(p.NumClassificationElements, 0u);
             EXPECT_EQ(p.Header.Size, 64);
         },
         {}, 9},
        {"PFC willing decides the willing bit",
         [](G7NIC_DCB_INFO& r) {
             // ETS is willing and PFC is not. The result 0x102 is PFC "changed" (0x100) plus ETS
             // "configured" (0x2), without the top bit, so ets.willing alone does not set it.
             r.ets.willing = 1;
             r.pfc.willing = 0;
             r.ets.flags.configured = r.pfc.flags.changed = 1;
         },
         0, [](const NDIS_QOS_PARAMETERS& p, const Bytes&) { EXPECT_EQ(p.Flags, 0x102u); }, {}, 9},
    };
    for (const ToNdisRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The conversion reads this keyword from the context at each call, so it can be switched
        // between rows without a new adapter.
        n->Config.NetworkDirect = row.networkDirect;
        InterlockedExchange(&n->dcb_data.iwarp_priority, 9);
        G7NIC_DCB_INFO info{};
        row.record(info);
        // The buffer is a full set rather than a bare record, because the conversion writes its
        // elements behind the first 64 bytes.
        Bytes set(G7NIC_QOS_SET_SIZE, 0);
        auto* p = reinterpret_cast<PNDIS_QOS_PARAMETERS>(set.data());
        p->Header = {NDIS_OBJECT_TYPE_QOS_PARAMETERS, 1, 64};
        G7NIC_EmptyQosParameters(p);
        const size_t commands = CommandCount(a);
        ConvertToNDIS(n, p, &info);
        row.expect(*p, set);
        // Unlike ConvertFromNDIS, this direction sends no leading 0: the bus hears a priority only
        // when a port 3260 entry is present.
        EXPECT_EQ(IscsiPriorities(a, commands), row.iscsi);
        EXPECT_EQ(n->dcb_data.iwarp_priority, row.iwarp);
    }
    n->Config.NetworkDirect = 0;
}

TEST_F(QosParametersTest, CapabilitiesFollowTheBusAndTheKeyword)
{
    // DCB offered and on: both records full.
    size_t on = QosAdapter();
    const NDIS_QOS_CAPABILITIES hw = nic(on)->HwQosCaps;
    // The type, and below it the size: a 4-byte header and four ULONGs make 20, which is also the
    // length of the answer the query gets.
    EXPECT_EQ(hw.Header.Type, 0xB5);
    EXPECT_EQ(hw.Header.Size, 20);
    EXPECT_EQ(hw.Flags, 9u);
    EXPECT_EQ(hw.MaxNumTrafficClasses, 8u);
    EXPECT_EQ(hw.MaxNumEtsCapableTrafficClasses, 8u);
    EXPECT_EQ(hw.MaxNumPfcEnabledTrafficClasses, 8u);
    EXPECT_EQ(0, memcmp(&hw, &nic(on)->CurrQosCaps, sizeof(hw)));
    Bytes answer(20, 0);
    ASSERT_EQ(Query(on, OID_QOS_CURRENT_CAPABILITIES, &answer).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(0, memcmp(answer.data(), &hw, 20));

    // Offered, "*QOS" 0: the current record is its header alone, no set exists, and the
    // transmit queues' priorities are never sent.
    size_t off = QosAdapter(0);
    const NDIS_QOS_CAPABILITIES cur = nic(off)->CurrQosCaps;
    EXPECT_EQ(cur.Header.Type, 0xB5);
    // Or-ing the fields lets one comparison show that every one of them is zero.
    EXPECT_EQ(cur.Flags | cur.MaxNumTrafficClasses | cur.MaxNumEtsCapableTrafficClasses |
                  cur.MaxNumPfcEnabledTrafficClasses,
              0u);
    EXPECT_EQ(nic(off)->QosLocal, nullptr);
    const size_t params = bus(off).CommandCount(G7_SET_FW_PARAMS);
    const size_t disabled = Traced("DCB/QOS is Disabled");
    // Called directly, as if a queue were being brought up: the function itself must stop before
    // the bus command and trace why.
    G7NIC_DcbEnablePrioForTxQueue(nic(off), &nic(off)->TxQue[0], 1, 1);
    EXPECT_EQ(bus(off).CommandCount(G7_SET_FW_PARAMS), params);
    EXPECT_EQ(Traced("DCB/QOS is Disabled"), disabled + 1);

    // Not offered by the bus: "*QOS" goes to 0 whatever the registry says.
    size_t none = QosAdapter(1, [](g7::BusChildConfig& c) { c.capability_flags &= ~VBD_CAP_DCB; });
    // The keyword was written as 1, so the 0 comes from the missing VBD_CAP_DCB capability.
    EXPECT_EQ(nic(none)->Config.QOSEnable, 0u);
    EXPECT_EQ(nic(none)->QosLocal, nullptr);
}

TEST_F(QosParametersTest, TransmitQueuesTakeTheirPriorityAtInitAndLoseItAtDeInit)
{
    g7::MachineConfig config;
    config.processors_per_group = {16};
    // SetUp booted eight processors; this test needs a larger machine for sixteen RSS queues, so
    // it boots again before adding an adapter.
    Boot(config);
    WindbgTraceFlags |= TRACE_FLAG_DCBX;
    // QosAdapter writes its own "*NumRSSQueues" of 8 first and the keywords after it, so 16 is the
    // value in force.
    const size_t a = QosAdapter(1, {}, {{"*NumRSSQueues", 16}});
    NicCtx* n = nic(a);
    const ULONG queues = n->QueueCounts.TxEth;
    ASSERT_GT(queues, 8u) << "queue i's priority is i mod 8: more than eight queues show it";
    for (ULONG i = 0; i < queues; i++) {
        const ULONG qid = n->TxQue[i].Header.RelQueueId;
        // With sixteen queues, queue 9 would have priority 1. With eight or fewer, i mod 8 would
        // equal i and the wrap would go untested.
        EXPECT_EQ(sim(a).EgressDcbPriority(qid), std::optional<ULONG>(i % 8)) << "queue " << i;
    }
    G7NIC_DcbStateDeInit(n);
    for (ULONG i = 0; i < queues; i++)
        EXPECT_EQ(sim(a).EgressDcbPriority(n->TxQue[i].Header.RelQueueId), std::nullopt) << "queue " << i;
    // DeInit clears the version that was running but keeps what the adapter supports, so a later
    // init can start from it.
    EXPECT_EQ(n->dcb_data.support, 2u);
    EXPECT_EQ(n->dcb_data.running_version, 0);

    // A bus error is traced, and the queue keeps what it had.
    G7NIC_DcbStateInit(n);
    // Injected after the init and before the direct call, so the failure falls on the one queue
    // whose trace is counted.
    sim(a).InjectParamsFailure(-5);
    const size_t failed = Traced("Can't set DCB Priority 0");
    G7NIC_DcbEnablePrioForTxQueue(n, &n->TxQue[0], 0, 1);
    EXPECT_EQ(Traced("Can't set DCB Priority 0"), failed + 1);
}

}  // namespace
