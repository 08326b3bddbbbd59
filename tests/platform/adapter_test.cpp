// The simulated adapter driven as a driver drives it: rings in common buffers of its
// DMA adapter, mailbox commands built byte by byte, doorbells through the register
// accessors, interrupts through connected service routines or the bus-owned routine.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "g7/adapter.h"
#include "g7_formats.h"
#include "g7_rdma_formats.h"
#include "g7/bus.h"
#include "g7/hw.h"
#include "g7/iomgr.h"
#include "g7/machine.h"
#include "wdm.h"
#include "sim_dma_buffers.h"

namespace {

// Stores the high byte first whatever the host's byte order, and needs no alignment: 0x0120
// becomes the bytes 01 20. Commands, free-list entries and work-request headers are all written
// through these helpers, so the tests never depend on a struct layout.
void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// Splits the value and writes the high half first, so 0x10B00200 is stored as 10 B0 02 00.
void Put32(uint8_t* p, uint32_t v)
{
    Put16(p, static_cast<uint16_t>(v >> 16));
    Put16(p + 2, static_cast<uint16_t>(v));
}
void Put64(uint8_t* p, uint64_t v)
{
    Put32(p, static_cast<uint32_t>(v >> 32));
    Put32(p + 4, static_cast<uint32_t>(v));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The cast comes before the shift because a 16-bit value promotes to a signed int, and one with
// its top bit set would be shifted into the sign.
uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }
uint64_t Get64(const uint8_t* p) { return static_cast<uint64_t>(Get32(p)) << 32 | Get32(p + 4); }

// Flags for the first word of a mailbox command, placed by Header. They lie clear of the opcode in
// bits 24 and up and of the function number from bit 8.
constexpr uint32_t kRequest = 0x00800000, kWrite = 0x00200000, kExecute = 0x00100000;
// Actions for the second word of a command. They share that word with the command length in its
// low bits, so Header can simply OR the two.
constexpr uint32_t kAllocate = 0x80000000, kFree = 0x40000000, kStart = 0x10000000, kStop = 0x08000000;
// Must agree with pf_number in the adapter's configuration: a command naming another function is
// refused with -22.
constexpr uint8_t kPf = 2;

using simtest::Buffer;

// The ids are those of the firmware's reply. Commands and doorbells take qid, while a bus-owned
// interrupt is registered under absolute_id, and the two differ. fl0 and fl1 read 0xffff when the
// queue was made without that free list.
struct Ingress {
    USHORT qid, absolute_id, fl0, fl1;
    Buffer ring, fl0_ring, fl1_ring;
    ULONG entries;
};

// Both ids are 20-bit values cut out of the answered command. The ring is one 64-byte unit longer
// than entries says, because a status page follows the last descriptor.
struct Egress {
    ULONG qid, absolute_id;
    Buffer ring;
    ULONG entries;
};

// irql starts at -1, which no IRQL equals, so a routine that never ran cannot pass for one that
// ran at PASSIVE_LEVEL. Both fields are atomic so that a test can read them while a service
// routine writes.
struct IsrProbe {
    std::atomic<int> calls{0};
    std::atomic<int> irql{-1};
};

// Records the level before raising the count, so whoever sees the new count also sees the level
// that belongs to it. The context is the probe of one line, which is how a test tells the lines
// apart.
BOOLEAN CountingIsr(PKINTERRUPT, PVOID context)
{
    auto* probe = static_cast<IsrProbe*>(context);
    probe->irql = KeGetCurrentIrql();
    probe->calls++;
    return TRUE;
}

// Gives each test a started adapter on a machine of its own and turns whatever the machine reports
// at shutdown into test failures. A test that needs other settings changes config_ and calls
// Restart before it creates queues, since queues and buffers do not survive it.
class SimAdapterTest : public ::testing::Test {
protected:
    // Declared first because scope_ is built from it, and because members are destroyed in reverse
    // order, so the machine outlasts everything made on it.
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    g7::SimAdapterConfig config_ = DefaultConfig();
    std::unique_ptr<g7::SimAdapter> adapter_;
    // Borrowed from adapter_ and valid only as long as that adapter; Start fetches it again for
    // each new one.
    PDMA_ADAPTER dma_ = nullptr;
    simtest::DmaBuffers dma_buffers_;
    std::unique_ptr<g7::PlatformDevice> device_;
    // Filled only after a successful connect, so TearDown disconnects exactly the objects that
    // exist.
    std::vector<PKINTERRUPT> interrupts_;
    // One probe per interrupt line, indexed by message number in ConnectLines, which therefore
    // must not be asked for more than four lines.
    IsrProbe probe_[4];

    static g7::SimAdapterConfig DefaultConfig()
    {
        g7::SimAdapterConfig c{};
        c.chip = g7::ChipGeneration::G9;
        c.pf_number = kPf;
        return c;
    }

    void SetUp() override { Start(); }

    // Allocation goes through the DMA adapter of the current simulated adapter, so dma_buffers_
    // has to be pointed at the new one before a test calls Alloc.
    void Start()
    {
        adapter_ = std::make_unique<g7::SimAdapter>(machine_, config_);
        dma_ = adapter_->dma_adapter();
        dma_buffers_.Use(dma_);
    }

    // A new adapter with the current config_; the old one's buffers go first.
    void Restart()
    {
        // The buffers came from the old adapter's DMA adapter and must be returned while it still
        // exists. The interrupt device is not handed to the new adapter, so ConnectLines belongs
        // after a Restart.
        dma_buffers_.FreeAll();
        adapter_.reset();
        Start();
    }

