// Queue counts, queue set-up against the simulated adapter, and the unwind of a failed
// set-up.
#include "sim_adapter_fixture.h"

#include <functional>

#include "nic/doorbell.h"
#include "nic/queue_commands.h"
#include "nic/queue_teardown.h"
#include "nic/queues.h"

namespace nictest {
namespace {

// --- Counts.

class QueueCountTest : public NicMachineTest {
protected:
    // Writes the version as a whole ULONG with memcpy, because Identity is addressed by a byte
    // offset that need not suit a ULONG. The table below passes 5 for its G8 rows and 6 for its G9
    // rows.
    void SetChip(ULONG nibble)
    {
        // The generation sits in bits 4 to 7, so 6 is stored as 0x60 and 5 as 0x50.
        ULONG version = nibble << 4;
        memcpy(nic()->Common.Identity + VBD_IDENTITY_CHIP_VERSION, &version, sizeof(version));
    }
};

// Runs one InitializeQueueCount per row on the same context. Each row therefore starts from
// restored defaults, and a row states just what it changes.
TEST_F(QueueCountTest, CountsFollowTheConfiguration)
{
    // The expected counts are positional, so reordering the fields of NicQueueCounts would
    // silently change what each row means. The ten counts named beside the field are the ones
    // compared at the end of the loop.
    struct Case {
        const char* name;
        std::function<void(NicCtx*)> configure;
        ULONG rssProcessors;
        ULONG chip;
        NicQueueCounts expected;  // TxEth, TxNvgre, TxToe, TxCtrl, TxFwd, TxRdma, RxEth, RxToe, RxRdma, RxNvgre
    } cases[] = {
        {"few processors still get 4", [](NicCtx* n) { n->Config.NumRssQueues = 8; }, 2, 6,
         {4, 0, 0, 1, 0, 0, 4, 0, 0, 0, 0}},
        {"RSS 8", [](NicCtx* n) { n->Config.NumRssQueues = 8; }, 8, 6, {8, 0, 0, 1, 0, 0, 8, 0, 0, 0, 0}},
        {"at most 16", [](NicCtx* n) { n->Config.NumRssQueues = 16; }, 32, 6, {16, 0, 0, 1, 0, 0, 16, 0, 0, 0, 0}},
        {"the keyword caps", [](NicCtx* n) { n->Config.NumRssQueues = 2; }, 8, 6, {2, 0, 0, 1, 0, 0, 2, 0, 0, 0, 0}},
        {"RSS off", [](NicCtx* n) { n->Config.RssEnable = 0; }, 8, 6, {1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0}},
        {"VMQ preferred",
         [](NicCtx* n) {
             n->Config.NumRssQueues = 8;
             // Both settings are turned on together, and the eight RSS queues asked for over eight
             // processors then shrink to one.
             n->Config.VmqEnable = n->Config.RssOrVmqPreference = 1;
         },
         8, 6, {1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0}},
        {"NIC switch", [](NicCtx* n) { n->IsVSwitch = TRUE; }, 8, 6, {1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0}},
        {"mirror", [](NicCtx* n) { n->Config.MirrorIface = 1; }, 8, 6, {2, 0, 0, 1, 0, 0, 2, 0, 0, 0, 0}},
        {"encapsulation on G8", [](NicCtx* n) { n->Config.fEnableTO = 1; }, 1, 5, {1, 1, 0, 1, 0, 0, 1, 0, 0, 1, 0}},
        {"encapsulation on G9", [](NicCtx* n) { n->Config.fEnableTO = 1; }, 1, 6, {1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0}},
        {"TCP offload",
         [](NicCtx* n) {
             n->Config.fEnableChimney = 1;
             // The three offload queues appear on both sides, TxToe and RxToe, and offload also
             // brings one TxFwd queue.
             n->Config.MaxRxToeQues = 3;
         },
         1, 6, {1, 0, 3, 1, 1, 0, 1, 3, 0, 0, 0}},
        {"NetworkDirect", [](NicCtx* n) { n->Config.NetworkDirect = 1; }, 1, 6, {1, 0, 0, 1, 0, 1, 1, 0, 4, 0, 0}},
        {"NetworkDirect, vector shortfall",
         [](NicCtx* n) {
             n->Config.NetworkDirect = 1;
             n->Config.MaxRxRdmaQues = 3;
             n->ChildRecord.OwnInterrupts = 1;
             // Three RDMA queues are wanted but two vectors are granted. The count then becomes 4,
             // not 2 or 3.
             n->ChildRecord.VectorsGranted = 2;
         },
         1, 6, {1, 0, 0, 1, 0, 1, 1, 0, 4, 0, 0}},
        {"NetworkDirect, vectors enough",
         [](NicCtx* n) {
             n->Config.NetworkDirect = 1;
             n->Config.MaxRxRdmaQues = 3;
             n->ChildRecord.OwnInterrupts = 1;
             // With the same wish for three queues and 32 vectors, the wish is met exactly. This
             // row and the one before it differ in the grant alone.
             n->ChildRecord.VectorsGranted = 32;
         },
         1, 6, {1, 0, 0, 1, 0, 1, 1, 0, 3, 0, 0}},
    };
    // Taken before the first row runs, since each configure function edits the live configuration.
    NicConfig defaults = nic()->Config;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nic()->Config = defaults;
        nic()->IsVSwitch = FALSE;
        // Clears the vector grant a former row left behind; without this, OwnInterrupts would leak
        // from the shortfall row into the next ones.
        nic()->ChildRecord = {};
        // Large enough that the grant limits none of the rows. The next test covers a grant that
        // is too small.
        nic()->ChildRecord.IngressQueuesGranted = 68;
        // Zeroed so that a count InitializeQueueCount fails to write shows up as 0 and not as the
        // former row's value.
        nic()->QueueCounts = {};
        SetChip(c.chip);
        c.configure(nic());
        // A fatal failure here leaves the test, so the rows after it do not run.
        ASSERT_EQ(InitializeQueueCount(nic(), c.rssProcessors), STATUS_SUCCESS);
        const NicQueueCounts& got = nic()->QueueCounts;
        const NicQueueCounts& want = c.expected;
        EXPECT_EQ(got.TxEth, want.TxEth);
        EXPECT_EQ(got.RxEth, want.RxEth);
        EXPECT_EQ(got.TxNvgre, want.TxNvgre);
        EXPECT_EQ(got.RxNvgre, want.RxNvgre);
        EXPECT_EQ(got.TxToe, want.TxToe);
        EXPECT_EQ(got.RxToe, want.RxToe);
        EXPECT_EQ(got.TxCtrl, want.TxCtrl);
        EXPECT_EQ(got.TxFwd, want.TxFwd);
        EXPECT_EQ(got.TxRdma, want.TxRdma);
        EXPECT_EQ(got.RxRdma, want.RxRdma);
    }
}

TEST_F(QueueCountTest, AGrantBelowTheMinimumFailsBeforeAnyQueue)
{
    nic()->Config.NetworkDirect = 1;
    nic()->ChildRecord.IngressQueuesGranted = 3;
    // Static storage lets the lambda below count without a capture.
    static ULONG logged;
    // A static outlives the test body, so a repeated run in the same process would otherwise start
    // from the old count.
    logged = 0;
    nic()->ChildRecord.CommandEntry = [](ULONG Command, PVOID) {
        if (Command == G7_LOG_EVENT) logged++;
        return 0;
    };
    EXPECT_EQ(InitializeQueueCount(nic(), 4), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Traced("MaxRxQues 3 is less than min Reqd"), 1u);
    EXPECT_EQ(logged, 1u);
    // Successful rows above have TxCtrl at 1, so 0 here shows that the failure came before the
    // counts were filled in.
    EXPECT_EQ(nic()->QueueCounts.TxCtrl, 0);
}

TEST(QueueKindNameTest, TheFirstKindBitNamesTheQueue)
{
    EXPECT_STREQ(GetQueueTypeString(G7NIC_QUE_RX_ETH | G7NIC_QUE_INGRESS), "RxEthQ");
    // Adding the free list bit changes the name even though the RxEth and ingress bits are still
    // set. In the same way RxEth wins over the plain ingress bit in the line before.
    EXPECT_STREQ(GetQueueTypeString(G7NIC_QUE_RX_ETH | G7NIC_QUE_INGRESS | G7NIC_QUE_FL0), "FLQ 0");
    EXPECT_STREQ(GetQueueTypeString(G7NIC_QUE_INGRESS), "IngrQ");
    EXPECT_STREQ(GetQueueTypeString(G7NIC_QUE_TX_CTRL), "TxCtrlQ");
    EXPECT_STREQ(GetQueueTypeString(0), "Unknown");
    // The set bit is bit 4 of the second 32-bit word, so its index is 32 + 4 = 36.
    ULONG words[2] = {0, 0x10};
    EXPECT_EQ(FindFirstSetBit(words, 64), 36);
    // The second argument is an exclusive limit in bits: 36 covers indexes 0 to 35, which leaves
    // the set bit outside and gives -1.
    EXPECT_EQ(FindFirstSetBit(words, 36), -1);
}

// --- Set-up against the simulated adapter.

void PutBe16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    // The adapter's commands are big-endian, so the high byte goes first: 0x1234 is stored as 12
    // 34. The vector is indexed without growing it, so the caller must size it beforehand.
    b[at] = (uint8_t)(v >> 8);
    b[at + 1] = (uint8_t)v;
}
void PutBe32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    PutBe16(b, at, (uint16_t)(v >> 16));
    PutBe16(b, at + 2, (uint16_t)v);
}
// Built from two 32-bit halves with the high half first, which keeps the byte order in one place,
// PutBe16.
void PutBe64(std::vector<uint8_t>& b, size_t at, uint64_t v)
{
    PutBe32(b, at, (uint32_t)(v >> 32));
    PutBe32(b, at + 4, (uint32_t)v);
}

