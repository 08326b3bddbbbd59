// Receive-side scaling through NDIS and the adapter model: the parameters set with
// OID_GEN_RECEIVE_SCALE_PARAMETERS send each flow of the published Toeplitz
// verification suite to the queue its indirection-table entry names, with the published
// hash in the list; an RSSv2 per-entry move takes a flow to another queue.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "g7/adapter.h"
#include "g7/frames.h"
#include "g7/machine.h"
#include "g7/ndis_oid.h"
#include "g7/ndis_receive.h"
#include "nic/adapter.h"

namespace {

// 40 bytes, which is exactly what the longest input here needs: two IPv6 addresses and two ports
// make 36 bytes, and Toeplitz takes a 32-bit window of the key at each input bit. The hashes in
// kVectors hold for this key only, so changing a byte invalidates all of them.
const std::vector<uint8_t> kKey = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67, 0x25, 0x3d, 0x43, 0xa3,
                                   0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb, 0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3,
                                   0x80, 0x30, 0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};

// Both the address-only and the TCP types are enabled for each IP version, so a TCP frame is
// hashed over addresses and ports while a non-TCP frame still gets the address hash. Both tests
// share this value.
constexpr ULONG kHashInformation = NDIS_HASH_FUNCTION_TOEPLITZ | NDIS_HASH_IPV4 | NDIS_HASH_TCP_IPV4 |
                                   NDIS_HASH_IPV6 | NDIS_HASH_TCP_IPV6;

// The verification suite: destination and source address and port, and the hash over
// the addresses alone and over addresses and ports.
struct Vector {
    int version;
    // An IPv4 address fills the first four bytes; the initializer leaves the other twelve zero.
    std::array<uint8_t, 16> dst;
    uint16_t dstPort;
    std::array<uint8_t, 16> src;
    uint16_t srcPort;
    // Expected when Flow builds the frame without TCP; tcpHash is expected when it builds it with
    // TCP.
    ULONG ipHash;
    ULONG tcpHash;
};
// The RSSv2 test uses the first two vectors by position and needs their TCP hashes to differ
// modulo 8, so reordering the list can break it.
const Vector kVectors[] = {
    {4, {161, 142, 100, 80}, 1766, {66, 9, 149, 187}, 2794, 0x323e8fc2, 0x51ccc178},
    {4, {65, 69, 140, 83}, 4739, {199, 92, 111, 2}, 14230, 0xd718262a, 0xc626b0ea},
    {4, {12, 22, 207, 184}, 38024, {24, 19, 198, 95}, 12898, 0xd2d0a5de, 0x5c2b394a},
    {4, {209, 142, 163, 6}, 2217, {38, 27, 205, 30}, 48228, 0x82989176, 0xafc7327f},
    {4, {202, 188, 127, 2}, 1303, {153, 39, 163, 191}, 44251, 0x5d1809c5, 0x10e828a2},
    {6,
     {0x3f, 0xfe, 0x25, 0x01, 0x02, 0x00, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x01},
     1766,
     {0x3f, 0xfe, 0x25, 0x01, 0x02, 0x00, 0x1f, 0xff, 0, 0, 0, 0, 0, 0, 0, 0x07},
     2794,
     0x2cc18cd5,
     0x40207d3d},
    {6,
     {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01},
     4739,
     {0x3f, 0xfe, 0x05, 0x01, 0x00, 0x08, 0, 0, 0x02, 0x60, 0x97, 0xff, 0xfe, 0x40, 0xef, 0xab},
     14230,
     0x0f0c461c,
     0xdde51bbf},
    {6,
     {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0xf8, 0xff, 0xfe, 0x21, 0x67, 0xcf},
     38024,
     {0x3f, 0xfe, 0x19, 0x00, 0x45, 0x45, 0x00, 0x03, 0x02, 0x00, 0xf8, 0xff, 0xfe, 0x21, 0x67, 0xcf},
     44251,
     0x4b61e985,
     0x02d1feef},
};

