// A crash dump to an NVMe over Fabrics boot disk: the normal load records the boot target
// when it becomes ready and reports it in the dump pointers; the crash-dump stack loads
// the driver a second time in dump mode on the same function (no scan, its dump region,
// the pointers' private data). Its find connects the target's queues while the network
// driver can still set connections up; then the machine crashes and stays in its
// crash-dump mode (one processor, no interrupt, DPC or work item anywhere, no wait, no
// pool): the load's initialisation starts the controller over those connections (Connects,
// CAP, enable, Identify, features, reads) and the dump's blocks go through the port, every
// answer polled. The controller holds every block.
#include <gtest/gtest.h>

#include <cstring>

#include "e2e_fixture.h"
#include "g7/bus.h"
#include "g7/image.h"

namespace nvmf_e2e {
namespace {

constexpr uint32_t kBlock = 512;  // the rich profile's first namespace

class NvmfCrashDumpTest : public NvmfE2eTest {
protected:
    void TearDown() override
    {
        if (dump_ != nullptr) {
            g7::StorportAdapter* dump = dump_;
            dump_ = nullptr;
            EXPECT_TRUE(RunPumped(m_, [&] { g7::StorportRemoveDevice(dump); })) << "the dump load's removal hung";
        }
        NvmfE2eTest::TearDown();
    }

    std::optional<g7::StorportResult> Execute(const g7::StorportRequest& r)
    {
        g7::StorportTicket t;
        {
            g7::MachineScope scope(m_.a_machine());
            t = g7::StorportSubmit(m_.adapter(), r);
        }
        if (!m_.Until([&] { return g7::StorportEnded(m_.adapter(), t); })) return std::nullopt;
        g7::MachineScope scope(m_.a_machine());
        return g7::StorportWait(m_.adapter(), t, 0);
    }

    // The dump pointers of the normal load.
    std::optional<MINIPORT_DUMP_POINTERS> DumpPointers()
    {
        g7::StorportRequest r;
        r.function = SRB_FUNCTION_DUMP_POINTERS;
        r.data.assign(sizeof(MINIPORT_DUMP_POINTERS), 0);
        auto result = Execute(r);
        if (!result || result->srb_status != SRB_STATUS_SUCCESS) return std::nullopt;
        MINIPORT_DUMP_POINTERS d;
        memcpy(&d, result->data.data(), sizeof(d));
        return d;
    }

    // The crash-dump stack's load on A's NVMe function: its start's status. The port runs
    // its initialisation with A crashed.
    NTSTATUS LoadDumpStack(PVOID dump_data)
    {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        {
            g7::MachineScope scope(m_.a_machine());
            if (!NT_SUCCESS(g7::StorportAddDevice(m_.a_machine(), m_.image()->driver_object(), m_.bus()->pdo(), &dump_)))
                return STATUS_UNSUCCESSFUL;
        }
        g7::StorportStartOptions o;
        o.argument_string = "dump=1";
        o.scan = false;
        o.dump_region_bytes = NVME_DUMP_BUFFER_SIZE;
        o.crash_dump = true;
        o.miniport_dump_data = dump_data;
        o.poison_completed_extensions = true;
        EXPECT_TRUE(RunPumped(m_, [&] { status = g7::StorportStartDevice(dump_, o); })) << "the dump start hung";
        return status;
    }

    // WRITE(10) of `data` at `lba` through the dump stack, on A crashed: its thread is the
    // one processor that runs, with no interrupt, DPC or work item and no wait or pool.
    std::optional<g7::StorportResult> DumpWrite(uint32_t lba, const std::vector<uint8_t>& data)
    {
        g7::StorportRequest r;
        r.target_id = 0;
        r.lun = 0;
        const auto blocks = static_cast<uint16_t>(data.size() / kBlock);
        r.cdb = {0x2A, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16),
                 static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0, static_cast<uint8_t>(blocks >> 8),
                 static_cast<uint8_t>(blocks), 0};
        r.data = data;
        r.srb_flags = SRB_FLAGS_DATA_OUT;
        r.timeout_seconds = 10;
        std::optional<g7::StorportResult> result;
        EXPECT_TRUE(RunPumped(m_, [&] {
            g7::CrashDumpScope crash(m_.a_machine());
            result = g7::StorportDumpExecute(dump_, r, g7::Seconds(5));
        }));
        return result;
    }