// One configuration for the parameterised test. Configure receives the driver's settings and the
// simulated bus together, because some cases depend on what the bus grants. Counts left out of a
// row keep their defaults: one RxEth queue and none of the others.
struct SetupCase {
    const char* name;
    g7::ChipGeneration chip;
    std::function<void(NicConfig&, g7::BusChildConfig&)> configure;
    ULONG rssProcessors;
    // The counts that tell this configuration apart: RxEth, RxRdma, RxToe, RxNvgre.
    USHORT rxEth = 1, rxRdma = 0, rxToe = 0, rxNvgre = 0;
};

// The sizes chosen here come back in the expected command bytes and element counts further down,
// for example 256 / 8 + 1 and 255, so a change here must be carried through there.
void Shrink(NicConfig& c)
{
    // Small rings keep the DMA and pool use of a case low.
    c.ResponseQueSize = c.FreeListSize = 256;
    c.RxOfldQueSize = c.OfldFreeListSize = 256;
    c.TxTunnelQueSize = 256;
    c.TxOfldQueSize = 256;
    c.FwEventQueSize = 256;
    c.ChmFlEntries = 1024;
}

// Each name becomes part of a test name, so it must be unique and made of letters, digits or
// underscores.
const SetupCase kSetupCases[] = {
    {"Default", g7::ChipGeneration::G9, [](NicConfig&, g7::BusChildConfig&) {}, 1},
    {"Rss8", g7::ChipGeneration::G9, [](NicConfig& c, g7::BusChildConfig&) { c.NumRssQueues = 8; }, 8, 8},
    {"NetworkDirect", g7::ChipGeneration::G9,
     [](NicConfig& c, g7::BusChildConfig&) {
         c.NetworkDirect = 1;
         c.MaxRxRdmaQues = 3;
     },
     2, 1, 3},
    {"NetworkDirectShortfall", g7::ChipGeneration::G9,
     [](NicConfig& c, g7::BusChildConfig& b) {
         // Three wanted, but fewer vectors than asked for: four, sharing them.
         c.NetworkDirect = 1;
         c.MaxRxRdmaQues = 3;
         b.own_interrupts = true;
         b.vectors_granted = 4;
     },
     2, 1, 4},
    {"TcpOffload", g7::ChipGeneration::G9,
     [](NicConfig& c, g7::BusChildConfig&) {
         c.fEnableChimney = 1;
         c.MaxRxToeQues = 2;
     },
     2, 1, 0, 2},
    {"EncapsulationG8", g7::ChipGeneration::G8, [](NicConfig& c, g7::BusChildConfig&) { c.fEnableTO = 1; }, 2, 1, 0, 0,
     1},
    {"EncapsulationG9", g7::ChipGeneration::G9, [](NicConfig& c, g7::BusChildConfig&) { c.fEnableTO = 1; }, 2},
};

