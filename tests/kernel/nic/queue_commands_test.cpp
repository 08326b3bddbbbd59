// The firmware's queue commands: the bytes of every allocate, stop and free command per
// queue kind and configuration, what the replies leave in the queues, the congestion
// parameter, and the failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nic/queue_commands.h"
#include "nic/queues.h"
#include "sim_adapter_fixture.h"

namespace nictest {
namespace {

using Bytes = std::vector<uint8_t>;

// The byte helpers index straight into the vector, so the caller must size it first. The high byte
// goes to the lower offset: 0x5002 at 0x14 becomes 0x50 at 0x14 and 0x02 at 0x15.
void Be16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = (uint8_t)(v >> 8);
    b[at + 1] = (uint8_t)v;
}
void Be32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (24 - 8 * i));
}
void Be64(Bytes& b, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; i++) b[at + i] = (uint8_t)(v >> (56 - 8 * i));
}
// Each byte is widened to uint32_t before its shift; a plain uint8_t promotes to signed int, and a
// top byte of 0x80 or more would then run into the sign bit.
uint32_t GetBe32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// Breaks the dump after every fourth byte, so a failed comparison shows 32-bit groups that line up
// with the offsets passed to Be32. A 64-byte command prints as sixteen groups.
std::string Hex(const Bytes& b)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); i++) {
        snprintf(t, sizeof(t), "%02x", b[i]);
        s += t;
        if (i % 4 == 3) s += ' ';
    }
    return s;
}

constexpr ULONG kPf = 4;
// Port index given to the adapter in Start. It comes back inside the expected commands, as (1 | 4)
// << 12 for ingress queues and 1 << 16 for egress queues.
constexpr ULONG kChannel = 1;
constexpr ULONG64 kRing = 0x1'2345'6000;
constexpr ULONG64 kFl0Ring = 0x2'0000'1000;
constexpr ULONG64 kFl1Ring = 0x3'0000'2000;
// What the firmware answers.
constexpr USHORT kAbsId = 0x105;
// Decimal 37, the number the congestion failure message in IngressFailures must show.
constexpr USHORT kQid = 0x25;
constexpr USHORT kFl0Id = 0x30;
constexpr USHORT kFl1Id = 0x31;
constexpr ULONG kEgressQid = 0x44;
constexpr ULONG kEgressAbsId = 0x144;

// One mailbox command as the handler saw it. The bytes are a copy, because the reply may overwrite
// the driver's own buffer.
struct Mailbox {
    // Taken before any reply is written, so it holds what was sent even when the reply lands in
    // the same memory.
    Bytes command;
    // True when the driver passed one buffer for both command and reply. Ingress allocation is
    // expected to use separate buffers, egress allocation a shared one.
    bool reply_in_place;
};

