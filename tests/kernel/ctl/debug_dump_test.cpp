// The bus's debug-detail dumps of a running adapter, asked for as the bus asks: the
// adapter context and its queue groups (kind 3), the iWARP state and the history of
// freed endpoints (kind 4), the NIC switch (kind 5).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ctl/debug_dump.h"
#include "ctl/debug_dump_writers.h"
#include "ctl_fixture.h"
#include "g7/bus_dump.h"
#include "iwarp/adapter_access.h"
#include "iwarp/cm/endpoint.h"
#include "iwarp/l2t.h"
#include "iwarp/qp.h"
#include "nic/adapter.h"
#include "nic/freelist.h"
#include "virt/vswitch.h"

namespace {

using namespace ctltest;

// Gives a pointer as the dumps print it: sixteen upper-case hex digits, padded with zeros and
// without 0x, so 0x1A2B becomes 0000000000001A2B. The expected texts below are built with it and
// depend on this exact form.
std::string Ptr(const void* p)
{
    char text[32];
    snprintf(text, sizeof(text), "%016llX", (unsigned long long)(uintptr_t)p);
    return text;
}

// Each search starts one character past the start of the last hit, so overlapping matches count
// too: "aa" is found twice in "aaa".
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class DebugDumpTest : public ControlDeviceTest {
protected:
    // A missing reply is recorded as a failure but does not stop the test: the caller goes on with
    // an empty string. A test that expects "" therefore still fails when there was no reply at
    // all. The argument matters for kind 5, selector 1, where the tests pass the VPort id.
    std::string Dump(size_t a, ULONG kind, ULONG selector, ULONG argument = 0)
    {
        std::optional<std::string> text = g7::BusDebugDump(bus(a), kind, selector, argument);
        EXPECT_TRUE(text.has_value());
        return text.value_or("");
    }
};

TEST_F(DebugDumpTest, ASelectorThatNamesNoSectionLeavesTheWholeBufferZero)
{
    size_t a = Up();
    // Kind 5 with selector 0 does name a section, but this adapter has no NIC switch, so nothing
    // may be written there either.
    for (auto [kind, selector] : {std::pair<ULONG, ULONG>{3, 12}, {3, 0xFFFFFFFF}, {4, 5}, {5, 0}}) {
        SCOPED_TRACE(kind * 100 + selector);
        std::optional<std::vector<char>> buffer = g7::BusDebugDumpBuffer(bus(a), kind, selector);
        ASSERT_TRUE(buffer.has_value());
        // All bytes are counted instead of reading the buffer as a string, because a string would
        // end at the first NUL and miss stray bytes after it.
        EXPECT_EQ(std::count(buffer->begin(), buffer->end(), 0), (long)buffer->size());
    }
}

TEST_F(DebugDumpTest, TheAdapterSectionShowsTheContextItsConfigurationAndCapabilities)
{
    size_t a = Up();
    NicCtx* n = nic(a);
    // The five two-bit fields share one word, with IpChecksum in bits 8 and 9. With 3 there and 0
    // in the other four, the line checked below must show exactly one field that is not zero, so a
    // field printed from the wrong bits is noticed.
    n->CurrentOffloadConfig.Checksum.IPv4Transmit.IpChecksum = 3;  // the transmit word 0x300
    n->CurrentOffloadConfig.Checksum.IPv4Transmit.TcpChecksum = 0;
    n->CurrentOffloadConfig.Checksum.IPv4Transmit.UdpChecksum = 0;
    n->CurrentOffloadConfig.Checksum.IPv4Transmit.IpOptionsSupported = 0;
    n->CurrentOffloadConfig.Checksum.IPv4Transmit.TcpOptionsSupported = 0;
    // QOSEnable decides whether the QoS parts are printed at all; the checks at the end of this
    // test rely on it being off before the dump is taken.
    n->Config.QOSEnable = 0;
    // Distinct values show each configuration field printed in its own place.
    n->Config.TcpRecvWindow = 0x1001;
    n->Config.TcpWinAutoAdjust = 0x1002;
    n->Config.TcpSack = 0x1003;
    n->Config.fEnableNvgre = 0x2001;
    n->Config.fEnableVxLan = 0x2002;
    n->Config.VxLanPort = 0x2003;
    const std::string text = Dump(a, 3, 0);
    // The newlines at both ends of the pattern make it match a whole line, so an extra or missing
    // field fails the check as well as a misplaced one.
    EXPECT_NE(text.find("\n    TcpRecvWindow:0x1001 TcpWinAutoAdjust:0x1002 TcpSack:0x1003\n"), std::string::npos);
    EXPECT_NE(text.find("\n    fEnableNvgre0x2001 fEnableVxLan0x2002 VxLanPort0x2003\n"), std::string::npos);
    char first[512];
    // The head of the section is built from the live context, since its addresses and numbers
    // differ from run to run. Note that %#x prints zero as a plain 0 without 0x. Only this prefix
    // is compared, up to the Jumbo value and the space after it.
    snprintf(first, sizeof(first),
             "  Adapter context %s index:%u\n   hAdapter:%s hNbDefragPool:%s pDrvCtx:%s\n"
             "   pfid:%#x mailbox:%#x portindex:%#x pcidevid:%#x\n   NIC CONFIGURATION\n    Jumbo:%#x ",
             Ptr(n).c_str(), G7Nic_AdapterNumber(n), Ptr(n->AdapterHandle).c_str(), Ptr(n->DefragNbPool).c_str(),
             Ptr(n->DriverContext).c_str(), n->PfId, n->MailboxNumber, n->PortIndex, n->PciDeviceId, n->Config.Jumbo);
    EXPECT_EQ(text.substr(0, strlen(first)), first);
    // The labels as they stand, typos and missing colons too.
    for (const char* label : {"    RSS queus:", "    Netowrkdirect:", "    fEnableNvgre", " MaxFram:",
                              "   name:OFFLOADENCAP\n    IPv4 Enabled:", "   name:CurrSwitchCaps\n    Flags:",
                              "   HwSriovCaps: Flags:", "   vfid:"})
        EXPECT_NE(text.find(label), std::string::npos) << label;
    EXPECT_EQ(text.find("fEnableVxLan:"), std::string::npos);
    // The fields after LinkAlwaysON are skipped: MirrorIface follows on the next line.
    EXPECT_NE(text.find("LinkAlwaysON:"), std::string::npos);
    EXPECT_NE(text.find("\n    MirrorIface:"), std::string::npos);
    // The search starts at the CurrentOffloadCfg heading so that an IPv4Transmit line of an
    // earlier section cannot satisfy the check. If the heading is missing, find gives npos and
    // substr throws, which also fails the test.
    const std::string cur = text.substr(text.find("name:CurrentOffloadCfg"));
    EXPECT_NE(cur.find("     IPv4Transmit:\n      Encapsulation:" +
                       std::to_string(n->CurrentOffloadConfig.Checksum.IPv4Transmit.Encapsulation) +
                       " IpOptions:0 TcpOptions:0 TcpChecksum:0 UdpChecksum:0 IpChecksum:3\n"),
              std::string::npos)
        << cur.substr(0, 400);
    // QoS off: no QoS capabilities, sets or DCB state.
    EXPECT_EQ(text.find("QosCaps"), std::string::npos);
    EXPECT_EQ(text.find("dcb_data"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find("HEX DUMP"), std::string::npos);
}

TEST_F(DebugDumpTest, QosSetsShowTheirElementsOnlyWhenThereAreSome)
{
    size_t a = Up();
    NicCtx* n = nic(a);
    // These bytes are read as NDIS structures, hence the alignment. The context holds only a
    // pointer to each set and no length. The elements expected below reach up to byte 192, so a
    // shorter array would be read past its end.
    alignas(8) uint8_t local[192] = {};
    alignas(8) uint8_t oper[192] = {};
    auto* l = reinterpret_cast<NDIS_QOS_PARAMETERS*>(local);
    // The bits map to the lines checked below: 0x80000000 gives WILLING, 0x1 and 0x2 give ETS its
    // CHANGED and CONFIGURED, and 0x200 gives PFC its CONFIGURED without CHANGED.
    l->Flags = 0x80000003 | 0x200;
    l->NumTrafficClasses = 2;
    // Priority 3 goes to traffic class 1. The table is printed from P0 to P7, so the 1 must appear
    // as the fourth entry.
    l->PriorityAssignmentTable[3] = 1;
    // One bit for each priority: 0x8 is bit 3, that is priority 3.
    l->PfcEnable = 0x8;
    auto* o = reinterpret_cast<NDIS_QOS_PARAMETERS*>(oper);
    o->NumClassificationElements = 9;  // more than the set holds: only those inside it
    o->ClassificationElementSize = 16;
    o->FirstClassificationElementOffset = 64;
    auto* e = reinterpret_cast<NDIS_QOS_CLASSIFICATION_ELEMENT*>(oper + 64);
    // Different values in the three fields show a swapped column: the row must read action field
    // 0x3, the unset 0x0, condition field 0x35c (860) and condition selector 0x2.
    e->ActionField = 3;
    e->ConditionSelector = 2;
    e->ConditionField = 860;
    PVOID saved[3] = {n->QosLocal, n->QosRemote, n->QosOperational};
    n->Config.QOSEnable = 1;
    n->QosLocal = local;
    // A set that is NULL must be left out together with its heading, which the (REMOTE) check
    // below relies on.
    n->QosRemote = NULL;
    n->QosOperational = oper;
    const std::string text = Dump(a, 3, 0);
    // The context points at arrays on this test's stack, so the old pointers go back before the
    // test can end. It is done ahead of the checks because a substr on a missing heading throws
    // and would skip the restore.
    n->QosLocal = saved[0];
    n->QosRemote = saved[1];
    n->QosOperational = saved[2];
    n->Config.QOSEnable = 0;
    EXPECT_NE(text.find("   HwQosCaps: Flags:"), std::string::npos);
    EXPECT_NE(text.find("   CurrQosCaps: Flags:"), std::string::npos);
    EXPECT_EQ(text.find("(REMOTE)"), std::string::npos);
    const std::string localText = text.substr(text.find("DCB QOS Configuration (LOCAL)"));
    char willing[64];
    snprintf(willing, sizeof(willing), "\n %-25s : %s", "WILLING", "YES");
    EXPECT_NE(localText.find(willing), std::string::npos);
    EXPECT_NE(localText.find("\n ETS                       : CHANGED CONFIGURED "), std::string::npos);
    EXPECT_NE(localText.find("\n PFC                       : CONFIGURED "), std::string::npos);
    EXPECT_NE(localText.find("PriorityAssignmentTable[P0-P7]      : 0   0   0   1   0   0   0   0   "), std::string::npos);
    EXPECT_NE(localText.find("PfcEnable[P7-P0]                    : 0x000008"), std::string::npos);
    // LOCAL has no elements: its text ends after the count, and OPERATIONAL follows.
    const std::string localOnly = localText.substr(0, localText.find("DCB QOS Configuration (OPERATIONAL)"));
    EXPECT_NE(localOnly.find("NumClassificationElements           : 0   \n"), std::string::npos) << localOnly;
    EXPECT_EQ(localOnly.find("S.No"), std::string::npos);
    const std::string operText = text.substr(text.find("(OPERATIONAL)"));
    EXPECT_NE(operText.find("\n 0     0x3          0x0             0x35c           0x2               "), std::string::npos)
        << operText;
    // 192 bytes hold 8 elements from offset 64: the ninth is not read.
    EXPECT_NE(operText.find("\n 7     0x0"), std::string::npos);
    EXPECT_EQ(operText.find("\n 8     0x0"), std::string::npos);
    EXPECT_NE(operText.find("dcb_data: support:"), std::string::npos);
}

TEST_F(DebugDumpTest, QueueGroupsShowTheirQueuesAndSkipWhatIsNotThere)
{
    size_t a = Up(g7::ChipGeneration::G9, {{"*NumRSSQueues", 4}});
    NicCtx* n = nic(a);
    const ULONG rxEth = n->QueueCounts.RxEth;
    // Queue 1 is switched off further down, so the group needs at least two queues; stop here if
    // the adapter came up with fewer.
    ASSERT_GE(rxEth, 2u);
    std::string rx = Dump(a, 3, 1);
    EXPECT_EQ(rx.substr(0, 16), "  Rx Eth Queues\n");
    EXPECT_EQ(Count(rx, "   Response queue:"), rxEth);
    EXPECT_NE(rx.find("    HW ring:\n"), std::string::npos);
    // A queue not set up is skipped without a word.
    n->RespQue[1].Header.Flags &= ~G7NIC_QUE_ACTIVE;
    rx = Dump(a, 3, 1);
    // The flag is put back before the check, so that the later dumps and the teardown find the
    // queue as it was set up.
    n->RespQue[1].Header.Flags |= G7NIC_QUE_ACTIVE;
    EXPECT_EQ(Count(rx, "   Response queue:"), rxEth - 1);
    // The firmware event queue: its heading once and the queue once.
    const std::string fw = Dump(a, 3, 7);
    EXPECT_EQ(Count(fw, "FW Event Queue\n"), 1u);
    EXPECT_EQ(Count(fw, "Response queue:"), 1u);
    // Free lists: the heading lines and the record's hex dump.
    const std::string fl = Dump(a, 3, 2);
    EXPECT_EQ(Count(fl, "   FL queue:"), rxEth);
    EXPECT_EQ(Count(fl, "    FL ring:\n"), rxEth);
    // One hex dump for each free list: the record's own. Ring entries are printed as plain lines
    // without this heading.
    EXPECT_EQ(Count(fl, "HEX DUMP"), rxEth);
    // A group with a zero count writes nothing, not even its heading.
    const USHORT nvgre = n->QueueCounts.TxNvgre;
    // The zero stays in place through the next dump as well; both counts are restored together
    // after it.
    n->QueueCounts.TxNvgre = 0;
    EXPECT_EQ(Dump(a, 3, 11), "");
    // A count past the group's slots stops at the array's end (transmit RDMA: one slot).
    const USHORT rdma = n->QueueCounts.TxRdma;
    n->QueueCounts.TxRdma = 40;
    const std::string tx = Dump(a, 3, 10);
    n->QueueCounts.TxRdma = rdma;
    n->QueueCounts.TxNvgre = nvgre;
    // At most one, not exactly one: the single slot is skipped when its queue is not set up.
    // Without the bound, a count of 40 would read 39 records past the array.
    EXPECT_LE(Count(tx, "Transmit queue:"), 1u);
    // Transmit queues: rings and the record.
    const std::string eth = Dump(a, 3, 8);
    EXPECT_EQ(Count(eth, "  Transmit queue:"), n->QueueCounts.TxEth);
}

TEST_F(DebugDumpTest, WithoutAnIwarpDeviceOnlyTheHistoryTitleIsWritten)
{
    size_t a = Up();
    // Endpoints, memory regions, queue pairs and completion queues (selectors 0, 2, 3 and 4) are
    // reached through the iWARP device, so without one not even a title appears.
    for (ULONG selector : {0u, 2u, 3u, 4u}) EXPECT_EQ(Dump(a, 4, selector), "") << selector;
    // The history list lives in the adapter context, not in the iWARP device, so this section
    // still gets its title.
    EXPECT_EQ(Dump(a, 4, 1), "EP History Details");
}

// The endpoint history, fed as the connection manager feeds it.
class EpHistoryTest : public DebugDumpTest {
protected:
    // SIZE_MAX means no adapter was brought up by UpWithHistory. The list is released while the
    // context still exists, hence before the base teardown. The first test has by then released
    // the list itself, so the release has to accept a second call.
    void TearDown() override
    {
        if (a_ != SIZE_MAX) tarnet_free_ib_debug_list(nic(a_));
        DebugDumpTest::TearDown();
    }
    // A Limit of zero means that the list has not been set up yet. Only then is it initialised, so
    // a list the adapter already made is kept and not set up over again.
    size_t UpWithHistory()
    {
        a_ = Up();
        if (nic(a_)->IbDebugList.Limit == 0) tarnet_init_ib_debug_list(nic(a_));
        return a_;
    }
    size_t a_ = SIZE_MAX;
};

TEST_F(EpHistoryTest, TheLastHundredFreedEndpointsAreKeptOldestFirst)
{
    size_t a = UpWithHistory();
    // One endpoint serves for all the entries. The different sequence numbers can appear in the
    // dump only if each call takes its snapshot at once; a history that kept the pointer would
    // show the last number everywhere.
    auto ep = std::make_unique<xriw_ep>();
    // One more than the history holds. The entry with 0x1000 is pushed out, and 0x1001 to 0x1064
    // (i = 100 is 0x64) remain.
    for (ULONG i = 0; i < 101; i++) {
        ep->snd_seq = 0x1000 + i;
        IwarpDebugDumpAddEpHistory(nic(a), ep.get());
    }
    EXPECT_EQ(nic(a)->IbDebugList.Count, 100u);
    const std::string text = Dump(a, 4, 1);
    ASSERT_EQ(text.substr(0, 18), "EP History Details");
    EXPECT_EQ(Count(text, "\nep:" + Ptr(ep.get()) + "\n"), 100u);
    // The space after the number ends the match, so a longer number that starts with the same
    // digits does not count.
    EXPECT_EQ(text.find("sndseq:0x1000 "), std::string::npos);
    EXPECT_NE(text.find("sndseq:0x1001 "), std::string::npos);
    EXPECT_LT(text.find("sndseq:0x1001 "), text.find("sndseq:0x1064 "));
    // The last "sndseq:" of the whole text belongs to the newest entry, so nothing follows 0x1064.
    EXPECT_EQ(text.rfind("sndseq:"), text.find("sndseq:0x1064 "));
    // After the list is released no snapshot is taken, and nothing leaks.
    tarnet_free_ib_debug_list(nic(a));
    IwarpDebugDumpAddEpHistory(nic(a), ep.get());
    EXPECT_EQ(nic(a)->IbDebugList.Count, 0u);
    EXPECT_EQ(Dump(a, 4, 1), "EP History Details");
}

TEST_F(EpHistoryTest, AnEndpointShowsItsAddressesConnectionManagerIdAndL2tUnlessItListens)
{
    size_t a = UpWithHistory();
    auto ep = std::make_unique<xriw_ep>();
    auto id = std::make_unique<iw_cm_id>();
    l2t_entry l2t{};
    ep->com.localaddr.sin.sin_family = AF_INET;
    ep->com.localaddr.sin.sin_port = RtlUshortByteSwap(4791);
    // The value is stored as it lies in memory on a little-endian machine: the bytes 0A 00 00 01,
    // which is 10.0.0.1. The ports are swapped into network order for the same reason.
    ep->com.localaddr.sin.sin_addr.s_addr = 0x0100000A;
    ep->com.remoteaddr.sin6.sin6_family = AF_INET6;
    ep->com.remoteaddr.sin6.sin6_port = RtlUshortByteSwap(80);
    ep->com.remoteaddr.sin6.sin6_scope_id = 3;
    ep->com.remoteaddr.sin6.sin6_addr.u.Byte[0] = 0xfe;
    ep->com.remoteaddr.sin6.sin6_addr.u.Byte[1] = 0x80;
    ep->com.remoteaddr.sin6.sin6_addr.u.Byte[15] = 9;
    ep->com.cm_id = id.get();
    ep->com.state = XRIW_EP_FPDU_MODE;
    ep->l2t = &l2t;
    l2t.mac[0] = 0x02;
    l2t.mac[5] = 0x7f;
    l2t.vlan = 4095;
    IwarpDebugDumpAddEpHistory(nic(a), ep.get());
    // The connection manager id and the L2T entry stay set for the second snapshot. If their lines
    // are gone from it, the listener flag alone is the cause.
    ep->com.flags = XRIW_EP_LISTENER;
    IwarpDebugDumpAddEpHistory(nic(a), ep.get());
    const std::string text = Dump(a, 4, 1);
    // The second "\nep:" is where the second entry starts; the text is split there so that each
    // check looks at one snapshot only.
    const size_t second = text.find("\nep:", text.find("\nep:") + 1);
    const std::string connected = text.substr(0, second);
    const std::string listening = text.substr(second);
    // The endpoint and its ep_common print the same address, because com lies at the very start of
    // the endpoint. The rest fixes the order and indentation of the lines down to the connection
    // manager id.
    EXPECT_NE(connected.find("EP History Details  \nep:" + Ptr(ep.get()) + "\n   ep_common:" + Ptr(ep.get()) +
                             "\n    localaddr:10.0.0.1:4791 remoteaddr:[fe80::9%3]:80\n    state:0x7 flag:0 history:0\n"
                             "    cm_id_priv:" + Ptr(id.get()) + "\n     state:0 flags:0 log:0\n"),
              std::string::npos)
        << connected.substr(0, 600);
    EXPECT_NE(connected.find("   l2t:" + Ptr(&l2t) + "\n    dest addr: 02:00:00:00:00:7f\n"), std::string::npos);
    EXPECT_NE(connected.find("   tos:0 retry:0 snd win:0 rcv win:0\n"), std::string::npos);
    EXPECT_EQ(listening.find("cm_id_priv"), std::string::npos);
    EXPECT_EQ(listening.find("l2t:"), std::string::npos);
    EXPECT_NE(listening.find("flag:0x80"), std::string::npos);
}

TEST_F(EpHistoryTest, ALongEndpointTextIsCutInsideItsEntryWithTheMark)
{
    size_t a = UpWithHistory();
    auto ep = std::make_unique<xriw_ep>();
    auto id = std::make_unique<iw_cm_id>();
    l2t_entry l2t{};
    // Data everywhere makes every hex-dump line show: far past 3,071 characters.
    memset(ep.get(), 0x5A, sizeof(*ep));
    // The fill also overwrote the pointers in the endpoint. The ones that the dump follows must
    // point at real objects again before the snapshot is taken, and the address families must be
    // ones that can be printed.
    ep->com.cm_id = id.get();
    ep->com.flags = 0;
    ep->com.localaddr.sa.sa_family = AF_INET;
    ep->com.remoteaddr.sa.sa_family = AF_INET;
    ep->l2t = &l2t;
    IwarpDebugDumpAddEpHistory(nic(a), ep.get());
    const std::string text = Dump(a, 4, 1);
    const std::string entry = text.substr(18);
    // The last 33 of these 3070 characters are the mark, so 3037 characters of the entry's own
    // text come before it. The 18 skipped above are the section title.
    EXPECT_EQ(entry.size(), 3070u);
    EXPECT_EQ(entry.substr(entry.size() - 33), "\n***Debug details truncated *** \n");
}

TEST_F(DebugDumpTest, SendQueueWalksEndAfterOneLapAndPrintWholeRequestIds)
{
    size_t a = Up();
    UNREFERENCED_PARAMETER(a);
    struct Case {
        const char* name;
        USHORT size, cidx, pidx;
        size_t listed;
    };
    // Traced on a ring of 4: from 3 to 1 the walk lists slots 3 and 0, so 2. From 1 towards 9 it
    // never meets the producer index and must stop after slots 1, 2, 3 and 0, so 4. A start at 7
    // lies outside the ring and lists nothing.
    const Case cases[] = {
        {"cidx equal to pidx lists nothing", 4, 2, 2, 0},
        {"wrapping from near the end", 4, 3, 1, 2},
        {"a producer index past the ring: one lap", 4, 1, 9, 4},
        {"a consumer index past the ring", 4, 7, 1, 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        std::vector<xriw_swsqe> sw(t.size);
        // The ids use all 64 bits and differ only in the last byte. The check below looks for the
        // fourteen digits they share; an id cut to 32 bits would show only 55667700 and fail.
        for (USHORT i = 0; i < t.size; i++) sw[i].wr_id = 0x1122334455667700ull + i;
        std::vector<uint8_t> ring(t.size * 320, 0);
        // An element of zeros is printed as "*", so one byte that is not zero is needed for row
        // 0000 to appear.
        ring[0] = 1;
        xriw_sq sq{};
        sq.sw_sq = sw.data();
        sq.queue = ring.data();
        sq.size = t.size;
        sq.cidx = t.cidx;
        sq.pidx = t.pidx;
        std::vector<char> buffer(1 << 16, 0);
        dump_cursor c;
        dump_cursor_init(&c, buffer.data(), (ULONG)buffer.size());
        ASSERT_EQ(dump_sq(&sq, 1, &c), STATUS_SUCCESS);
        const std::string text = buffer.data();
        EXPECT_EQ(Count(text, "wr_id:"), t.listed);
        if (t.listed != 0) {
            EXPECT_NE(text.find("wr_id:11223344556677"), std::string::npos);
        }
        EXPECT_NE(text.find("    sq wq ring:" + Ptr(ring.data()) + "\n     0000: 0100000000000000"), std::string::npos);
        EXPECT_EQ(c.level, 1u);
    }
}

// A free list's lines: its heading, its counters, and under "FL ring:" each entry whose
// buffer holds anything but zeros, by index, in eight-byte groups shown in memory order,
// 64 bytes to a line and a last group of four; a buffer too short for a group shows the
// consumer and producer marks instead. Entries without a context or a buffer, and
// buffers of zeros, are not listed; the record's hex dump follows at the entries' level.
TEST_F(DebugDumpTest, AFreeListListsOnlyItsBuffersThatHoldSomething)
{
    // 76 bytes give 64 + 8 + 4: one full line of eight groups, then a line with one group of eight
    // bytes and one of four. The two short buffers hold 2 and 3 bytes, less than the smallest
    // group, so only the index marks can be shown for them.
    std::vector<UCHAR> full(76), zeros(64, 0), shortAtCidx{0xAB, 0xCD}, shortAtPidx{0, 0, 7};
    for (size_t i = 0; i < full.size(); i++) full[i] = (UCHAR)(i + 1);
    full[4] = 0xF0;  // a byte above 0x7F keeps its place in its group
    auto fl = std::make_unique<NicFreeList>();
    fl->Header.Flags = G7NIC_QUE_ACTIVE;
    fl->Header.ElementCount = 6;
    // The marks are set on entries 4 and 5, the two that hold the short buffers.
    fl->Header.ConsumerIndex = 4;
    fl->Header.ProducerIndex = 5;
    // The dump prints these under other labels: RxBufSize is UsableBufferLength, RxCtxCount is
    // ContextTarget, PendingNbls is OutstandingNblCount, fFlRefillScheduled is RefillQueued and
    // FlHwDescRefill is PendingDoorbellCount.
    fl->UsableBufferLength = 0x7C0;
    fl->ContextTarget = 6;
    fl->InUseCount = 2;
    fl->ReturnedCount = 1;
    fl->OutstandingNblCount = 3;
    fl->RefillQueued = 1;
    fl->PendingDoorbellCount = 5;
    NicRxCtx ctx[6] = {};
    NicFlSwDesc ring[6] = {};
    fl->Header.SwRingBase = ring;
    // Ties ring entry i to context i and that to the buffer. Without a buffer the size is still
    // 256, so the entry can be skipped only because its pointer is null, not because its length is
    // zero.
    auto hold = [&](ULONG i, std::vector<UCHAR>* buffer) {
        ring[i].Context = &ctx[i];
        ctx[i].BufferVa = buffer == nullptr ? nullptr : buffer->data();
        ctx[i].BufferSize = buffer == nullptr ? 256 : (ULONG)buffer->size();
    };
    // Entry 0 holds no context.
    hold(2, &zeros);
    hold(3, nullptr);  // a context without a buffer
    hold(4, &shortAtCidx);
    hold(5, &shortAtPidx);
    const std::string heading = "   FL queue:" + Ptr(fl.get()) +
                                "\n"
                                "    RxBufSize:0x7c0 RxCtxCount:0x6 RxCtxInUse:0x2 RxCtxReturned:0x1\n"
                                "    PendingNbls:0x3 fFlRefillScheduled:0x1 FlHwDescRefill:0x5\n"
                                "    FL ring:\n";
    const std::string marks = "     0004 <-- cidx\n"
                              "     0005 <-- pidx\n";
    const std::string hex = "     HEX DUMP buffer=" + Ptr(fl.get()) + " size=" + std::to_string(sizeof(NicFreeList)) + "\n";
    // In the first case entries 1, 4 and 5 are listed, while 0 (no context), 2 (zeros) and 3 (no
    // buffer) are not. In the second case 4 and 5 hold zeros too, and the marks vanish with them
    // although the consumer and producer indices have not moved.
    const struct {
        const char* what;
        bool fullAt1, zeroAt4And5;
        std::string listed;
    } cases[] = {
        {"one buffer of data, one of zeros", true, false,
         "     0001 01020304f0060708 090a0b0c0d0e0f10 1112131415161718 191a1b1c1d1e1f20 2122232425262728 "
         "292a2b2c2d2e2f30 3132333435363738 393a3b3c3d3e3f40 \n"
         "          4142434445464748 494a4b4c \n" +
             marks},
        {"every buffer zero", false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The pass works on copies, so that clearing them leaves the originals for the next case.
        // The ring points at these copies, which is why entries 1, 4 and 5 are tied anew in every
        // pass.
        std::vector<UCHAR> data = full;
        if (!c.fullAt1) std::fill(data.begin(), data.end(), 0);
        hold(1, &data);
        std::vector<UCHAR> a = shortAtCidx, b = shortAtPidx;
        if (c.zeroAt4And5) {
            std::fill(a.begin(), a.end(), 0);
            std::fill(b.begin(), b.end(), 0);
        }
        hold(4, &a);
        hold(5, &b);
        std::vector<char> buffer(1 << 16, 0);
        dump_cursor d;
        dump_cursor_init(&d, buffer.data(), (ULONG)buffer.size());
        d.level = 2;
        ASSERT_EQ(dump_fl_queue(fl.get(), &d), STATUS_SUCCESS);
        // The dump indents its inner lines further and must put the level back, or whatever a
        // caller writes next would be shifted.
        EXPECT_EQ(d.level, 2u);
        const std::string text = buffer.data();
        const std::string expected = heading + c.listed + hex;
        // Only the beginning is compared: the hex lines that follow show the record's raw bytes,
        // with pointers that change from run to run.
        EXPECT_EQ(text.substr(0, expected.size()), expected);
        EXPECT_EQ(Count(text, "HEX DUMP"), 1u);
    }
    // A free list that is not set up writes nothing.
    fl->Header.Flags = 0;
    std::vector<char> buffer(256, 0);
    dump_cursor d;
    dump_cursor_init(&d, buffer.data(), (ULONG)buffer.size());
    // Entries 1, 4 and 5 now point at vectors that ended with the last pass, so this call depends
    // on the active flag being tested before any entry is read.
    EXPECT_EQ(dump_fl_queue(fl.get(), &d), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer.data()), "");
}

// A queue written from a copy of its record, its rings, buffer contexts and buffers read
// through a reader (as the switch dump reads a VPort's pairs), reads as the queue itself;
// a reader that refuses part way (the queue left the switch's view) ends the ring there,
// and the copy is still shown as the live record.
TEST_F(DebugDumpTest, AQueueReadThroughAReaderDumpsAsItselfAndStopsWhereItsRingsGo)
{
    size_t a = Up();
    NicCtx* n = nic(a);
    // The same queues are dumped twice and the texts compared, so work still under way must finish
    // first; a descriptor posted between the two dumps would make them differ.
    machine().Drain();
    const NicRespQue& rx = n->RespQue[0];
    const NicTxQue& tx = n->TxQue[0];
    // Bytes in a posted buffer, so that the FL ring shows one.
    const auto* sw = static_cast<const NicFlSwDesc*>(rx.FreeList[0].Header.SwRingBase);
    ASSERT_NE(sw, nullptr);
    ASSERT_NE(sw[1].Context, nullptr);
    // An entry is listed only if its buffer holds something other than zeros. The pattern is
    // looked for in the text below, so equal dumps cannot simply be two empty rings.
    std::memset(static_cast<UCHAR*>(sw[1].Context->BufferVa) + 8, 0xAB, 24);
    struct Reads {
        ULONG count = 0;
        ULONG allowed = ~0u;
    } reads;
    // Refuses before copying anything once the allowed number of reads is used up; the default of
    // ~0 sets no practical limit. The lambda captures nothing and gets its counters through the
    // context pointer.
    const dump_reader reader = {[](PVOID context, PVOID to, const void* from, ULONG length) -> BOOLEAN {
                                    auto* r = static_cast<Reads*>(context);
                                    if (r->count == r->allowed) return FALSE;
                                    r->count++;
                                    std::memcpy(to, from, length);
                                    return TRUE;
                                },
                                &reads};
    auto text = [](const std::function<void(dump_cursor*)>& write) {
        // The buffer is large so that neither text is cut. Two truncated texts would be compared
        // only as far as the cut.
        std::vector<char> b(4 << 20, 0);
        dump_cursor d;
        dump_cursor_init(&d, b.data(), (ULONG)b.size());
        d.level = 2;
        write(&d);
        return std::string(b.data());
    };
    const std::string direct = text([&](dump_cursor* d) {
        dump_rsp_queue(&rx, d);
        dump_fl_queue(&rx.FreeList[0], d);
        dump_tx_queue(&tx, d);
    });
    // Copying the records keeps their ring pointers, which still lead to the live rings; those are
    // what the reader is asked for. The live record is passed beside the copy so that its address
    // can be printed.
    auto rxCopy = std::make_unique<NicRespQue>(rx);
    auto txCopy = std::make_unique<NicTxQue>(tx);
    const std::string read = text([&](dump_cursor* d) {
        dump_rsp_queue_read(rxCopy.get(), &rx, &reader, d);
        dump_fl_queue_read(&rxCopy->FreeList[0], &rx.FreeList[0], &reader, d);
        dump_tx_queue_read(txCopy.get(), &tx, &reader, d);
    });
    // Shows that the rings really came through the reader. Equal texts alone would not prove it,
    // since direct reads give the same result.
    EXPECT_GT(reads.count, 3u);
    EXPECT_EQ(read, direct);
    EXPECT_NE(direct.find("abababab"), std::string::npos);

    // Resets the counter and allows a single read, so the second one is refused part way through
    // the response queue.
    reads = {0, 1};
    const std::string cut = text([&](dump_cursor* d) { dump_rsp_queue_read(rxCopy.get(), &rx, &reader, d); });
    EXPECT_NE(cut.find("(ring gone)"), std::string::npos);
    EXPECT_NE(cut.find("HEX DUMP buffer=" + Ptr(&rx)), std::string::npos);
    // The hex dump is made from the copy but headed with the live queue's address; the address of
    // the copy must not show up anywhere.
    EXPECT_EQ(cut.find(Ptr(rxCopy.get())), std::string::npos);
}

// A NIC switch with VPort 3 and VFs 0 and 5, filled as the switch OIDs fill them.
class VswitchDumpTest : public DebugDumpTest {
protected:
    // The VPort and the VFs belong to this fixture, not to the adapter. Their slots are emptied
    // and the switch is turned off before the base teardown, so that the adapter is not taken down
    // with records it did not allocate. n_ is null if UpWithSwitch never got its context.
    void TearDown() override
    {
        if (n_ != nullptr) {
            n_->VSwitch->VPorts[3] = nullptr;
            n_->VSwitch->VfTable[0] = nullptr;
            n_->VSwitch->VfTable[5] = nullptr;
            n_->IsVSwitch = FALSE;
        }
        DebugDumpTest::TearDown();
    }
    size_t UpWithSwitch()
    {
        size_t a = Up(g7::ChipGeneration::G9, {{"*NumRSSQueues", 2}});
        n_ = nic(a);
        n_->IsVSwitch = TRUE;
        G7NIC_VSWITCH_CTX* sw = n_->VSwitch;
        sw->Params.SwitchType = NdisNicSwitchTypeExternal;
        sw->Params.NumVFs = 2;
        vport_ = std::make_unique<G7NIC_VPORT_CTX>();
        vport_->Params.VPortId = 3;
        vport_->Params.NumQueuePairs = 1;
        const wchar_t* name = L"vport-three";
        // Copied character by character because wchar_t can be wider than the WCHAR of the record.
        for (size_t i = 0; name[i] != 0; i++) vport_->Params.VPortName.NameBuffer[i] = (WCHAR)name[i];
        // The length is in bytes: 11 characters of 2 bytes each.
        vport_->Params.VPortName.NameLength = 2 * 11;
        // The VPort borrows the adapter's own first receive and transmit queues, so its one pair
        // shows real rings.
        vport_->RxQueues[0] = &n_->RespQue[0];
        vport_->TxQueues[0] = &n_->TxQue[0];
        sw->VPorts[3] = vport_.get();
        // VF 0 gets a MAC address ending in 0x10 and VLAN 100 (0x64); VF 5 gets 0x11 and 101
        // (0x65).
        for (int i = 0; i < 2; i++) {
            vfs_[i] = std::make_unique<G7NIC_VF_CTX>();
            vfs_[i]->VfId = i == 0 ? 0 : 5;
            vfs_[i]->Params.CurrentMacAddress[5] = (UCHAR)(0x10 + i);
            vfs_[i]->VlanId = (USHORT)(100 + i);
        }
        // A VM name that fills its whole record, with no terminator.
        for (auto& c : vfs_[1]->Params.VMName.NameBuffer) c = L'v';
        vfs_[1]->Params.VMName.NameLength = sizeof(vfs_[1]->Params.VMName.NameBuffer);
        sw->VfTable[0] = vfs_[0].get();
        sw->VfTable[5] = vfs_[1].get();
        // The "vlan:" on a VF's heading line comes from this table, the "VlanId:" further down
        // from the VF's record. VF 0 has no entry here, so its heading shows 0 while its record
        // shows 0x64, which tells the two sources apart.
        sw->VfVlanIds[5] = 0x65;
        return a;
    }
    NicCtx* n_ = nullptr;
    std::unique_ptr<G7NIC_VPORT_CTX> vport_;
    std::unique_ptr<G7NIC_VF_CTX> vfs_[2];
};

TEST_F(VswitchDumpTest, TheSwitchItsVportWithQueuePairsAndItsVfs)
{
    size_t a = UpWithSwitch();
    EXPECT_EQ(Dump(a, 5, 0), "  vSwitch " + Ptr(n_->VSwitch) + "\n  switch params:\n   switch type:1 switch id:0 NumVfs:2\n");
    // VPort ids past the table, or an empty slot: nothing at all, not even the VFs.
    EXPECT_EQ(Dump(a, 5, 1, 64), "");
    EXPECT_EQ(Dump(a, 5, 1, 2), "");
    const std::string vport = Dump(a, 5, 1, 3);
    EXPECT_EQ(vport.substr(0, vport.find("HEX DUMP")).substr(0, 60), ("  id:3 vport ptr:" + Ptr(vport_.get()) + "\n  params:\n   Flags:0 SwitchId:0 VPortId:3\n").substr(0, 60));
    EXPECT_NE(vport.find("\nvport name:vport-three Function ID:0 NumQPairs:1 "), std::string::npos);
    EXPECT_NE(vport.find("  QPairs:\n   Index:0\n   Response queue:"), std::string::npos);
    // The pair consists of one response queue, the free list that belongs to it and one transmit
    // queue.
    EXPECT_EQ(Count(vport, "FL queue:"), 1u);
    EXPECT_EQ(Count(vport, "Transmit queue:"), 1u);
    // In subtype 1 the VFs come one level deeper than in subtype 2.
    EXPECT_NE(vport.find("\n   id:0 vf ptr:" + Ptr(vfs_[0].get()) + " vlan:0\n   VF "), std::string::npos);
    EXPECT_NE(vport.find("\n   id:5 vf ptr:" + Ptr(vfs_[1].get()) + " vlan:0x65\n"), std::string::npos);
    const std::string vfs = Dump(a, 5, 2);
    // 38 characters are the whole first line: 14 up to the address, 16 for the address and 8 for "
    // vlan:0" with its newline.
    EXPECT_EQ(vfs.substr(0, 22 + 16), "  id:0 vf ptr:" + Ptr(vfs_[0].get()) + " vlan:0\n");
    EXPECT_NE(vfs.find("   params:\n    Flags:0 SwitchId:0 VMName: NicName:\nPermanentMacAddress:00:00:00:00:00:00 "
                       "CurrentMacAddress:00:00:00:00:00:10\nVFId:0 RequesterId:0\n   VlanId:0x64 VportId:0\n  HEX DUMP"),
              std::string::npos)
        << vfs.substr(0, 500);
    // The unterminated name stops at its record's end.
    EXPECT_NE(vfs.find("VMName:" + std::string(256, 'v') + " NicName:\n"), std::string::npos);
    EXPECT_EQ(Dump(a, 5, 3), "");
}

TEST_F(VswitchDumpTest, QueuePairCountsAreBoundedByTheRecord)
{
    size_t a = UpWithSwitch();
    vport_->Params.NumQueuePairs = 0;
    std::string text = Dump(a, 5, 1, 3);
    // With no pairs the heading stays, and the hex dump of the record follows it directly.
    EXPECT_NE(text.find("  QPairs:\n   HEX DUMP buffer=" + Ptr(vport_.get())), std::string::npos);
    // A count beyond the queue pairs the record holds stops at its end.
    vport_->Params.NumQueuePairs = 1000;
    text = Dump(a, 5, 1, 3);
    // The slots after the first hold no queues, yet each still gets its Index line, so the count
    // gives exactly how far the walk went.
    EXPECT_EQ(Count(text, "Index:"), G7NIC_VPORT_MAX_QUEUE_PAIRS);
    // No VFs: subtype 2 writes nothing.
    n_->VSwitch->VfTable[0] = nullptr;
    n_->VSwitch->VfTable[5] = nullptr;
    EXPECT_EQ(Dump(a, 5, 2), "");
}

TEST_F(DebugDumpTest, WithoutANicSwitchKindFiveWritesNothing)
{
    size_t a = Up();
    // The case rests on the adapter coming up without a switch; if the default ever changes, the
    // test stops here instead of failing on the text.
    ASSERT_FALSE(nic(a)->IsVSwitch);
    for (ULONG subtype : {0u, 1u, 2u}) EXPECT_EQ(Dump(a, 5, subtype), "") << subtype;
}

}  // namespace
