// Query OID requests on adapters initialised through NDIS: what each fixed-length row
// answers and asks for, the counters' short form, the rows NDIS must be refused, the
// supported list by NDIS version, the statistics from the port's MAC counters and the
// queues, and the NDK statistics on the direct path only.
#include "adapter_fixture.h"

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "g7/back_to_back.h"
#include "g7/frames.h"
#include "g7/ndis_oid.h"
#include "g7/ndis_send.h"
#include "iwarp/lower_layer.h"
#include "nic/oid.h"
#include "nic/stats.h"

namespace nictest {
namespace {

using Bytes = std::vector<uint8_t>;

// Expected answers are built in host byte order, so they can be compared with the bytes a row
// wrote without decoding those first.
Bytes Dword(ULONG value)
{
    Bytes b(4);
    std::memcpy(b.data(), &value, 4);
    return b;
}

// Copies n raw bytes, any padding in the object included, so the comparison covers the whole
// answer and not just named fields. The caller must make sure that p has n readable bytes.
Bytes Of(const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return Bytes(b, b + n);
}

// There is no bounds check: at + 8 must not exceed the buffer's size. The copy through memcpy
// works at any alignment.
ULONG64 Qword(const Bytes& b, size_t at = 0)
{
    ULONG64 v = 0;
    std::memcpy(&v, b.data() + at, sizeof(v));
    return v;
}

// The tests call Start first, since Query, Counter and the direct uses of nic, ndis and sim all
// address the adapter through a_, which Start fills. Query hands a request through the NDIS model
// to the running driver and returns its status with the written and needed byte counts.
class OidQueryTest : public NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        // The rows' trace lines are what "no trace line" is checked against.
        WindbgTraceFlags |= TRACE_FLAG_OID;
    }