// Serves both TEST_P and TEST_F tests. GetParam works just in the former, so the TEST_F tests
// build their own SetupCase or attach directly.
class QueueSetupTest : public SimAdapterTest, public testing::WithParamInterface<SetupCase> {
protected:
    // Shrinks first so that a case can still override a size, and attaches last so that the
    // adapter comes up with the finished settings. It appends to rss_ without clearing it, which
    // matters to a caller that attaches more than once.
    void AttachFor(const SetupCase& c)
    {
        Shrink(nic()->Config);
        g7::BusChildConfig bus = g7::DefaultBusChildConfig(c.chip);
        c.configure(nic()->Config, bus);
        Attach(bus);
        // Processor numbers wrap at 4, so eight entries become 0, 1, 2, 3, 0, 1, 2, 3. The entry
        // count stays at eight, and that count is what set-up is given.
        for (ULONG i = 0; i < c.rssProcessors; i++) rss_.push_back(PROCESSOR_NUMBER{0, (UCHAR)(i % 4), 0});
    }
    NTSTATUS SetupQueues() { return G7Nic_NicSetupQues(nic(), (ULONG)rss_.size(), rss_.data()); }

    std::vector<PROCESSOR_NUMBER> rss_;
};

// Follows one configuration from attach to free. The mailbox log supplies the commands the adapter
// really received, and the driver's own queue headers supply the ids and ring addresses that those
// commands must carry.
TEST_P(QueueSetupTest, EveryQueueIsCreatedAndFreedWithItsCommands)
{
    const SetupCase& c = GetParam();
    AttachFor(c);
    ASSERT_EQ(SetupQueues(), STATUS_SUCCESS);
    const NicQueueCounts& n = nic()->QueueCounts;
    // In the NetworkDirect case this is 1 event queue + 1 RxEth + 3 RxRdma = 5.
    ULONG ingress = n.FwEvt + n.RxEth + n.RxToe + n.RxRdma + n.RxNvgre;
    ULONG egress = n.TxEth + n.TxToe + n.TxCtrl + n.TxFwd + n.TxRdma + n.TxNvgre;
    EXPECT_EQ(n.FwEvt, 1);
    EXPECT_EQ(n.RxEth, c.rxEth);
    EXPECT_EQ(n.RxRdma, c.rxRdma);
    EXPECT_EQ(n.RxToe, c.rxToe);
    EXPECT_EQ(n.RxNvgre, c.rxNvgre);
    // Encapsulation queues come in pairs, so the receive count is expected on the transmit side
    // too.
    EXPECT_EQ(n.TxNvgre, c.rxNvgre);

    // One allocate command per ingress queue (with its free list) and per egress queue.
    std::vector<std::vector<uint8_t>> log = sim().MailboxLog();
    ASSERT_EQ(log.size(), ingress + egress);
    ULONG ingressCommands = 0;
    for (const auto& cmd : log)
        if (cmd[0] == G7NIC_FW_OP_INGRESS) ingressCommands++;
    EXPECT_EQ(ingressCommands, ingress);

    // Every queue is active with its ids and doorbell; each ingress queue's free list 0
    // was announced to the adapter at once, ring size - 1 buffers in units of 8.
    NicRespQue* eth0 = &nic()->RespQue[0];
    EXPECT_EQ(eth0->Header.Flags & (G7NIC_QUE_ALLOCATED | G7NIC_QUE_ACTIVE), G7NIC_QUE_ALLOCATED | G7NIC_QUE_ACTIVE);
    EXPECT_EQ(eth0->FreeList[0].Header.Flags & G7NIC_QUE_ACTIVE, G7NIC_QUE_ACTIVE);
    // A ring of 256 slots reports 255 elements, one less than its size.
    EXPECT_EQ(eth0->Header.ElementCount, 255u);
    EXPECT_EQ(eth0->FreeList[0].Header.ElementCount, 255u);
    // Integer division drops the incomplete unit: 255 / 8 = 31, and 31 * 8 = 248 buffers
    // announced.
    EXPECT_EQ(sim().FreeListCredits(eth0->FreeList[0].Header.RelQueueId), 255u / 8 * 8);
    // The adapter's ring and the driver's wrap (after element count + 1 slots) agree.
    std::optional<g7::SimQueueInfo> fl0 = sim().Queue(g7::SimQueueKind::FreeList, eth0->FreeList[0].Header.RelQueueId);
    ASSERT_TRUE(fl0.has_value());
    EXPECT_EQ(fl0->entries, eth0->FreeList[0].Header.ElementCount + 1);
    EXPECT_EQ(eth0->Header.HwRingBusAddress % 64, 0u);
    EXPECT_NE(nic()->TxQue[G7NIC_TX_CTRL].Header.Flags & G7NIC_QUE_ACTIVE, 0u);
    EXPECT_EQ(nic()->TxQue[G7NIC_TX_CTRL].UpdateQueue, &nic()->FwEventQue);
    EXPECT_EQ(nic()->TxQue[0].UpdateQueue, eth0);
    // Bit 0 stands for TxQue[0], whose UpdateQueue was just checked to be this queue.
    EXPECT_EQ(eth0->TxQueueBitmap, 1u);
    EXPECT_EQ(nic()->MaxTxSgEntries, 37u);

    // The RxEth 0 ingress command, byte by byte.
    const NicCtx* a = nic();
    ULONG channel = a->Common.LldPort.PortChannel[2];
    const std::vector<uint8_t>* ethCmd = nullptr;
    for (const auto& cmd : log) {
        ULONG64 ring = 0;
        // Puts the big-endian ring address at 0x18 back together. The address identifies the
        // queue's command, so the test does not depend on the order in which queues are created.
        for (int i = 0; i < 8; i++) ring = ring << 8 | cmd[0x18 + i];
        // The pointer refers into log, so log must stay unchanged until the last comparison.
        if (cmd[0] == G7NIC_FW_OP_INGRESS && ring == eth0->Header.HwRingBusAddress) ethCmd = &cmd;
    }
    ASSERT_NE(ethCmd, nullptr);
    // Starts as zeros and is compared whole, so a stray byte in a field not set below fails the
    // test as well.
    std::vector<uint8_t> want(64, 0);
    PutBe32(want, 0x00, 0x10u << 24 | 0x00800000 | 0x00200000 | 0x00100000 | a->Common.PfNumber << 8);
    // The low number is the command length in units of 16 bytes: 64 / 16 = 4 here, 48 / 16 = 3 for
    // TxEth and 32 / 16 = 2 for the control queue.
    PutBe32(want, 0x04, 0x80000000 | 0x10000000 | 4);
    ULONG vector = (ULONG)eth0->Header.InterruptIndex;
    // With its own interrupts the queue names its vector directly. Otherwise bit 15 is set and the
    // index is sent complemented, so an index of -3 would become 2 and the field 0x8002.
    ULONG intr = a->ChildRecord.OwnInterrupts ? (vector & 0xfff) : (0x8000 | (~vector & 0xfff));
    PutBe32(want, 0x10, (ULONG)a->Common.LldPort.ViId << 16 | 0x1000 | intr);
    // For channel 1 this is (1 | 4) << 12 | 2 = 0x5002.
    PutBe16(want, 0x14, (uint16_t)((channel | 4) << 12 | 2));
    PutBe16(want, 0x16, 256);
    PutBe64(want, 0x18, eth0->Header.HwRingBusAddress);
    // The channel appears here as a bit mask and not as a number: channel 1 sets 0x00200000.
    PutBe32(want, 0x20, 0x09000000 | 0x801 | (1u << channel) << 20 | 4);
    PutBe16(want, 0x24, c.chip == g7::ChipGeneration::G9 ? 0x0120 : 0x01b0);
    // The size counts units of 8 buffers plus one further unit, 32 + 1 = 33, while the usable ring
    // stays at the 256 entries checked above.
    PutBe16(want, 0x26, 256 / 8 + 1);
    PutBe64(want, 0x28, eth0->FreeList[0].Header.HwRingBusAddress);
    EXPECT_EQ(*ethCmd, want);

    // The TxEth 0 command.
    NicTxQue* tx0 = &nic()->TxQue[0];
    const std::vector<uint8_t>* txCmd = nullptr;
    for (const auto& cmd : log)
        if (cmd[0] == G7NIC_FW_OP_ETH_EGRESS && cmd[0x13] == (eth0->Header.RelQueueId & 0xff) && txCmd == nullptr)
            txCmd = &cmd;
    ASSERT_NE(txCmd, nullptr);
    std::vector<uint8_t> wantTx(48, 0);
    PutBe32(wantTx, 0x00, 0x12u << 24 | 0x00800000 | 0x00200000 | 0x00100000 | a->Common.PfNumber << 8);
    PutBe32(wantTx, 0x04, 0x80000000 | 0x10000000 | 3);
    PutBe32(wantTx, 0x10, 0x00300000 | channel << 16 | eth0->Header.RelQueueId);
    // As with the free list, the size sent is larger than the ring: one more than its 256 entries.
    PutBe32(wantTx, 0x14, 0x01350000 | (256 + 1));
    PutBe64(wantTx, 0x18, tx0->Header.HwRingBusAddress);
    PutBe32(wantTx, 0x20, 0xc0000000 | (ULONG)a->Common.LldPort.ViId << 16);
    EXPECT_EQ(*txCmd, wantTx);

    // The firmware event queue: no free list, no congestion settings.
    auto findByRing = [&](UCHAR opcode, ULONG64 ring) -> const std::vector<uint8_t>* {
        // Returns a pointer into log, or null when no command has this opcode and ring address, so
        // callers assert on the result before using it.
        for (const auto& cmd : log) {
            ULONG64 r = 0;
            for (int i = 0; i < 8; i++) r = r << 8 | cmd[0x18 + i];
            if (cmd[0] == opcode && r == ring) return &cmd;
        }
        return nullptr;
    };
    const NicRespQue* evt = &nic()->FwEventQue;
    const std::vector<uint8_t>* evtCmd = findByRing(G7NIC_FW_OP_INGRESS, evt->Header.HwRingBusAddress);
    ASSERT_NE(evtCmd, nullptr);
    // Bytes from 0x20 on stay zero, which is where the RxEth command carries its free list and
    // congestion fields.
    std::vector<uint8_t> wantEvt(64, 0);
    PutBe32(wantEvt, 0x00, 0x10u << 24 | 0x00800000 | 0x00200000 | 0x00100000 | a->Common.PfNumber << 8);
    PutBe32(wantEvt, 0x04, 0x80000000 | 0x10000000 | 4);
    ULONG evtVector = (ULONG)evt->Header.InterruptIndex;
    ULONG evtIntr = a->ChildRecord.OwnInterrupts ? (evtVector & 0xfff) : (0x8000 | (~evtVector & 0xfff));
    PutBe32(wantEvt, 0x10, (ULONG)a->Common.LldPort.ViId << 16 | 0x1000 | evtIntr);
    PutBe16(wantEvt, 0x14, (uint16_t)((channel | 4) << 12 | 2));
    PutBe16(wantEvt, 0x16, 256);
    PutBe64(wantEvt, 0x18, evt->Header.HwRingBusAddress);
    EXPECT_EQ(*evtCmd, wantEvt);

    // The control queue: completions to the first RDMA queue with NetworkDirect, else
    // to the event queue; updates to the event queue.
    const NicTxQue* ctrl = &nic()->TxQue[G7NIC_TX_CTRL];
    const std::vector<uint8_t>* ctrlCmd = findByRing(G7NIC_FW_OP_CTRL_EGRESS, ctrl->Header.HwRingBusAddress);
    ASSERT_NE(ctrlCmd, nullptr);
    ULONG completionIq = n.RxRdma != 0 ? nic()->RespQue[G7NIC_RX_RDMA_FIRST].Header.RelQueueId : evt->Header.RelQueueId;
    std::vector<uint8_t> wantCtrl(32, 0);
    PutBe32(wantCtrl, 0x00, 0x13u << 24 | 0x00800000 | 0x00200000 | 0x00100000 | a->Common.PfNumber << 8);
    PutBe32(wantCtrl, 0x04, 0x80000000 | 0x10000000 | 2);
    // The completion queue id fills the top 12 bits, so id 5 would give 0x00500000.
    PutBe32(wantCtrl, 0x08, completionIq << 20);
    PutBe32(wantCtrl, 0x10, 0x00700000 | channel << 16 | evt->Header.RelQueueId);
    PutBe32(wantCtrl, 0x14, 0x013d0000 | (256 + 1));
    PutBe64(wantCtrl, 0x18, ctrl->Header.HwRingBusAddress);
    EXPECT_EQ(*ctrlCmd, wantCtrl);

    // Freeing disables every queue and returns every buffer.
    PDMA_ADAPTER dma = (PDMA_ADAPTER)nic()->ChildRecord.DmaAdapter;
    // Proves that there was something to release; without it the zero after the free could pass
    // for the wrong reason.
    EXPECT_GT(g7::DmaRegistrationCount(dma), 0u);
    EXPECT_EQ(G7Nic_NicFreeQues(nic()), STATUS_SUCCESS);
    EXPECT_EQ(g7::DmaRegistrationCount(dma), 0u);
    EXPECT_EQ(nic()->RespQue[0].Header.Flags, 0u);
    // Looks at the adapter's side: a queue may still be listed after the free, but it must not be
    // running.
    for (const g7::SimQueueInfo& q : sim().Queues()) EXPECT_FALSE(q.started) << q.qid;
}

