// One received frame at a time: the NBL built from a free-list buffer, the coalescing of
// in-order TCP segments within a pass, the outer headers of looped-back frames and the
// drops. The tests play the adapter on Ethernet receive queue 0 of a running adapter:
// the simulated adapter takes each free-list buffer in ring order (so the two stay in
// step), the test writes the frame into it and the response entry into the driver's
// ring, and a pass runs the frame routines at DISPATCH_LEVEL as the queue's DPC would.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <optional>
#include <vector>

#include "adapter_fixture.h"
#include "g7/frames.h"
#include "g7/ndis_receive.h"
#include "nic/adapter.h"
#include "nic/freelist.h"
#include "nic/rx_frame.h"
#include "nic/rx_walk.h"

namespace {

// Start ORs this set into CurrentOffloadCaps, so the checksum and coalescing tests do not depend
// on which offloads initialisation left on. The checksum test also uses it as its "everything
// enabled" case, and another test clears the IPv4 coalescing bit to see that coalescing stops.
constexpr ULONG kAllRxCaps = G7NIC_OFFLOAD_IPV4_CHECKSUM_RX | G7NIC_OFFLOAD_TCPV4_CHECKSUM_RX |
                             G7NIC_OFFLOAD_UDPV4_CHECKSUM_RX | G7NIC_OFFLOAD_TCPV6_CHECKSUM_RX |
                             G7NIC_OFFLOAD_UDPV6_CHECKSUM_RX | G7NIC_OFFLOAD_RSC_IPV4 | G7NIC_OFFLOAD_RSC_IPV6;

// What the adapter reports with one frame.
struct RxFrame {
    // The bytes Post copies to PacketShift within the first buffer. Its size also supplies the
    // default CPL length and the free-list length, even when bufferFromStart replaces the bytes
    // that are written.
    std::vector<uint8_t> frame;
    // Post writes this twice, in the response entry's own opcode byte and at the start of the CPL
    // that the entry carries as payload.
    UCHAR opcode = G7NIC_CPL_RX_PKT;
    UCHAR flags = G7NIC_RX_PKT_CSUM_CALCULATED;  // interface 0
    USHORT tci = 0;
    // The low bits hold the length of the Ethernet header, 14 for an untagged frame. The protocol
    // flags and the destination class are ORed in above them.
    ULONG l2Info = 14;
    // The IP header length shifted up by six, with the TCP header length in the low six bits. IPv4
    // and TCP without options give 20 << 6 | 20, which is 1300.
    USHORT headerLengths = 0;
    USHORT errorVector = 0;
    UCHAR hashByte = 0;
    ULONG hash = 0;
    std::optional<ULONG> length;          // the CPL's frame length, when not the frame's
    std::vector<uint8_t> bufferFromStart;  // written at buffer offset 0 instead of the frame
    // Post takes this many buffers but fills just the first, which is enough for frames the driver
    // refuses for their length.
    ULONG buffers = 1;                     // free-list buffers the adapter fills
};

// A TCP or UDP frame as the adapter classifies it: coalescible when TCP.
RxFrame Classified(const g7::FrameFields& f)
{
    RxFrame r;
    r.frame = g7::BuildFrame(f);
    g7::FrameOffsets o = g7::OffsetsOf(f);
    const ULONG l2 = (ULONG)o.l3;
    r.l2Info = l2 | (f.ip_version == 6 ? G7NIC_RX_L2_IPV6 : G7NIC_RX_L2_IPV4);
    if (f.l4 == g7::kIpProtoTcp) r.l2Info |= G7NIC_RX_L2_TCP | G7NIC_RX_L2_COALESCIBLE;
    if (f.l4 == g7::kIpProtoUdp) r.l2Info |= G7NIC_RX_L2_UDP;
    if (f.tcp_flags & g7::kTcpPsh) r.l2Info |= G7NIC_RX_L2_PUSH;
    // For IPv4 TCP with 12 bytes of options this is 20 << 6 | 32, or 1312. A UDP frame leaves the
    // low six bits zero, as they describe a TCP header. The coalescing code is expected to refuse
    // a segment when this value disagrees with the packet's own headers.
    r.headerLengths = (USHORT)((o.l4 - o.l3) << 6 | (f.l4 == g7::kIpProtoTcp ? o.payload - o.l4 : 0));
    // The hash type sits in the high nibble, with a separate bit for IPv6. UDP frames are reported
    // with the plain IP type here; the test of the hash mapping sets its own bytes instead.
    r.hashByte = (UCHAR)((f.l4 == g7::kIpProtoTcp ? G7NIC_RSS_HASH_TCP : G7NIC_RSS_HASH_IP) << 4 |
                         (f.ip_version == 6 ? G7NIC_RSP_HASH_IPV6 : 0));
    r.hash = 0x5A5A0001;
    return r;
}

// A raw Ethernet frame (experimental EtherType) of `length` bytes.
RxFrame Raw(size_t length, uint8_t seed = 0)
{
    // `length` must be at least 14, because the EtherType is written at offsets 12 and 13 whatever
    // the size. A test that needs a shorter frame builds 14 bytes and cuts them down afterwards.
    // The pattern wraps every 256 bytes, and the seed makes one frame's contents differ from
    // another's.
    RxFrame r;
    r.frame.resize(length);
    for (size_t i = 0; i < length; i++) r.frame[i] = (uint8_t)(seed + i);
    r.frame[12] = 0x88;
    r.frame[13] = 0xB5;
    return r;
}

// Addresses and ports stay at the builder's defaults, so two results belong to the same flow
// unless a test changes them. The second continues the first when its sequence number is the
// first's plus the payload: 1000 with 200 bytes is followed by 1200.
g7::FrameFields Segment(uint32_t seq, size_t payload, uint8_t seed = 0)
{
    g7::FrameFields f;
    f.tcp_seq = seq;
    f.payload_length = payload;
    f.payload_seed = seed;
    f.tcp_flags = g7::kTcpAck;
    return f;
}

// What RunPass saw. `statuses` and `receiveFlags` have one entry per posted frame, while the two
// context lists are shorter when frames are merged or refused as oversize. The listed contexts
// still own their free-list buffers, so a test reads their data first and then passes the whole
// object to GiveBack.
struct Pass {
    std::vector<NDIS_STATUS> statuses;
    std::vector<NicRxCtx*> indicated;  // in order, merged frames left out
    std::vector<NicRxCtx*> dropped;    // G7NIC_RX_DROP: the buffer is the DPC's to give back
    std::vector<ULONG> receiveFlags;   // of each frame, as _NicProcessRxPkt left them
};

// Start must run before anything else, since it creates the adapter and points n_, q_ and fl_ into
// it. A test then calls RunPass, checks the contexts and calls GiveBack. Post, RunPass and the
// tests share q_ and fl_, so pointing both at another queue moves the simulated traffic there.
class RxFrameTest : public nictest::NicAdapterTest {
protected:
    void TearDown() override
    {
        // n_ stays null when Start failed before reaching it. The saved RSS settings are written
        // back before DropAdapters, while the adapter's context can still be used.
        if (n_ != nullptr) {
            n_->Rss.Enabled = savedRssEnabled_;
            n_->Rss.HashInformation = savedHashInformation_;
        }
        DropAdapters();
        NicAdapterTest::TearDown();
    }