    // Takes things down from the users to the used: service routines first, while their device and
    // probes still exist, then the lines, the buffers, the adapter and the device. The machine is
    // shut down last, so that its findings are about what was really left behind.
    void TearDown() override
    {
        for (PKINTERRUPT i : interrupts_) {
            IO_DISCONNECT_INTERRUPT_PARAMETERS p{};
            // The disconnect names the same version the connect used, which tells the call which
            // form of the parameters it is given.
            p.Version = CONNECT_FULLY_SPECIFIED_GROUP;
            p.ConnectionContext.InterruptObject = i;
            IoDisconnectInterruptEx(&p);
        }
        // Only tests that called ConnectLines have a device.
        if (device_) g7::DeleteInterruptLines(device_->device());
        dma_buffers_.FreeAll();
        adapter_.reset();
        device_.reset();
        auto findings = machine_.Shutdown();
        for (const auto& f : findings) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    Buffer Alloc(ULONG length) { return dma_buffers_.Alloc(length); }
    void FreeNow(const Buffer& b) { dma_buffers_.Free(b); }

    // Fills the two words that open each command. For a 64-byte allocate-and-start with opcode
    // 0x10 they are 0x10B00200 and 0x90000004: opcode, flags and function 2, then the actions and
    // a length of four 16-byte units.
    static void Header(uint8_t* cmd, uint8_t opcode, uint32_t action, ULONG length)
    {
        // An allocate carries the write flag and is refused without it; stop and free commands go
        // without it.
        const uint32_t flags = action & kAllocate ? kRequest | kWrite | kExecute : kRequest | kExecute;
        Put32(cmd, static_cast<uint32_t>(opcode) << 24 | flags | kPf << 8);
        // The length is counted in units of 16 bytes and has to match the length given to the
        // mailbox, or the command is refused.
        Put32(cmd + 4, action | length / 16);
    }

    // The 64-byte allocate command of an ingress queue with up to two free lists
    // (free-list sizes multiples of 8).
    std::vector<uint8_t> IngressCommand(const Buffer& ring, ULONG entries, ULONG interrupt, bool forwarded,
                                        const Buffer* fl0, ULONG fl0_entries, const Buffer* fl1, ULONG fl1_entries)
    {
        // Starts as zeros, so the block of a free list that is not asked for stays zero and the
        // reply gives 0xffff for it.
        std::vector<uint8_t> cmd(64, 0);
        Header(cmd.data(), 0x10, kAllocate | kStart, 64);
        Put32(&cmd[0x10], 5u << 16 | (forwarded ? 0x8000u : 0u) | 0x1000u | (interrupt & 0xfff));
        Put16(&cmd[0x14], static_cast<uint16_t>((1 | 4) << 12 | 2));
        Put16(&cmd[0x16], static_cast<uint16_t>(entries));
        // The adapter reaches memory by bus address; a virtual address here is answered with -14.
        Put64(&cmd[0x18], ring.bus);
        if (fl0) {
            Put32(&cmd[0x20], 0x09000000u | 0x801u | 2u << 20 | 4u);
            Put16(&cmd[0x24], 0x0120);
            // The size is in units of eight 8-byte entries, with one unit more for the status
            // page: 64 entries give 9, which is 576 bytes and matches what CreateIngress
            // allocates. A count that is not a multiple of 8 would be rounded down.
            Put16(&cmd[0x26], static_cast<uint16_t>(fl0_entries / 8 + 1));
            Put64(&cmd[0x28], fl0->bus);
        }
        if (fl1) {
            Put32(&cmd[0x30], 4);
            Put16(&cmd[0x34], 0x01b0);
            Put16(&cmd[0x36], static_cast<uint16_t>(fl1_entries / 8 + 1));
            Put64(&cmd[0x38], fl1->bus);
        }
        return cmd;
    }

    // Allocates the rings, sends the command and collects the ids. The mailbox result is checked
    // with EXPECT, so after a refusal the test goes on with ids of zero.
    Ingress CreateIngress(ULONG entries, ULONG fl0_entries = 0, ULONG fl1_entries = 0, ULONG interrupt = 0,
                          bool forwarded = false)
    {
        Ingress q{};
        q.entries = entries;
        // No room is added here, because the status entry is the last of the counted entries. A
        // queue of 128 entries therefore starts with 127 credits.
        q.ring = Alloc(entries * 64);
        // The extra 64 bytes are the status page, where the adapter writes its consumer index.
        if (fl0_entries) q.fl0_ring = Alloc(fl0_entries * 8 + 64);
        if (fl1_entries) q.fl1_ring = Alloc(fl1_entries * 8 + 64);
        auto cmd = IngressCommand(q.ring, entries, interrupt, forwarded, fl0_entries ? &q.fl0_ring : nullptr,
                                  fl0_entries, fl1_entries ? &q.fl1_ring : nullptr, fl1_entries);
        // Ingress commands are answered in a buffer of their own, and are refused without one;
        // egress commands are answered in place.
        uint8_t reply[64] = {};
        EXPECT_EQ(adapter_->FirmwareMailbox(cmd.data(), 64, reply), 0);
        q.absolute_id = Get16(reply + 0x08);
        q.qid = Get16(reply + 0x0a);
        q.fl0 = Get16(reply + 0x0c);
        q.fl1 = Get16(reply + 0x0e);
        return q;
    }

    // Serves three opcodes: 0x12 for Ethernet, 0x13 for control and 0x21 for offload queues. Only
    // the Ethernet command is 48 bytes long, as it names its interface in an extra block.
    std::vector<uint8_t> EgressCommand(uint8_t opcode, const Buffer& ring, ULONG entries, ULONG update_iq,
                                       ULONG completion_iq = 0)
    {
        const ULONG length = opcode == 0x12 ? 48 : 32;
        std::vector<uint8_t> cmd(length, 0);
        Header(cmd.data(), opcode, kAllocate | kStart, length);
        // Sits in the top 12 bits, leaving the low 20 bits of the same word for the queue id the
        // firmware writes back.
        if (opcode == 0x13) Put32(&cmd[0x08], completion_iq << 20);
        Put32(&cmd[0x10], (opcode == 0x12 ? 0x00300000u : 0x00700000u) | 1u << 16 | update_iq);
        // The size counts the status page too, so 256 descriptors are announced as 257.
        Put32(&cmd[0x14], (opcode == 0x12 ? 0x01350000u : 0x013d0000u) | (entries + 1));
        Put64(&cmd[0x18], ring.bus);
        if (opcode == 0x12) Put32(&cmd[0x20], 0xc0000000u | 5u << 16);
        return cmd;
    }

    Egress CreateEgress(uint8_t opcode, ULONG entries, ULONG update_iq, ULONG completion_iq = 0)
    {
        Egress q{};
        q.entries = entries;
        q.ring = Alloc(entries * 64 + 64);
        // The command must stay alive and writable across the call, since the firmware overwrites
        // its words at 0x08 and 0x0c with the new ids.
        auto cmd = EgressCommand(opcode, q.ring, entries, update_iq, completion_iq);
        EXPECT_EQ(adapter_->FirmwareMailbox(cmd.data(), static_cast<ULONG>(cmd.size()), nullptr), 0);
        // The mask drops the upper bits, which in a control queue's command still hold the
        // completion queue.
        q.qid = Get32(&cmd[0x08]) & 0xfffff;
        q.absolute_id = Get32(&cmd[0x0c]) & 0xfffff;
        return q;
    }

    // Returns the mailbox result unchecked, so that a test can expect a refusal as well as a
    // success. The caller picks the action; stopping leaves the queue in place, and freeing
    // removes it.
    int StopOrFree(uint8_t opcode, uint32_t action, ULONG qid, USHORT fl0 = 0xffff)
    {
        const ULONG length = opcode == 0x10 ? 64 : opcode == 0x12 ? 48 : 32;
        std::vector<uint8_t> cmd(length, 0);
        Header(cmd.data(), opcode, action, length);
        uint8_t reply[64] = {};
        if (opcode == 0x10) {
            Put16(&cmd[0x0a], static_cast<uint16_t>(qid));
            // 0xffff stands for no free list. The second list is never named, yet freeing the
            // ingress queue removes it as well.
            Put16(&cmd[0x0c], fl0);
            Put16(&cmd[0x0e], 0xffff);
        } else {
            Put32(&cmd[0x08], qid);
        }
        return adapter_->FirmwareMailbox(cmd.data(), length, opcode == 0x10 ? reply : nullptr);
    }

    // Gives the address of one word in the queue's own doorbell segment: 8 for egress queues and
    // free lists, 0x14 for an ingress queue's update. The queue must exist at the time of the
    // call.
    volatile ULONG* Doorbell(ULONG qid, bool ingress, ULONG within)
    {
        ULONG64 offset = 0;
        // A value the call should not give back, so an output left unwritten fails the check for
        // zero below.
        ULONG id_in_page = 99;
        EXPECT_EQ(adapter_->QueueDoorbellOffset(qid, ingress, &offset, &id_in_page), 0);
        EXPECT_EQ(id_in_page, 0u);
        return reinterpret_cast<volatile ULONG*>(adapter_->doorbell_window() + offset + within);
    }

    // An ingress update word: consumed | count enable << 12 | timer index << 13.
    void Update(ULONG iq, ULONG consumed, ULONG timer_index, bool count_enable = false)
    {
        // Keeps the test's ring accesses ahead of the doorbell that tells the adapter entries are
        // consumed.
        KeMemoryBarrier();
        // Timer indexes 0 to 5 arm the queue with a holdoff time, 6 arms it to interrupt at once,
        // and 7 only returns entries. consumed must stay below 4096 or it runs into the count bit.
        // One entry returned with index 5 and counting gives 0xB001.
        WRITE_REGISTER_ULONG(Doorbell(iq, true, 0x14), consumed | (count_enable ? 0x1000u : 0u) | timer_index << 13);
        KeMemoryBarrier();
    }

    volatile ULONG* Register(ULONG offset)
    {
        return reinterpret_cast<volatile ULONG*>(adapter_->register_window() + offset);
    }

    // Interrupt lines on a device of their own, each with a counting service routine.
    void ConnectLines(ULONG count)
    {
        device_ = std::make_unique<g7::PlatformDevice>();
        g7::CreateInterruptLines(device_->device(), count, 8);
        adapter_->SetInterruptDevice(device_->device(), count);
        for (ULONG m = 0; m < count; m++) {
            PKINTERRUPT object = nullptr;
            IO_CONNECT_INTERRUPT_PARAMETERS p{};
            p.Version = CONNECT_FULLY_SPECIFIED_GROUP;
            p.FullySpecified.PhysicalDeviceObject = device_->device();
            // The connect writes the interrupt object through this pointer, so object is only
            // meaningful after the call succeeds.
            p.FullySpecified.InterruptObject = &object;
            p.FullySpecified.ServiceRoutine = CountingIsr;
            // Each line reports to its own probe, which lets a test prove that an interrupt came
            // in on the right line and on no other.
            p.FullySpecified.ServiceContext = &probe_[m];
            p.FullySpecified.SynchronizeIrql = g7::InterruptIrql(device_->device(), m);
            p.FullySpecified.Irql = g7::InterruptIrql(device_->device(), m);
            p.FullySpecified.ShareVector = TRUE;
            p.FullySpecified.Vector = g7::InterruptVector(device_->device(), m);
            p.FullySpecified.InterruptMode = LevelSensitive;
            p.FullySpecified.ProcessorEnableMask = 1;
            // A failed ASSERT leaves only this helper, not the calling test. Lines connected
            // before it are already in interrupts_ and are still disconnected.
            ASSERT_EQ(IoConnectInterruptEx(&p), STATUS_SUCCESS);
            interrupts_.push_back(object);
        }
    }

    // Taking the array by reference makes the compiler reject a buffer of another size. Bit 0x80
    // of byte 56 stays clear because the adapter sets the generation itself when it writes the
    // entry.
    static void CplEntry(uint8_t (&entry)[64], uint8_t opcode)
    {
        std::memset(entry, 0, 64);
        entry[0] = opcode;
        entry[8] = opcode;
        entry[56] = 0x10;
    }

    // Belongs at a point where no fault has been provoked on purpose, since it reports every one
    // recorded since the adapter was built.
    void ExpectNoFaults()
    {
        for (const auto& f : adapter_->Faults()) ADD_FAILURE() << "device fault: " << f;
    }
};

// --- Mailbox ----------------------------------------------------------------------

TEST_F(SimAdapterTest, MailboxCreatesEveryQueueKindAndAnswersWhereTheFirmwareDoes)
{
    Ingress event = CreateIngress(64);
    Ingress rx = CreateIngress(128, 64, 32, 3);
    EXPECT_NE(event.qid, rx.qid);
    EXPECT_NE(rx.absolute_id, rx.qid);
    EXPECT_EQ(event.fl0, 0xffff);
    EXPECT_EQ(event.fl1, 0xffff);
    EXPECT_NE(rx.fl0, 0xffff);
    EXPECT_NE(rx.fl1, 0xffff);
    EXPECT_NE(rx.fl0, rx.fl1);

    auto info = adapter_->Queue(g7::SimQueueKind::Ingress, rx.qid);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->absolute_id, rx.absolute_id);
    EXPECT_EQ(info->entries, 128u);
    EXPECT_EQ(info->ring_bus_address, rx.ring.bus);
    EXPECT_EQ(info->interrupt_index, 3u);
    EXPECT_FALSE(info->forwarded);
    EXPECT_EQ(info->vi, 5u);
    EXPECT_EQ(info->channel, 1u);
    // One less than the ring size, as the status entry is never handed out.
    EXPECT_EQ(info->credits, 127u);
    auto fl0 = adapter_->Queue(g7::SimQueueKind::FreeList, rx.fl0);
    ASSERT_TRUE(fl0);
    EXPECT_EQ(fl0->entries, 64u);
    EXPECT_EQ(fl0->owner_iq, rx.qid);
    EXPECT_EQ(fl0->fetch_settings, 0x0120);
    EXPECT_EQ(adapter_->Queue(g7::SimQueueKind::FreeList, rx.fl1)->entries, 32u);