INSTANTIATE_TEST_SUITE_P(Configurations, QueueSetupTest, testing::ValuesIn(kSetupCases),
                         [](const testing::TestParamInfo<SetupCase>& i) { return std::string(i.param.name); });

TEST_F(QueueSetupTest, RdmaQueuesSpreadOverProcessorsAndModerateAllButTheFirstTwo)
{
    SetupCase c{"", g7::ChipGeneration::G9,
                [](NicConfig& cfg, g7::BusChildConfig&) {
                    cfg.NetworkDirect = 1;
                    cfg.MaxRxRdmaQues = 5;
                    cfg.fNdkIntrModeration = 1;
                },
                1};
    AttachFor(c);
    // Five RDMA queues need a processor count that lets the bus grant them.
    ASSERT_EQ(SetupQueues(), STATUS_SUCCESS);
    // At least four queues are needed so that the last one is a different queue from rdma[2],
    // which has another expected timer.
    ASSERT_GE(nic()->QueueCounts.RxRdma, 4);
    ULONG last = nic()->QueueCounts.RxRdma - 1;
    NicRespQue* rdma = &nic()->RespQue[G7NIC_RX_RDMA_FIRST];
    EXPECT_EQ(rdma[0].HoldoffParams, G7Nic_HoldoffParams(G7NIC_TIMER_INDEX_NONE, TRUE));
    EXPECT_EQ(rdma[1].HoldoffParams, G7Nic_HoldoffParams(G7NIC_TIMER_INDEX_NONE, TRUE));
    CommonCtx* common = &nic()->Common;
    // The expected value goes through the driver's own timer lookup, so the test does not fix
    // which index 20 or 50 maps to.
    EXPECT_EQ(rdma[2].HoldoffParams, G7Nic_HoldoffParams(G7Nic_ClosestTimerIdx(common, 20), FALSE));
    EXPECT_EQ(rdma[last].HoldoffParams, G7Nic_HoldoffParams(G7Nic_ClosestTimerIdx(common, 50), FALSE));
    G7Nic_NicFreeQues(nic());
}