// Plays the firmware for the queue code: tests prepare a queue with Ingress or Egress, call the
// driver, then compare mailbox_ and params_ with commands built by hand. Start has to run first,
// since it attaches the adapter that nic() and bus() work on.
class QueueCommandTest : public SimAdapterTest {
protected:
    // Attaches an adapter of the given chip and then installs the two command handlers. Commands
    // sent while attaching do not reach them, so mailbox_ and params_ start out with what the test
    // itself triggers.
    void Start(g7::ChipGeneration chip)
    {
        g7::BusChildConfig config = g7::DefaultBusChildConfig(chip);
        config.pf_number = kPf;
        config.port_ids[VBD_PORT_ID_PORT_INDEX] = kChannel;
        Attach(config);
        UseRecordingWindows();
        bus().SetCommandHandler(G7_FW_MAILBOX, [this](g7::BusChild&, ULONG, void* block) {
            auto* b = static_cast<VbdCmdBlock*>(block);
            auto* command = static_cast<uint8_t*>(VbdCmdGetPtr(b, 0x08));
            ULONG length = VbdCmdGet32(b, 0x10);
            auto* reply = static_cast<uint8_t*>(VbdCmdGetPtr(b, 0x18));
            // Recorded before the result is looked at, so a refused command still counts.
            // StopAndFreeFailures relies on this to see both the stop and the free.
            mailbox_.push_back({Bytes(command, command + length), reply == command});
            // A failure returns without touching the reply buffer, so the queue has no ids to pick
            // up from it.
            if (mailboxResult_ != 0) return mailboxResult_;
            if (reply == nullptr) return 0;
            // The answer starts as an echo of the command; just the id fields of an allocation are
            // replaced, and a stop or free is echoed unchanged.
            Bytes answer(command, command + length);
            bool allocate = (GetBe32(command + 4) & G7NIC_FW_ACT_ALLOC) != 0;
            if (allocate && command[0] == G7NIC_FW_OP_INGRESS) {
                // An ingress reply carries four 16-bit ids, and both free list ids are filled in
                // even for a queue that has no free list.
                Be16(answer, 0x08, kAbsId);
                Be16(answer, 0x0a, kQid);
                Be16(answer, 0x0c, kFl0Id);
                Be16(answer, 0x0e, kFl1Id);
            } else if (allocate) {
                // The upper 12 bits of this word belong to the command; a control queue puts its
                // completion queue id there. The new id replaces the low 20 bits, so a command
                // word of 0x00200000 is answered with 0x00200044 and the driver has to mask the id
                // out.
                Be32(answer, 0x08, (GetBe32(command + 8) & 0xFFF00000) | kEgressQid);
                Be32(answer, 0x0c, kEgressAbsId);
            }
            memcpy(reply, answer.data(), length);
            return 0;
        });
        bus().SetCommandHandler(G7_SET_FW_PARAMS, [this](g7::BusChild&, ULONG, void* block) {
            auto* b = static_cast<VbdCmdBlock*>(block);
            ULONG count = VbdCmdGet32(b, 0x08);
            auto* ids = static_cast<const ULONG*>(VbdCmdGetPtr(b, 0x30));
            auto* values = static_cast<const ULONG*>(VbdCmdGetPtr(b, 0x38));
            // Parameters are kept as id and value pairs in the order sent, and are recorded even
            // when paramsResult_ makes the call fail.
            for (ULONG i = 0; i < count; i++) params_.push_back({ids[i], values[i]});
            return paramsResult_;
        });
    }

    // An ingress queue of `kinds` with 1024 entries, interrupt index 3 and, for
    // free-list bearing kinds, free list 0 of 512 entries.
    NicRespQue* Ingress(ULONG kinds, bool freeList0 = true)
    {
        // Uses the same slot on each call and resets just the fields set here. Assigning Flags
        // drops G7NIC_QUE_ACTIVE and the count returns to 1024, so a queue can be activated again,
        // but free list 1 and FreeList1InUse keep what an earlier step left in them.
        NicRespQue* q = &nic()->RespQue[0];
        q->Header.Adapter = nic();
        q->Header.Flags = G7NIC_QUE_ALLOCATED | G7NIC_QUE_INGRESS | kinds;
        q->Header.ElementCount = 1024;
        q->Header.HwElementSize = 64;
        q->Header.HwRingBusAddress = kRing;
        q->Header.InterruptIndex = 3;
        if (freeList0) {
            q->FreeList[0].Header.Flags = G7NIC_QUE_ALLOCATED | G7NIC_QUE_FL0;
            q->FreeList[0].Header.ElementCount = 512;
            q->FreeList[0].Header.HwRingBusAddress = kFl0Ring;
        }
        return q;
    }

    // Prepares a transmit queue whose completions go to response queue 1. That queue's id, 0x27,
    // is what the expected commands carry in the low bits of the word at 0x10. Flags are
    // overwritten, so a test that wants an active queue adds the bit through `kinds` or
    // afterwards.
    NicTxQue* Egress(ULONG index, ULONG kinds)
    {
        NicRespQue* update = &nic()->RespQue[1];
        update->Header.RelQueueId = 0x27;
        NicTxQue* q = &nic()->TxQue[index];
        q->Header.Adapter = nic();
        q->Header.Flags = G7NIC_QUE_ALLOCATED | kinds;
        q->Header.ElementCount = 1024;
        q->Header.HwElementSize = 64;
        q->Header.HwRingBusAddress = kRing;
        q->UpdateQueue = update;
        return q;
    }