    // Egress commands are answered in place; the control queue keeps its completion
    // queue in the top 12 bits of the word that carries the reply.
    Buffer ctrl_ring = Alloc(32 * 64 + 64);
    // Built by hand instead of through CreateEgress, because the whole answered word is needed to
    // see that the completion queue survived in its upper bits.
    auto ctrl_cmd = EgressCommand(0x13, ctrl_ring, 32, event.qid, rx.qid);
    ASSERT_EQ(adapter_->FirmwareMailbox(ctrl_cmd.data(), 32, nullptr), 0);
    const ULONG ctrl_qid = Get32(&ctrl_cmd[0x08]) & 0xfffff;
    EXPECT_EQ(Get32(&ctrl_cmd[0x08]) >> 20, rx.qid);
    auto ctrl = adapter_->Queue(g7::SimQueueKind::ControlEgress, ctrl_qid);
    ASSERT_TRUE(ctrl);
    EXPECT_EQ(ctrl->absolute_id, Get32(&ctrl_cmd[0x0c]) & 0xfffff);
    EXPECT_EQ(ctrl->completion_iq, rx.qid);
    EXPECT_EQ(ctrl->update_iq, event.qid);
    EXPECT_EQ(ctrl->entries, 32u);

    Egress eth = CreateEgress(0x12, 256, rx.qid);
    Egress ofld = CreateEgress(0x21, 64, event.qid);
    EXPECT_EQ(adapter_->Queue(g7::SimQueueKind::EthernetEgress, eth.qid)->update_iq, rx.qid);
    EXPECT_EQ(adapter_->Queue(g7::SimQueueKind::EthernetEgress, eth.qid)->vi, 5u);
    EXPECT_TRUE(adapter_->Queue(g7::SimQueueKind::OffloadEgress, ofld.qid));
    // Free lists and egress queues share one id space.
    EXPECT_NE(eth.qid, rx.fl0);
    EXPECT_NE(eth.qid, ofld.qid);
    // A lookup matches the kind as well as the id, so an Ethernet queue is not found as a control
    // queue.
    EXPECT_FALSE(adapter_->Queue(g7::SimQueueKind::ControlEgress, eth.qid));
    // Two ingress queues, two free lists and three egress queues.
    EXPECT_EQ(adapter_->Queues().size(), 7u);

    // Every queue gets a user-doorbell segment of its own.
    std::vector<ULONG64> offsets;
    for (auto [id, ingress] : {std::pair<ULONG, bool>{event.qid, true}, {rx.qid, true}, {rx.fl0, false},
                               {rx.fl1, false}, {ctrl_qid, false}, {eth.qid, false}, {ofld.qid, false}}) {
        ULONG64 offset = 0;
        ULONG in_page = 0;
        ASSERT_EQ(adapter_->QueueDoorbellOffset(id, ingress, &offset, &in_page), 0);
        EXPECT_NE(offset, 0u);
        EXPECT_LT(offset, adapter_->doorbell_window_size());
        // Compares with every offset seen so far, so a segment shared by any two queues is caught.
        for (ULONG64 o : offsets) EXPECT_NE(o, offset);
        offsets.push_back(offset);
    }

