// The text answers as a tool prints them: the adapter, queue and trace-settings tables
// and the statistics, each row laid out by the platform's formatter, the header rows
// marked, rows only while they fit, and nothing written past the answer or left stale
// inside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl/ioctl.h"
#include "ctl_fixture.h"
#include "nic/adapter.h"
#include "nic/trace_log.h"

namespace {

using namespace ctltest;

class TextTablesTest : public ControlDeviceTest {
protected:
    std::vector<std::string> Rows(const Answer& r)
    {
        std::vector<std::string> rows;
        for (ULONG i = 0; i < r.U32(0); i++) rows.push_back(r.Row(i));
        return rows;
    }
    void BootEightProcessors()
    {
        g7::MachineConfig config;
        config.processors_per_group = {8};
        Boot(std::move(config));
    }
    NicDeviceExtension* Extension(size_t a)
    {
        return static_cast<NicDeviceExtension*>(NdisGetDeviceReservedExtension(nic(a)->ControlDeviceObject));
    }
};

TEST_F(TextTablesTest, TheAdapterTableShowsTheAdapterAsAToolPrintsIt)
{
    size_t a = Up();
    NicCtx* n = nic(a);
    n->NdkCounters[0] = 7;   // connects
    n->NdkCounters[4] = 2;   // active
    n->NdkCounters[25] = 1;  // CQ errors
    Answer r = Ioctl(a, G7NIC_IOCTL_ADAPTER_TABLE, {}, 4804);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, 4804u);
    const std::vector<std::string> golden = {
        "Type            Value\n",
        "Link State      Connected\n",
        "Link Speed      100 Gbps\n",
        "Hw Addr         02:47:37:00:00:00\n",
        "Cur Addr        02:47:37:00:00:00\n",
        "Port No         0\n",
        "NetIfIdx        2\n",
        "Mtu             1500\n",
        "Pkt Filter      0\n",
        "CurOfldCaps     0x17fe00\n",
        "FwdTx Pend      0\n",
        "CtrlTx RefCount 0\n",
        "ToeTx Pend      0\n",
        "RdmaTx RefCount 0\n",
        "ToeRx Pend      0\n",
        "ToeRxData Pend  0\n",
        "Ndk Connect     7\n",
        "Ndk Accept      0\n",
        "Ndk ConnectFail 0\n",
        "Ndk ConnectErr  0\n",
        "Ndk Active      2\n",
        "Ndk CQErr       1\n",
        "RscMaxAlignedDataSize4   1460\n",
        "RscMaxAlignedDataSize6   1440\n",
    };
    EXPECT_EQ(Rows(r), golden);
    EXPECT_TRUE(r.HeaderMark(0));
    EXPECT_FALSE(r.HeaderMark(1));
    // The bytes behind each line are zero, not what the buffer held.
    EXPECT_EQ(r.out[4 + 200 * 23 + golden[23].size()], 0);
    EXPECT_EQ(r.out[4 + 200 * 23 + 199], 0);

    // Speeds other than the six named show as unknown; the table needs room for all its
    // rows.
    n->XmitLinkSpeed = 2'500'000'000ull;
    r = Ioctl(a, G7NIC_IOCTL_ADAPTER_TABLE, {}, 4804);
    EXPECT_EQ(r.Row(2), "Link Speed      Unknown\n");
    r = Ioctl(a, G7NIC_IOCTL_ADAPTER_TABLE, {}, 4803);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r.bytes, 0u);
}