    g7::StorportAdapter* dump_ = nullptr;
};

TEST_F(NvmfCrashDumpTest, TheDumpLoadBringsUpTheBootTargetAndTheControllerHoldsEveryBlockWritten)
{
    nvmfctl::NvmfController& ctl = m_.AddController(nvmfctl::RichProfile(), 4420);
    ASSERT_EQ(Add(4420, ctl.SubNqn(), 2), 0);
    const uint32_t nsid = ctl.Namespaces()[0].nsid;
    auto pointers = DumpPointers();
    ASSERT_TRUE(pointers) << "no dump pointers";
    EXPECT_EQ(pointers->Version, DUMP_MINIPORT_VERSION_1);
    EXPECT_EQ(pointers->Size, sizeof(MINIPORT_DUMP_POINTERS));
    EXPECT_EQ(pointers->CommonBufferSize, NVME_DUMP_BUFFER_SIZE);
    ASSERT_EQ(pointers->MiniportPrivateDumpData, m_.extension()->DumpContext);
    const auto* recorded = static_cast<const NvmeDumpContext*>(pointers->MiniportPrivateDumpData);
    EXPECT_EQ(recorded->Signature, NVME_DUMP_CONTEXT_SIGNATURE);
    EXPECT_STREQ(recorded->Descriptor.SubsystemNqn, ctl.SubNqn().c_str());
    EXPECT_EQ(recorded->InterfaceIndex, m_.a_if());
    const uint64_t connections = ctl.stats().connections;

    ASSERT_EQ(LoadDumpStack(pointers->MiniportPrivateDumpData), STATUS_SUCCESS);
    auto* dump = static_cast<NvmeDeviceExtension*>(g7::StorportDeviceExtension(dump_));
    ASSERT_EQ(dump->CrashDump, 1);
    EXPECT_EQ(dump->Targets[0].State, NVME_TARGET_STATE_READY);
    // The start's capsules (Connects, CAP, enable, Identify, features, reads) went with the
    // machine crashed: the adapter's interrupts were held, the answers polled.
    const uint64_t heldAtStart = g7::CrashDumpHeldInterrupts(m_.a_machine());
    EXPECT_GT(heldAtStart, 0u);
    EXPECT_EQ(dump->Targets[0].IoQueuesCreated, 1u);
    // Its own association: admin and one I/O queue, connected anew.
    EXPECT_EQ(ctl.stats().connections, connections + 2);
    EXPECT_LE(dump->DumpBufferOffset, NVME_DUMP_BUFFER_SIZE);

    // The dump's blocks, several requests of several sizes, one after another as the
    // dump stack sends them.
    struct Write {
        uint32_t lba;
        uint32_t blocks;
    };
    const Write writes[] = {{2048, 1}, {2049, 8}, {4096, 32}, {2057, 3}};
    for (const Write& w : writes) {
        SCOPED_TRACE(w.lba);
        std::vector<uint8_t> data(w.blocks * kBlock);
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>((w.lba * 31 + i * 7) ^ (i >> 9));
        const uint64_t notifications = m_.a_sim().RdmaCounters().notifications;
        auto r = DumpWrite(w.lba, data);
        ASSERT_TRUE(r) << "the dump write did not end";
        EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
        // Nobody serves the ingress queues while crashed either: a poll arms nothing, so
        // each of the dump load's four CQs notifies at most once (for the arm it had before
        // the crash), however many answers come; an arm per poll fills the ingress queue.
        EXPECT_LE(m_.a_sim().RdmaCounters().notifications - notifications, 4u);
        std::vector<uint8_t> held(data.size());
        ASSERT_TRUE(ctl.ReadBlocks(nsid, w.lba, w.blocks, held.data()));
        EXPECT_EQ(held, data) << "the controller does not hold what the dump wrote";
    }
    // The adapter raised its interrupts all along; nobody took them: the answers were polled.
    EXPECT_GT(g7::CrashDumpHeldInterrupts(m_.a_machine()), heldAtStart);
    // The normal load served on beside it.
    EXPECT_TRUE(m_.slot(0).Ready);
}

// A controller that answers a write with a plain Send (no invalidation of the key, as
// the transport allows): the dump's registration is invalidated by the host, on the
// crashed machine, with no block from the pool.
TEST_F(NvmfCrashDumpTest, AWriteAnsweredWithoutInvalidationNeedsNoPool)
{
    nvmfctl::NvmfController& ctl = m_.AddController(nvmfctl::RichProfile(), 4420);
    ASSERT_EQ(Add(4420, ctl.SubNqn(), 2), 0);
    auto pointers = DumpPointers();
    ASSERT_TRUE(pointers) << "no dump pointers";
    ASSERT_EQ(LoadDumpStack(pointers->MiniportPrivateDumpData), STATUS_SUCCESS);
    ctl.AddFault({.qid = 1, .opcode = 0x01, .count = -1, .action = nvmfctl::FaultAction::NoInvalidate});
    std::vector<uint8_t> data(kBlock, 0x5A);
    auto r = DumpWrite(2048, data);
    ASSERT_TRUE(r) << "the dump write did not end";
    EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
}

// A dump request whose answer never comes is given up and fails; the next one is served
// (and completes once): the given-up command's CID still out neither fills the queue for
// good nor ends the next request a second time.
TEST_F(NvmfCrashDumpTest, ARequestAfterAGivenUpOneIsServed)
{
    nvmfctl::NvmfController& ctl = m_.AddController(nvmfctl::RichProfile(), 4420);
    ASSERT_EQ(Add(4420, ctl.SubNqn(), 2), 0);
    auto pointers = DumpPointers();
    ASSERT_TRUE(pointers) << "no dump pointers";
    ASSERT_EQ(LoadDumpStack(pointers->MiniportPrivateDumpData), STATUS_SUCCESS);
    // A flush carries no data: giving it up invalidates nothing.
    ctl.AddFault({.qid = 1, .opcode = 0x00, .count = 1, .action = nvmfctl::FaultAction::Withhold});
    g7::StorportRequest flush;
    flush.cdb = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    flush.timeout_seconds = 10;
    std::optional<g7::StorportResult> lost;
    EXPECT_TRUE(RunPumped(m_, [&] {
        g7::CrashDumpScope crash(m_.a_machine());
        lost = g7::StorportDumpExecute(dump_, flush, g7::Seconds(60));
    }));
    ASSERT_TRUE(lost) << "the flush did not end";
    EXPECT_EQ(lost->srb_status, SRB_STATUS_ERROR);
    std::optional<g7::StorportResult> answered;
    EXPECT_TRUE(RunPumped(m_, [&] {
        g7::CrashDumpScope crash(m_.a_machine());
        answered = g7::StorportDumpExecute(dump_, flush, g7::Seconds(60));
    }));
    ASSERT_TRUE(answered) << "the flush did not end";
    EXPECT_EQ(answered->srb_status, SRB_STATUS_SUCCESS);
    // The given-up flush's answer comes at last: it is dropped, and its CID serves again.
    ctl.ReleaseWithheld(1);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        std::optional<g7::StorportResult> next;
        EXPECT_TRUE(RunPumped(m_, [&] {
            g7::CrashDumpScope crash(m_.a_machine());
            next = g7::StorportDumpExecute(dump_, flush, g7::Seconds(60));
        }));
        ASSERT_TRUE(next) << "the flush did not end";
        EXPECT_EQ(next->srb_status, SRB_STATUS_SUCCESS);
    }
    auto* dump = static_cast<NvmeDeviceExtension*>(g7::StorportDeviceExtension(dump_));
    EXPECT_EQ(dump->Targets[0].Queues[1].Outstanding, 0);
    EXPECT_EQ(dump->Targets[0].Queues[1].GivenUp, 0);
}