    // Stop then free, as teardown does; freeing an ingress queue frees its free lists.
    EXPECT_EQ(StopOrFree(0x12, kStop, eth.qid), 0);
    // A stopped queue can still be looked up; only the free that follows takes it away.
    EXPECT_FALSE(adapter_->Queue(g7::SimQueueKind::EthernetEgress, eth.qid)->started);
    EXPECT_EQ(StopOrFree(0x12, kFree, eth.qid), 0);
    EXPECT_EQ(StopOrFree(0x13, kStop, ctrl_qid), 0);
    EXPECT_EQ(StopOrFree(0x13, kFree, ctrl_qid), 0);
    // Freed while still started, which the firmware accepts too.
    EXPECT_EQ(StopOrFree(0x21, kFree, ofld.qid), 0);
    EXPECT_EQ(StopOrFree(0x10, kStop, rx.qid, rx.fl0), 0);
    EXPECT_FALSE(adapter_->Queue(g7::SimQueueKind::Ingress, rx.qid)->started);
    EXPECT_EQ(StopOrFree(0x10, kFree, rx.qid, rx.fl0), 0);
    EXPECT_EQ(StopOrFree(0x10, kStop, event.qid), 0);
    EXPECT_EQ(StopOrFree(0x10, kFree, event.qid), 0);
    EXPECT_TRUE(adapter_->Queues().empty());
    // Five commands created the queues and nine stopped or freed them.
    EXPECT_EQ(adapter_->MailboxLog().size(), 14u);
    ExpectNoFaults();
}

TEST_F(SimAdapterTest, MalformedCommandsAreRefusedAndRecordedAsFaults)
{
    // The one good queue. It is a valid target for updates in the cases below, and the only queue
    // that may exist after each of them.
    Ingress event = CreateIngress(64);
    // Room for 64 descriptors and the status page, 4160 bytes. The last case announces 65
    // descriptors and so 66 units, 4224 bytes, which runs past the end.
    Buffer ring = Alloc(64 * 64 + 64);
    struct Case {
        const char* what;
        // Called inside the loop rather than stored as bytes, so each case gets a fresh command
        // that the firmware may overwrite.
        std::function<std::vector<uint8_t>()> build;
        bool with_reply;
        int result;
    };
    // Each case takes a command that would succeed and spoils one thing, so a refusal has a single
    // cause. Results are -22 for a malformed command and -14 for a ring address the adapter cannot
    // use.
    const Case cases[] = {
        {"unknown opcode", [&] { auto c = IngressCommand(ring, 64, 0, false, nullptr, 0, nullptr, 0); c[0] = 0x11; return c; },
         true, -22},
        {"length unit does not match", [&] { auto c = IngressCommand(ring, 64, 0, false, nullptr, 0, nullptr, 0); c[7] = 3; return c; },
         true, -22},
        {"another PF", [&] { auto c = IngressCommand(ring, 64, 0, false, nullptr, 0, nullptr, 0); c[2] = kPf + 1; return c; },
         true, -22},
        {"allocate without the write flag",
         [&] { auto c = EgressCommand(0x12, ring, 64, event.qid); Put32(&c[0], 0x12u << 24 | kRequest | kExecute | kPf << 8); return c; },
         false, -22},
        {"allocate without start",
         [&] { auto c = EgressCommand(0x21, ring, 64, event.qid); Put32(&c[4], kAllocate | 2); return c; }, false, -22},
        {"updates to an ingress queue that does not exist", [&] { return EgressCommand(0x12, ring, 64, 200); }, false, -22},
        {"ingress command without the always-set bit",
         [&] { auto c = IngressCommand(ring, 64, 0, false, nullptr, 0, nullptr, 0); c[0x12] &= ~0x10; return c; }, true, -22},
        {"ingress command without a reply buffer",
         [&] { return IngressCommand(ring, 64, 0, false, nullptr, 0, nullptr, 0); }, false, -22},
        {"a virtual address for the ring",
         [&] { auto c = EgressCommand(0x12, ring, 64, event.qid); Put64(&c[0x18], reinterpret_cast<ULONG64>(ring.va)); return c; },
         false, -14},
        {"a ring larger than its buffer", [&] { return EgressCommand(0x12, ring, 65, event.qid); }, false, -14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto cmd = c.build();
        uint8_t reply[64] = {};
        // Taken before the call, so the check is for exactly one new fault per case rather than a
        // running total.
        const size_t faults = adapter_->Faults().size();
        EXPECT_EQ(adapter_->FirmwareMailbox(cmd.data(), static_cast<ULONG>(cmd.size()), c.with_reply ? reply : nullptr),
                  c.result);
        EXPECT_EQ(adapter_->Faults().size(), faults + 1);
        EXPECT_EQ(adapter_->Queues().size(), 1u);
    }
    // Stop and free of queues the firmware never made.
    EXPECT_EQ(StopOrFree(0x10, kStop, 77), -22);
    // The id exists, but as an ingress queue, and that does not let it be freed as an Ethernet
    // one.
    EXPECT_EQ(StopOrFree(0x12, kFree, event.qid), -22);
    EXPECT_EQ(adapter_->Faults().size(), std::size(cases) + 2);
}

TEST_F(SimAdapterTest, InjectedMailboxFailuresAnswerWithoutCreatingAnything)
{
    for (int result : {-110, -5}) {
        // Lets one command through and then fails one. CreateIngress uses up the pass, so the
        // hand-built command is the one that gets the injected result.
        adapter_->InjectMailboxFailure(result, 1, 1);
        Ingress first = CreateIngress(16);  // the skipped one
        Buffer ring = Alloc(16 * 64);
        auto cmd = IngressCommand(ring, 16, 0, false, nullptr, 0, nullptr, 0);
        uint8_t reply[64] = {};
        EXPECT_EQ(adapter_->FirmwareMailbox(cmd.data(), 64, reply), result);
        EXPECT_EQ(adapter_->Queues().size(), 1u);
        // A command that fails by injection is still logged, byte for byte.
        EXPECT_EQ(adapter_->MailboxLog().back(), cmd);
        // Succeeding here shows the injection is used up, and it leaves no queue for the next
        // round of the loop.
        EXPECT_EQ(StopOrFree(0x10, kFree, first.qid), 0);
    }
    // An injected failure is not the driver's mistake and is not recorded as a fault.
    ExpectNoFaults();
}

TEST_F(SimAdapterTest, FirmwareParameters)
{
    Ingress rx = CreateIngress(32, 16);
    ULONG id = 0x01020000, value = 0;
    EXPECT_EQ(adapter_->QueryFirmwareParams(1, &id, &value), 0);
    EXPECT_NE(value, 0u);

    // The upper half picks the parameter and the low bits name the queue: the first sets the
    // packet count index, the second the congestion setting.
    const ULONG ids[2] = {0x04010000u | rx.qid, 0x04200000u | rx.qid};
    const ULONG values[2] = {2, 0x00100004};
    EXPECT_EQ(adapter_->SetFirmwareParams(2, ids, values), 0);
    auto info = adapter_->Queue(g7::SimQueueKind::Ingress, rx.qid);
    EXPECT_EQ(info->packet_count_index, 2u);
    EXPECT_EQ(info->congestion, 0x00100004u);

    // A bad entry refuses the whole request.
    const ULONG bad_ids[2] = {0x04010000u | rx.qid, 0x04010000u | 99};
    // Both values are acceptable, so the refusal comes from queue 99, which does not exist. The
    // index still being 2 afterwards shows that the good first entry was not applied either.
    const ULONG bad_values[2] = {1, 1};
    EXPECT_EQ(adapter_->SetFirmwareParams(2, bad_ids, bad_values), -22);
    const ULONG index_4 = 4;
    EXPECT_EQ(adapter_->SetFirmwareParams(1, ids, &index_4), -22);
    EXPECT_EQ(adapter_->Queue(g7::SimQueueKind::Ingress, rx.qid)->packet_count_index, 2u);

    adapter_->InjectParamsFailure(-110);
    // The injected failure is spent on one request; the next succeeds.
    EXPECT_EQ(adapter_->QueryFirmwareParams(1, &id, &value), -110);
    EXPECT_EQ(adapter_->QueryFirmwareParams(1, &id, &value), 0);
    ExpectNoFaults();
}

// --- Rings ------------------------------------------------------------------------

TEST_F(SimAdapterTest, IngressEntriesCarryTheGenerationBitAndWrapBeforeTheStatusEntry)
{
    Ingress q = CreateIngress(8);
    uint8_t entry[64];
    int written = 0;
    // Three passes: generations 1, 0, 1. Entry 7 is the status entry and stays untouched.
    for (int pass = 0; pass < 3; pass++) {
        for (int i = 0; i < 7; i++) {
            CplEntry(entry, 0x23);
            // A running number, so that a slot still holding an entry from an earlier pass is
            // recognised.
            entry[20] = static_cast<uint8_t>(written);
            ASSERT_TRUE(adapter_->PostIngressEntry(q.qid, entry)) << "pass " << pass << " entry " << i;
            const uint8_t* slot = q.ring.va + i * 64;
            EXPECT_EQ(slot[20], written);
            // The ring starts as zeros, so the first pass has to write a 1 for a new entry to
            // differ from an unused slot. The bit then flips on every wrap, which lets the driver
            // tell fresh entries from the last pass's.
            EXPECT_EQ(slot[56] & 0x80, pass % 2 == 0 ? 0x80 : 0x00);
            EXPECT_EQ(slot[56] & 0x30, 0x10);
            written++;
        }
        // Out of credit: nothing is written until the driver returns entries.
        CplEntry(entry, 0x23);
        EXPECT_FALSE(adapter_->PostIngressEntry(q.qid, entry));
        EXPECT_EQ(adapter_->IngressCredits(q.qid), 0u);
        // Index 7 returns the seven entries without arming the queue, so no interrupt gets mixed
        // into this test.
        Update(q.qid, 7, 7);
        EXPECT_EQ(adapter_->IngressCredits(q.qid), 7u);
    }
    for (int b = 0; b < 64; b++) EXPECT_EQ(q.ring.va[7 * 64 + b], 0);
    ExpectNoFaults();
}

TEST_F(SimAdapterTest, ReturningMoreEntriesThanWrittenIsAFault)
{
    Ingress q = CreateIngress(16);
    uint8_t entry[64];
    CplEntry(entry, 0x23);
    ASSERT_TRUE(adapter_->PostIngressEntry(q.qid, entry));
    Update(q.qid, 2, 7);
    ASSERT_EQ(adapter_->Faults().size(), 1u);
    EXPECT_NE(adapter_->Faults()[0].find("returns 2 entries"), std::string::npos);
    // One of 15 credits was in use. The bad return brings the queue back to its full 15 and not to
    // 16, which would let the adapter write over an unread slot.
    EXPECT_EQ(adapter_->IngressCredits(q.qid), 15u);
}

TEST_F(SimAdapterTest, FreeListBuffersAreTakenInOrderWithTheirSizeIndexAndNeverPastTheCredits)
{
    // The doorbell writes in this test carry this bit beside the count. The adapter reads its
    // settings when it is built, hence the Restart.
    config_.free_list_doorbell_mask = 0x40000000;
    Restart();
    Ingress q = CreateIngress(32, 16);
    std::vector<Buffer> buffers;
    for (ULONG i = 0; i < 16; i++) {
        buffers.push_back(Alloc(4096));
        // The size index travels in the low bits of the address, which an aligned buffer leaves at
        // zero.
        Put64(q.fl0_ring.va + i * 8, buffers[i].bus | (i % 3));  // size indexes 0, 1, 2
    }
    volatile ULONG* doorbell = Doorbell(q.fl0, false, 8);
    // The set-up doorbell announces (N-1)>>3 units of 8 buffers.
    WRITE_REGISTER_ULONG(doorbell, ((16 - 1) >> 3) | 0x40000000);
    // (16 - 1) >> 3 is 1, one unit of 8 buffers, so only half of the filled slots are available
    // yet.
    EXPECT_EQ(adapter_->FreeListCredits(q.fl0), 8u);
    for (ULONG i = 0; i < 8; i++) {
        auto b = adapter_->TakeFreeListBuffer(q.fl0);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->slot, i);
        EXPECT_EQ(b->bus_address, buffers[i].bus);
        EXPECT_EQ(b->size_index, i % 3);
        EXPECT_EQ(b->capacity, config_.free_list_buffer_sizes[i % 3]);
        // The driver looks up buffer sizes in these registers, one per size index, so they have to
        // agree with what the adapter uses.
        EXPECT_EQ(READ_REGISTER_ULONG(Register(0x1044 + 4 * (i % 3))), b->capacity);
    }
    EXPECT_FALSE(adapter_->TakeFreeListBuffer(q.fl0));  // no credit left
    // Free-list status page: the adapter's consumer index at bytes 4-5.
    EXPECT_EQ(Get16(q.fl0_ring.va + 16 * 8 + 4), 8u);

    // Consumption wraps at the ring's 16 slots.
    WRITE_REGISTER_ULONG(doorbell, 1 | 0x40000000);
    // Slots 8 to 15. The next unit starts over at slot 0, and taking two of its buffers leaves 6
    // credits.
    for (ULONG i = 0; i < 8; i++) EXPECT_EQ(adapter_->TakeFreeListBuffer(q.fl0)->slot, 8 + i);
    WRITE_REGISTER_ULONG(doorbell, 1 | 0x40000000);
    for (ULONG i = 0; i < 2; i++) EXPECT_EQ(adapter_->TakeFreeListBuffer(q.fl0)->slot, i);
    ExpectNoFaults();

    // The adapter never holds every slot: two units on top of the 6 held overruns.
    WRITE_REGISTER_ULONG(doorbell, 2 | 0x40000000);
    // 6 held plus 16 would be 22 on 16 slots. The doorbell is refused as a whole, even though the
    // first of its two units would have fitted.
    EXPECT_EQ(adapter_->FreeListCredits(q.fl0), 6u);
    ASSERT_EQ(adapter_->Faults().size(), 1u);
    EXPECT_NE(adapter_->Faults()[0].find("exceeds the ring"), std::string::npos);
}

TEST_F(SimAdapterTest, ReceivedFrameLandsAtThePacketShiftOfTheNextBuffer)
{
    Ingress q = CreateIngress(32, 16);
    Buffer buffer = Alloc(2048);
    // Only slot 0 gets an address although the doorbell announces eight buffers; a single small
    // frame uses no more than that.
    Put64(q.fl0_ring.va, buffer.bus | 0);
    WRITE_REGISTER_ULONG(Doorbell(q.fl0, false, 8), 1);
    uint8_t frame[60];
    for (int i = 0; i < 60; i++) frame[i] = static_cast<uint8_t>(i + 1);
    uint8_t cpl[40] = {0x3B};
    // The frame length of 60, high byte first.
    cpl[14] = 0;
    cpl[15] = 60;
    ASSERT_TRUE(adapter_->PostReceiveBuffer(q.qid, q.fl0, frame, sizeof(frame), cpl));
    EXPECT_EQ(std::memcmp(buffer.va + config_.packet_shift, frame, sizeof(frame)), 0);
    const uint8_t* e = q.ring.va;
    EXPECT_EQ(e[8], 0x3B);
    // The low bits give the bytes used in the buffer, which include the packet shift ahead of the
    // frame, so the driver must skip it.
    EXPECT_EQ(Get32(e + 52), 0x80000000u | (config_.packet_shift + 60));
    EXPECT_EQ(e[56], 0x80);  // generation 1, payload in free-list buffers
    EXPECT_EQ(adapter_->FreeListCredits(q.fl0), 7u);
    ExpectNoFaults();
}

TEST_F(SimAdapterTest, EgressWorkRequestsAreConsumedWithStatusPageAndRequestedUpdates)
{
    for (bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped ? "wrapped in FW4" : "bare");
        config_.wrap_egress_updates = wrapped;
        // Builds a new adapter for each form, so queue ids, credits and ring contents start
        // afresh.
        Restart();
        Ingress rx = CreateIngress(64, 16);
        Egress eq = CreateEgress(0x21, 8, rx.qid);
        std::vector<std::vector<uint8_t>> seen;
        // Captures locals of this loop pass by reference, so no work request may be processed once
        // the pass has ended with this handler still installed.
        adapter_->SetEgressWorkRequestHandler(
            [&](g7::SimAdapter&, const g7::SimQueueInfo& q, const uint8_t* wr, ULONG length) {
                EXPECT_EQ(q.qid, eq.qid);
                seen.emplace_back(wr, wr + length);
            });
        // Work requests of 2, 3 (crossing the ring end at 8) and 1 descriptors; only
        // the second asks for an update.
        ULONG pidx = 0;
        // On 8 slots the producer index goes 0, 2, 7, 2, 3. The third request takes slots 7, 0 and
        // 1, so it crosses the ring end, and it is the one that carries the update flag.
        const struct {
            ULONG descriptors;
            uint32_t flags;
        } wrs[] = {{2, 0}, {5, 0}, {3, 0x40000000}, {1, 0}};
        ULONG updates = 0;
        for (const auto& w : wrs) {
            // Lengths are in 16-byte units, four to a 64-byte descriptor.
            const ULONG len16 = w.descriptors * 4;
            for (ULONG d = 0; d < w.descriptors; d++) {
                uint8_t* desc = eq.ring.va + ((pidx + d) % 8) * 64;
                // Gives each descriptor its own fill byte, so the order in which the adapter
                // joined them can be checked later. The first one then gets its header written
                // over the first 8 bytes.
                std::memset(desc, static_cast<int>(0x10 + d), 64);
                if (d == 0) {
                    Put32(desc, 0x08000000u);
                    Put32(desc + 4, w.flags | len16);
                }
            }
            pidx = (pidx + w.descriptors) % 8;
            // The descriptors must be in memory before the doorbell, because the adapter reads
            // them as soon as it is rung.
            KeMemoryBarrier();
            WRITE_REGISTER_ULONG(Doorbell(eq.qid, false, 8), w.descriptors);
            KeMemoryBarrier();
            EXPECT_EQ(adapter_->EgressProducerIndex(eq.qid), pidx);
            // Status page: the hardware consumer index at bytes 4-5.
            EXPECT_EQ(Get16(eq.ring.va + 8 * 64 + 4), pidx);
            if (w.flags) {
                const uint8_t* e = rx.ring.va + updates * 64;
                // Wrapping moves the whole update 16 bytes along: its opcode from byte 0 to 16 and
                // its body from byte 8 to 24.
                const uint8_t* cpl = wrapped ? e + 24 : e + 8;
                if (wrapped) {
                    EXPECT_EQ(e[8], 0xC0);
                    EXPECT_EQ(e[9], 4);
                    EXPECT_EQ(e[16], 0xA5);
                } else {
                    EXPECT_EQ(e[0], 0xA5);
                }
                EXPECT_EQ(Get32(cpl) & 0x1ffff, eq.qid);
                EXPECT_EQ(Get16(cpl + 4), pidx);
                // Generation bit 0x80 together with entry type 0x10; the queue is still in its
                // first pass.
                EXPECT_EQ(e[56], 0x90);
                updates++;
            }
        }
        // The harness reads the ring as the driver wrote it, status page included.
        auto ring = adapter_->ReadRing(g7::SimQueueKind::OffloadEgress, eq.qid);
        // Eight descriptors and the status page.
        ASSERT_EQ(ring.size(), 9u * 64);
        EXPECT_EQ(std::memcmp(ring.data(), eq.ring.va, ring.size()), 0);
        ASSERT_EQ(seen.size(), 4u);
        // The handler receives the request as one contiguous block, although its descriptors lay
        // on both sides of the ring end.
        EXPECT_EQ(seen[2].size(), 3u * 64);
        EXPECT_EQ(seen[2][64 + 1], 0x11);   // second descriptor, at the ring start
        EXPECT_EQ(seen[2][128 + 1], 0x12);
        EXPECT_EQ(adapter_->IngressCredits(rx.qid), 63u - updates);
        EXPECT_EQ(adapter_->Queue(g7::SimQueueKind::OffloadEgress, eq.qid)->consumer_index, pidx);
        ExpectNoFaults();
    }
}