    void Start(g7::ChipGeneration chip = g7::ChipGeneration::G9,
               const std::vector<std::pair<std::string, ULONG>>& keywords = {})
    {
        a_ = AddBusAdapter(chip);
        // Keywords go in before InitializeAdapter, so that initialisation finds them.
        for (const auto& [name, value] : keywords) SetAdapterDword(a_, name, value);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(g7::NdisRestartAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
        // Work queued by the restart runs now, before the queue pointers are taken and the test
        // begins to feed the rings by hand.
        machine().Drain();
        n_ = nic(a_);
        q_ = &n_->RespQue[0];
        fl_ = &q_->FreeList[0];
        savedRssEnabled_ = n_->Rss.Enabled;
        savedHashInformation_ = n_->Rss.HashInformation;
        // With RSS off the hash slots of an NBL stay zero, which the reuse test relies on. The
        // hash test turns RSS on itself, and TearDown restores the value saved just above.
        n_->Rss.Enabled = 0;
        n_->CurrentOffloadCaps |= kAllRxCaps;
        ASSERT_GT(fl_->UsableBufferLength, 0u);
    }

    // The adapter's side of one frame: it takes its buffers, fills the first and writes
    // the entry `ahead` entries past the driver's cursor.
    void Post(const RxFrame& r, ULONG ahead)
    {
        NicQueHeader* h = &q_->Header;
        // Post writes the generation bit the driver currently expects, and that bit would be wrong
        // for entries beyond the end of the ring. The consumer index grows over a whole test, so
        // the limit covers the sum of its passes: in a ring of 1024 entries with the cursor at
        // 1000, `ahead` may be at most 23.
        ASSERT_LT(h->ConsumerIndex + ahead, h->ElementCount) << "the tests do not wrap the ring";
        for (ULONG i = 0; i < r.buffers; i++) {
            // Buffers that stay unfilled are taken as well. The simulated adapter's place in the
            // free list has to move as far as the driver's will, or the next frame would be
            // written into a different buffer from the one the driver reads.
            std::optional<g7::SimFreeListBuffer> buffer = sim(a_).TakeFreeListBuffer(fl_->Header.RelQueueId);
            ASSERT_TRUE(buffer.has_value());
            if (i != 0) continue;
            auto* host = static_cast<uint8_t*>(sim(a_).FreeListBufferMemory(*buffer));
            ASSERT_NE(host, nullptr);
            // This path starts at offset 0 instead of PacketShift, for the timestamped frames
            // whose extra header comes first in the buffer.
            if (!r.bufferFromStart.empty()) {
                memcpy(host, r.bufferFromStart.data(), r.bufferFromStart.size());
            } else {
                ASSERT_LE(n_->PacketShift + r.frame.size(), buffer->capacity);
                if (!r.frame.empty()) memcpy(host + n_->PacketShift, r.frame.data(), r.frame.size());
            }
        }
        // The entry is built in a zeroed local array and copied into the ring in one go, so fields
        // not set here read as zero instead of keeping an older entry's contents.
        uint8_t entry[64] = {};
        entry[G7NIC_RSP_OPCODE] = r.opcode;
        entry[G7NIC_RSP_HASH_TYPE] = r.hashByte;
        G7PutBe32(entry + G7NIC_RSP_HASH_VALUE, r.hash);
        entry[G7NIC_RSP_PAYLOAD] = r.opcode;
        entry[G7NIC_RX_PKT_FLAGS] = r.flags;
        G7PutBe16(entry + G7NIC_RX_PKT_VLAN_TCI, r.tci);
        // The field has 16 bits. An overriding length above 0xFFFF would be cut short, which is
        // why the oversize test skips such cases.
        G7PutBe16(entry + G7NIC_RX_PKT_LENGTH, (USHORT)r.length.value_or((ULONG)r.frame.size()));
        G7PutBe32(entry + G7NIC_RX_PKT_L2_INFO, r.l2Info);
        G7PutBe16(entry + G7NIC_RX_PKT_HDR_LENGTHS, r.headerLengths);
        G7PutBe16(entry + G7NIC_RX_PKT_ERROR_VECTOR, r.errorVector);
        // The free-list length covers the leading shift too: with a shift of 2, a frame of 100
        // bytes is reported as 102. It follows the stored frame even when `length` overrides the
        // CPL's own field, and the flag says that the entry begins a new buffer.
        G7PutBe32(entry + G7NIC_RSP_FL_LENGTH,
                  G7NIC_RSP_FL_NEW_BUFFER | (ULONG)(n_->PacketShift + r.frame.size()));
        // The generation bit has to match the one the driver holds for the current lap of the
        // ring; that is how G7Nic_NextRespEntry tells a fresh entry from a stale one.
        entry[G7NIC_RSP_GEN_BYTE] = (UCHAR)(G7NIC_RSP_TYPE_FREE_LIST | (h->GenerationBit ? G7NIC_RSP_GEN_BIT : 0));
        // CurHwEntry does not move while frames are being posted, so `ahead` selects the place:
        // with elements of 64 bytes, the third frame (ahead 2) lands 128 bytes past the cursor.
        memcpy((PUCHAR)h->CurHwEntry + (ULONG64)ahead * h->HwElementSize, entry, sizeof(entry));
    }

    // One DPC pass over `frames`: the frame routines in the order the Ethernet DPC
    // calls them, with the pass's flow slots.
    Pass RunPass(const std::vector<RxFrame>& frames)
    {
        // The whole batch is in the ring before the first frame is processed. The driver's cursor
        // is still at the start, so frame i goes i entries past it.
        for (ULONG i = 0; i < frames.size(); i++) Post(frames[i], i);
        Pass pass;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // The slots live just as long as the pass and start out empty. A segment therefore cannot
        // join a frame of an earlier RunPass, even when it continues the same stream.
        NicRxCtx* slots[G7NIC_RSC_SLOTS] = {};
        // The mask is worked out once per pass from the adapter's state, so a test has to change
        // CurrentOffloadCaps before it calls RunPass.
        const ULONG mask = G7Nic_RxChecksumMask(n_);
        for (size_t i = 0; i < frames.size(); i++) {
            EXPECT_NE(G7Nic_NextRespEntry(&q_->Header), nullptr);
            NicRxCtx* ctx = nullptr;
            // What the DPC starts from: a VMQ or vPort queue's frames are a single queue's.
            ULONG receiveFlags = NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL;
            // The frame routine may take these flags away again for a single frame, as it does
            // when no filter of a vPort names it. They are therefore set anew in each round and
            // recorded after the call.
            if ((q_->Header.Flags & (G7NIC_QUE_RX_VPORT | G7NIC_QUE_RX_VMQ)) != 0)
                receiveFlags |= NDIS_RECEIVE_FLAGS_SINGLE_QUEUE | NDIS_RECEIVE_FLAGS_SHARED_MEMORY_INFO_VALID;
            NDIS_STATUS status = _NicProcessRxPkt(q_, &ctx, mask, &receiveFlags);
            pass.statuses.push_back(status);
            pass.receiveFlags.push_back(receiveFlags);
            // There are three outcomes. A successful frame is merged or indicated; a dropped one
            // with a context is kept for GiveBack; anything else, such as an oversize frame,
            // appears in `statuses` and `receiveFlags` alone, because the routine has already
            // disposed of its buffers.
            if (status == NDIS_STATUS_SUCCESS) {
                BOOLEAN merged = FALSE;
                // The split must come before the flow lookup: a looped-back frame whose outer
                // headers were moved to the front no longer matches the header lengths its entry
                // reports. When it returns true the frame skips coalescing and goes up alone. It
                // is not called at all while fEnableTO is zero.
                if (!(n_->Config.fEnableTO != 0 && _NicRxSplitEncapHdr(q_, ctx))) {
                    // A negative slot means the frame takes no part in coalescing. A valid slot
                    // does not yet mean a merge: the first segment of a flow gets one, is held
                    // there and still counts as indicated.
                    LONG slot = _NicLookupRscFlow(n_, q_, slots, ctx);
                    if (slot >= 0) merged = _NicDoRsc(q_, ctx, &slots[slot]);
                }
                if (!merged) pass.indicated.push_back(ctx);
            } else if (status == G7NIC_RX_DROP && ctx != nullptr) {
                pass.dropped.push_back(ctx);
            }
            // Refused frames advance the ring too. Without this step the next round would read the
            // same entry again and the statuses would no longer line up with the posted frames.
            G7Nic_AdvanceRespQue(&q_->Header);
        }
        KeLowerIrql(old);
        return pass;
    }

    // The buffers go back to their free list as NDIS returns them.
    void GiveBack(const Pass& pass)
    {
        // Call this after the last look at the frames' data, since the buffers may be used again
        // afterwards. Merged frames were never listed, so they are not returned here by
        // themselves. The drain follows once the IRQL is lowered, because queued DPCs cannot run
        // at DISPATCH_LEVEL.
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        for (NicRxCtx* ctx : pass.indicated) G7Nic_ReturnFlBuffer(ctx, TRUE);
        for (NicRxCtx* ctx : pass.dropped) G7Nic_ReturnFlBuffer(ctx, TRUE);
        KeLowerIrql(old);
        machine().Drain();
    }

    // Gives the frame's bytes across its whole MDL chain. An NBL that does not hold exactly one
    // frame yields an empty vector, so a comparison with the expected bytes fails instead of
    // looking at part of the data.
    static std::vector<uint8_t> Data(NicRxCtx* ctx)
    {
        std::vector<std::vector<uint8_t>> frames = g7::NdisReceivedFrames(ctx->Nbl);
        return frames.size() == 1 ? frames[0] : std::vector<uint8_t>{};
    }
    // Keeps the low 32 bits of the slot. That suffices for checksum and hash values, but a 64-bit
    // timestamp has to be read from the slot directly.
    static ULONG Info(NicRxCtx* ctx, NDIS_NET_BUFFER_LIST_INFO id)
    {
        return (ULONG)(ULONG_PTR)NET_BUFFER_LIST_INFO(ctx->Nbl, id);
    }
    // Zero marks a frame that was not merged. Otherwise the held first segment is included, so two
    // segments joined together give 2, not 1.
    static USHORT CoalescedCount(NicRxCtx* ctx)
    {
        NDIS_RSC_NBL_INFO rsc;
        rsc.Value = NET_BUFFER_LIST_INFO(ctx->Nbl, TcpRecvSegCoalesceInfo);
        return rsc.Info.CoalescedSegCount;
    }
    // The length the net buffer claims, taken without touching the data. It suits tests where the
    // claimed length reaches past the bytes that were written.
    static ULONG NbLength(NicRxCtx* ctx) { return NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(ctx->Nbl)); }