    // The allocate command of an ingress queue with the common fields filled.
    static Bytes IngressAlloc(ULONG interruptWord)
    {
        Bytes b(64, 0);
        Be32(b, 0x00, 0x10B00000 | kPf << 8);
        // The low bits give the command length in units of 16 bytes: 64 / 16 = 4.
        Be32(b, 0x04, 0x90000004);
        Be32(b, 0x10, interruptWord);
        // With channel 1 this is (1 | 4) << 12 | 2 = 0x5002.
        Be16(b, 0x14, (kChannel | 4) << 12 | 2);
        // The command carries the full ring size, although the driver lowers ElementCount to 1023
        // once the queue is active.
        Be16(b, 0x16, 1024);
        Be64(b, 0x18, kRing);
        return b;
    }
    static void WithFreeList0(Bytes& b, ULONG settings, USHORT fetch)
    {
        Be32(b, 0x20, settings);
        Be16(b, 0x24, fetch);
        // The free list size is counted in groups of eight entries plus one more: 512 / 8 + 1 =
        // 65.
        Be16(b, 0x26, 512 / 8 + 1);
        Be64(b, 0x28, kFl0Ring);
    }

    std::vector<Mailbox> mailbox_;
    std::vector<std::pair<ULONG, ULONG>> params_;
    // Returned by the mailbox handler for every command until changed; zero means the command is
    // accepted and answered.
    int mailboxResult_ = 0;
    int paramsResult_ = 0;
};

// ---------------------------------------------------------------------------
// Ingress allocation.

TEST_F(QueueCommandTest, IngressCommandsByKindAndConfiguration)
{
    struct Case {
        const char* name;
        g7::ChipGeneration chip;
        ULONG kinds;
        bool freeList0;
        bool mirror;
        // A negative value is the complement of the index of a queue that takes the interrupts on
        // behalf of this one. The row with ~5 expects index 5 together with the 0x8000 bit, so its
        // word is 0x00019005.
        LONG interruptIndex;
        ULONG interruptWord;  // +0x10
        LONG fl0Settings;     // -1: no free list 0 fields at all
        USHORT fetch;
        // The expected parameter writes, empty where the driver must send none.
        std::vector<std::pair<ULONG, ULONG>> congestion;
    };
    const ULONG vi = 1u << 16;
    // Neighbouring rows differ in few inputs, so a changed word points at its cause. The
    // congestion map sits at bit 20 of the free list settings: 0x09200805 holds map 2 and pairs
    // with the value 0x00100010, while the mirror row's 0x09000805 holds map 0 and pairs with
    // 0x00080000. The fetch settings are 0x01b0 on G7 and G8 and 0x0120 on G9.
    const Case cases[] = {
        {"Ethernet G8", g7::ChipGeneration::G8, G7NIC_QUE_RX_ETH, true, false, 3, vi | 0x1000 | 3, 0x09200805,
         0x01b0, {{0x04200000 | kQid, 0x00100010}}},
        {"Ethernet G7", g7::ChipGeneration::G7, G7NIC_QUE_RX_ETH, true, false, 3, vi | 0x1000 | 3, 0x09200805,
         0x01b0, {{0x04200000 | kQid, 0x00100010}}},
        {"Ethernet G9", g7::ChipGeneration::G9, G7NIC_QUE_RX_ETH, true, false, 3, vi | 0x1000 | 3, 0x09200805,
         0x0120, {{0x04200000 | kQid, 0x00100010}}},
        {"RDMA: offload type, map 0", g7::ChipGeneration::G8, G7NIC_QUE_RX_RDMA, true, false, 7, vi | 0x1000 | 7,
         0x0a000805, 0x01b0, {{0x04200000 | kQid, 0x00080000}}},
        {"Mirror: Ethernet type, map 0", g7::ChipGeneration::G8, G7NIC_QUE_RX_ETH, true, true, 3,
         vi | 0x1000 | 3, 0x09000805, 0x01b0, {{0x04200000 | kQid, 0x00080000}}},
        {"virtual-function queue: no congestion", g7::ChipGeneration::G8, G7NIC_QUE_RX_ETH | 0x400, true, false,
         3, vi | 0x1000 | 3, 0x00000004, 0x01b0, {}},
        {"firmware event queue, forwarded interrupts", g7::ChipGeneration::G8, 0, false, false, ~5,
         vi | 0x8000 | 0x1000 | 5, -1, 0, {}},
        {"virtual function's event queue", g7::ChipGeneration::G9, G7NIC_QUE_FW_EVT, false, false, 2,
         0x10000000 | vi | 0x1000 | 2, -1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.chip);
        // Must be set before activation, which is when the driver chooses the congestion map.
        nic()->Config.MirrorIface = c.mirror ? 1 : 0;
        NicRespQue* q = Ingress(c.kinds, c.freeList0);
        q->Header.InterruptIndex = c.interruptIndex;

        ASSERT_EQ(_NicActivateIngressQue(q), STATUS_SUCCESS);

        Bytes expected = IngressAlloc(c.interruptWord);
        if (c.fl0Settings != -1) WithFreeList0(expected, (ULONG)c.fl0Settings, c.fetch);
        ASSERT_EQ(mailbox_.size(), 1u);
        EXPECT_EQ(Hex(mailbox_[0].command), Hex(expected));
        EXPECT_FALSE(mailbox_[0].reply_in_place);
        EXPECT_EQ(params_, c.congestion);
        EXPECT_EQ(q->Header.AbsQueueId, kAbsId);
        EXPECT_EQ(q->Header.RelQueueId, kQid);
        EXPECT_EQ(q->FreeList[0].Header.RelQueueId, kFl0Id);
        EXPECT_EQ(q->FreeList[1].Header.RelQueueId, kFl1Id);
        // One entry less than the ring has. The count drops on success; IngressFailures checks
        // that a refused queue keeps 1024.
        EXPECT_EQ(q->Header.ElementCount, 1023u);
        EXPECT_NE(q->Header.Flags & G7NIC_QUE_ACTIVE, 0u);
        // This register is written for header split, which none of these rows use.
        EXPECT_TRUE(registers_.WritesAt(0x1008).empty());
        // The chip is fixed when the adapter attaches, so each row needs a new machine. The
        // recordings live in the fixture and outlast it; clearing them after the stop also drops
        // anything sent during teardown.
        StopMachine();
        mailbox_.clear();
        params_.clear();
        StartMachine({});
    }
}