TEST_F(SimAdapterTest, EgressDoorbellsNeverOverrunTheRingAndADeadAdapterConsumesNothing)
{
    // Doorbells now only move the producer index, and nothing is consumed until ProcessEgress is
    // called. That lets requests pile up in the ring.
    config_.process_egress_on_doorbell = false;
    Restart();
    Ingress event = CreateIngress(16);
    Egress eq = CreateEgress(0x21, 8, event.qid);
    for (ULONG d = 0; d < 8; d++) Put32(eq.ring.va + d * 64 + 4, 4);  // one descriptor each
    WRITE_REGISTER_ULONG(Doorbell(eq.qid, false, 8), 5);
    EXPECT_EQ(adapter_->Queue(g7::SimQueueKind::OffloadEgress, eq.qid)->consumer_index, 0u);
    WRITE_REGISTER_ULONG(Doorbell(eq.qid, false, 8), 3);  // 8 in flight on 8 slots
    // Eight in flight would bring the producer index back to the consumer index, which looks the
    // same as an empty ring. The doorbell is refused and the index stays at 5.
    EXPECT_EQ(adapter_->EgressProducerIndex(eq.qid), 5u);
    ASSERT_EQ(adapter_->Faults().size(), 1u);
    EXPECT_EQ(adapter_->ProcessEgress(eq.qid), 5u);
    EXPECT_EQ(Get16(eq.ring.va + 8 * 64 + 4), 5u);

    // The kernel doorbell and the egress-context image that resync reads.
    WRITE_REGISTER_ULONG(Register(0x1B000), eq.qid << 15 | 2);
    // The queue id sits above bit 15 and the descriptor count below it, so a count of 2 moves the
    // index from 5 to 7.
    EXPECT_EQ(adapter_->EgressProducerIndex(eq.qid), 7u);
    uint8_t image[8];
    const ULONG base = READ_REGISTER_ULONG(Register(0x1084));
    // Each queue's context takes 24 bytes from the base the register gives. The producer index is
    // 16 bits wide, starting at bit 9 of the big-endian word at offset 8.
    ASSERT_EQ(adapter_->ReadMemory(base + 24 * eq.qid + 8, 8, image), 0);
    EXPECT_EQ((Get64(image) >> 9) & 0xffff, 7u);
    EXPECT_EQ(adapter_->KernelDoorbellLog(), std::vector<ULONG>{eq.qid << 15 | 2});
}