    size_t a_ = 0;
    NicCtx* n_ = nullptr;
    // Start points this at receive queue 0. The tunnel test that posts frames by hand moves it,
    // together with fl_, to the NVGRE queue.
    NicRespQue* q_ = nullptr;
    NicFreeList* fl_ = nullptr;
    UCHAR savedRssEnabled_ = 0;
    ULONG savedHashInformation_ = 0;
};

// ---------------------------------------------------------------------------
// Length and oversize.

TEST_F(RxFrameTest, AFrameFillingTheUsableBufferIsTakenAndOneByteMoreIsDroppedWithEveryBufferItSpans)
{
    Start();
    // Take a usable length of 2000 and a shift of 2, so a buffer of 2002 bytes. The cases are then
    // 2000 (one buffer), 2001 (two), 4002 (with the shift exactly two full buffers) and 4003
    // (three).
    const ULONG usable = fl_->UsableBufferLength;
    const ULONG unit = usable + n_->PacketShift;
    struct Case {
        ULONG length;
        NDIS_STATUS status;
        ULONG buffers;
    };
    const Case cases[] = {
        {usable, NDIS_STATUS_SUCCESS, 1},
        {usable + 1, G7NIC_RX_OVERSIZE, 2},
        {2 * unit - n_->PacketShift, G7NIC_RX_OVERSIZE, 2},
        {2 * unit - n_->PacketShift + 1, G7NIC_RX_OVERSIZE, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        if (c.length > 0xFFFF) continue;
        // No more than one buffer is really written. The full length is carried by the CPL alone,
        // through the override on the next line.
        RxFrame r = Raw(std::min<ULONG>(c.length, usable), (uint8_t)c.length);
        r.length = c.length;
        r.buffers = c.buffers;
        const ULONG before = fl_->Header.ConsumerIndex;
        const ULONG64 oversize = q_->Counters.OversizeFrames;
        // Buffers of an oversize frame land on this list during the pass itself, so the test
        // expects its depth to grow by the number of buffers and has nothing left to give back.
        const ULONG returned = QueryDepthSList(&fl_->ReturnedContexts);
        Pass pass = RunPass({r});
        ASSERT_EQ(pass.statuses, std::vector<NDIS_STATUS>{c.status});
        EXPECT_EQ(fl_->Header.ConsumerIndex - before, c.buffers) << "the free list follows the adapter";
        if (c.status == NDIS_STATUS_SUCCESS) {
            ASSERT_EQ(pass.indicated.size(), 1u);
            EXPECT_EQ(Data(pass.indicated[0]), r.frame);
            EXPECT_EQ(q_->Counters.OversizeFrames, oversize);
        } else {
            EXPECT_TRUE(pass.indicated.empty());
            EXPECT_EQ(q_->Counters.OversizeFrames, oversize + 1);
            EXPECT_EQ(QueryDepthSList(&fl_->ReturnedContexts), returned + c.buffers);
        }
        GiveBack(pass);
    }
}

// A frame shorter than an Ethernet header names no destination or type: it is dropped
// (the buffer goes back), as the stack and the queue filters would read past it.
TEST_F(RxFrameTest, AFrameShorterThanAnEthernetHeaderIsDropped)
{
    Start();
    // Three lengths below the limit, including an empty frame, and then exactly 14, to show that a
    // bare Ethernet header is still accepted.
    for (ULONG length : {0u, 1u, 13u, 14u}) {
        SCOPED_TRACE(length);
        // Built at 14 bytes and then cut, because Raw writes its EtherType at offsets 12 and 13.
        RxFrame r = Raw(14, (uint8_t)length);
        r.frame.resize(length);
        Pass pass = RunPass({r});
        if (length < 14) {
            EXPECT_EQ(pass.statuses, std::vector<NDIS_STATUS>{G7NIC_RX_DROP});
            EXPECT_TRUE(pass.indicated.empty());
            EXPECT_EQ(pass.dropped.size(), 1u);
        } else {
            ASSERT_EQ(pass.indicated.size(), 1u);
            EXPECT_EQ(Data(pass.indicated[0]), r.frame);
        }
        GiveBack(pass);
    }
}

// ---------------------------------------------------------------------------
// What the NBL carries.

TEST_F(RxFrameTest, AReusedNblCarriesNothingOfItsPreviousFrame)
{
    Start();
    // The context at the free list's software cursor is the one the next frame will use. Its NBL
    // can therefore be spoiled beforehand, and the test later checks that the frame really came up
    // in this context.
    NicRxCtx* next = ((NicFlSwDesc*)fl_->Header.CurSwEntry)->Context;
    ASSERT_NE(next, nullptr);
    const NDIS_NET_BUFFER_LIST_INFO slots[] = {TcpIpChecksumNetBufferListInfo, Ieee8021QNetBufferListInfo,
                                                NetBufferListHashValue,         NetBufferListHashInfo,
                                                NetBufferListFilteringInfo,     TcpRecvSegCoalesceInfo,
                                                NetBufferListTimestamp};
    // A nonzero value goes into each slot the receive path may fill. The frame sent below has no
    // VLAN tag, checksum result, hash, filter match or timestamp, so whatever is not zero
    // afterwards was left over.
    for (NDIS_NET_BUFFER_LIST_INFO id : slots) NET_BUFFER_LIST_INFO(next->Nbl, id) = (PVOID)(ULONG_PTR)0xDEAD;
    NET_BUFFER_LIST_NBL_FLAGS(next->Nbl) |= NDIS_NBL_FLAGS_IS_IPV4 | NDIS_NBL_FLAGS_IS_TCP | NDIS_NBL_FLAGS_IS_UDP |
                                            NDIS_NBL_FLAGS_IS_IPV6;
    RxFrame r = Raw(100);
    r.flags = 0;
    Pass pass = RunPass({r});
    ASSERT_EQ(pass.indicated.size(), 1u);
    NicRxCtx* ctx = pass.indicated[0];
    EXPECT_EQ(ctx, next);
    for (NDIS_NET_BUFFER_LIST_INFO id : slots) EXPECT_EQ(Info(ctx, id), 0u) << id;
    // 0x1E00 covers the four protocol flags set above: 0x200 for IPv4, 0x400 for IPv6, 0x800 for
    // TCP and 0x1000 for UDP.
    EXPECT_EQ(NET_BUFFER_LIST_NBL_FLAGS(ctx->Nbl) & 0x1E00u, 0u);
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(ctx->Nbl);
    EXPECT_EQ(nb->MdlChain, ctx->Mdl);
    EXPECT_EQ(nb->CurrentMdl, ctx->Mdl);
    EXPECT_EQ(nb->CurrentMdlOffset, 0u);
    EXPECT_EQ(Data(ctx), r.frame);
    GiveBack(pass);
}

TEST_F(RxFrameTest, VlanTagBecomesTheNblPriorityInformationAndTheVlanIdKeywordDropsOtherVlans)
{
    Start();
    g7::FrameFields f = Segment(1, 10);
    // UDP keeps the tagged frames out of coalescing, so each accepted frame is indicated by
    // itself.
    f.l4 = g7::kIpProtoUdp;
    RxFrame r = Classified(f);
    r.flags |= G7NIC_RX_PKT_VLAN_EXTRACTED;
    r.tci = 0x7123;  // priority 3, CFI 1, VLAN 0x123

    Pass pass = RunPass({r});
    ASSERT_EQ(pass.indicated.size(), 1u);
    NDIS_NET_BUFFER_LIST_8021Q_INFO q;
    q.Value = NET_BUFFER_LIST_INFO(pass.indicated[0]->Nbl, Ieee8021QNetBufferListInfo);
    EXPECT_EQ(q.TagHeader.UserPriority, 3u);
    EXPECT_EQ(q.TagHeader.CanonicalFormatId, 1u);
    EXPECT_EQ(q.TagHeader.VlanId, 0x123u);
    EXPECT_EQ(q_->Counters.VlanFrames, 1u);
    GiveBack(pass);

    RxFrame untagged = Classified(f);
    // With a VLAN configured, the matching tag passes, while an untagged frame is dropped just as
    // one of another VLAN is in the pass that follows.
    n_->Config.VlanID = 0x123;
    pass = RunPass({r, untagged});
    EXPECT_EQ(pass.statuses, (std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, G7NIC_RX_DROP}));
    GiveBack(pass);
    n_->Config.VlanID = 0x124;
    pass = RunPass({r});
    EXPECT_EQ(pass.statuses, std::vector<NDIS_STATUS>{G7NIC_RX_DROP});
    GiveBack(pass);
    n_->Config.VlanID = 0;
}

// A vPort's queue names its own frames with the vPort's id as a single queue's; a frame
// none of its filters names (address or VLAN) goes up as the default vPort's and counts
// as a mismatch. Tunnel frames back from the loopback channel are not matched at all.
TEST_F(RxFrameTest, AVPortQueueFrameNoFilterNamesGoesUpAsTheDefaultsAndCountsAMismatch)
{
    Start();
    // The tunnel case below marks its frame with a bit of the compressed error vector, so it would
    // mean something else on an adapter that reports the full vector.
    ASSERT_NE(n_->RxCompressedErrorVector, 0u);
    constexpr ULONG kSlot = G7NIC_RX_FILTER_SLOTS - 1;
    constexpr ULONG kVPortId = 3;
    G7NIC_RX_FILTER& filter = n_->RxFilters[kSlot];
    const G7NIC_RX_FILTER savedFilter = filter;
    const ULONG savedFlags = q_->Header.Flags;
    g7::FrameFields f = Segment(1, 10);
    f.l4 = g7::kIpProtoUdp;
    RxFrame named = Classified(f);
    memcpy(filter.Destination, named.frame.data(), 6);
    filter.VlanId = 5;
    // The flag is set on the response queue, so RunPass starts these frames with the single-queue
    // and shared-memory flags. A mismatch then shows as the single-queue flag having been removed.
    q_->Header.Flags |= G7NIC_QUE_RX_VPORT;
    q_->VPortIndex = kVPortId;
    q_->VmqMacFilterBitmap = 1ull << kSlot;

    // These two copies are taken before `named` gets its tag, which leaves `untagged` without one.
    // `otherAddress` is copied after it and so differs from the filter in the address alone.
    RxFrame otherVlan = named;
    RxFrame untagged = named;
    named.flags |= G7NIC_RX_PKT_VLAN_EXTRACTED;
    // 0x2005 is priority 1 and VLAN 5. The filter names VLAN 5, so the match has to ignore the
    // priority bits; 0x2006 differs in the VLAN id itself.
    named.tci = 0x2005;
    otherVlan.flags |= G7NIC_RX_PKT_VLAN_EXTRACTED;
    otherVlan.tci = 0x2006;
    RxFrame otherAddress = named;
    otherAddress.frame[5] ^= 1;
    RxFrame tunnel = otherAddress;
    tunnel.errorVector = 0x40;
    const struct {
        const char* what;
        RxFrame frame;
        ULONG64 bitmap;
        bool mismatch;
    } cases[] = {
        {"the filter's address and VLAN", named, 1ull << kSlot, false},
        {"another VLAN", otherVlan, 1ull << kSlot, true},
        {"untagged", untagged, 1ull << kSlot, true},
        {"another address", otherAddress, 1ull << kSlot, true},
        {"no filter at all", named, 0, true},
        {"a tunnel frame", tunnel, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The filter entry stays the same in each case; the bitmap decides whether the queue owns
        // it. With a bitmap of 0 even a frame with the right address and VLAN is a mismatch.
        q_->VmqMacFilterBitmap = c.bitmap;
        const ULONG64 mismatches = q_->Counters.FilterMismatches;
        Pass pass = RunPass({c.frame});
        ASSERT_EQ(pass.indicated.size(), 1u);
        NDIS_NET_BUFFER_LIST_FILTERING_INFO filtering;
        filtering.Value = NET_BUFFER_LIST_INFO(pass.indicated[0]->Nbl, NetBufferListFilteringInfo);
        // Queue id 0 stands for the default vPort. The tunnel frame keeps id 3 although its
        // address is wrong and the bitmap is empty, since it is not matched against the filters.
        EXPECT_EQ(filtering.FilteringInfo.QueueId, c.mismatch ? 0u : kVPortId);
        EXPECT_EQ((pass.receiveFlags[0] & NDIS_RECEIVE_FLAGS_SINGLE_QUEUE) != 0, !c.mismatch);
        EXPECT_EQ(q_->Counters.FilterMismatches - mismatches, c.mismatch ? 1u : 0u);
        GiveBack(pass);
    }
    q_->Header.Flags = savedFlags;
    q_->VPortIndex = 0;
    q_->VmqMacFilterBitmap = 0;
    filter = savedFilter;
}

TEST_F(RxFrameTest, HashTypeMapsToNdisOnlyWhenRssEnablesIt)
{
    Start();
    struct Case {
        UCHAR hashByte;
        ULONG ndisType;
    };
    const Case cases[] = {
        {G7NIC_RSS_HASH_IP << 4, NDIS_HASH_IPV4},
        {G7NIC_RSS_HASH_IP << 4 | G7NIC_RSP_HASH_IPV6, NDIS_HASH_IPV6},
        {G7NIC_RSS_HASH_TCP << 4, NDIS_HASH_TCP_IPV4},
        {G7NIC_RSS_HASH_TCP << 4 | G7NIC_RSP_HASH_IPV6, NDIS_HASH_TCP_IPV6},
        {G7NIC_RSS_HASH_UDP << 4, NDIS_HASH_UDP_IPV4},
        {G7NIC_RSS_HASH_UDP << 4 | G7NIC_RSP_HASH_IPV6, NDIS_HASH_UDP_IPV6},
        {0, 0},
    };
    const ULONG allTypes = NDIS_HASH_IPV4 | NDIS_HASH_IPV6 | NDIS_HASH_TCP_IPV4 | NDIS_HASH_TCP_IPV6 |
                           NDIS_HASH_UDP_IPV4 | NDIS_HASH_UDP_IPV6;
    // Three rounds: RSS off, where nothing may be reported; all types enabled; and the TCP types
    // left out, where a TCP hash must vanish completely instead of being reported as a plain IP
    // hash.
    for (int rss = 0; rss < 3; rss++) {
        // Off; on with every type; on with all but the TCP ones.
        n_->Rss.Enabled = rss != 0;
        n_->Rss.HashInformation = NDIS_HASH_FUNCTION_TOEPLITZ |
                                  (rss == 2 ? allTypes & ~(NDIS_HASH_TCP_IPV4 | NDIS_HASH_TCP_IPV6) : allTypes);
        std::vector<RxFrame> frames;
        for (const Case& c : cases) {
            RxFrame r = Raw(64);
            r.hashByte = c.hashByte;
            // The hash value is nonzero in each case, including the one without a hash type. A
            // zero in the NBL therefore shows that the value was held back, not that the adapter
            // sent zero.
            r.hash = 0xC0DE0000u | c.hashByte;
            frames.push_back(r);
        }
        // Raw frames are not marked coalescible, so the pass indicates one context per case and
        // index i refers to the same case in both arrays.
        Pass pass = RunPass(frames);
        ASSERT_EQ(pass.indicated.size(), std::size(cases));
        for (size_t i = 0; i < std::size(cases); i++) {
            SCOPED_TRACE(testing::Message() << "rss " << rss << " hash byte " << (int)cases[i].hashByte);
            NicRxCtx* ctx = pass.indicated[i];
            ULONG expected = rss == 0 ? 0 : cases[i].ndisType;
            if (rss == 2 && (expected & (NDIS_HASH_TCP_IPV4 | NDIS_HASH_TCP_IPV6)) != 0) expected = 0;
            EXPECT_EQ(NET_BUFFER_LIST_GET_HASH_TYPE(ctx->Nbl), expected);
            EXPECT_EQ(NET_BUFFER_LIST_GET_HASH_FUNCTION(ctx->Nbl), expected != 0 ? NDIS_HASH_FUNCTION_TOEPLITZ : 0u);
            EXPECT_EQ(NET_BUFFER_LIST_GET_HASH_VALUE(ctx->Nbl), expected != 0 ? frames[i].hash : 0u);
        }
        GiveBack(pass);
    }
}

TEST_F(RxFrameTest, ChecksumInformationFollowsTheProtocolTheErrorAndTheOffloadConfiguration)
{
    Start();
    constexpr ULONG kTcp4 = G7NIC_RX_L2_IPV4 | G7NIC_RX_L2_TCP;
    constexpr ULONG kUdp4 = G7NIC_RX_L2_IPV4 | G7NIC_RX_L2_UDP;
    constexpr ULONG kTcp6 = G7NIC_RX_L2_IPV6 | G7NIC_RX_L2_TCP;
    constexpr ULONG kUdp6 = G7NIC_RX_L2_IPV6 | G7NIC_RX_L2_UDP;
    constexpr ULONG kOther4 = G7NIC_RX_L2_IPV4;
    enum Error { kNone, kL4, kL3 };
    // `expected` is the NDIS receive checksum value: 0x01 TCP failed, 0x02 UDP failed, 0x04 IP
    // failed, 0x08 TCP succeeded, 0x10 UDP succeeded and 0x20 IP succeeded. A good IPv4 TCP frame
    // gives 0x08 + 0x20 = 0x28.
    struct Case {
        ULONG l2;
        Error error;
        bool fragment;
        ULONG caps;
        ULONG expected;  // NDIS receive checksum bits
        int l4Failures, ipFailures;
    };
    const ULONG all = kAllRxCaps;
    // An error on a TCP or UDP frame is charged to layer 4 even when the adapter names layer 3,
    // and IP then counts as succeeded. Just a frame with no known layer 4 reports an IP failure.
    // That lets one table serve both error vectors, as the compressed one has a single checksum
    // bit.
    const Case cases[] = {
        {kTcp4, kNone, false, all, 0x28, 0, 0},  // TCP and IP succeeded
        {kTcp4, kL4, false, all, 0x21, 1, 0},    // TCP failed, IP succeeded
        {kTcp4, kL3, false, all, 0x21, 1, 0},
        {kUdp4, kNone, false, all, 0x30, 0, 0},
        {kUdp4, kL4, false, all, 0x22, 1, 0},
        {kTcp6, kNone, false, all, 0x08, 0, 0},  // no IP bits on IPv6
        {kTcp6, kL4, false, all, 0x01, 1, 0},
        {kUdp6, kNone, false, all, 0x10, 0, 0},
        {kUdp6, kL4, false, all, 0x02, 1, 0},
        {kOther4, kNone, false, all, 0x20, 0, 0},
        {kOther4, kL3, false, all, 0x04, 0, 1},  // IP failed
        {kTcp4, kNone, true, all, 0x00, 0, 0},   // fragments carry nothing
        {kTcp4, kL4, true, all, 0x00, 0, 0},
        {kTcp4, kNone, false, G7NIC_OFFLOAD_IPV4_CHECKSUM_RX, 0x20, 0, 0},
        {kTcp4, kNone, false, G7NIC_OFFLOAD_TCPV4_CHECKSUM_RX, 0x08, 0, 0},
        {kUdp4, kL4, false, G7NIC_OFFLOAD_UDPV6_CHECKSUM_RX, 0x02, 1, 0},
        {kTcp4, kNone, false, 0, 0x00, 0, 0},
    };
    const ULONG savedCaps = n_->CurrentOffloadCaps;
    for (int compressed = 0; compressed < 2; compressed++) {
        // The same cases run with the full and with the compressed error vector. The setting
        // decides both which error bit the test sends and how the driver reads it.
        n_->RxCompressedErrorVector = (UCHAR)compressed;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "compressed " << compressed << " l2 " << std::hex << c.l2 << " error "
                                            << c.error << " fragment " << c.fragment << " caps " << c.caps);
            // Set before RunPass, which derives its checksum mask from these capabilities. Results
            // whose capability is off are left out: a good TCP frame with IPv4 checksums alone
            // gives 0x20 instead of 0x28.
            n_->CurrentOffloadCaps = c.caps;
            RxFrame r = Raw(80);
            r.l2Info = 14 | c.l2;
            if (c.fragment) r.flags |= G7NIC_RX_PKT_IP_FRAGMENT;
            if (c.error != kNone)
                r.errorVector = compressed ? G7NIC_RX_ERR_COMPRESSED_CSUM
                                           : (c.error == kL4 ? G7NIC_RX_ERR_CSUM_L4 : G7NIC_RX_ERR_CSUM_L3);
            const NicRxCounters before = q_->Counters;
            Pass pass = RunPass({r});
            ASSERT_EQ(pass.indicated.size(), 1u);
            EXPECT_EQ(Info(pass.indicated[0], TcpIpChecksumNetBufferListInfo), c.expected);
            EXPECT_EQ(q_->Counters.L4ChecksumFailures - before.L4ChecksumFailures, (ULONG64)c.l4Failures);
            EXPECT_EQ(q_->Counters.IpChecksumFailures - before.IpChecksumFailures, (ULONG64)c.ipFailures);
            GiveBack(pass);
        }
        // A frame the adapter did not check says nothing either way.
        n_->CurrentOffloadCaps = all;
        // The entry has no "checksum calculated" flag here. Its error vector is also clear, and
        // that absence of errors must not be taken for success.
        RxFrame unchecked = Raw(80);
        unchecked.l2Info = 14 | kTcp4;
        unchecked.flags = 0;
        Pass pass = RunPass({unchecked});
        ASSERT_EQ(pass.indicated.size(), 1u);
        EXPECT_EQ(Info(pass.indicated[0], TcpIpChecksumNetBufferListInfo), 0u);
        GiveBack(pass);
    }
    n_->CurrentOffloadCaps = savedCaps;
    n_->RxCompressedErrorVector = 1;
}