TEST_F(QueueSetupTest, AMisalignedRingIsShiftedToThe64ByteBoundary)
{
    g7::BusChildConfig bus = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    // Must be set before Attach, which takes the whole bus configuration.
    bus.adapter.dma.misalign_common_buffers = true;
    Shrink(nic()->Config);
    Attach(bus);
    PROCESSOR_NUMBER cpu = {};
    ASSERT_EQ(G7Nic_NicSetupQues(nic(), 1, &cpu), STATUS_SUCCESS);
    NicQueHeader* h = &nic()->RespQue[0].Header;
    EXPECT_EQ(h->HwRingBusAddress % 64, 0u);
    EXPECT_EQ((ULONG_PTR)h->HwRingBase % 64, (ULONG_PTR)0) << "virtual address moves with the bus address";
    // Shows that the buffer really came back misaligned. With an offset of 0 the two alignment
    // checks above would prove nothing.
    EXPECT_NE(h->AlignmentOffset, 0u);
    EXPECT_GT(Traced("offset adjusted"), 0u);
    PDMA_ADAPTER dma = (PDMA_ADAPTER)nic()->ChildRecord.DmaAdapter;
    G7Nic_NicFreeQues(nic());
    EXPECT_EQ(g7::DmaRegistrationCount(dma), 0u);
}