TEST_F(TextTablesTest, TheQueueTableListsQueuesInFamilyOrderWhileRowsFit)
{
    size_t a = Up(g7::ChipGeneration::G9, {{"*NumRSSQueues", 2}});
    NicCtx* n = nic(a);
    Answer r = Ioctl(a, G7NIC_IOCTL_QUEUE_TABLE, {}, 404);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, 404u);
    char tx0[200];
    snprintf(tx0, sizeof(tx0), "%-10s%-10u%-10u%-10s%-10u%-10s%-10u\n", "TxEth", n->TxQue[0].Header.AbsQueueId,
             n->TxQue[0].Header.RelQueueId, "n/a", n->TxQue[0].UpdateQueue->Header.AbsQueueId, "n/a",
             n->TxQue[0].Header.ElementCount);
    EXPECT_EQ(Rows(r), (std::vector<std::string>{
                           "QueType   AbsId     RelId     Fl0Id     IngId     Msix      QDepth    \n", tx0}));
    EXPECT_TRUE(r.HeaderMark(0));

    // The whole table: both Ethernet transmit queues, the control queue, the event
    // queue, both Ethernet receive queues.
    r = Ioctl(a, G7NIC_IOCTL_QUEUE_TABLE, {}, 4 + 200 * 20);
    std::vector<std::string> rows = Rows(r);
    std::vector<std::string> names;
    for (const std::string& row : rows) names.push_back(row.substr(0, row.find(' ')));
    EXPECT_EQ(names, (std::vector<std::string>{"QueType", "TxEth", "TxEth", "TxCtrl", "FWEvtQ", "RxEth", "RxEth"}));
    char rx1[200];
    const NicRespQue& q = n->RespQue[1];
    snprintf(rx1, sizeof(rx1), "%-10s%-10u%-10u%-10u%-10s%-10d%-10u\n", "RxEth", q.Header.AbsQueueId,
             q.Header.RelQueueId, q.FreeList[0].Header.AbsQueueId, "n/a", (int)q.Header.InterruptIndex,
             q.Header.ElementCount);
    EXPECT_EQ(rows.back(), rx1);
}

TEST_F(TextTablesTest, TraceSettingsNameTheGatesLevelsAndFlags)
{
    size_t a = Up();
    Answer r = Ioctl(a, G7NIC_IOCTL_TRACE_SETTINGS, {}, 4 + 200 * 40);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    const std::vector<std::string> defaults = {
        "Windbg Trace Level        : 4 (TRACE_LEVEL_INFORMATION)\n",
        "Windbg Trace Flags        : 0x2189\n",
        "                            TRACE_FLAG_INIT\n",
        "                            TRACE_FLAG_NDK_CM\n",
        "                            TRACE_FLAG_PFVF\n",
        "                            TRACE_FLAG_VMQ\n",
        "                            TRACE_FLAG_FUNC\n",
        "Eventlog Trace Level      : 4 (TRACE_LEVEL_INFORMATION)\n",
        "Eventlog Trace Flags      : 0x181\n",
        "                            TRACE_FLAG_INIT\n",
        "                            TRACE_FLAG_PFVF\n",
        "                            TRACE_FLAG_VMQ\n",
    };
    EXPECT_EQ(Rows(r), defaults);
    EXPECT_EQ(r.bytes, 4u + 200 * 12);
    EXPECT_FALSE(r.HeaderMark(0));
    // Every row written is cleared behind its text: row 5 as well as row 0.
    EXPECT_EQ(r.out[4 + 200 * 5 + 199], 0);
    EXPECT_EQ(r.out[4 + 200 * 5 + defaults[5].size() + 1], 0);

    // A gate at level 15 has no level name of its own; bit 0x4000 no flag name; every
    // named flag set fills more rows than a small answer holds, which ends it.
    WindbgTraceLevel = 15;
    WindbgTraceFlags = 0x4001;
    EventlogTraceFlags = 0xFFFFFFFF;
    r = Ioctl(a, G7NIC_IOCTL_TRACE_SETTINGS, {}, 4 + 200 * 40);
    std::vector<std::string> rows = Rows(r);
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[0], "Windbg Trace Level        : 15 (TRACE_LEVEL_UNKNOWN)\n");
    EXPECT_EQ(rows[1], "Windbg Trace Flags        : 0x4001\n");
    EXPECT_EQ(rows[2], "                            TRACE_FLAG_INIT\n");
    EXPECT_EQ(rows[3], "Eventlog Trace Level      : 4 (TRACE_LEVEL_INFORMATION)\n");
    EXPECT_EQ(rows.size(), 3u + 2 + 15);
    EXPECT_EQ(rows.back(), "                            TRACE_FLAG_DEBUG\n");
    r = Ioctl(a, G7NIC_IOCTL_TRACE_SETTINGS, {}, 4 + 200 * 5);
    EXPECT_EQ(r.U32(0), 5u);
    EXPECT_EQ(r.bytes, 4u + 200 * 5);
    EXPECT_EQ(r.out[r.bytes], 0xEE);
    WindbgTraceLevel = DefaultWindbgTraceLevel;
    WindbgTraceFlags = DefaultWindbgTraceFlags;
    EventlogTraceFlags = DefaultEventlogTraceFlags;
}