TEST_F(RxFrameTest, NblFlagsAndCountersFollowTheLayerTwoInformation)
{
    Start();
    // The destination class comes from the entry, not from the frame's address: Raw gives each
    // frame the same address bytes. Class 0 and the otherwise unused class 5 both count as
    // unicast, so whatever is neither multicast nor broadcast ends up there.
    struct Case {
        ULONG l2;
        ULONG nblFlags;
        ULONG destinationClass;
    };
    const Case cases[] = {
        {G7NIC_RX_L2_IPV4 | G7NIC_RX_L2_TCP, NDIS_NBL_FLAGS_IS_IPV4 | NDIS_NBL_FLAGS_IS_TCP, 0},
        {G7NIC_RX_L2_IPV6 | G7NIC_RX_L2_UDP, NDIS_NBL_FLAGS_IS_IPV6 | NDIS_NBL_FLAGS_IS_UDP, G7NIC_RX_CLASS_MULTICAST},
        {0, 0, G7NIC_RX_CLASS_BROADCAST},
        {G7NIC_RX_L2_IPV4, NDIS_NBL_FLAGS_IS_IPV4, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.l2);
        RxFrame r = Raw(90);
        r.l2Info = 14 | c.l2 | c.destinationClass << G7NIC_RX_L2_CLASS_SHIFT;
        const NicRxCounters before = q_->Counters;
        Pass pass = RunPass({r});
        ASSERT_EQ(pass.indicated.size(), 1u);
        EXPECT_EQ(NET_BUFFER_LIST_NBL_FLAGS(pass.indicated[0]->Nbl) & 0x1E00u, c.nblFlags);
        const NicRxCounters& after = q_->Counters;
        const bool multicast = c.destinationClass == G7NIC_RX_CLASS_MULTICAST;
        const bool broadcast = c.destinationClass == G7NIC_RX_CLASS_BROADCAST;
        EXPECT_EQ(after.MulticastFrames - before.MulticastFrames, multicast ? 1u : 0u);
        EXPECT_EQ(after.MulticastBytes - before.MulticastBytes, multicast ? 90u : 0u);
        EXPECT_EQ(after.BroadcastFrames - before.BroadcastFrames, broadcast ? 1u : 0u);
        EXPECT_EQ(after.UnicastFrames - before.UnicastFrames, !multicast && !broadcast ? 1u : 0u);
        EXPECT_EQ(after.UnicastBytes - before.UnicastBytes, !multicast && !broadcast ? 90u : 0u);
        GiveBack(pass);
    }
}