TEST_F(SimAdapterTest, RegisterWindowAnswersTheDriversRegisters)
{
    ULONG v = READ_REGISTER_ULONG(Register(0x1008));
    // Changes one two-bit field and writes the other bits back as read, the way a driver must
    // treat a shared register.
    WRITE_REGISTER_ULONG(Register(0x1008), (v & ~0x00300000u) | 0x00100000u);
    KeMemoryBarrier();
    EXPECT_EQ(READ_REGISTER_ULONG(Register(0x1008)) & 0x00300000u, 0x00100000u);
    for (ULONG i = 0; i < 6; i++) EXPECT_EQ(READ_REGISTER_ULONG(Register(0x7df0 + 4 * i)), config_.register_block_7df0[i]);
    ExpectNoFaults();
    // Doorbells are 32-bit stores; anything else at a doorbell is a fault.
    Ingress q = CreateIngress(16);
    // One access has the right place but the wrong width, the other the right width but the wrong
    // place; each is a fault of its own.
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(Doorbell(q.qid, true, 0x14)), 1);
    WRITE_REGISTER_ULONG(Doorbell(q.qid, true, 0x10), 1);
    EXPECT_EQ(adapter_->Faults().size(), 2u);
}

// --- Interrupts and holdoff ----------------------------------------------------------