TEST_F(TextTablesTest, StatisticsGroupFourQueuesAndCountOnlyRowsThatFit)
{
    // Six Ethernet transmit queues take eight processors.
    BootEightProcessors();
    size_t a = Up(g7::ChipGeneration::G9, {{"*NumRSSQueues", 6}});
    NicCtx* n = nic(a);
    ASSERT_EQ(n->QueueCounts.TxEth, 6u);
    for (ULONG i = 0; i < 6; i++) n->TxQue[i].Counters.UnicastFrames = 100 + i;

    Answer r = Ioctl(a, G7NIC_IOCTL_GET_STATISTICS, Bytes(4, {{0, G7NIC_STATS_TX_ETH}}), 8192);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.U32(0), 36u);
    EXPECT_EQ(r.bytes, 7204u);
    for (ULONG row = 0; row < 36; row++) EXPECT_EQ(r.HeaderMark(row), row == 0 || row == 18) << row;
    char header[200], uc[200];
    snprintf(header, sizeof(header), "%-21sTxEth#%-15uTxEth#%-15uTxEth#%-15uTxEth#%-15u\n", "StatsType",
             n->TxQue[0].Header.AbsQueueId, n->TxQue[1].Header.AbsQueueId, n->TxQue[2].Header.AbsQueueId,
             n->TxQue[3].Header.AbsQueueId);
    snprintf(uc, sizeof(uc), "%-21s%-21llu%-21llu\n", "UcPkts", 104ull, 105ull);
    EXPECT_EQ(r.Row(0), header);
    EXPECT_EQ(r.Row(19), uc);
    EXPECT_EQ(r.Row(35).substr(0, 6), "VLANin");

    // 204 bytes: one row fits and is never counted; 804: three rows and the next
    // label, uncounted, in the fourth.
    r = Ioctl(a, G7NIC_IOCTL_GET_STATISTICS, Bytes(4, {{0, G7NIC_STATS_TX_ETH}}), 204);
    EXPECT_EQ(r.U32(0), 0u);
    EXPECT_EQ(r.bytes, 4u);
    r = Ioctl(a, G7NIC_IOCTL_GET_STATISTICS, Bytes(4, {{0, G7NIC_STATS_TX_ETH}}), 804);
    EXPECT_EQ(r.U32(0), 3u);
    EXPECT_EQ(r.bytes, 604u);
    EXPECT_EQ(r.Row(2).substr(0, 7), "UcBytes");

    // No section: no rows.
    r = Ioctl(a, G7NIC_IOCTL_GET_STATISTICS, Bytes(4), 804);
    EXPECT_EQ(r.U32(0), 0u);
    EXPECT_EQ(r.bytes, 4u);
    // PacketDirect needs a NIC switch: the answer is empty, and still a success.
    r = Ioctl(a, G7NIC_IOCTL_GET_STATISTICS, Bytes(4, {{0, G7NIC_STATS_TX_ETH | G7NIC_STATS_TX_PD}}), 8192);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, 0u);
}