TEST_F(RxFrameTest, TimestampedFrameStartsBehindItsHeaderAndAHeaderNamingNoFrameIsDropped)
{
    Start();
    // The driver looks for the extra header in front of the frame while this is on; the test turns
    // it off again at its end.
    n_->PtpEnabled = 1;
    const std::vector<uint8_t> frame = Raw(70, 9).frame;
    auto withHeader = [&](ULONG word0, USHORT length) {
        RxFrame r;
        r.opcode = G7NIC_CPL_RX_MPS_PKT;
        r.frame = frame;
        // The header lies at offset 0 of the buffer, with the flags word, the length and the
        // timestamp written into it, and the frame follows directly behind. r.frame is still set,
        // so the entry reports the plain frame's length.
        r.bufferFromStart.assign(G7NIC_RX_MPS_HEADER_SIZE, 0);
        G7PutBe32(r.bufferFromStart.data(), word0);
        G7PutBe16(r.bufferFromStart.data() + G7NIC_RX_MPS_LENGTH, length);
        G7PutBe64(r.bufferFromStart.data() + G7NIC_RX_MPS_TIMESTAMP, 0x0123456789ABCDEFull);
        r.bufferFromStart.insert(r.bufferFromStart.end(), frame.begin(), frame.end());
        return r;
    };
    // The header's length counts 16 bytes more than the frame. For the 70-byte frame, 86 is exact
    // and 170 claims 154 bytes. The other four are dropped: one lacks the valid flag although its
    // length of 86 is right, and lengths of 16, 15 and 0 leave no bytes for a frame.
    Pass pass = RunPass({withHeader(G7NIC_RX_MPS_VALID, (USHORT)(frame.size() + 16)),
                         withHeader(G7NIC_RX_MPS_VALID, (USHORT)(frame.size() + 100)), withHeader(0, 86),
                         withHeader(G7NIC_RX_MPS_VALID, 16), withHeader(G7NIC_RX_MPS_VALID, 15),
                         withHeader(G7NIC_RX_MPS_VALID, 0)});
    EXPECT_EQ(pass.statuses, (std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, G7NIC_RX_DROP,
                                                       G7NIC_RX_DROP, G7NIC_RX_DROP, G7NIC_RX_DROP}));
    ASSERT_EQ(pass.indicated.size(), 2u);
    EXPECT_EQ(Data(pass.indicated[0]), frame);
    EXPECT_EQ((ULONG64)(ULONG_PTR)NET_BUFFER_LIST_INFO(pass.indicated[0]->Nbl, NetBufferListTimestamp),
              0x0123456789ABCDEFull);
    // A length past the buffer is cut to what the buffer holds behind the header.
    EXPECT_EQ(NbLength(pass.indicated[1]), frame.size() + 84);
    EXPECT_LE(NbLength(pass.indicated[1]), pass.indicated[1]->BufferSize - G7NIC_RX_MPS_HEADER_SIZE);
    EXPECT_EQ(pass.dropped.size(), 4u);
    GiveBack(pass);
    n_->PtpEnabled = 0;
}

TEST_F(RxFrameTest, SoftwareReceiveTimestampsComeFromThePerformanceCounter)
{
    Start();
    // Moving the clock on keeps a real stamp apart from the zero of an empty slot.
    machine().Advance(1000000);
    const ULONG saved = n_->CurrTimestampFlags;
    n_->CurrTimestampFlags = 0x800;
    // The counter is read on both sides of the pass, so the stamp must have been taken while the
    // frame was processed.
    const LONGLONG before = KeQueryPerformanceCounter(NULL).QuadPart;
    Pass pass = RunPass({Raw(64)});
    const LONGLONG after = KeQueryPerformanceCounter(NULL).QuadPart;
    n_->CurrTimestampFlags = saved;
    ASSERT_EQ(pass.indicated.size(), 1u);
    const LONGLONG stamp = (LONGLONG)(ULONG_PTR)NET_BUFFER_LIST_INFO(pass.indicated[0]->Nbl, NetBufferListTimestamp);
    EXPECT_NE(stamp, 0);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    GiveBack(pass);
}

// ---------------------------------------------------------------------------
// Coalescing.

TEST_F(RxFrameTest, InOrderSegmentsOfAPassBecomeOneNblHoldingTheWholeStream)
{
    Start();
    const size_t full = n_->RscMaxAlignedDataSize4;
    ASSERT_GT(full, 100u);
    // The second segment is one byte short of full size: Ethernet queues have no floor.
    const size_t sizes[] = {full, full - 1, 300};
    std::vector<RxFrame> frames;
    std::vector<uint8_t> stream;
    uint32_t seq = 0x10000000;
    for (size_t i = 0; i < 3; i++) {
        // Each segment starts where the previous one ended. The acknowledgement rises by one per
        // segment and the push flag is on the last alone, so the merged header shows which segment
        // each field came from.
        g7::FrameFields f = Segment(seq, sizes[i], (uint8_t)(17 * i));
        f.tcp_ack = 0x20000000 + (uint32_t)i;
        if (i == 2) f.tcp_flags |= g7::kTcpPsh;
        frames.push_back(Classified(f));
        std::vector<uint8_t> bytes = g7::BuildFrame(f);
        // 54 is 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP header. From the second segment on,
        // just the bytes behind them belong in the merged frame.
        stream.insert(stream.end(), bytes.begin() + 54, bytes.end());
        seq += (uint32_t)sizes[i];
    }

    // Two segments leave out the one with the push flag and three include it, so the flag is
    // checked both absent and present.
    for (size_t count : {2u, 3u}) {
        SCOPED_TRACE(count);
        const NicRxCounters before = q_->Counters;
        Pass pass = RunPass(std::vector<RxFrame>(frames.begin(), frames.begin() + count));
        ASSERT_EQ(pass.indicated.size(), 1u);
        NicRxCtx* held = pass.indicated[0];
        EXPECT_EQ(CoalescedCount(held), count);
        const size_t payload = std::accumulate(sizes, sizes + count, size_t{0});
        std::vector<uint8_t> data = Data(held);
        ASSERT_EQ(data.size(), 54 + payload);
        EXPECT_EQ(std::vector<uint8_t>(data.begin() + 54, data.end()),
                  std::vector<uint8_t>(stream.begin(), stream.begin() + payload))
            << "the merged frame carries the stream in order";
        // The IPv4 total length covers the IP and TCP headers (40 bytes) and the joined payload,
        // but not the Ethernet header. The 54 in the size check above does include it.
        EXPECT_EQ(G7GetBe16(data.data() + 14 + 2), 40 + payload) << "IPv4 total length";
        EXPECT_EQ(G7GetBe32(data.data() + 34 + 8), 0x20000000u + count - 1) << "the last acknowledgement";
        EXPECT_EQ(G7GetBe16(data.data() + 14 + 10), 0u) << "IP checksum";
        EXPECT_EQ(G7GetBe16(data.data() + 34 + 16), 0u) << "TCP checksum";
        EXPECT_EQ((data[34 + 13] & g7::kTcpPsh) != 0, count == 3) << "push comes with the segment that had it";
        // 0x1A8 is 0x08 and 0x20 for TCP and IP succeeded, plus 0x80 and 0x100, which tell NDIS
        // that the checksum values in the headers are invalid. They are needed because both
        // checksum fields of the merged frame are zero.
        EXPECT_EQ(Info(held, TcpIpChecksumNetBufferListInfo) & 0x1A8u, 0x1A8u);
        EXPECT_EQ(q_->Counters.CoalescedSegments - before.CoalescedSegments, count - 1);
        // The first segment counts neither as coalesced nor in the bytes; the counters cover what
        // was appended to it. Three segments therefore add 2 segments and the last two payloads.
        EXPECT_EQ(q_->Counters.CoalescedBytes - before.CoalescedBytes, payload - sizes[0]);
        EXPECT_EQ(q_->Counters.CoalescedFlows - before.CoalescedFlows, 1u);
        GiveBack(pass);
    }

    // A segment that continues the stream in the next pass starts a flow of its own.
    Pass first = RunPass({frames[0]});
    GiveBack(first);
    const ULONG64 flows = q_->Counters.CoalescedFlows;
    Pass next = RunPass({frames[1]});
    ASSERT_EQ(next.indicated.size(), 1u);
    EXPECT_EQ(CoalescedCount(next.indicated[0]), 0u);
    EXPECT_EQ(q_->Counters.CoalescedFlows, flows + 1);
    GiveBack(next);
}