    // A running adapter on port `port` of its bus child, with `rssQueues` RSS queues
    // (0: the default).
    void Start(USHORT port = 0, ULONG rssQueues = 0)
    {
        g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
        config.port_ids[VBD_PORT_ID_PORT_INDEX] = port;
        a_ = AddBusAdapter(config);
        // The keyword goes in before InitializeAdapter, so it is in place when the driver starts.
        // With 0 it is not set at all, which leaves the driver to its default.
        if (rssQueues != 0) SetAdapterDword(a_, "*NumRSSQueues", rssQueues);
        // The fatal assertions need a function that returns void, so Start cannot hand back the
        // adapter index and stores it in a_ instead.
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(g7::NdisRestartAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
        machine().Drain();
    }

    // The vector's size is the length of the request, and its contents are visible to the caller
    // afterwards, so a test can prefill it and see what was touched.
    g7::NdisOidResult Query(NDIS_OID oid, Bytes* buffer)
    {
        return g7::NdisOidRequest(ndis(a_), NdisRequestQueryInformation, oid, buffer);
    }
    g7::NdisOidResult Query(NDIS_OID oid, size_t length, Bytes* out = nullptr)
    {
        // The 0xCC fill marks bytes the driver did not write. The out vector gets the whole buffer
        // at its requested length, not cut to bytes_written, so a test can also check that a
        // refusal left it untouched.
        Bytes buffer(length, 0xCC);
        g7::NdisOidResult r = Query(oid, &buffer);
        if (out != nullptr) *out = buffer;
        return r;
    }
    ULONG64 Counter(NDIS_OID oid)
    {
        Bytes b;
        // This is a non-fatal check because the method returns a value. If the query is refused
        // and writes nothing, the result is the 0xCC pattern, which will hardly match an expected
        // count.
        EXPECT_EQ(Query(oid, 8, &b).status, NDIS_STATUS_SUCCESS);
        return Qword(b);
    }

    size_t a_ = 0;
};

// ---------------------------------------------------------------------------
// Fixed-length rows.

struct FixedRow {
    const char* name;
    NDIS_OID oid;
    // The full size of the answer in bytes. The loop below asks with length - 1, length and length
    // + 8.
    ULONG length;
    std::function<Bytes(NicCtx*)> answer;  // empty: only the lengths are checked here
};

// Each row answers exactly its length from the field it names; one byte short asks for
// that length and writes nothing; a larger buffer gets the same answer.
TEST_F(OidQueryTest, FixedLengthRowsAnswerTheirFieldAndAskForTheirLengthWhenShort)
{
    Start();
    NicCtx* n = nic(a_);
    // Values the rows must tell apart from their neighbours.
    n->MaxLookAhead = 9000;
    // MTU and frame size differ on purpose: a maximum frame size row that read CurrentFrameSize
    // would answer 1504 instead of the expected 1500.
    n->CurrentLookAhead = 256;
    n->CurrentMtu = 1500;
    n->CurrentFrameSize = 1504;
    // Both values have bits set above the low 16, so an answer cut to 16 bits would show as 1 or
    // 2.
    n->Config.TxBufSpace = 0x10001;
    n->Config.RxBufSpace = 0x20002;
    n->Config.TxTunnelQueSize = 777;
    // Slot 31 is the last of 32. With 6 bytes a slot the row must return 32 * 6 = 192 bytes, so an
    // answer that stopped at the slots in use, or one slot early, would miss this address.
    memcpy(n->MulticastList[31], "\x01\x00\x5e\x00\x00\x1f", 6);
    n->HwQosCaps.Flags = 0x11;
    n->CurrQosCaps.Flags = 0x22;
    // Byte 55 is the last of the 56-byte answer, so a copy that stops short shows. The two
    // structures get different values, so a row that reads the other one shows as well.
    reinterpret_cast<UCHAR*>(&n->DefaultTimestampCaps)[55] = 0x33;
    reinterpret_cast<UCHAR*>(&n->CurrentTimestampCaps)[55] = 0x44;

    // Builds an answer that ignores the context and returns a constant. The inner lambda captures
    // v by value because it outlives the call that made it.
    const auto dword = [](ULONG v) { return [v](NicCtx*) { return Dword(v); }; };
    // Rows with a constant check against the values planted above or a fixed number. Rows with a
    // lambda read the context when they are compared, after the query, so they follow whatever the
    // adapter holds at that moment.
    const std::vector<FixedRow> rows = {
        {"hardware status", OID_GEN_HARDWARE_STATUS, 4, [](NicCtx* c) { return Dword(c->HardwareState); }},
        {"media supported", OID_GEN_MEDIA_SUPPORTED, 4, dword(NdisMedium802_3)},
        {"media in use", OID_GEN_MEDIA_IN_USE, 4, dword(NdisMedium802_3)},
        {"physical medium", OID_GEN_PHYSICAL_MEDIUM, 4, dword(NdisMedium802_3)},
        {"maximum lookahead", OID_GEN_MAXIMUM_LOOKAHEAD, 4, dword(9000)},
        {"current lookahead", OID_GEN_CURRENT_LOOKAHEAD, 4, dword(256)},
        {"maximum frame size", OID_GEN_MAXIMUM_FRAME_SIZE, 4, dword(1500)},
        {"transmit block size", OID_GEN_TRANSMIT_BLOCK_SIZE, 4, dword(1518)},
        {"receive block size", OID_GEN_RECEIVE_BLOCK_SIZE, 4, dword(1518)},
        {"maximum total size", OID_GEN_MAXIMUM_TOTAL_SIZE, 4, dword(1518)},
        {"transmit buffer space", OID_GEN_TRANSMIT_BUFFER_SPACE, 4, dword(0x10001)},
        {"receive buffer space", OID_GEN_RECEIVE_BUFFER_SPACE, 4, dword(0x20002)},
        {"vendor id", OID_GEN_VENDOR_ID, 4,
         [](NicCtx* c) { return Of(c->Common.LldPort.PermanentMacAddress, 4); }},
        {"vendor description", OID_GEN_VENDOR_DESCRIPTION, 24,
         [](NicCtx* c) { return Of(c->DriverContext->DisplayName, 24); }},
        {"driver version", OID_GEN_DRIVER_VERSION, 4, [](NicCtx* c) { return Dword(c->DriverContext->NdisVersion); }},
        {"vendor driver version", OID_GEN_VENDOR_DRIVER_VERSION, 4, dword(0x06100900)},
        {"MAC options", OID_GEN_MAC_OPTIONS, 4, [](NicCtx* c) { return Dword(c->MacOptions); }},
        {"media connect status", OID_GEN_MEDIA_CONNECT_STATUS, 4,
         [](NicCtx* c) { return Dword(c->MediaConnectState); }},
        {"media connect status ex", OID_GEN_MEDIA_CONNECT_STATUS_EX, 4,
         [](NicCtx* c) { return Dword(c->MediaConnectState); }},
        {"maximum send packets", OID_GEN_MAXIMUM_SEND_PACKETS, 4, dword(1024)},
        {"link state", OID_GEN_LINK_STATE, 40, [](NicCtx* c) { return Of(&c->LinkState, 40); }},
        {"interrupt moderation", OID_GEN_INTERRUPT_MODERATION, 12,
         [](NicCtx* c) { return Of(&c->InterruptModeration, 12); }},
        {"transmit queue length", OID_GEN_TRANSMIT_QUEUE_LENGTH, 4, dword(777)},
        {"permanent address", OID_802_3_PERMANENT_ADDRESS, 6,
         [](NicCtx* c) { return Of(c->Common.LldPort.PermanentMacAddress, 6); }},
        {"current address", OID_802_3_CURRENT_ADDRESS, 6,
         [](NicCtx* c) { return Of(c->Common.LldPort.CurrentMacAddress, 6); }},
        {"multicast list, all 32 slots", OID_802_3_MULTICAST_LIST, 192,
         [](NicCtx* c) { return Of(c->MulticastList, 192); }},
        {"maximum list size", OID_802_3_MAXIMUM_LIST_SIZE, 4, dword(32)},
        {"offload encapsulation", OID_OFFLOAD_ENCAPSULATION, 28,
         [](NicCtx* c) { return Of(&c->CurrentEncapOffload, 28); }},
        {"QoS hardware capabilities", OID_QOS_HARDWARE_CAPABILITIES, 20,
         [](NicCtx* c) { return Of(&c->HwQosCaps, 20); }},
        {"QoS current capabilities", OID_QOS_CURRENT_CAPABILITIES, 20,
         [](NicCtx* c) { return Of(&c->CurrQosCaps, 20); }},
        {"timestamp capability", OID_TIMESTAMP_CAPABILITY, 56,
         [](NicCtx* c) { return Of(&c->DefaultTimestampCaps, 56); }},
        {"timestamp current config", OID_TIMESTAMP_CURRENT_CONFIG, 56,
         [](NicCtx* c) { return Of(&c->CurrentTimestampCaps, 56); }},
        {"statistics", OID_GEN_STATISTICS, 152, {}},
        {"coalescing statistics", OID_TCP_RSC_STATISTICS, 40, {}},
        {"transmit errors", OID_GEN_XMIT_ERROR, 8, {}},
        {"receive errors", OID_GEN_RCV_ERROR, 8, {}},
        {"receive no buffer", OID_GEN_RCV_NO_BUFFER, 8, {}},
        {"maximum collisions", OID_802_3_XMIT_MAX_COLLISIONS, 8, {}},
        {"late collisions", OID_802_3_XMIT_LATE_COLLISIONS, 8, {}},
    };
    for (const FixedRow& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes b;
        g7::NdisOidResult r = Query(row.oid, row.length - 1, &b);
        EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_TOO_SHORT);
        EXPECT_EQ(r.bytes_needed, row.length);
        EXPECT_EQ(r.bytes_written, 0u);
        EXPECT_EQ(b, Bytes(row.length - 1, 0xCC)) << "a refused answer writes nothing";

        r = Query(row.oid, row.length, &b);
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(r.bytes_written, row.length);
        EXPECT_EQ(r.bytes_needed, 0u);
        // An empty std::function tests as false, and calling it would throw. The rows without an
        // answer, the statistics and error counters, have their values checked in the tests
        // further down.
        if (row.answer) {
            EXPECT_EQ(b, row.answer(n));
        }

        r = Query(row.oid, row.length + 8, &b);
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(r.bytes_written, row.length);
        if (row.answer) {
            // Only the first row.length bytes are compared, as the buffer is 8 bytes longer than
            // the answer.
            EXPECT_EQ(Bytes(b.begin(), b.begin() + row.length), row.answer(n));
        }
    }
}