TEST_F(TextTablesTest, ClearAfterReadZeroesTheCountersShownButNotTheQueueIdentity)
{
    size_t a = Up(g7::ChipGeneration::G9, {{"*NumRSSQueues", 2}});
    NicCtx* n = nic(a);
    n->TxQue[0].Counters.UnicastFrames = 5;
    n->TxQue[0].Counters.LsoFrames = 3;
    n->RespQue[1].Counters.DroppedFrames = 9;
    n->RespQue[1].Counters.IpChecksumFailures = 2;
    n->RespQue[1].Counters.L4ChecksumFailures = 1;
    const ULONG flags = G7NIC_STATS_CLEAR | G7NIC_STATS_TX_ETH | G7NIC_STATS_RX_ETH;
    Answer r = Ioctl(a, G7NIC_IOCTL_GET_STATISTICS, Bytes(4, {{0, flags}}), 8192);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    auto rowOf = [&](const Answer& answer, const std::string& label, ULONG from) {
        for (ULONG i = from; i < answer.U32(0); i++)
            if (answer.Row(i).compare(0, label.size() + 1, label + " ") == 0) return answer.Row(i);
        return std::string();
    };
    char line[200];
    snprintf(line, sizeof(line), "%-21s%-21llu%-21llu\n", "LSO", 3ull, 0ull);
    EXPECT_EQ(rowOf(r, "LSO", 0), line);
    snprintf(line, sizeof(line), "%-21s%-21llu%-21llu\n", "RxCsumErr", 0ull, 3ull);
    EXPECT_EQ(rowOf(r, "RxCsumErr", 18), line);
    EXPECT_EQ(n->TxQue[0].Counters.UnicastFrames, 0u);
    EXPECT_EQ(n->TxQue[0].Counters.LsoFrames, 0u);
    EXPECT_EQ(n->RespQue[1].Counters.DroppedFrames, 0u);
    EXPECT_EQ(n->RespQue[1].Counters.IpChecksumFailures, 0u);
    EXPECT_EQ(n->RespQue[1].Counters.L4ChecksumFailures, 0u);
    // The processor a queue runs on is its own, not a counter.
    snprintf(line, sizeof(line), "%-21s%-21u%-21u\n", "RssProc", (ULONG)n->RespQue[0].TargetProcessor.Number,
             (ULONG)n->RespQue[1].TargetProcessor.Number);
    r = Ioctl(a, G7NIC_IOCTL_GET_STATISTICS, Bytes(4, {{0, flags}}), 8192);
    EXPECT_EQ(rowOf(r, "RssProc", 18), line);
}

TEST_F(TextTablesTest, NoTextRunsPastItsRowOrTheAnswer)
{
    BootEightProcessors();
    size_t a = Up(g7::ChipGeneration::G9, {{"*NumRSSQueues", 6}, {"*NetworkDirect", 1}});
    NicDeviceExtension* extension = Extension(a);
    // Every section at once, in answers of one row to a few: the labels of the sections
    // that no longer fit land in the last, uncounted row, which they must not overrun.
    const ULONG every = G7NIC_STATS_TX_ETH | G7NIC_STATS_RX_ETH | G7NIC_STATS_TX_NVGRE | G7NIC_STATS_RX_NVGRE |
                        G7NIC_STATS_TX_TOE | G7NIC_STATS_RX_TOE | G7NIC_STATS_TX_RDMA | G7NIC_STATS_RX_RDMA;
    for (ULONG length : {204u, 205u, 403u, 404u, 804u, 3603u}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> buffer(length + 64, 0xCC);
        const ULONG flags = every;
        memcpy(buffer.data(), &flags, sizeof(flags));
        ULONG bytes = 0;
        ASSERT_EQ(G7Nic_IoctlStatistics(extension, buffer.data(), 4, buffer.data(), length, &bytes), STATUS_SUCCESS);
        for (size_t i = length; i < buffer.size(); i++) ASSERT_EQ(buffer[i], 0xCC) << "written at " << i;
        const ULONG rows = (length - 4) / 200;
        EXPECT_EQ(bytes, 4 + 200 * (rows - 1));
        // The last row's text ends before its mark.
        const char* last = reinterpret_cast<const char*>(buffer.data()) + 4 + 200 * (rows - 1);
        EXPECT_LT(strnlen(last, 200), 199u);
        EXPECT_EQ(static_cast<UCHAR>(last[199]), 0xFF);
    }
    // The trace-settings rows stop at the answer too, every flag set or not.
    EventlogTraceFlags = 0xFFFF;
    std::vector<uint8_t> buffer(204 + 64, 0xCC);
    ULONG bytes = 0;
    ASSERT_EQ(_IoctlTraceSettingsText(extension, buffer.data(), 204, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 204u);
    for (size_t i = 204; i < buffer.size(); i++) ASSERT_EQ(buffer[i], 0xCC) << "written at " << i;
    EventlogTraceFlags = DefaultEventlogTraceFlags;
}

}  // namespace