// A vPort's queue (as its first free list says) merges only full-size segments: a short
// one empties its flow's slot, is counted as an unaligned abort and goes up alone.
TEST_F(RxFrameTest, AVPortQueueMergesOnlyFullSizeSegments)
{
    Start();
    const ULONG full4 = n_->RscMaxAlignedDataSize4;
    const ULONG full6 = n_->RscMaxAlignedDataSize6;
    // In the case of full, short, full, the short segment empties the slot, so the third has
    // nothing to join and all three go up alone with a single abort. A short first segment is
    // never held, so the full one after it stays alone too.
    const struct {
        const char* what;
        bool vport;
        int ip;
        std::vector<ULONG> payloads;
        std::vector<USHORT> counts;  // coalesced count of each NBL indicated
        ULONG64 tooSmall;
    } cases[] = {
        {"full-size IPv4 segments", true, 4, {full4, full4}, {2}, 0},
        {"a short IPv4 segment", true, 4, {full4, full4 - 1, full4}, {0, 0, 0}, 1},
        {"a short IPv6 segment", true, 6, {full6, full6 - 1}, {0, 0}, 1},
        {"a short first segment", true, 4, {full4 - 1, full4}, {0, 0}, 1},
        {"an Ethernet queue has no floor", false, 4, {full4, full4 - 1}, {2}, 0},
    };
    const ULONG savedFlags = fl_->Header.Flags;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The flag goes on the free list and not on q_->Header, which RunPass looks at. The frames
        // are therefore still processed with an ordinary queue's receive flags, and just the size
        // rule changes.
        if (c.vport) fl_->Header.Flags |= G7NIC_QUE_RX_VPORT;
        std::vector<RxFrame> frames;
        uint32_t seq = 0x30000000;
        for (ULONG payload : c.payloads) {
            g7::FrameFields f = Segment(seq, payload, (uint8_t)payload);
            if (c.ip == 6) {
                f.ip_version = 6;
                f.src_ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
                f.dst_ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
            }
            frames.push_back(Classified(f));
            seq += payload;
        }
        const ULONG64 tooSmall = q_->Counters.CoalesceTooSmall;
        Pass pass = RunPass(frames);
        // Put back straight after the pass, before an assertion can end the test and before the
        // next case, which may need an ordinary queue.
        fl_->Header.Flags = savedFlags;
        ASSERT_EQ(pass.indicated.size(), c.counts.size());
        for (size_t i = 0; i < c.counts.size(); i++) EXPECT_EQ(CoalescedCount(pass.indicated[i]), c.counts[i]) << i;
        if (c.counts.size() == frames.size()) {
            for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(Data(pass.indicated[i]), frames[i].frame) << i;
        }
        EXPECT_EQ(q_->Counters.CoalesceTooSmall - tooSmall, c.tooSmall);
        GiveBack(pass);
    }
}

TEST_F(RxFrameTest, APureAckChangingOnlyTheWindowIsAbsorbedIntoTheHeldFrame)
{
    Start();
    g7::FrameFields data = Segment(1000, 200);
    // Sequence 1200 is 1000 plus the 200 bytes held, so the empty segment is in order. Its
    // acknowledgement is the held frame's, which leaves the window as the one possible difference.
    g7::FrameFields ack = Segment(1200, 0);
    ack.tcp_ack = data.tcp_ack;
    RxFrame window = Classified(ack);
    // The window is at byte 48, 14 bytes into the TCP header. The TCP checksum in the frame is not
    // redone, as the driver goes by the entry, which still reports the frame as checked and good.
    G7PutBe16(window.frame.data() + 34 + 14, 0x1234);
    RxFrame same = Classified(ack);
    G7PutBe16(same.frame.data() + 34 + 14, G7GetBe16(Classified(data).frame.data() + 34 + 14));

    Pass pass = RunPass({Classified(data), window});
    ASSERT_EQ(pass.indicated.size(), 1u);
    std::vector<uint8_t> bytes = Data(pass.indicated[0]);
    ASSERT_EQ(bytes.size(), 54u + 200u);
    EXPECT_EQ(G7GetBe16(bytes.data() + 34 + 14), 0x1234) << "the held frame took the new window";
    // An absorbed acknowledgement adds no data and is not counted as a coalesced segment, so the
    // count stays that of an unmerged frame.
    EXPECT_EQ(CoalescedCount(pass.indicated[0]), 0u);
    GiveBack(pass);

    // The same window again is news to nobody: it goes up on its own.
    pass = RunPass({Classified(data), same});
    EXPECT_EQ(pass.indicated.size(), 2u);
    GiveBack(pass);
}

TEST_F(RxFrameTest, DifferentTcpOptionsEmptyTheFlowSlot)
{
    Start();
    g7::FrameFields first = Segment(5000, 100);
    // Two no-operation bytes followed by a timestamp option (kind 8, length 10), 12 bytes in all.
    // The first and second segments differ in the timestamp value, 1 against 9, and in sequence
    // they would otherwise join.
    first.tcp_options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    g7::FrameFields second = Segment(5100, 100);
    second.tcp_options = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 2};
    g7::FrameFields third = Segment(5200, 100);
    third.tcp_options = second.tcp_options;
    const ULONG64 notEligible = q_->Counters.CoalesceNotEligible;
    Pass pass = RunPass({Classified(first), Classified(second), Classified(third)});
    // The second clears the slot and goes up alone; the third starts a new flow.
    ASSERT_EQ(pass.indicated.size(), 3u);
    for (NicRxCtx* ctx : pass.indicated) EXPECT_EQ(CoalescedCount(ctx), 0u);
    EXPECT_EQ(Data(pass.indicated[1]), Classified(second).frame);
    // One count for three frames: the second found a held frame it could not join. The third met
    // an empty slot, so it began a flow without a failed merge.
    EXPECT_EQ(q_->Counters.CoalesceNotEligible, notEligible + 1);
    GiveBack(pass);

    // Same options merge.
    g7::FrameFields fourth = Segment(5300, 100);
    fourth.tcp_options = second.tcp_options;
    pass = RunPass({Classified(third), Classified(fourth)});
    ASSERT_EQ(pass.indicated.size(), 1u);
    EXPECT_EQ(CoalescedCount(pass.indicated[0]), 2u);
    GiveBack(pass);
}

TEST_F(RxFrameTest, SegmentsOfOtherFlowsOrOutOfOrderAreNotMerged)
{
    Start();
    // This segment ends at sequence 150. Each later frame would continue it but for one
    // difference: the port, the address, a gap of one byte, the missing coalescible flag or a
    // checksum error.
    g7::FrameFields a = Segment(100, 50);
    g7::FrameFields otherPort = Segment(150, 50);
    otherPort.src_port = 40000;
    g7::FrameFields otherAddress = Segment(150, 50);
    otherAddress.src_ip = {10, 0, 0, 9};
    g7::FrameFields gap = Segment(151, 50);
    g7::FrameFields inOrder = Segment(150, 50);
    RxFrame notCoalescible = Classified(inOrder);
    notCoalescible.l2Info &= ~G7NIC_RX_L2_COALESCIBLE;
    RxFrame unverified = Classified(inOrder);
    unverified.errorVector = G7NIC_RX_ERR_COMPRESSED_CSUM;
    Pass pass = RunPass({Classified(a), Classified(otherPort), Classified(otherAddress), Classified(gap),
                         notCoalescible, unverified});
    EXPECT_EQ(pass.indicated.size(), 6u);
    for (NicRxCtx* ctx : pass.indicated) EXPECT_EQ(CoalescedCount(ctx), 0u);
    GiveBack(pass);

    // With coalescing off for IPv4 nothing is even looked at.
    n_->CurrentOffloadCaps &= ~G7NIC_OFFLOAD_RSC_IPV4;
    const ULONG64 flows = q_->Counters.CoalescedFlows;
    pass = RunPass({Classified(a), Classified(inOrder)});
    EXPECT_EQ(pass.indicated.size(), 2u);
    EXPECT_EQ(q_->Counters.CoalescedFlows, flows);
    GiveBack(pass);
}

TEST_F(RxFrameTest, IpLengthsClaimingMoreThanArrivedAreNeverMerged)
{
    Start();
    g7::FrameFields first = Segment(7000, 100);
    g7::FrameFields second = Segment(7100, 100);
    // The frame has 14 + 20 + 20 + 100 = 154 bytes, so its true IP length is 140. A merge that
    // trusted the claimed 1400 would take in bytes that never arrived.
    RxFrame inflated = Classified(second);
    G7PutBe16(inflated.frame.data() + 14 + 2, 1400);  // the segment claims 1400 bytes
    RxFrame inflatedHeld = Classified(first);
    G7PutBe16(inflatedHeld.frame.data() + 14 + 2, 1400);
    RxFrame badHeaderLength = Classified(second);
    // Here the entry and the packet disagree on the TCP header, 60 bytes against 20. Trusting the
    // entry would put the start of the payload 40 bytes too far on.
    badHeaderLength.headerLengths = (USHORT)(20 << 6 | 60);  // the packet's own says 20
    RxFrame headersPastFrame = Classified(Segment(7100, 0));
    // An IP header of 60 bytes puts the end of the headers at 14 + 60 + 20 = 94, while the frame
    // has just 54 bytes.
    headersPastFrame.headerLengths = (USHORT)(60 << 6 | 20);

    for (const RxFrame& bad : {inflated, badHeaderLength, headersPastFrame}) {
        const ULONG64 notEligible = q_->Counters.CoalesceNotEligible;
        Pass pass = RunPass({Classified(first), bad});
        ASSERT_EQ(pass.indicated.size(), 2u);
        EXPECT_EQ(CoalescedCount(pass.indicated[0]), 0u);
        EXPECT_EQ(q_->Counters.CoalesceNotEligible, notEligible + 1);
        for (size_t i = 0; i < 2; i++) {
            // Both frames must also leave with the length they arrived with, so a refused merge
            // may not have changed the held frame or the refused one.
            EXPECT_LE(NbLength(pass.indicated[i]), (i == 0 ? Classified(first) : bad).frame.size());
            EXPECT_EQ(Data(pass.indicated[i]), (i == 0 ? Classified(first) : bad).frame);
        }
        GiveBack(pass);
    }

    // A held frame whose own length is inflated is never held.
    Pass pass = RunPass({inflatedHeld, Classified(second)});
    ASSERT_EQ(pass.indicated.size(), 2u);
    for (NicRxCtx* ctx : pass.indicated) EXPECT_EQ(CoalescedCount(ctx), 0u);
    EXPECT_EQ(NbLength(pass.indicated[0]), inflatedHeld.frame.size());
    GiveBack(pass);
}