// The frame counters NDIS also reads in 32 bits take a 4-to-7-byte buffer (the low
// half, with 8 named as the full size); three 802.3 error counters answer exactly 4
// bytes in full; the others take no short buffer, and nothing takes 0.
TEST_F(OidQueryTest, CountersTakeTheirShortFormOnlyWhereNdisAllowsIt)
{
    Start();
    // The port number comes from the driver, so the counts are planted on the very port its
    // queries read.
    const ULONG port = G7Nic_GetPortId(&nic(a_)->Common.LldPort);
    // Both values need more than 32 bits, which makes a short answer differ from a full one:
    // 0x100000005 in 4 bytes must read as 5.
    sim(a_).AddPortMacCounter(port, G7NIC_PORT_STAT_TX_FRAMES, 0x100000005ull);
    sim(a_).AddPortMacCounter(port, G7NIC_PORT_STAT_TX_ERROR, 0x200000007ull);

    struct CounterCase {
        const char* name;
        NDIS_OID oid;
        size_t length;
        NDIS_STATUS status;
        // A short success sets both: 4 bytes written and 8 needed, which tells NDIS that a fuller
        // value exists. A whole answer leaves needed at 0, also for the alignment errors in 4
        // bytes.
        UINT written, needed;
        ULONG64 value;
    };
    const CounterCase cases[] = {
        {"frames sent, 8 bytes", OID_GEN_XMIT_OK, 8, NDIS_STATUS_SUCCESS, 8, 0, 0x100000005ull},
        {"frames sent, 4 bytes: the low half", OID_GEN_XMIT_OK, 4, NDIS_STATUS_SUCCESS, 4, 8, 5},
        {"frames sent, 6 bytes: still the low half", OID_GEN_XMIT_OK, 6, NDIS_STATUS_SUCCESS, 4, 8, 5},
        {"frames sent, no buffer", OID_GEN_XMIT_OK, 0, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 8, 0},
        {"frames received, 3 bytes", OID_GEN_RCV_OK, 3, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 8, 0},
        {"alignment errors, 4 bytes: a whole answer", OID_802_3_RCV_ERROR_ALIGNMENT, 4, NDIS_STATUS_SUCCESS, 4, 0, 0},
        {"one collision, 6 bytes", OID_802_3_XMIT_ONE_COLLISION, 6, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 8, 0},
        {"transmit errors, 8 bytes", OID_GEN_XMIT_ERROR, 8, NDIS_STATUS_SUCCESS, 8, 0, 0x200000007ull},
        {"transmit errors have no short form", OID_GEN_XMIT_ERROR, 4, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 8, 0},
        {"deferred, 4 bytes", OID_802_3_XMIT_DEFERRED, 4, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 8, 0},
    };
    for (const CounterCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b;
        const g7::NdisOidResult r = Query(c.oid, c.length, &b);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.bytes_written, c.written);
        EXPECT_EQ(r.bytes_needed, c.needed);
        if (c.status == NDIS_STATUS_SUCCESS) {
            ULONG64 value = 0;
            // Only the bytes reported as written are copied into a zeroed 64-bit value, so a
            // 4-byte answer compares as its low half. For the 6-byte request this also keeps the
            // two untouched 0xCC bytes out of the comparison.
            std::memcpy(&value, b.data(), c.written);
            EXPECT_EQ(value, c.value);
        }
    }
}