// A controller that grants more I/O queues than the one the dump load asks for: the load
// uses its one (no learning read for the others, on the dump buffer's memory).
TEST_F(NvmfCrashDumpTest, TheDumpLoadUsesOneQueueWhateverTheControllerGrants)
{
    nvmfctl::Profile profile = nvmfctl::RichProfile();
    profile.min_io_queues = 8;
    nvmfctl::NvmfController& ctl = m_.AddController(profile, 4420);
    ASSERT_EQ(Add(4420, ctl.SubNqn(), 2), 0);
    auto pointers = DumpPointers();
    ASSERT_TRUE(pointers) << "no dump pointers";
    const uint64_t reads = ctl.stats().commands_by_opcode[0x02];
    ASSERT_EQ(LoadDumpStack(pointers->MiniportPrivateDumpData), STATUS_SUCCESS);
    auto* dump = static_cast<NvmeDeviceExtension*>(g7::StorportDeviceExtension(dump_));
    EXPECT_EQ(dump->Targets[0].IoSqGranted, 1u);
    EXPECT_EQ(dump->Targets[0].IoCqGranted, 1u);
    // One learning read and one probe read of each of the profile's namespaces.
    EXPECT_EQ(ctl.stats().commands_by_opcode[0x02] - reads, 1 + ctl.Namespaces().size());
    auto r = DumpWrite(2048, std::vector<uint8_t>(kBlock, 0x33));
    ASSERT_TRUE(r) << "the dump write did not end";
    EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
}

// A dump load handed no recorded boot target (none was ready, or no pointers at all)
// fails its initialisation without touching the network.
TEST_F(NvmfCrashDumpTest, ADumpLoadWithoutABootTargetFailsItsStart)
{
    nvmfctl::NvmfController& ctl = m_.AddController(nvmfctl::RichProfile(), 4420);
    NvmeDumpContext empty{};
    for (PVOID data : {static_cast<PVOID>(nullptr), static_cast<PVOID>(&empty)}) {
        SCOPED_TRACE(data == nullptr ? "no dump data" : "nothing recorded");
        EXPECT_EQ(LoadDumpStack(data), STATUS_ADAPTER_HARDWARE_ERROR);
        RunPumped(m_, [&] { g7::StorportRemoveDevice(dump_); });
        dump_ = nullptr;
    }
    EXPECT_EQ(ctl.stats().connections, 0u);
}

}  // namespace
}  // namespace nvmf_e2e