TEST_F(RxFrameTest, AShortHeldFrameLosesItsPaddingBeforeTheNextSegmentIsAppended)
{
    Start();
    // 54 bytes of headers and 2 of payload: the adapter delivers the frame padded to 60.
    g7::FrameFields first = Segment(9000, 2, 1);
    g7::FrameFields second = Segment(9002, 50, 3);
    RxFrame padded = Classified(first);
    // The headers and payload take 56 bytes, so four bytes of 0xEE follow them. Left in place they
    // would sit between the two payloads and corrupt the stream; the merged frame must have 54 + 2
    // + 50 = 106 bytes.
    padded.frame.resize(60, 0xEE);
    Pass pass = RunPass({padded, Classified(second)});
    ASSERT_EQ(pass.indicated.size(), 1u);
    std::vector<uint8_t> data = Data(pass.indicated[0]);
    ASSERT_EQ(data.size(), 54u + 2u + 50u);
    std::vector<uint8_t> expected = g7::BuildFrame(first);
    std::vector<uint8_t> tail = g7::BuildFrame(second);
    expected.insert(expected.end(), tail.begin() + 54, tail.end());
    // The comparison starts behind the headers, because a merge rewrites the IP length, among
    // other fields, in the held frame.
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 54, data.end()), std::vector<uint8_t>(expected.begin() + 54, expected.end()));
    GiveBack(pass);
}

TEST_F(RxFrameTest, Ipv6SegmentsCoalesceAndAFlowPerSlotUpToEight)
{
    Start();
    std::vector<RxFrame> frames;
    // Nine flows with two segments each: eight get a slot, the ninth goes up as is.
    for (uint16_t flow = 0; flow < 9; flow++) {
        g7::FrameFields f = Segment(100, 40, (uint8_t)flow);
        f.ip_version = 6;
        f.src_ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        f.dst_ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        f.src_port = (uint16_t)(50000 + flow);
        frames.push_back(Classified(f));
    }
    // The second segments follow in a separate loop, so that the nine flows are open at the same
    // time when the slots run out. Sequence 140 is 100 plus the 40 bytes of each first segment.
    for (uint16_t flow = 0; flow < 9; flow++) {
        g7::FrameFields f = Segment(140, 40, (uint8_t)(flow + 100));
        f.ip_version = 6;
        f.src_ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        f.dst_ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        f.src_port = (uint16_t)(50000 + flow);
        frames.push_back(Classified(f));
    }
    Pass pass = RunPass(frames);
    // Eight merged frames and the two separate segments of the ninth flow. The first segments were
    // posted first, so indices 0 to 7 are the merged flows in order and 8 and 9 belong to the
    // ninth.
    ASSERT_EQ(pass.indicated.size(), 10u);
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(CoalescedCount(pass.indicated[i]), 2u) << i;
        std::vector<uint8_t> data = Data(pass.indicated[i]);
        ASSERT_EQ(data.size(), 14u + 40u + 20u + 80u);
        // The IPv6 payload length leaves out the 40-byte IPv6 header, unlike the IPv4 total
        // length: 20 bytes of TCP header and twice 40 of payload give 100.
        EXPECT_EQ(G7GetBe16(data.data() + 14 + 4), 20u + 80u) << "IPv6 payload length";
    }
    EXPECT_EQ(CoalescedCount(pass.indicated[8]), 0u);
    EXPECT_EQ(CoalescedCount(pass.indicated[9]), 0u);
    GiveBack(pass);
}

TEST_F(RxFrameTest, TheLayerTwoLengthHasTheWidthOfTheChipGeneration)
{
    // G8 reports six bits: the bits above them are not part of the length.
    Start(g7::ChipGeneration::G8);
    RxFrame first = Classified(Segment(100, 60));
    RxFrame second = Classified(Segment(160, 60));
    // 0xC0 sets the two bits just above the six-bit field. Read too wide, the length of 14 becomes
    // 14 + 192 = 206, the headers are looked for in the wrong place and the two segments do not
    // merge.
    first.l2Info |= 0xC0;
    second.l2Info |= 0xC0;
    Pass pass = RunPass({first, second});
    ASSERT_EQ(pass.indicated.size(), 1u);
    EXPECT_EQ(CoalescedCount(pass.indicated[0]), 2u);
    GiveBack(pass);
}

// ---------------------------------------------------------------------------
// Frames back from the loopback channel.

class RxLoopbackTest : public RxFrameTest {};

TEST_F(RxLoopbackTest, OuterHeadersBehindTheInnerFrameMoveInFrontFromThirtyFourBytesOn)
{
    // The keyword turns fEnableTO on, without which RunPass does not try to split a frame.
    Start(g7::ChipGeneration::G9, {{"*EncapsulatedPacketTaskOffload", 1}});
    ASSERT_NE(n_->Config.fEnableTO, 0u);
    g7::FrameFields inner = Segment(1, 64);
    inner.l4 = g7::kIpProtoUdp;
    // The inner frame's end: from the IPv4 total length, the IPv6 payload length and
    // header, or for other frames the ARP body or the 802.3 length field.
    g7::FrameFields inner6 = Segment(1, 80);
    inner6.ip_version = 6;
    inner6.src_ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    inner6.dst_ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    // The 14-byte header is followed by a counting pattern. With 46 as the type field, a value
    // that small is a length and equals the body, which is how the end of a frame without an IP
    // header is found.
    auto nonIp = [](uint16_t typeOrLength, size_t body) {
        RxFrame r;
        r.frame = {0x00, 0x07, 0x43, 0x00, 0x00, 0x02, 0x00, 0x07, 0x43, 0x00, 0x00, 0x01,
                   (uint8_t)(typeOrLength >> 8), (uint8_t)typeOrLength};
        for (size_t i = 0; i < body; i++) r.frame.push_back((uint8_t)(0x30 + i));
        return r;
    };
    struct Kind {
        const char* name;
        RxFrame frame;
    } kinds[] = {
        {"IPv4", Classified(inner)},
        {"IPv6", Classified(inner6)},
        {"ARP", nonIp(0x0806, 28)},
        {"802.3 length", nonIp(46, 46)},
    };
    for (const Kind& k : kinds) {
        const std::vector<uint8_t> innerFrame = k.frame.frame;
        // 34 is the size of an Ethernet header plus an IPv4 header, the least that can be an outer
        // header. 33 checks that a shorter trailer leaves the frame as it is and uncounted.
        for (size_t trailerLength : {33u, 34u, 50u}) {
            SCOPED_TRACE(testing::Message() << k.name << ", trailer " << trailerLength);
            RxFrame r = k.frame;
            r.flags = (UCHAR)(G7NIC_RX_PKT_CSUM_CALCULATED | 5);  // loopback channel of interface 1
            std::vector<uint8_t> trailer(trailerLength);
            for (size_t i = 0; i < trailerLength; i++) trailer[i] = (uint8_t)(0xA0 + i);
            // The trailer plays the outer headers, which sit behind the inner frame when it comes
            // back from the loopback channel. The expected result is the same bytes with the two
            // parts exchanged.
            r.frame.insert(r.frame.end(), trailer.begin(), trailer.end());
            const ULONG64 loopback = q_->Counters.LoopbackFrames;
            const ULONG64 loopbackBytes = q_->Counters.LoopbackBytes;
            Pass pass = RunPass({r});
            ASSERT_EQ(pass.indicated.size(), 1u);
            std::vector<uint8_t> data = Data(pass.indicated[0]);
            if (trailerLength < 34) {
                EXPECT_EQ(data, r.frame);
                EXPECT_EQ(q_->Counters.LoopbackFrames, loopback);
                EXPECT_EQ(q_->Counters.LoopbackBytes, loopbackBytes);
            } else {
                std::vector<uint8_t> expected = trailer;
                expected.insert(expected.end(), innerFrame.begin(), innerFrame.end());
                EXPECT_EQ(data, expected);
                EXPECT_EQ(q_->Counters.LoopbackFrames, loopback + 1);
                EXPECT_EQ(q_->Counters.LoopbackBytes, loopbackBytes + r.frame.size());
            }
            GiveBack(pass);
        }
    }

    // Looped-back frames are never coalesced, other frames are.
    RxFrame looped = Classified(Segment(10, 30));
    // The two segments are in order, 10 + 30 = 40, and differ from the pair in the last pass in
    // this flag alone. The last pass merges them, so the flag is what keeps them apart here.
    looped.flags |= 4;
    RxFrame next = Classified(Segment(40, 30));
    next.flags |= 4;
    Pass pass = RunPass({looped, next});
    EXPECT_EQ(pass.indicated.size(), 2u);
    GiveBack(pass);
    pass = RunPass({Classified(Segment(10, 30)), Classified(Segment(40, 30))});
    EXPECT_EQ(pass.indicated.size(), 1u);
    GiveBack(pass);
}