// Rows with an exact length, and what the table does not serve.
TEST_F(OidQueryTest, ExactLengthsAndUnservedRowsAreRefusedWithoutAnAnswer)
{
    Start();
    nic(a_)->Config.VlanID = 42;
    struct RefusedCase {
        const char* name;
        NDIS_OID oid;
        size_t length;
        NDIS_STATUS status;
        UINT needed;
    };
    // The two length errors are distinct. The VLAN id takes exactly 4 bytes and refuses a longer
    // buffer as well as a shorter one with INVALID_LENGTH, while link state refuses a short one
    // with BUFFER_TOO_SHORT. Both name the length they want, but an unserved OID leaves needed at
    // 0.
    const RefusedCase cases[] = {
        {"VLAN id in 8 bytes", OID_GEN_VLAN_ID, 8, NDIS_STATUS_INVALID_LENGTH, 4},
        {"VLAN id in 2 bytes", OID_GEN_VLAN_ID, 2, NDIS_STATUS_INVALID_LENGTH, 4},
        {"link state in 39 bytes", OID_GEN_LINK_STATE, 39, NDIS_STATUS_BUFFER_TOO_SHORT, 40},
        {"packet filter: only the set is served", OID_GEN_CURRENT_PACKET_FILTER, 4, NDIS_STATUS_NOT_SUPPORTED, 0},
        {"link speed: not in the table", OID_GEN_LINK_SPEED, 8, NDIS_STATUS_NOT_SUPPORTED, 0},
        {"an OID nobody defined", 0x00FFFF01, 64, NDIS_STATUS_NOT_SUPPORTED, 0},
        {"NDK statistics: direct path only", OID_NDK_STATISTICS, 248, NDIS_STATUS_NOT_SUPPORTED, 0},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b;
        // The count is taken before the query and compared after it, so lines from Start or
        // earlier cases do not matter. This relies on the OID trace flag set in SetUp; without it
        // the comparison would hold for any OID.
        const size_t traced = Traced("Get ");
        const g7::NdisOidResult r = Query(c.oid, c.length, &b);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.bytes_written, 0u);
        EXPECT_EQ(r.bytes_needed, c.needed);
        EXPECT_EQ(b, Bytes(c.length, 0xCC));
        if (c.status == NDIS_STATUS_NOT_SUPPORTED) {
            EXPECT_EQ(Traced("Get "), traced) << "no trace line";
        }
    }
    Bytes b;
    // The exact length succeeds with the planted id, which shows that the VLAN refusals above came
    // from the length and not from the row.
    const g7::NdisOidResult r = Query(OID_GEN_VLAN_ID, 4, &b);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(b, Dword(42));
}

// The direct path answers the NDK counters, copied whole, and nothing else; the regular
// path never answers them.
TEST_F(OidQueryTest, NdkStatisticsAreAnsweredOnTheDirectPathOnly)
{
    Start();
    // Each counter differs in both halves: counter 0 is 0x1000000000 and counter 4 is
    // 0x5000000004. A swapped, shifted or truncated counter therefore cannot pass for another.
    for (ULONG i = 0; i < G7NIC_NDK_COUNTER_COUNT; i++) nic(a_)->NdkCounters[i] = 0x1000000000ull * (i + 1) + i;

    // 248 bytes are a 4-byte header, 4 bytes of padding and 30 counters of 8 bytes. The 0xCC fill
    // makes the padding check below meaningful, because the driver has to write those zeros
    // itself.
    Bytes b(248, 0xCC);
    g7::NdisOidResult r = g7::NdisDirectOidRequest(ndis(a_), NdisRequestQueryInformation, OID_NDK_STATISTICS, &b);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_written, 248u);
    NDIS_NDK_STATISTICS_INFO info;
    std::memcpy(&info, b.data(), sizeof(info));
    EXPECT_EQ(info.Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
    EXPECT_EQ(info.Header.Revision, 1);
    EXPECT_EQ(info.Header.Size, 248);
    EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 8), Bytes(4, 0)) << "the header's padding";
    // The first, fifth and last counters are checked by field name, which ties the driver's array
    // order to the NDK structure. The memcmp after them covers all 240 bytes but knows nothing of
    // the names.
    EXPECT_EQ(info.CounterSet.Connect, nic(a_)->NdkCounters[0]);
    EXPECT_EQ(info.CounterSet.ActiveConnection, nic(a_)->NdkCounters[4]);
    EXPECT_EQ(info.CounterSet.cbRDMAOutFrames, nic(a_)->NdkCounters[29]);
    EXPECT_EQ(0, std::memcmp(b.data() + 8, nic(a_)->NdkCounters, 240));

    b.assign(247, 0xCC);
    r = g7::NdisDirectOidRequest(ndis(a_), NdisRequestQueryInformation, OID_NDK_STATISTICS, &b);
    EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(r.bytes_needed, 248u);
    EXPECT_EQ(r.bytes_written, 0u);
    EXPECT_EQ(b, Bytes(247, 0xCC));

    // An OID that the regular path answers is refused here, with no length asked for, so the
    // direct path does not fall back to the regular table.
    b.assign(8, 0xCC);
    r = g7::NdisDirectOidRequest(ndis(a_), NdisRequestQueryInformation, OID_GEN_XMIT_OK, &b);
    EXPECT_EQ(r.status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(r.bytes_written, 0u);
    EXPECT_EQ(r.bytes_needed, 0u);
}