// Each test calls Start, programs RSS through an OID request, then passes frames built by Flow to
// Receive and hands the resulting queue index to ExpectQueueOf.
class RssEndToEndTest : public nictest::NicAdapterTest {
protected:
    void Start()
    {
        a_ = AddBusAdapter(g7::ChipGeneration::G9);
        // Set before InitializeAdapter so that it is in place when the adapter comes up; the last
        // check in Start confirms that four receive queues resulted.
        SetAdapterDword(a_, "*NumRSSQueues", 4);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(g7::NdisRestartAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
        // Lets work queued by initialization and restart finish before the tests look at adapter
        // state.
        machine().Drain();
        ASSERT_NE(nic(a_), nullptr);
        ASSERT_EQ(nic(a_)->QueueCounts.RxEth, 4u);
    }

    NicCtx* n() { return nic(a_); }
    ULONG queues() { return n()->QueueCounts.RxEth; }

    // Turns a vector into a frame description. The const_cast is there because this method is
    // const and calls the fixture's nic().
    g7::FrameFields Flow(const Vector& v, bool tcp) const
    {
        g7::FrameFields f;
        const NicCtx* adapter = const_cast<RssEndToEndTest*>(this)->nic(a_);
        // Addressed to the port's own MAC, so the frame counts as unicast; Receive finds the queue
        // through the UnicastFrames counters.
        std::memcpy(f.dst_mac.data(), adapter->Common.LldPort.CurrentMacAddress, 6);
        f.ip_version = v.version;
        f.l4 = tcp ? g7::kIpProtoTcp : 1;  // ICMP: addresses only
        f.src_ip = v.src;
        f.dst_ip = v.dst;
        // Ports are filled in for the non-TCP case too, although the hash expected there covers
        // the addresses alone.
        f.src_port = v.srcPort;
        f.dst_port = v.dstPort;
        f.payload_length = 32;
        return f;
    }

    // Sends one frame; returns the index of the queue it was indicated from and the list's
    // hash (or -1 when nothing arrived).
    int Receive(const g7::FrameFields& f, ULONG* hash, ULONG* hashType)
    {
        // The queue is identified by comparing counters: a snapshot of every queue's unicast count
        // is taken before the frame is sent, and the queue whose count differs afterwards is the
        // one that received it.
        std::vector<ULONG64> before;
        for (ULONG q = 0; q < queues(); q++) before.push_back(n()->RespQue[q].Counters.UnicastFrames);
        const std::vector<uint8_t> frame = g7::BuildFrame(f);
        sim(a_).ReceiveFromPort(0, frame.data(), frame.size());
        machine().Drain();
        std::vector<PNET_BUFFER_LIST> nbls = g7::NdisTakeReceivedNbls(ndis(a_));
        if (nbls.size() != 1) {
            ADD_FAILURE() << nbls.size() << " lists for one frame";
            // Lists taken from NDIS are handed back on the failure path as well; hash and hashType
            // stay unwritten there, which is why callers initialize them.
            if (!nbls.empty()) g7::NdisReturnNetBufferLists(ndis(a_), nbls);
            return -1;
        }
        *hash = NET_BUFFER_LIST_GET_HASH_VALUE(nbls[0]);
        *hashType = NET_BUFFER_LIST_GET_HASH_TYPE(nbls[0]);
        // Hash and type are read above, before the list goes back, because it must not be touched
        // after the return.
        g7::NdisReturnNetBufferLists(ndis(a_), nbls);
        // Stays -1 if a list arrived but no counter moved; ExpectQueueOf then fails on its first
        // check.
        int arrived = -1;
        for (ULONG q = 0; q < queues(); q++)
            if (n()->RespQue[q].Counters.UnicastFrames != before[q]) arrived = (int)q;
        return arrived;
    }

    // The queue whose DPC runs on `processor` and whose id fills the slot of `hash`.
    void ExpectQueueOf(int arrived, ULONG hash, UCHAR processor)
    {
        // Stops a -1 from Receive being used as an index into RespQue.
        ASSERT_GE(arrived, 0);
        const NicRespQue& queue = n()->RespQue[arrived];
        EXPECT_EQ(queue.TargetProcessor.Number, processor) << "queue " << arrived;
        auto vi = sim(a_).ViReceiveState(n()->Common.LldPort.ViId);
        ASSERT_TRUE(vi.has_value());
        // The mask equals a modulo only while the table size is a power of two. With 128 entries,
        // 0x51ccc178 & 127 gives slot 120.
        const size_t slot = hash & (vi->rss_table.size() - 1);
        EXPECT_EQ(vi->rss_table.at(slot), queue.Header.AbsQueueId) << "slot " << slot;
    }

    // Issues a set request only; the entry move in the second test is a method request and calls
    // NdisOidRequest directly.
    g7::NdisOidResult Set(NDIS_OID oid, std::vector<uint8_t>* buffer)
    {
        return g7::NdisOidRequest(ndis(a_), NdisRequestSetInformation, oid, buffer);
    }

    size_t a_ = 0;
};

TEST_F(RssEndToEndTest, FlowsOfTheVerificationSuiteArriveOnTheQueueTheirEntryNamesWithTheirHash)
{
    Start();
    const int processors = machine().processor_count();
    // A table over the machine's processors in an order of its own.
    std::vector<UCHAR> table;
    // Counts down from the highest processor and wraps: with four processors the table reads 3, 2,
    // 1, 0, 3, 2 and so on, so an ascending default order would not pass for it.
    for (int i = 0; i < 16; i++) table.push_back((UCHAR)(processors - 1 - i % processors));

    const ULONG tableOffset = sizeof(NDIS_RECEIVE_SCALE_PARAMETERS);
    const ULONG tableBytes = (ULONG)(table.size() * sizeof(PROCESSOR_NUMBER));
    // One contiguous buffer: the structure, then 16 entries of 4 bytes, then the 40-byte key. The
    // offsets in the structure are relative to the start of the buffer.
    std::vector<uint8_t> buffer(tableOffset + tableBytes + kKey.size());
    NDIS_RECEIVE_SCALE_PARAMETERS p = {};
    p.Header = {NDIS_OBJECT_TYPE_RSS_PARAMETERS, NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_3,
                NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_3};
    // Tells the miniport to disregard the base CPU and default processor members, which are left
    // zero here.
    p.Flags = NDIS_RSS_PARAM_FLAG_BASE_CPU_UNCHANGED | NDIS_RSS_PARAM_FLAG_DEFAULT_PROCESSOR_UNCHANGED;
    p.HashInformation = kHashInformation;
    // A size in bytes, not a count of entries: 64 for the 16 entries.
    p.IndirectionTableSize = (USHORT)tableBytes;
    p.IndirectionTableOffset = tableOffset;
    p.HashSecretKeySize = (USHORT)kKey.size();
    p.HashSecretKeyOffset = tableOffset + tableBytes;
    std::memcpy(buffer.data(), &p, sizeof(p));
    for (size_t i = 0; i < table.size(); i++) {
        PROCESSOR_NUMBER number = {0, table[i], 0};
        std::memcpy(buffer.data() + tableOffset + 4 * i, &number, sizeof(number));
    }
    std::memcpy(buffer.data() + p.HashSecretKeyOffset, kKey.data(), kKey.size());
    const g7::NdisOidResult result = Set(OID_GEN_RECEIVE_SCALE_PARAMETERS, &buffer);
    ASSERT_EQ(result.status, NDIS_STATUS_SUCCESS);
    // The whole buffer must be reported as consumed, including the table and the key behind the
    // structure.
    EXPECT_EQ(result.bytes_read, buffer.size());

    for (const Vector& v : kVectors) {
        for (bool tcp : {false, true}) {
            SCOPED_TRACE(testing::Message() << "IPv" << v.version << " port " << v.dstPort << (tcp ? " TCP" : ""));
            ULONG hash = 0, type = 0;
            const int arrived = Receive(Flow(v, tcp), &hash, &type);
            const ULONG expected = tcp ? v.tcpHash : v.ipHash;
            EXPECT_EQ(hash, expected);
            EXPECT_EQ(type, v.version == 4 ? (tcp ? (ULONG)NDIS_HASH_TCP_IPV4 : (ULONG)NDIS_HASH_IPV4)
                                           : (tcp ? (ULONG)NDIS_HASH_TCP_IPV6 : (ULONG)NDIS_HASH_IPV6));
            auto vi = sim(a_).ViReceiveState(n()->Common.LldPort.ViId);
            ASSERT_TRUE(vi.has_value());
            const size_t slot = expected & (vi->rss_table.size() - 1);
            // The adapter's table may be larger than the 16 entries supplied, which then repeat
            // through it. For 0x51ccc178 and 128 slots, slot 120 maps to entry 120 % 16 = 8, which
            // is processor 3 on a four-processor machine.
            ExpectQueueOf(arrived, expected, table[slot % table.size()]);
        }
    }
}

TEST_F(RssEndToEndTest, AnRssV2EntryMoveTakesAFlowToAnotherQueue)
{
    Start();
    const int processors = machine().processor_count();
    // With a single processor, other would equal base and the move would prove nothing.
    ASSERT_GE(processors, 2);
    auto* info = addContext(a_)->RssProcessorInfo;
    ASSERT_NE(info, nullptr);
    const UCHAR base = info->RssBaseProcessor.Number;
    // The next processor, wrapping at the end: base 3 of four gives 0.
    const UCHAR other = (UCHAR)((base + 1) % processors);

    constexpr ULONG kEntries = 8;
    // Unlike the first test's buffer, this one carries no indirection table, just the key after
    // the structure; entries are retargeted later, one at a time.
    std::vector<uint8_t> v2(sizeof(NDIS_RECEIVE_SCALE_PARAMETERS_V2) + kKey.size());
    NDIS_RECEIVE_SCALE_PARAMETERS_V2 p = {};
    p.Header = {NDIS_OBJECT_TYPE_RSS_PARAMETERS_V2, NDIS_RECEIVE_SCALE_PARAMETERS_V2_REVISION_1,
                NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_V2_REVISION_1};
    // Each CHANGED flag marks its member as one to apply, so the hash information, the key and the
    // entry count all need theirs.
    p.Flags = NDIS_RECEIVE_SCALE_PARAM_ENABLE_RSS | NDIS_RECEIVE_SCALE_PARAM_HASH_INFO_CHANGED |
              NDIS_RECEIVE_SCALE_PARAM_HASH_KEY_CHANGED | NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_ENTRIES_CHANGED;
    p.HashInformation = kHashInformation;
    p.HashSecretKeySize = (USHORT)kKey.size();
    p.HashSecretKeyOffset = sizeof(p);
    p.NumberOfIndirectionTableEntries = kEntries;
    std::memcpy(v2.data(), &p, sizeof(p));
    std::memcpy(v2.data() + sizeof(p), kKey.data(), kKey.size());
    ASSERT_EQ(Set(OID_GEN_RECEIVE_SCALE_PARAMETERS_V2, &v2).status, NDIS_STATUS_SUCCESS);

    // Every entry starts on the base processor: both flows land on its queue.
    const Vector& first = kVectors[0];
    const Vector& second = kVectors[1];
    ULONG hash = 0, type = 0;
    ExpectQueueOf(Receive(Flow(first, true), &hash, &type), first.tcpHash, base);
    ExpectQueueOf(Receive(Flow(second, true), &hash, &type), second.tcpHash, base);
    // 0x51ccc178 % 8 is entry 0 and 0xc626b0ea % 8 is entry 2, so moving the first flow's entry
    // leaves the second flow's alone.
    const USHORT moved = (USHORT)(first.tcpHash % kEntries);
    ASSERT_NE(moved, second.tcpHash % kEntries) << "the two flows need entries of their own";

    // NDIS moves the first flow's entry from the base processor, issuing the request there.
    std::vector<uint8_t> request(NDIS_SIZEOF_RSS_SET_INDIRECTION_ENTRIES_REVISION_1 +
                                 sizeof(NDIS_RSS_SET_INDIRECTION_ENTRY));
    NDIS_RSS_SET_INDIRECTION_ENTRIES head = {};
    head.Header = {NDIS_OBJECT_TYPE_RSS_SET_INDIRECTION_ENTRIES, NDIS_RSS_SET_INDIRECTION_ENTRIES_REVISION_1,
                   NDIS_SIZEOF_RSS_SET_INDIRECTION_ENTRIES_REVISION_1};
    head.RssEntrySize = sizeof(NDIS_RSS_SET_INDIRECTION_ENTRY);
    // The entry starts right after the revision 1 header; the same constant sizes the request and
    // bounds the header copy, so the three must stay in step.
    head.RssEntryTableOffset = NDIS_SIZEOF_RSS_SET_INDIRECTION_ENTRIES_REVISION_1;
    head.NumberOfRssEntries = 1;
    NDIS_RSS_SET_INDIRECTION_ENTRY entry = {};
    entry.IndirectionTableIndex = moved;
    entry.TargetProcessorNumber = {0, other, 0};
    // Seeded with a value other than success, so the success read back below must have been
    // written by the request.
    entry.EntryStatus = NDIS_STATUS_PENDING;
    std::memcpy(request.data(), &head, NDIS_SIZEOF_RSS_SET_INDIRECTION_ENTRIES_REVISION_1);
    std::memcpy(request.data() + head.RssEntryTableOffset, &entry, sizeof(entry));
    g7::NdisOidResult result;
    g7::RunOnProcessor(machine(), base, [&] {
        result = g7::NdisOidRequest(ndis(a_), NdisRequestMethod, OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES, &request);
    });
    ASSERT_EQ(result.status, NDIS_STATUS_SUCCESS);
    // The per-entry status comes back in the request buffer, separately from the status of the
    // request as a whole.
    std::memcpy(&entry, request.data() + head.RssEntryTableOffset, sizeof(entry));
    EXPECT_EQ(entry.EntryStatus, NDIS_STATUS_SUCCESS);

    ExpectQueueOf(Receive(Flow(first, true), &hash, &type), first.tcpHash, other);
    // Moving an entry changes the queue, not the hash.
    EXPECT_EQ(hash, first.tcpHash);
    // The second flow still lands on the base processor, which shows that the move touched only
    // the requested entry and not the table as a whole.
    ExpectQueueOf(Receive(Flow(second, true), &hash, &type), second.tcpHash, base);
}

}  // namespace