// On an adapter with the compressed error vector a tunnel frame is told by error-vector
// bits 6-7 and counts in the loopback frames and bytes; other frames do not.
TEST_F(RxLoopbackTest, TunnelFramesOfACompressedErrorVectorCountTheirFramesAndBytes)
{
    Start(g7::ChipGeneration::G9);
    ASSERT_EQ(n_->RxCompressedErrorVector, 1u);
    g7::FrameFields f = Segment(1, 100);
    f.l4 = g7::kIpProtoUdp;
    // Either bit marks a tunnel frame, so the three nonzero values count alike and just 0x00
    // leaves the counters as they were. The bytes counted are those of the whole frame.
    for (USHORT bits : {0x00, 0x40, 0x80, 0xc0}) {
        SCOPED_TRACE(bits);
        RxFrame r = Classified(f);
        r.errorVector = bits;
        const ULONG64 frames = q_->Counters.LoopbackFrames;
        const ULONG64 bytes = q_->Counters.LoopbackBytes;
        Pass pass = RunPass({r});
        ASSERT_EQ(pass.indicated.size(), 1u);
        EXPECT_EQ(q_->Counters.LoopbackFrames, frames + (bits != 0 ? 1 : 0));
        EXPECT_EQ(q_->Counters.LoopbackBytes, bytes + (bits != 0 ? r.frame.size() : 0));
        GiveBack(pass);
    }
}

// ---------------------------------------------------------------------------
// The NVGRE/VXLAN queue's checksum check.

TEST_F(RxFrameTest, AnEncapsulatedFrameWithABadIpChecksumStaysInItsSlotForTheNormalPath)
{
    Start();
    // The NVGRE queue exists on adapters that report the full error vector.
    n_->RxCompressedErrorVector = 0;
    RxFrame r = Classified(Segment(1, 100));
    r.errorVector = G7NIC_RX_ERR_CSUM_L3;
    // The frame is posted without RunPass, because the test hands the same entry to two routines
    // in turn and has to control when the ring advances.
    Post(r, 0);
    // The cursor and the context under it are noted first. The encapsulation routine must leave
    // both alone when it refuses the frame, since the normal path has to find the same buffer
    // there.
    const ULONG cursor = fl_->Header.ConsumerIndex;
    NicRxCtx* next = ((NicFlSwDesc*)fl_->Header.CurSwEntry)->Context;
    const NicRxCounters before = q_->Counters;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NicRxCtx* ctx = nullptr;
    EXPECT_EQ(_NicProcessNvgreRxPkt(q_, &ctx, TRUE), G7NIC_RX_CSUM_FAILED);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(fl_->Header.ConsumerIndex, cursor);
    EXPECT_EQ(((NicFlSwDesc*)fl_->Header.CurSwEntry)->Context, next);
    EXPECT_EQ(q_->Counters.FlBuffersConsumed, before.FlBuffersConsumed);
    EXPECT_EQ(q_->Counters.IpChecksumFailures, before.IpChecksumFailures + 1);
    // The normal path takes the same buffer and reports the failure.
    ULONG flags = NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL;
    ASSERT_EQ(_NicProcessRxPkt(q_, &ctx, G7Nic_RxChecksumMask(n_), &flags), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx, next);
    // 0x21 is IP succeeded and TCP failed: the normal path charges the error of a TCP frame to
    // layer 4, although the adapter named the IP checksum.
    EXPECT_EQ(Info(ctx, TcpIpChecksumNetBufferListInfo), 0x21u);
    // Advanced once, after both routines have read the entry. Advancing after the refusal would
    // lose the frame.
    G7Nic_AdvanceRespQue(&q_->Header);
    KeLowerIrql(old);
    // A Pass filled in by hand, so that GiveBack can return the one buffer in the usual way.
    Pass done;
    done.indicated.push_back(ctx);
    GiveBack(done);
}

}  // namespace

namespace {

// The encapsulated frame of a VXLAN tunnel to this adapter, as it arrives and as the
// adapter reports it on the NVGRE/VXLAN queue.
struct TunnelFrame {
    std::vector<uint8_t> bytes;
    // The CPL without the response entry's header in front of it. It begins 8 bytes into the
    // entry, hence the 8 taken off each field offset when VxlanFrame fills it in.
    uint8_t cpl[40] = {};
};

// The address is used for the inner and the outer destination, so both name this adapter. The
// entry describes the outer headers alone, as IPv4 and UDP with an IP header of 20 bytes; the TCP
// segment inside is not mentioned.
TunnelFrame VxlanFrame(const UCHAR (&mac)[6], size_t payload)
{
    g7::FrameFields f = Segment(0x3000, payload, 7);
    f.encap = g7::FrameFields::Encap::Vxlan;
    std::copy(mac, mac + 6, f.dst_mac.begin());
    std::copy(mac, mac + 6, f.outer_dst_mac.begin());
    TunnelFrame t;
    t.bytes = g7::BuildFrame(f);
    t.cpl[0] = G7NIC_CPL_RX_PKT;
    t.cpl[G7NIC_RX_PKT_FLAGS - 8] = G7NIC_RX_PKT_CSUM_CALCULATED;
    G7PutBe16(t.cpl + G7NIC_RX_PKT_LENGTH - 8, (USHORT)t.bytes.size());
    G7PutBe32(t.cpl + G7NIC_RX_PKT_L2_INFO - 8, 14 | G7NIC_RX_L2_IPV4 | G7NIC_RX_L2_UDP);
    G7PutBe16(t.cpl + G7NIC_RX_PKT_HDR_LENGTHS - 8, 20 << 6);
    return t;
}

// Adds the tunnel queue to the base fixture. StartTunnelQueue takes the place of Start, and nvgre_
// is valid once it has succeeded.
class RxNvgreTest : public RxFrameTest {
protected:
    void StartTunnelQueue()
    {
        Start(g7::ChipGeneration::G8, {{"*EncapsulatedPacketTaskOffload", 1}});
        nvgre_ = &n_->RespQue[G7NIC_RX_NVGRE];
        ASSERT_NE(nvgre_->Header.Flags & G7NIC_QUE_RX_NVGRE, 0u);
        // Forwarded frames are sent on this transmit queue, so its send contexts must exist before
        // a test posts a frame.
        ASSERT_TRUE(n_->TxQue[G7NIC_TX_NVGRE].SendContextsReady);
        // Set by hand, as no request has configured VXLAN on this adapter during the test.
        n_->CurrentOffloadCaps |= G7NIC_OFFLOAD_VXLAN_RUNNING;
    }
    NicRespQue* nvgre_ = nullptr;
};

TEST_F(RxNvgreTest, AForwardThatCannotBeSentGivesItsBufferBackAndSaysWhy)
{
    StartTunnelQueue();
    // Post works through these two members, so moving both puts the frame in the tunnel queue's
    // own rings.
    q_ = nvgre_;
    fl_ = &nvgre_->FreeList[0];
    TunnelFrame t = VxlanFrame(n_->Common.LldPort.CurrentMacAddress, 100);
    RxFrame r;
    r.frame = t.bytes;
    r.l2Info = 14 | G7NIC_RX_L2_IPV4 | G7NIC_RX_L2_UDP;
    r.headerLengths = 20 << 6;
    Post(r, 0);
    NicTxQue* tx = &n_->TxQue[G7NIC_TX_NVGRE];
    const LONG credits = tx->CreditsAvail;
    const ULONG producer = fl_->Header.ProducerIndex;
    const NicTxCounters before = tx->Counters;
    // One credit is too few for the forward, so the send fails as if the transmit queue were full.
    // The real count is put back after the call, so that the later teardown does not find credits
    // missing.
    tx->CreditsAvail = 1;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NicRxCtx* ctx = nullptr;
    EXPECT_EQ(_NicProcessNvgreRxPkt(q_, &ctx, TRUE), STATUS_INSUFFICIENT_RESOURCES);
    G7Nic_AdvanceRespQue(&q_->Header);
    KeLowerIrql(old);
    tx->CreditsAvail = credits;
    EXPECT_EQ(ctx, nullptr) << "the release took the buffer";
    EXPECT_EQ(tx->Counters.QFull, before.QFull + 1);
    EXPECT_EQ(tx->Counters.NbsDropped, before.NbsDropped + 1);
    // The release happens inside the call, so the test has no context to give back and looks at
    // the free list's producer index instead.
    EXPECT_NE(fl_->Header.ProducerIndex, producer) << "the buffer went back into the ring";
}

TEST_F(RxNvgreTest, AnEncapsulatedFrameGoesOnceRoundTheLoopbackChannelAndComesUpAsItArrived)
{
    StartTunnelQueue();
    TunnelFrame t = VxlanFrame(n_->Common.LldPort.CurrentMacAddress, 300);
    // Takes the buffer, fills it and posts the entry in one step, unlike Post. From there the
    // frame takes the driver's real path: the queue's DPC sends it out, the loopback channel
    // returns it with its outer headers at the back, and they are moved to the front before it
    // goes up.
    ASSERT_TRUE(sim(a_).PostReceiveBuffer(nvgre_->Header.RelQueueId, nvgre_->FreeList[0].Header.RelQueueId,
                                          t.bytes.data(), t.bytes.size(), t.cpl));
    // The queue's interrupts are forwarded to another queue; its DPC runs as they would
    // have it.
    KeInsertQueueDpc(&nvgre_->Interrupt.Dpc, NULL, NULL);
    machine().Drain();
    EXPECT_EQ(sim(a_).PortCounters(0).loopback_frames, 1u);
    std::vector<PNET_BUFFER_LIST> received = g7::NdisTakeReceivedNbls(ndis(a_));
    // Exactly one, so the frame was not handed up on its first arrival as well as after its trip
    // round the loopback channel.
    ASSERT_EQ(received.size(), 1u);
    std::vector<std::vector<uint8_t>> frames = g7::NdisReceivedFrames(received[0]);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], t.bytes) << "the outer headers are in front again";
    // The NBL goes back as NDIS would return it, and the drain lets the driver finish with its
    // buffer before the adapter is dropped.
    g7::NdisReturnNetBufferLists(ndis(a_), received);
    machine().Drain();
}

}  // namespace