TEST_F(SimAdapterTest, HoldoffTimerCountAndImmediateArmingOnVirtualTime)
{
    ConnectLines(4);
    Ingress q = CreateIngress(64, 0, 0, 2);
    IsrProbe& isr = probe_[2];
    uint8_t entry[64];
    CplEntry(entry, 0x23);

    // Timer index 1 (10 µs): nothing before the timer runs out.
    Update(q.qid, 0, 1);
    adapter_->PostIngressEntry(q.qid, entry);
    machine_.Advance(g7::Microseconds(9));
    EXPECT_EQ(isr.calls, 0);
    machine_.Advance(g7::Microseconds(2));
    EXPECT_EQ(isr.calls, 1);
    EXPECT_GT(isr.irql, DISPATCH_LEVEL);
    // Raising the interrupt disarms the queue, and only another update arms it again.
    EXPECT_FALSE(adapter_->Holdoff(q.qid)->armed);
    // Disarmed: more entries raise nothing until the driver re-arms.
    adapter_->PostIngressEntry(q.qid, entry);
    machine_.Advance(g7::Microseconds(500));
    EXPECT_EQ(isr.calls, 1);

    // Index 6: at once, for what was left unread too.
    Update(q.qid, 1, 6);
    // Two entries were written and one is returned, so one is still unread and the interrupt comes
    // with the update itself.
    EXPECT_EQ(isr.calls, 2);
    Update(q.qid, 1, 6);
    EXPECT_EQ(isr.calls, 2);  // nothing unread
    // The queue was armed but had nothing unread, so this entry raises the interrupt without
    // delay.
    adapter_->PostIngressEntry(q.qid, entry);
    EXPECT_EQ(isr.calls, 3);

    // Packet count: index 1 of the count table (4) with a long timer.
    const ULONG id = 0x04010000u | q.qid, index = 1;
    ASSERT_EQ(adapter_->SetFirmwareParams(1, &id, &index), 0);
    // Returns the last unread entry, so counting starts from zero and the fourth new entry is the
    // one that reaches the threshold, long before the 200 µs timer.
    Update(q.qid, 1, 5, true);
    for (int i = 0; i < 3; i++) adapter_->PostIngressEntry(q.qid, entry);
    EXPECT_EQ(isr.calls, 3);
    adapter_->PostIngressEntry(q.qid, entry);
    EXPECT_EQ(isr.calls, 4);

    // A timer that runs out with nothing unread leaves the queue armed: the next
    // entry raises at once.
    Update(q.qid, 4, 0);
    machine_.Advance(g7::Microseconds(50));
    EXPECT_EQ(isr.calls, 4);
    EXPECT_TRUE(adapter_->Holdoff(q.qid)->timer_expired);
    adapter_->PostIngressEntry(q.qid, entry);
    EXPECT_EQ(isr.calls, 5);

    // The GTS register reaches a queue by id as its update word does.
    WRITE_REGISTER_ULONG(Register(0x1B004), static_cast<ULONG>(q.qid) << 16 | 1 | 6 << 13);
    // The one unread entry was returned by this write, so it arms the queue without raising
    // anything.
    EXPECT_EQ(isr.calls, 5);
    adapter_->PostIngressEntry(q.qid, entry);
    EXPECT_EQ(isr.calls, 6);
    EXPECT_EQ(adapter_->GtsLog().size(), 1u);

    // Index 7 returns entries without arming.
    Update(q.qid, 1, 7);
    // With the queue unarmed, this entry waits however long the clock runs.
    adapter_->PostIngressEntry(q.qid, entry);
    machine_.Advance(g7::Microseconds(500));
    EXPECT_EQ(isr.calls, 6);
    EXPECT_EQ(adapter_->InterruptsRaised(q.qid), 6u);
    for (int m : {0, 1, 3}) EXPECT_EQ(probe_[m].calls, 0);
    ExpectNoFaults();
}

TEST_F(SimAdapterTest, ReArmingCancelsTheEarlierTimer)
{
    ConnectLines(1);
    Ingress q = CreateIngress(64);
    uint8_t entry[64];
    CplEntry(entry, 0x23);
    Update(q.qid, 0, 5);  // 200 µs
    adapter_->PostIngressEntry(q.qid, entry);
    machine_.Advance(g7::Microseconds(100));
    Update(q.qid, 0, 4);  // 100 µs from now
    // Both deadlines fall at 200 µs: 0 + 200 for the first timer and 100 + 100 for the second.
    // This stops at 199 µs, and the next step goes to 201, where exactly one interrupt may have
    // come.
    machine_.Advance(g7::Microseconds(99));
    EXPECT_EQ(probe_[0].calls, 0);
    machine_.Advance(g7::Microseconds(2));
    EXPECT_EQ(probe_[0].calls, 1);
    machine_.Advance(g7::Microseconds(300));
    EXPECT_EQ(probe_[0].calls, 1);
}

TEST_F(SimAdapterTest, EgressUpdateWithoutTheInterruptBitWaitsForTheQueuesNextInterrupt)
{
    ConnectLines(1);
    Ingress rx = CreateIngress(64, 16);
    Egress eq = CreateEgress(0x21, 16, rx.qid);
    Update(rx.qid, 0, 6);
    // The queue is armed to interrupt at once, yet this update only adds an unread entry, because
    // it does not ask for an interrupt.
    ASSERT_TRUE(adapter_->PostEgressUpdate(eq.qid, 3, false, false));
    EXPECT_EQ(probe_[0].calls, 0);
    EXPECT_EQ(adapter_->Holdoff(rx.qid)->unread, 1u);
    ASSERT_TRUE(adapter_->PostEgressUpdate(eq.qid, 4, true, true));
    EXPECT_EQ(probe_[0].calls, 1);
    // From a work request: bit 31 asks for the interrupt.
    Update(rx.qid, 2, 6);
    // Bit 30 alone asks for an update entry without an interrupt. The later request sets bits 30
    // and 31 and gets both.
    Put32(eq.ring.va + 4, 0x40000000u | 4);
    WRITE_REGISTER_ULONG(Doorbell(eq.qid, false, 8), 1);
    EXPECT_EQ(probe_[0].calls, 1);
    Put32(eq.ring.va + 64 + 4, 0xC0000000u | 4);
    WRITE_REGISTER_ULONG(Doorbell(eq.qid, false, 8), 1);
    EXPECT_EQ(probe_[0].calls, 2);
    ExpectNoFaults();
}

namespace {
struct BusProbe {
    std::atomic<int> calls{0};
    KIRQL irql = 0;
};
// Notes the level before the count, as CountingIsr does, but is reached through the adapter's own
// table of routines rather than a connected interrupt object.
BOOLEAN BusRoutine(PKINTERRUPT, PVOID context)
{
    auto* p = static_cast<BusProbe*>(context);
    p->irql = KeGetCurrentIrql();
    p->calls++;
    return TRUE;
}
}  // namespace