// The adapter sizes a free list in units of 8 buffers; a ring of any other size would
// wrap at a different slot than the driver's, and the adapter would take buffers the
// driver has not given back.
TEST_F(QueueSetupTest, AFreeListRingIsAWholeNumberOfEightBufferUnits)
{
    Shrink(nic()->Config);
    // Overrides the sizes from Shrink, so it has to come after it. 1001 is one more than a
    // multiple of 8.
    nic()->Config.ResponseQueSize = nic()->Config.FreeListSize = 1001;
    Attach(g7::DefaultBusChildConfig(g7::ChipGeneration::G9));
    PROCESSOR_NUMBER cpu = {};
    ASSERT_EQ(G7Nic_NicSetupQues(nic(), 1, &cpu), STATUS_SUCCESS);
    NicFreeList* f = &nic()->RespQue[0].FreeList[0];
    std::optional<g7::SimQueueInfo> info = sim().Queue(g7::SimQueueKind::FreeList, f->Header.RelQueueId);
    ASSERT_TRUE(info.has_value());
    // 1001 is rounded down to 125 units of 8, which is 1000 slots and an ElementCount of 999.
    EXPECT_EQ(f->Header.ElementCount + 1, 1000u);
    EXPECT_EQ(info->entries, f->Header.ElementCount + 1);
    EXPECT_EQ(nic()->RespQue[0].Header.ElementCount + 1, 1001u) << "the ingress ring keeps its size";
    G7Nic_NicFreeQues(nic());
}