// Header split needs FreeList1InUse as well as a prepared free list 1. It changes three things: a
// bit in free list 0's settings, the free list 1 fields at 0x30 to 0x3f, and a register.
TEST_F(QueueCommandTest, VmqHeaderSplitAddsFreeList1AndSelectsIt)
{
    Start(g7::ChipGeneration::G9);
    NicRespQue* q = Ingress(G7NIC_QUE_RX_VMQ);
    q->FreeList1InUse = 1;
    q->FreeList[1].Header.Flags = G7NIC_QUE_ALLOCATED | G7NIC_QUE_FL1;
    q->FreeList[1].Header.ElementCount = 256;
    q->FreeList[1].Header.HwRingBusAddress = kFl1Ring;
    // The starting value shows that the driver modifies the register rather than overwriting it:
    // 0x00A00001 must become 0x00900001, with the low bit kept.
    registers_.values[0x1008] = 0x00A0'0001;

    ASSERT_EQ(_NicActivateIngressQue(q), STATUS_SUCCESS);

    Bytes expected = IngressAlloc(1u << 16 | 0x1000 | 3);
    // Compared with an ordinary Ethernet queue's 0x09200805, bit 0x10000000 is added; it selects
    // free list 1.
    WithFreeList0(expected, 0x19200805, 0x0120);
    Be32(expected, 0x30, 4);
    Be16(expected, 0x34, 0x01b0);  // free list 1 keeps the older fetch settings on G9
    Be16(expected, 0x36, 256 / 8 + 1);
    Be64(expected, 0x38, kFl1Ring);
    ASSERT_EQ(mailbox_.size(), 1u);
    EXPECT_EQ(Hex(mailbox_[0].command), Hex(expected));
    EXPECT_EQ(registers_.WritesAt(0x1008), (std::vector<ULONG64>{0x0090'0001}));

    // Without the flag the queue is built like any other.
    mailbox_.clear();
    q = Ingress(G7NIC_QUE_RX_VMQ);
    // Ingress leaves free list 1 set up from the first half, so this flag alone decides that it is
    // not used.
    q->FreeList1InUse = 0;
    ASSERT_EQ(_NicActivateIngressQue(q), STATUS_SUCCESS);
    // The top byte of the settings word: 0x09 without header split, 0x19 with it.
    EXPECT_EQ(mailbox_[0].command[0x20], 0x09);
    EXPECT_EQ(mailbox_[0].command[0x30], 0);
}

TEST_F(QueueCommandTest, CongestionValueSpreadsTheMapByTheChannelShift)
{
    struct Case {
        ULONG map, shift, value;
    };
    // Bit n of the map moves to bit n << shift. Map 0xA with shift 1 has bits 1 and 3, which land
    // on 2 and 6 and give 0x44. Map 0x8 with shift 3 moves bit 3 to bit 24, above the 0x00100000
    // that marks a map in use. An empty map gives 0x00080000 instead.
    for (const Case& c : {Case{0, 2, 0x00080000}, Case{1, 2, 0x00100001}, Case{2, 2, 0x00100010},
                          Case{0xF, 2, 0x00101111}, Case{0xA, 1, 0x00100044}, Case{0x8, 3, 0x01100000}})
        EXPECT_EQ(G7Nic_CongestionParamValue(c.map, c.shift), c.value) << c.map << " " << c.shift;
}

TEST_F(QueueCommandTest, IngressFailures)
{
    Start(g7::ChipGeneration::G8);
    // The first two results must put the adapter into the firmware error state; -22 refuses this
    // one command and leaves the state alone.
    for (int result : {-110, -5, -22}) {
        SCOPED_TRACE(result);
        // The error state stays set once entered, so it is put back before each result.
        nic()->FirmwareState = G7NIC_FW_STATE_OK;
        bus().ClearLog();
        mailboxResult_ = result;
        NicRespQue* q = Ingress(G7NIC_QUE_RX_ETH);
        EXPECT_EQ(_NicActivateIngressQue(q), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(q->Header.Flags & G7NIC_QUE_ACTIVE, 0u);
        EXPECT_EQ(q->Header.ElementCount, 1024u);
        EXPECT_EQ(nic()->FirmwareState, result == -22 ? G7NIC_FW_STATE_OK : G7NIC_FW_STATE_ERROR);
        std::string text = "activate resp que failed " + std::to_string(result);
        EXPECT_EQ(Traced(text), 1u);
        auto log = bus().LogLines();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].text.find(text), std::string::npos);
        EXPECT_EQ(log[0].level, 3u);
    }
    // The congestion parameter follows a successful allocation, so none may have been sent yet.
    EXPECT_TRUE(params_.empty());

    // A refused congestion parameter leaves the queue running.
    mailboxResult_ = 0;
    paramsResult_ = -22;
    NicRespQue* q = Ingress(G7NIC_QUE_RX_ETH);
    EXPECT_EQ(_NicActivateIngressQue(q), STATUS_SUCCESS);
    EXPECT_NE(q->Header.Flags & G7NIC_QUE_ACTIVE, 0u);
    // The message shows the queue id in decimal and the error without its sign: kQid 0x25 is 37,
    // and -22 is 22.
    EXPECT_EQ(Traced("Failed to set Congestion Manager Context for Ingress Queue 37: 22"), 1u);
    EXPECT_EQ(nic()->FirmwareState, G7NIC_FW_STATE_OK);

    EXPECT_EQ(_NicActivateIngressQue(NULL), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(G7NIC_ActivateIngressQue(NULL), STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Egress allocation.

TEST_F(QueueCommandTest, EgressCommandsByKind)
{
    Start(g7::ChipGeneration::G8);
    // The event queue and the first RDMA queue get different ids, so the control queue's command
    // shows which of them receives its completions.
    nic()->FwEventQue.Header.RelQueueId = 0x2;
    nic()->RespQue[G7NIC_RX_RDMA_FIRST].Header.RelQueueId = 0x3c;
    struct Case {
        const char* name;
        ULONG index;
        ULONG kinds;
        NTSTATUS (*activate)(NicTxQue*);
        ULONG networkDirect, userModeNetworkDirect;
        Bytes expected;
    };
    // Builds what the egress kinds share: opcode, function, length and ring address. The length
    // again counts 16-byte units, so 48 gives 3 and 32 gives 2.
    auto header = [](UCHAR opcode, ULONG length) {
        Bytes b(length, 0);
        Be32(b, 0, (ULONG)opcode << 24 | 0x00B00000 | kPf << 8);
        Be32(b, 4, 0x90000000 | length / 16);
        Be64(b, 0x18, kRing);
        return b;
    };
    Bytes eth = header(0x12, 48);
    Be32(eth, 0x10, 0x00300000 | kChannel << 16 | 0x27);
    // The size field is one more than the queue's 1024 entries.
    Be32(eth, 0x14, 0x01350000 | 1025);
    Be32(eth, 0x20, 0xc0000000 | 1 << 16);
    // Differs from the Ethernet command by a single bit, 0x00100000 in the word at 0x10.
    Bytes nvgre = eth;
    Be32(nvgre, 0x10, 0x00200000 | kChannel << 16 | 0x27);
    Bytes ctrlEvent = header(0x13, 32);
    // The completion queue id is placed from bit 20 up: 2 << 20 is 0x00200000, and the RDMA
    // variant below has 0x3c << 20, or 0x03c00000.
    Be32(ctrlEvent, 0x08, 0x2u << 20);
    Be32(ctrlEvent, 0x10, 0x00700000 | kChannel << 16 | 0x27);
    Be32(ctrlEvent, 0x14, 0x013d0000 | 1025);
    Bytes ctrlRdma = ctrlEvent;
    Be32(ctrlRdma, 0x08, 0x3cu << 20);
    Bytes ofld = header(0x21, 32);
    Be32(ofld, 0x10, 0x00700000 | kChannel << 16 | 0x27);
    Be32(ofld, 0x14, 0x013d0000 | 1025);
    const Case cases[] = {
        {"Ethernet", 0, G7NIC_QUE_TX_ETH, &G7Nic_ActivateTxQue, 0, 0, eth},
        {"forwarding", G7NIC_TX_FWD, G7NIC_QUE_TX_FWD, &G7Nic_ActivateTxQue, 0, 0, eth},
        {"NVGRE", G7NIC_TX_NVGRE, G7NIC_QUE_TX_NVGRE, &_NicActivateTxNvgreQue, 0, 0, nvgre},
        {"control, completions on the event queue", G7NIC_TX_CTRL, G7NIC_QUE_TX_CTRL, &_NicActivateCtrlQue, 0, 0,
         ctrlEvent},
        {"control with NetworkDirect", G7NIC_TX_CTRL, G7NIC_QUE_TX_CTRL, &_NicActivateCtrlQue, 1, 0, ctrlRdma},
        {"control with user-mode NetworkDirect", G7NIC_TX_CTRL, G7NIC_QUE_TX_CTRL, &_NicActivateCtrlQue, 0, 1,
         ctrlRdma},
        {"RDMA", G7NIC_TX_RDMA, G7NIC_QUE_TX_RDMA, &_NicActivateOfldQue, 1, 0, ofld},
        {"TOE", G7NIC_TX_TOE_FIRST, G7NIC_QUE_TX_TOE, &_NicActivateOfldQue, 0, 0, ofld},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mailbox_.clear();
        // Read when the control queue is activated: either flag moves its completions from the
        // event queue to the first RDMA response queue.
        nic()->Config.NetworkDirect = c.networkDirect;
        nic()->Config.fUserModeNetworkDirect = c.userModeNetworkDirect;
        NicTxQue* q = Egress(c.index, c.kinds);
        ASSERT_EQ(c.activate(q), STATUS_SUCCESS);
        ASSERT_EQ(mailbox_.size(), 1u);
        EXPECT_EQ(Hex(mailbox_[0].command), Hex(c.expected));
        EXPECT_TRUE(mailbox_[0].reply_in_place);
        // For the control rows this also proves the masking, since their reply word still holds
        // the completion queue id above bit 20.
        EXPECT_EQ(q->Header.RelQueueId, kEgressQid);
        EXPECT_EQ(q->Header.AbsQueueId, kEgressAbsId);
        EXPECT_NE(q->Header.Flags & G7NIC_QUE_ACTIVE, 0u);
    }
}

TEST_F(QueueCommandTest, EgressFailures)
{
    Start(g7::ChipGeneration::G9);
    struct Case {
        NTSTATUS (*activate)(NicTxQue*);
        ULONG kinds;
        const char* text;
    };
    const Case cases[] = {
        {&G7Nic_ActivateTxQue, G7NIC_QUE_TX_ETH, "activate tx que failed"},
        {&_NicActivateTxNvgreQue, G7NIC_QUE_TX_NVGRE, "activate tx que failed"},
        {&_NicActivateCtrlQue, G7NIC_QUE_TX_CTRL, "activate ctrl que failed"},
        {&_NicActivateOfldQue, G7NIC_QUE_TX_RDMA, "activate offload que failed"},
    };
    for (const Case& c : cases) {
        // Both results come back as STATUS_UNSUCCESSFUL, unlike the ingress path's
        // STATUS_INSUFFICIENT_RESOURCES; they differ in whether the firmware is marked as failed.
        for (int result : {-110, -16}) {
            SCOPED_TRACE(std::string(c.text) + " " + std::to_string(result));
            nic()->FirmwareState = G7NIC_FW_STATE_OK;
            mailboxResult_ = result;
            bus().ClearLog();
            NicTxQue* q = Egress(0, c.kinds);
            EXPECT_EQ(c.activate(q), STATUS_UNSUCCESSFUL);
            EXPECT_EQ(q->Header.Flags & G7NIC_QUE_ACTIVE, 0u);
            EXPECT_EQ(nic()->FirmwareState, result == -110 ? G7NIC_FW_STATE_ERROR : G7NIC_FW_STATE_OK);
            std::string text = std::string(c.text) + " " + std::to_string(result);
            // At least one rather than exactly one: the Ethernet and NVGRE rows share their text,
            // and traces from the first are still counted in the second. The bus log is cleared on
            // each pass, so there the count is exact.
            EXPECT_GE(Traced(text), 1u);
            auto log = bus().LogLines();
            ASSERT_EQ(log.size(), 1u);
            EXPECT_NE(log[0].text.find(text), std::string::npos);
        }
        EXPECT_EQ(c.activate(NULL), STATUS_INVALID_PARAMETER);
    }
}

// ---------------------------------------------------------------------------
// Stop and free.

TEST_F(QueueCommandTest, DisableStopsThenFreesByKind)
{
    Start(g7::ChipGeneration::G8);
    // Stop and free share one layout and differ in the action bits: 0x08000000 stops and
    // 0x40000000 frees. Stopping a 48-byte Ethernet queue therefore has 0x08000003 as its second
    // word.
    auto stopOrFree = [](UCHAR opcode, ULONG length, ULONG action) {
        Bytes b(length, 0);
        Be32(b, 0, (ULONG)opcode << 24 | 0x00900000 | kPf << 8);
        Be32(b, 4, action | length / 16);
        return b;
    };

    // An ingress queue names its free list 0, never free list 1.
    NicRespQue* rx = Ingress(G7NIC_QUE_RX_VMQ);
    rx->FreeList1InUse = 1;
    rx->FreeList[1].Header.Flags = G7NIC_QUE_ALLOCATED | G7NIC_QUE_FL1;
    ASSERT_EQ(_NicActivateIngressQue(rx), STATUS_SUCCESS);
    // Drops the allocate command, so that index 0 is the stop and index 1 the free.
    mailbox_.clear();
    ASSERT_EQ(_NicDisableQue(&rx->Header), STATUS_SUCCESS);
    ASSERT_EQ(mailbox_.size(), 2u);
    for (int i = 0; i < 2; i++) {
        Bytes expected = stopOrFree(0x10, 64, i == 0 ? 0x08000000 : 0x40000000);
        Be16(expected, 0x0a, kQid);
        Be16(expected, 0x0c, kFl0Id);
        // 0xffff stands for no free list. It is expected here even though free list 1 is in use
        // and was given an id by the firmware.
        Be16(expected, 0x0e, 0xffff);
        EXPECT_EQ(Hex(mailbox_[i].command), Hex(expected)) << i;
    }
    EXPECT_EQ(rx->Header.Flags & G7NIC_QUE_ACTIVE, 0u);
    EXPECT_EQ(Traced("disabled"), 1u);

    // The firmware event queue has no free list.
    NicRespQue* events = &nic()->FwEventQue;
    events->Header.Adapter = nic();
    // Marked active by hand, which is enough for the driver to send the stop and free without an
    // allocation first.
    events->Header.Flags = G7NIC_QUE_ALLOCATED | G7NIC_QUE_ACTIVE | G7NIC_QUE_INGRESS;
    events->Header.RelQueueId = 2;
    mailbox_.clear();
    ASSERT_EQ(_NicDisableQue(&events->Header), STATUS_SUCCESS);
    Bytes expected = stopOrFree(0x10, 64, 0x08000000);
    Be16(expected, 0x0a, 2);
    Be16(expected, 0x0c, 0xffff);
    Be16(expected, 0x0e, 0xffff);
    EXPECT_EQ(Hex(mailbox_[0].command), Hex(expected));

    struct Case {
        ULONG kinds;
        UCHAR opcode;
        ULONG length;
    };
    for (const Case& c : {Case{G7NIC_QUE_TX_ETH, 0x12, 48}, Case{G7NIC_QUE_TX_VMQ, 0x12, 48},
                          Case{G7NIC_QUE_TX_VPORT, 0x12, 48}, Case{G7NIC_QUE_TX_NVGRE, 0x12, 48},
                          Case{G7NIC_QUE_TX_FWD, 0x12, 48}, Case{G7NIC_QUE_TX_RDMA, 0x21, 32},
                          Case{G7NIC_QUE_TX_TOE, 0x21, 32}, Case{G7NIC_QUE_TX_CTRL, 0x13, 32}}) {
        SCOPED_TRACE(c.kinds);
        NicTxQue* tx = Egress(0, c.kinds);
        tx->Header.Flags |= G7NIC_QUE_ACTIVE;
        // Wider than 16 bits on purpose: egress ids fill a 32-bit word at 0x08, whereas ingress
        // ids are 16-bit fields from 0x0a on.
        tx->Header.RelQueueId = 0x12345;
        mailbox_.clear();
        ASSERT_EQ(_NicDisableQue(&tx->Header), STATUS_SUCCESS);
        ASSERT_EQ(mailbox_.size(), 2u);
        for (int i = 0; i < 2; i++) {
            Bytes e = stopOrFree(c.opcode, c.length, i == 0 ? 0x08000000 : 0x40000000);
            Be32(e, 0x08, 0x12345);
            EXPECT_EQ(Hex(mailbox_[i].command), Hex(e)) << i;
        }
        EXPECT_EQ(tx->Header.Flags & G7NIC_QUE_ACTIVE, 0u);
    }
}

TEST_F(QueueCommandTest, DisableSendsNothingForWhatIsNotActive)
{
    Start(g7::ChipGeneration::G8);
    NicRespQue* rx = Ingress(G7NIC_QUE_RX_ETH);
    EXPECT_EQ(_NicDisableQue(&rx->Header), STATUS_SUCCESS);  // never activated
    // Even when marked active, a free list gets no command of its own; its id travels in the stop
    // and free of the ingress queue that owns it.
    rx->FreeList[0].Header.Flags |= G7NIC_QUE_ACTIVE;
    rx->FreeList[0].Header.Adapter = nic();
    EXPECT_EQ(_NicDisableQue(&rx->FreeList[0].Header), STATUS_SUCCESS);  // a free list
    NicTxQue* orphan = Egress(0, G7NIC_QUE_TX_ETH | G7NIC_QUE_ACTIVE);
    // With no adapter there is nowhere to send a command, and both calls report success. A null
    // queue, below, is an error instead.
    orphan->Header.Adapter = NULL;
    EXPECT_EQ(_NicDisableQue(&orphan->Header), STATUS_SUCCESS);
    EXPECT_EQ(_NicStopQue(&orphan->Header), STATUS_SUCCESS);
    EXPECT_TRUE(mailbox_.empty());
    EXPECT_EQ(_NicDisableQue(NULL), STATUS_INVALID_PARAMETER);
}

TEST_F(QueueCommandTest, StopAndFreeFailures)
{
    Start(g7::ChipGeneration::G8);
    NicTxQue* tx = Egress(0, G7NIC_QUE_TX_ETH | G7NIC_QUE_ACTIVE);
    // Covers the stop on its own first: this result must also mark the firmware as failed.
    mailboxResult_ = -5;
    EXPECT_EQ(_NicStopQue(&tx->Header), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(nic()->FirmwareState, G7NIC_FW_STATE_ERROR);
    EXPECT_EQ(Traced("failed -5"), 1u);

    // The stop's failure does not keep the free from being sent; the free's does fail.
    nic()->FirmwareState = G7NIC_FW_STATE_OK;
    mailbox_.clear();
    mailboxResult_ = -16;
    EXPECT_EQ(_NicDisableQue(&tx->Header), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mailbox_.size(), 2u);
    // The queue stays marked active because the free was refused; the flag is cleared only after
    // the firmware has accepted it.
    EXPECT_NE(tx->Header.Flags & G7NIC_QUE_ACTIVE, 0u);
    EXPECT_EQ(nic()->FirmwareState, G7NIC_FW_STATE_OK);
    // One message for the refused stop and one for the refused free.
    EXPECT_EQ(Traced("failed -16"), 2u);
}

}  // namespace
}  // namespace nictest