TEST_F(SimAdapterTest, BusOwnedInterruptsRunTheRoutineRegisteredForTheAbsoluteId)
{
    // Forwarded with 0x7f in the place of a line number; such a queue's interrupts go to the
    // routine registered under its absolute id.
    Ingress q = CreateIngress(32, 0, 0, 0x7f, true);
    EXPECT_TRUE(adapter_->Queue(g7::SimQueueKind::Ingress, q.qid)->forwarded);
    BusProbe probe;
    uint8_t entry[64];
    CplEntry(entry, 0x23);
    Update(q.qid, 0, 6);
    adapter_->PostIngressEntry(q.qid, entry);  // nobody registered: the interrupt is lost
    EXPECT_EQ(probe.calls, 0);
    adapter_->ConnectBusInterrupt(q.absolute_id, BusRoutine, &probe);
    // The entry posted earlier was never returned, so arming again is enough to raise the
    // interrupt without a new entry.
    Update(q.qid, 0, 6);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_GT(probe.irql, DISPATCH_LEVEL);
    adapter_->DisconnectBusInterrupt(q.absolute_id);
    Update(q.qid, 0, 6);
    EXPECT_EQ(probe.calls, 1);
    ExpectNoFaults();
}

// A queue forwarded to another of the function's ingress queues (as raw queues are to
// their provider's queue) and armed posts one notification entry there when an entry
// arrives, naming itself and that entry's index; unarmed it posts none.
TEST_F(SimAdapterTest, AQueueForwardedToAnIngressQueueNotifiesItThere)
{
    Ingress target = CreateIngress(32);
    // With forwarding set, the interrupt argument carries the id of the queue to be notified.
    Ingress raw = CreateIngress(16, 0, 0, target.qid, true);
    uint8_t entry[64];
    CplEntry(entry, 0x23);
    adapter_->PostIngressEntry(raw.qid, entry);  // not armed: nothing
    // The target ring starts as zeros, so a generation byte still at zero proves that nothing was
    // written to its first slot.
    EXPECT_EQ(target.ring.va[G7NIC_RSP_GEN_BYTE], 0);
    Update(raw.qid, 1, 6);
    adapter_->PostIngressEntry(raw.qid, entry);
    const uint8_t* note = target.ring.va;
    EXPECT_EQ(note[G7NIC_RSP_GEN_BYTE] & 0x30, G7NIC_RSP_TYPE_NOTIFY);
    EXPECT_EQ(Get32(note + G7NIC_RSP_NOTIFY_QUEUE), raw.qid);
    // The index is 1 because the entry posted before arming took slot 0.
    EXPECT_EQ(Get32(note + G7NIC_RSP_NOTIFY_WORD), G7NIC_RSP_NOTIFY_INDEX_VALID | 1u);
    adapter_->PostIngressEntry(raw.qid, entry);  // once per arming
    EXPECT_EQ(target.ring.va[64 + G7NIC_RSP_GEN_BYTE], 0);
    ExpectNoFaults();
}

TEST_F(SimAdapterTest, AStoppedFunctionIgnoresDoorbellsAndAFreedQueueFaultsThem)
{
    Ingress rx = CreateIngress(32, 16);
    Egress eq = CreateEgress(0x12, 16, rx.qid);
    // A request that asks for both an update and an interrupt, so any processing after the stop
    // would leave traces.
    Put32(eq.ring.va + 4, 0xC0000000u | 4);
    adapter_->StopFunction();
    // Stopping the function keeps the queues and their ids but marks all of them stopped.
    // Doorbells to them are then ignored without a fault, unlike those to a freed queue.
    for (const auto& q : adapter_->Queues()) EXPECT_FALSE(q.started);
    WRITE_REGISTER_ULONG(Doorbell(eq.qid, false, 8), 1);
    WRITE_REGISTER_ULONG(Doorbell(rx.fl0, false, 8), 1);
    Update(rx.qid, 0, 6);
    uint8_t entry[64];
    CplEntry(entry, 0x23);
    EXPECT_FALSE(adapter_->PostIngressEntry(rx.qid, entry));
    EXPECT_EQ(adapter_->EgressProducerIndex(eq.qid), 0u);
    EXPECT_EQ(adapter_->FreeListCredits(rx.fl0), 0u);
    EXPECT_FALSE(adapter_->Holdoff(rx.qid)->armed);
    ExpectNoFaults();

    // The address is taken before the free, because Doorbell checks that the queue exists.
    volatile ULONG* doorbell = Doorbell(eq.qid, false, 8);
    ASSERT_EQ(StopOrFree(0x12, kFree, eq.qid), 0);
    WRITE_REGISTER_ULONG(doorbell, 1);
    ASSERT_EQ(adapter_->Faults().size(), 1u);
    EXPECT_NE(adapter_->Faults()[0].find("does not exist"), std::string::npos);
}

// --- Messages and faults ----------------------------------------------------------

TEST_F(SimAdapterTest, PortRepliesGoToTheFirmwareEventQueue)
{
    Ingress event = CreateIngress(16);
    // Has a free list, so it must not be mistaken for the firmware event queue, which has none.
    CreateIngress(16, 16);
    ASSERT_EQ(adapter_->FirmwareEventQueue(), event.qid);
    ASSERT_TRUE(adapter_->PostPortReply(1, true, 25000, 3, 6));
    const uint8_t* e = event.ring.va;
    EXPECT_EQ(e[0], 0xE0);
    EXPECT_EQ(e[8], 0xE0);
    EXPECT_EQ(e[9], 0);
    EXPECT_EQ(e[16], 0x1b);
    // The low four bits carry the port number given to PostPortReply.
    EXPECT_EQ(e[19] & 0xf, 1);
    EXPECT_EQ(Get32(e + 24), 0x80000000u | 1u << 27 | 1u << 23 | 1u << 22 | 6u);
    EXPECT_EQ(e[56], 0x90);
}

TEST_F(SimAdapterTest, ABusAddressOutsideTheDmaRegistrationsIsAFaultNeverAHostAccess)
{
    Ingress q = CreateIngress(16, 16);
    // A virtual address where a bus address belongs: the adapter must not write it.
    std::vector<uint8_t> host(4096, 0xEE);
    // Stands in the free list where a bus address is expected. The 0xEE fill shows up any byte the
    // adapter might write there.
    Put64(q.fl0_ring.va, reinterpret_cast<ULONG64>(host.data()));
    WRITE_REGISTER_ULONG(Doorbell(q.fl0, false, 8), 1);
    uint8_t frame[64] = {1, 2, 3};
    uint8_t cpl[40] = {0x3B};
    EXPECT_FALSE(adapter_->PostReceiveBuffer(q.qid, q.fl0, frame, sizeof(frame), cpl));
    for (uint8_t b : host) ASSERT_EQ(b, 0xEE);
    ASSERT_EQ(adapter_->Faults().size(), 1u);
    EXPECT_NE(adapter_->Faults()[0].find("not registered"), std::string::npos);

    // A ring freed under a running queue.
    FreeNow(q.ring);
    uint8_t entry[64];
    CplEntry(entry, 0x23);
    // The queue still exists but its ring is no longer registered for DMA, so the entry is refused
    // with a fault and, as the count of 15 below shows, costs no credit.
    EXPECT_FALSE(adapter_->PostIngressEntry(q.qid, entry));
    EXPECT_EQ(adapter_->Faults().size(), 2u);
    EXPECT_EQ(adapter_->IngressCredits(q.qid), 15u);
}

}  // namespace