TEST_F(QueueSetupTest, TheOffloadConnectionLimitComesFromTheFirmware)
{
    Attach(g7::DefaultBusChildConfig(g7::ChipGeneration::G9));
    ULONG count = 0;
    ASSERT_EQ(G7Nic_QueryMaxOfldConns(nic(), &count), STATUS_SUCCESS);
    EXPECT_NE(count, 0u);
    // Reads the latest command on the bus, so nothing that issues another command may come between
    // the query and this line.
    EXPECT_EQ(bus().Commands().back().U32(0x08), 1u);

    bus().InjectCommandFailure(G7_QUERY_FW_PARAMS, -110);
    EXPECT_EQ(G7Nic_QueryMaxOfldConns(nic(), &count), STATUS_UNSUCCESSFUL);
    // This handler reports success and puts 0 in the result, so the failure expected below can
    // come just from the value itself.
    bus().SetCommandHandler(G7_QUERY_FW_PARAMS, [](g7::BusChild&, ULONG, void* block) {
        ULONG* values = static_cast<ULONG*>(VbdCmdGetPtr(static_cast<VbdCmdBlock*>(block), 0x38));
        values[0] = 0;
        return 0;
    });
    EXPECT_EQ(G7Nic_QueryMaxOfldConns(nic(), &count), STATUS_UNSUCCESSFUL) << "a limit of 0 is no limit to use";
}

// --- Unwinding: a failure at each command and each allocation leaves nothing behind.