// ---------------------------------------------------------------------------
// Statistics.

// Counter R of the adapter's port: a value no other counter has, so a row that reads
// the wrong register (or the wrong port's) shows.
ULONG64 Seed(ULONG reg) { return 0x10000000000ull + reg * 3; }

TEST_F(OidQueryTest, StatisticsReadTheirPortsCountersAndSumTheEthernetQueues)
{
    // Processors enough for several Ethernet queues of each kind.
    g7::MachineConfig config;
    // Set before Boot, and the adapter is added after it, so the driver starts on a machine with
    // four processors in one group.
    config.processors_per_group = {4};
    Boot(config);
    // Boot runs after SetUp has already set this flag, so it is set once more for the newly booted
    // machine.
    WindbgTraceFlags |= TRACE_FLAG_OID;
    // Port 2 has a neighbour on either side, which lets the loop below put false counts on ports 1
    // and 3. Four RSS queues are requested, but the counts actually in use are read back from the
    // context.
    Start(2, 4);
    NicCtx* n = nic(a_);
    ASSERT_EQ(G7Nic_GetPortId(&n->Common.LldPort), 2u);
    // Each register that the checks below compare through Seed must be listed here, or its
    // expected value would never have been planted. Register 0x408, for instance, gets
    // 0x10000000000 + 0xC18.
    const ULONG regs[] = {0x400, 0x408, 0x410, 0x418, 0x420, 0x428, 0x468, 0x540, 0x548,
                          0x550, 0x558, 0x560, 0x568, 0x570, 0x578, 0x580, 0x588, 0x610};
    for (ULONG reg : regs) {
        // The model adds to the counter instead of setting it, so the exact matches below also
        // depend on no traffic having been counted on this port.
        sim(a_).AddPortMacCounter(2, reg, Seed(reg));
        // The neighbouring ports count too; none of it is this adapter's.
        sim(a_).AddPortMacCounter(1, reg, 0x5555);
        sim(a_).AddPortMacCounter(3, reg, 0x7777);
    }
    const ULONG rx = n->QueueCounts.RxEth, tx = n->QueueCounts.TxEth;
    // At least two queues of each kind are needed: with one, a row that read only the first queue
    // would give the same result as the sum.
    ASSERT_GE(rx, 2u);
    ASSERT_GE(tx, 2u);
    for (ULONG i = 0; i < G7NIC_RESP_QUE_COUNT; i++) {
        NicRxCounters& c = n->RespQue[i].Counters;
        // Queues beyond the Ethernet ones must not be summed.
        const ULONG64 k = i < rx ? i + 1 : 1000000;
        c.UnicastBytes = 100 * k;
        c.MulticastBytes = 200 * k;
        c.BroadcastBytes = 300 * k;
        c.DroppedFrames = 4 * k;
        c.CoalescedSegments = 5 * k;
        c.CoalescedBytes = 6 * k;
        c.CoalescedFlows = 7 * k;
        c.CoalesceNotEligible = 8 * k;
        c.CoalesceTooSmall = 9 * k;
    }
    for (ULONG i = 0; i < G7NIC_TX_QUE_COUNT; i++) {
        NicTxCounters& c = n->TxQue[i].Counters;
        const ULONG64 k = i < tx ? i + 1 : 1000000;
        c.UnicastBytes = 10 * k;
        c.MulticastBytes = 20 * k;
        c.BroadcastBytes = 30 * k;
    }
    // The sum of 1 to rx, and likewise for tx. With 4 receive queues it is 4 * 5 / 2 = 10, so the
    // dropped frames must come to 4 * 10 = 40.
    const ULONG64 rxSum = ULONG64{rx} * (rx + 1) / 2, txSum = ULONG64{tx} * (tx + 1) / 2;

    Bytes b;
    ASSERT_EQ(Query(OID_GEN_STATISTICS, 152, &b).status, NDIS_STATUS_SUCCESS);
    NDIS_STATISTICS_INFO s;
    std::memcpy(&s, b.data(), sizeof(s));
    EXPECT_EQ(s.Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
    EXPECT_EQ(s.Header.Revision, 1);
    EXPECT_EQ(s.Header.Size, 152);
    EXPECT_EQ(s.SupportedStatistics, 0x3F87FFu);
    EXPECT_EQ(s.ifInDiscards, 4 * rxSum);
    // Four registers make up the errors. Register 0x578 is seeded too but stays out of the sum; it
    // is read below through the CRC error code.
    EXPECT_EQ(s.ifInErrors, Seed(0x568) + Seed(0x570) + Seed(0x580) + Seed(0x588)) << "CRC errors are not in it";
    EXPECT_EQ(s.ifHCInOctets, Seed(0x540));
    EXPECT_EQ(s.ifHCInUcastPkts, Seed(0x560));
    EXPECT_EQ(s.ifHCInMulticastPkts, Seed(0x558));
    EXPECT_EQ(s.ifHCInBroadcastPkts, Seed(0x550));
    EXPECT_EQ(s.ifHCOutOctets, Seed(0x400));
    EXPECT_EQ(s.ifHCOutUcastPkts, Seed(0x420));
    EXPECT_EQ(s.ifHCOutMulticastPkts, Seed(0x418));
    EXPECT_EQ(s.ifHCOutBroadcastPkts, Seed(0x410));
    EXPECT_EQ(s.ifOutErrors, Seed(0x468));
    EXPECT_EQ(s.ifOutDiscards, 0u);
    EXPECT_EQ(s.ifHCInUcastOctets, 100 * rxSum);
    EXPECT_EQ(s.ifHCInMulticastOctets, 200 * rxSum);
    EXPECT_EQ(s.ifHCInBroadcastOctets, 300 * rxSum);
    EXPECT_EQ(s.ifHCOutUcastOctets, 10 * txSum);
    EXPECT_EQ(s.ifHCOutMulticastOctets, 20 * txSum);
    EXPECT_EQ(s.ifHCOutBroadcastOctets, 30 * txSum);

    // The frame totals have registers of their own, 0x408 and 0x548. They are not the sum of the
    // unicast, multicast and broadcast registers, and the seeds are chosen so that such a sum
    // would not match.
    EXPECT_EQ(Counter(OID_GEN_XMIT_OK), Seed(0x408));
    EXPECT_EQ(Counter(OID_GEN_RCV_OK), Seed(0x548));
    EXPECT_EQ(Counter(OID_GEN_XMIT_ERROR), Seed(0x428));
    EXPECT_EQ(Counter(OID_GEN_RCV_ERROR), s.ifInErrors);
    EXPECT_EQ(Counter(OID_GEN_RCV_NO_BUFFER), Seed(0x610));
    EXPECT_EQ(Counter(OID_802_3_XMIT_ONE_COLLISION), 0u);

    // Codes only the statistic operation knows.
    struct CodeCase {
        ULONG code;
        ULONG64 value;
    };
    const CodeCase codes[] = {
        {OID_GEN_RCV_CRC_ERROR, Seed(0x578)},
        {OID_GEN_RCV_DISCARDS, 4 * rxSum},
        {OID_GEN_DIRECTED_BYTES_RCV, 100 * rxSum},
        {OID_GEN_BROADCAST_BYTES_XMIT, 30 * txSum},
        {OID_GEN_LINK_SPEED, 0},
    };
    for (const CodeCase& c : codes) {
        // Starting from 1 means the link speed case proves that the operation writes its 0, not
        // just that it reports success.
        ULONG64 value = 1;
        EXPECT_EQ(G7Nic_GetStatistic(&n->Common, c.code, &value), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(value, c.value) << std::hex << c.code;
    }

    ASSERT_EQ(Query(OID_TCP_RSC_STATISTICS, 40, &b).status, NDIS_STATUS_SUCCESS);
    NDIS_RSC_STATISTICS_INFO rsc;
    std::memcpy(&rsc, b.data(), sizeof(rsc));
    // The buffer was filled with 0xCC, so these 8 zero bytes must have been written. Unlike the
    // general statistics, this answer carries no type, revision or size.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), Bytes(8, 0)) << "the header stays zero";
    EXPECT_EQ(rsc.CoalescedPkts, 5 * rxSum);
    EXPECT_EQ(rsc.CoalescedOctets, 6 * rxSum);
    EXPECT_EQ(rsc.CoalescingEvents, 7 * rxSum);
    // Aborts joins two queue counters, the ineligible and the too small segments. With 4 receive
    // queues that is (8 + 9) * 10 = 170.
    EXPECT_EQ(rsc.Aborts, (8 + 9) * rxSum);

    // All queues are cleared, the ones beyond the Ethernet queues too, so no planted count is left
    // in the adapter after the checks.
    for (ULONG i = 0; i < G7NIC_RESP_QUE_COUNT; i++) n->RespQue[i].Counters = NicRxCounters{};
    for (ULONG i = 0; i < G7NIC_TX_QUE_COUNT; i++) n->TxQue[i].Counters = NicTxCounters{};
}

// What reaches the wire and what the port drops shows in the counters NDIS reads.
TEST_F(OidQueryTest, FramesTheAdapterDropsCountAsReceiveErrors)
{
    Start();
    // Taken as baselines, so the checks below compare only what the two frames add.
    const ULONG64 errors = Counter(OID_GEN_RCV_ERROR);
    const ULONG64 received = Counter(OID_GEN_RCV_OK);
    // A runt, and a frame to this adapter beyond its MTU.
    const Bytes runt(10, 0x01);
    sim(a_).ReceiveFromPort(0, runt.data(), runt.size());
    // 2114 bytes: a 14-byte header and 2100 bytes of payload. Addressing it to the adapter's own
    // MAC makes size the reason for the drop, and bytes 12 and 13 read 0x0800, the IPv4 EtherType.
    Bytes big(1514 + 600, 0);
    std::memcpy(big.data(), nic(a_)->Common.LldPort.CurrentMacAddress, 6);
    big[12] = 0x08;
    sim(a_).ReceiveFromPort(0, big.data(), big.size());
    machine().Drain();
    // Both frames count as errors, but only the oversize one also counts as received, so the two
    // counters are not exclusive.
    EXPECT_EQ(Counter(OID_GEN_RCV_ERROR), errors + 2);
    EXPECT_EQ(Counter(OID_GEN_RCV_OK), received + 1) << "the oversize frame reached the MAC";
}

// Frames sent by one adapter and received by the other, through both drivers and the
// adapter model, are what their statistics report: the port's frame and byte counts
// agree with the wire, and every frame is unicast.
TEST(OidStatisticsEndToEnd, TrafficShowsInBothAdaptersStatistics)
{
    // This test runs outside the fixture with two hosts, each on its own machine. Code that calls
    // into one host's driver or builds its packets first opens a MachineScope for that machine.
    g7::BackToBack pair;
    std::string why;
    ASSERT_TRUE(pair.Start(g7::BackToBackOptions{}, &why)) << why;

    auto statistics = [](g7::BackToBackHost& h) {
        g7::MachineScope scope(*h.machine);
        Bytes b(152);
        // Asks with the statistics request type, where the fixture's Query uses the information
        // type. The check is non-fatal because the lambda returns a value.
        EXPECT_EQ(g7::NdisOidRequest(h.adapter, NdisRequestQueryStatistics, OID_GEN_STATISTICS, &b).status,
                  NDIS_STATUS_SUCCESS);
        NDIS_STATISTICS_INFO s;
        std::memcpy(&s, b.data(), sizeof(s));
        return s;
    };
    auto counter = [](g7::BackToBackHost& h, NDIS_OID oid) {
        g7::MachineScope scope(*h.machine);
        Bytes b(8);
        EXPECT_EQ(g7::NdisOidRequest(h.adapter, NdisRequestQueryStatistics, oid, &b).status, NDIS_STATUS_SUCCESS);
        return Qword(b);
    };
    // Frames may have passed while the link came up, so the counts are judged by their difference
    // from these snapshots.
    const NDIS_STATISTICS_INFO a0 = statistics(pair.a()), b0 = statistics(pair.b());

    std::vector<g7::PacedList> lists;
    {
        g7::MachineScope scope(*pair.a().machine);
        for (size_t payload : {40u, 700u, 1400u}) {
            g7::FrameFields flow;
            flow.src_mac = pair.a().mac();
            flow.dst_mac = pair.b().mac();
            flow.l4 = g7::kIpProtoUdp;
            flow.payload_length = payload;
            flow.payload_seed = static_cast<uint8_t>(payload);
            // Each list holds 2 frames, so the 30 lists sent below put 30 * 2 = 60 frames on the
            // wire, the count asserted after the run.
            lists.push_back(g7::MakePacedList(flow, g7::SendOffloads{}, 2));
        }
    }
    std::unique_ptr<g7::ReceiveCheck> check = g7::CheckFramesFromA(pair);
    g7::PacedSendOptions paced;
    paced.lists = 30;
    const g7::PacedSendResult sent = g7::SendPaced(pair, check.get(), lists, paced);
    // The order matters: the drain lets the last frames arrive while they are still being checked,
    // then the observer is removed, and only then is the check destroyed, inside the scope of the
    // receiving machine. The fatal assertions come after this, so a failure cannot skip it.
    pair.Drain();
    pair.SetFrameObserver({});
    {
        g7::MachineScope scope(*pair.b().machine);
        check.reset();
    }
    ASSERT_FALSE(sent.stalled) << sent.stall_reason;
    const g7::BackToBack::LinkCounters wire = pair.FromA();
    ASSERT_EQ(wire.frames, 60u);

    const NDIS_STATISTICS_INFO a1 = statistics(pair.a()), b1 = statistics(pair.b());
    EXPECT_EQ(a1.ifHCOutUcastPkts - a0.ifHCOutUcastPkts, wire.frames);
    EXPECT_EQ(a1.ifHCOutOctets - a0.ifHCOutOctets, wire.bytes);
    // The port's byte counter and the sum over the driver's queues are kept separately, and both
    // must agree with the wire.
    EXPECT_EQ(a1.ifHCOutUcastOctets - a0.ifHCOutUcastOctets, wire.bytes) << "the transmit queues' byte counts";
    EXPECT_EQ(a1.ifHCOutMulticastPkts, a0.ifHCOutMulticastPkts);
    EXPECT_EQ(b1.ifHCInUcastPkts - b0.ifHCInUcastPkts, wire.frames);
    EXPECT_EQ(b1.ifHCInOctets - b0.ifHCInOctets, wire.bytes);
    EXPECT_EQ(b1.ifHCInUcastOctets - b0.ifHCInUcastOctets, wire.bytes) << "the receive queues' byte counts";
    EXPECT_EQ(b1.ifInErrors, 0u);
    EXPECT_EQ(b1.ifInDiscards, 0u);
    // With real frames the total must equal the three kinds added up, whereas the seeded test
    // gives them unrelated values. The total is queried after the snapshot, which works because
    // the pair was drained and nothing moves in between.
    EXPECT_EQ(counter(pair.a(), OID_GEN_XMIT_OK), a1.ifHCOutUcastPkts + a1.ifHCOutMulticastPkts + a1.ifHCOutBroadcastPkts);
    EXPECT_EQ(counter(pair.b(), OID_GEN_RCV_OK), b1.ifHCInUcastPkts + b1.ifHCInMulticastPkts + b1.ifHCInBroadcastPkts);

    const std::vector<g7::VerifierFinding> findings = pair.Stop();
    for (const auto& f : findings) ADD_FAILURE() << f.kind << ": " << f.text;
}

// ---------------------------------------------------------------------------
// The supported list by NDIS version.

struct VersionCase {
    // The minor version is written as two decimal digits, so 6.30 is {6, 30}; length is the size
    // in bytes of the supported list expected for it.
    UCHAR major, minor;
    ULONG length;
};

class OidSupportedListTest : public OidQueryTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(OidSupportedListTest, ListAndVersionGatedRowsFollowTheRegisteredVersion)
{
    const VersionCase& v = GetParam();
    // The version has to be chosen before Start, because the driver is initialised there and
    // decides from it what it serves.
    SetNdisVersion(v.major, v.minor);
    Start();
    // The driver holds the version with one hex digit per decimal digit: for 6.85 that is 0x600 |
    // 8 << 4 | 5 = 0x685.
    ASSERT_EQ(nic(a_)->DriverContext->NdisVersion, ULONG{v.major} << 8 | (v.minor / 10) << 4 | v.minor % 10);

    Bytes b;
    // 400 bytes exceed both list lengths, so bytes_written shows the list's real size.
    g7::NdisOidResult r = Query(OID_GEN_SUPPORTED_LIST, 400, &b);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_written, v.length);
    std::vector<NDIS_OID> oids(v.length / 4);
    std::memcpy(oids.data(), b.data(), v.length);
    EXPECT_EQ(oids.front(), OID_GEN_SUPPORTED_LIST);
    // The 6.20 list has 228 / 4 = 57 entries and the longer one 364 / 4 = 91, so index 57 is the
    // first entry past the length of the short list.
    if (v.length == 364) {
        EXPECT_EQ(oids[57], OID_TCP_RSC_STATISTICS);
    }

    r = Query(OID_GEN_SUPPORTED_LIST, v.length - 1);
    EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(r.bytes_needed, v.length);

    const ULONG version = nic(a_)->DriverContext->NdisVersion;
    struct GatedRow {
        NDIS_OID oid;
        size_t length;
        ULONG since;
    };
    // 6.20 must refuse all six rows and 6.30 serves the first four. 6.80 is 0x680, below 0x682, so
    // it still refuses the timestamp rows although its list is as long as that of 6.85, which
    // serves all six.
    const GatedRow gated[] = {
        {OID_TCP_RSC_STATISTICS, 40, 0x630},
        {OID_NDK_CONNECTIONS, 80, 0x630},
        {OID_NDK_LOCAL_ENDPOINTS, 52, 0x630},
        {OID_QOS_HARDWARE_CAPABILITIES, 20, 0x630},
        {OID_TIMESTAMP_CAPABILITY, 56, 0x682},
        {OID_TIMESTAMP_CURRENT_CONFIG, 56, 0x682},
    };
    for (const GatedRow& g : gated) {
        SCOPED_TRACE(::testing::Message() << std::hex << g.oid);
        r = Query(g.oid, g.length);
        EXPECT_EQ(r.status, version >= g.since ? NDIS_STATUS_SUCCESS : NDIS_STATUS_NOT_SUPPORTED);
        if (r.status == NDIS_STATUS_NOT_SUPPORTED) {
            EXPECT_EQ(r.bytes_needed, 0u);
        }
    }
    // The cross timestamp needs 6.82 and the current configuration's flag.
    nic(a_)->CurrentTimestampCaps.CrossTimestamp = 0;
    // With the flag clear the row is refused at every version, 6.85 included.
    EXPECT_EQ(Query(OID_TIMESTAMP_GET_CROSSTIMESTAMP, 32).status, NDIS_STATUS_NOT_SUPPORTED);
    if (version >= 0x682) {
        nic(a_)->CurrentTimestampCaps.CrossTimestamp = 1;
        // One byte short is enough to show that the row is now served: it asks for its 32 bytes
        // instead of being unsupported, and no timestamp has to be checked.
        r = Query(OID_TIMESTAMP_GET_CROSSTIMESTAMP, 31);
        EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_TOO_SHORT);
        EXPECT_EQ(r.bytes_needed, 32u);
        nic(a_)->CurrentTimestampCaps.CrossTimestamp = 0;
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, OidSupportedListTest,
                         ::testing::Values(VersionCase{6, 20, 228}, VersionCase{6, 30, 364}, VersionCase{6, 80, 364},
                                           VersionCase{6, 85, 364}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so 6.20 becomes Ndis6_20.
                             return "Ndis" + std::to_string(info.param.major) + "_" + std::to_string(info.param.minor);
                         });

}  // namespace
}  // namespace nictest