class QueueUnwindTest : public QueueSetupTest {
protected:
    // Runs set-up with the n-th call of a kind failing (`inject` arms it), for n from 0
    // (densely at first, then sparser) until a run succeeds. Every failed run must
    // unwind completely and stop the child.
    void ForEachFailurePoint(const std::function<void(ULONG)>& inject)
    {
        // Combines RDMA with encapsulation on G8, where the encapsulation queues exist, so that
        // the unwind has more kinds of queue to take down in one run.
        SetupCase all{"", g7::ChipGeneration::G8,
                      [](NicConfig& c, g7::BusChildConfig&) {
                          c.NetworkDirect = 1;
                          c.MaxRxRdmaQues = 2;
                          c.fEnableTO = 1;
                      },
                      1};
        // AttachFor edits the configuration, so each round begins again from this copy.
        NicConfig pristine = nic()->Config;
        ULONG failures = 0;
        // Visits 0 to 16 one by one, then 20, 25, 31, 38, 47 and so on. The early steps are all
        // covered, and long buffer loops are sampled.
        for (ULONG n = 0;; n += n < 16 ? 1 : n / 4) {
            SCOPED_TRACE(testing::Message() << "failure point " << n);
            // Ends the loop if the injected fault keeps striking however large n gets.
            ASSERT_LT(n, 5000u) << "set-up never succeeded";
            nic()->Config = pristine;
            // AttachFor appends, so without this the third round would set up with three
            // processors, not one.
            rss_.clear();
            AttachFor(all);
            // Armed after the attach so that n counts calls made by set-up and none made while
            // attaching.
            inject(n);
            NTSTATUS status = SetupQueues();
            // A fault still armed must not strike during the free, the detach or the next round.
            g7::ClearFaults(machine());
            PDMA_ADAPTER dma = (PDMA_ADAPTER)nic()->ChildRecord.DmaAdapter;
            if (NT_SUCCESS(status)) {
                G7Nic_NicFreeQues(nic());
                EXPECT_EQ(g7::DmaRegistrationCount(dma), 0u);
                Detach();
                // If the very first run succeeds, the fault never struck, for instance because its
                // name matches no call, and the test would have checked nothing.
                EXPECT_GT(failures, 0u);
                RecordProperty("failure_points", (int)failures);
                return;
            }
            failures++;
            // Exactly one stop is expected: neither a missing one nor a second one from a nested
            // unwind.
            EXPECT_EQ(bus().CommandCount(G7_STOP_CHILD), 1u);
            EXPECT_EQ(g7::DmaRegistrationCount(dma), 0u);
            // The tags are character constants, which lie reversed in memory. 'cdws' is therefore
            // the pool that the fault name "pool:swdc" refers to, and 'xcxr' is the one for
            // "pool:rxcx".
            EXPECT_EQ(g7::PoolLiveCount(machine(), 'cdws'), 0u);
            EXPECT_EQ(g7::PoolLiveCount(machine(), 'xcxr'), 0u);
            EXPECT_EQ(g7::PoolLiveCount(machine(), 'lNxR'), 0u);
            EXPECT_EQ(g7::PoolLiveCount(machine(), ' ldM'), 0u);
            for (const g7::SimQueueInfo& q : sim().Queues()) EXPECT_FALSE(q.started) << q.qid;
            Detach();
            // Stops at the first bad failure point, so that one leak is not reported again for
            // each later n.
            if (HasFailure()) return;
        }
    }
};

TEST_F(QueueUnwindTest, AFailedMailboxCommand)
{
    // Lets n commands through and then fails one with -5.
    ForEachFailurePoint([this](ULONG n) { sim().InjectMailboxFailure(-5, 1, n); });
}

TEST_F(QueueUnwindTest, AFailedRingOrBufferAllocation)
{
    ForEachFailurePoint([this](ULONG n) {
        // The Ex call is failed as well, so that allocations go through AllocateCommonBuffer, the
        // call that n counts in the next line.
        g7::InjectFault(machine(), "AllocateCommonBufferEx", {0, 0, STATUS_INSUFFICIENT_RESOURCES});
        g7::InjectFault(machine(), "AllocateCommonBuffer", {n, 1, STATUS_INSUFFICIENT_RESOURCES});
    });
}

TEST_F(QueueUnwindTest, AFailedSoftwareRingAllocation)
{
    ForEachFailurePoint([this](ULONG n) {
        g7::InjectFault(machine(), "pool:swdc", {n, 1, STATUS_INSUFFICIENT_RESOURCES});
    });
}

TEST_F(QueueUnwindTest, AFailedReceiveContextAllocation)
{
    ForEachFailurePoint([this](ULONG n) {
        g7::InjectFault(machine(), "pool:rxcx", {n, 1, STATUS_INSUFFICIENT_RESOURCES});
    });
}

TEST_F(QueueUnwindTest, AFailedReceiveNblPoolNblOrMdl)
{
    // Each call gets a full sweep of its own, because n counts the calls of one name.
    for (const char* call : {"NdisAllocateNetBufferListPool", "NdisAllocateNetBufferAndNetBufferList",
                             "NdisAllocateMdl", "IoAllocateMdl"}) {
        SCOPED_TRACE(call);
        ForEachFailurePoint([this, call](ULONG n) {
            g7::InjectFault(machine(), call, {n, 1, STATUS_INSUFFICIENT_RESOURCES});
        });
        // A fatal assertion inside the helper returns just from the helper, so the loop has to
        // look for the failure itself.
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace nictest
