// Translated SCSI requests that go out as NVMe commands, against the scripted controller
// on the connected admin queue (every processor's queue is made queue 0, so reads and
// writes travel there too): the commands built, the data moved, the NVMe status of the
// response as SCSI status and sense, and the requests that take two commands (MODE
// SENSE of the caching page, LOG SENSE, START STOP UNIT, WRITE BUFFER).
#include <atomic>
#include <chrono>
#include <thread>

#include "g7/pool.h"
#include "scsi_fixtures.h"

namespace nvmf_test {
namespace {

TEST_F(NvmfScsiCommandTest, ReadsAndWritesCarryLbaCountFuaAndTheirData)
{
    auto read = Scsi({0x28, 0, 0, 0, 0x12, 0x34, 0, 0, 8, 0}, 8192);
    EXPECT_EQ(read.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(read.scsi_status, 0);
    ASSERT_EQ(read.data_transfer_length, 4096u) << "lowered to the blocks asked";
    EXPECT_EQ(read.data, std::vector<uint8_t>(4096, 0xA5));
    ASSERT_EQ(ctl.seen.size(), 1u);
    const Capsule& r = ctl.seen[0];
    EXPECT_EQ(r.opcode(), 0x02);
    EXPECT_EQ(r.nsid(), 7u);
    EXPECT_EQ(r.cdw(10), 0x1234u);
    EXPECT_EQ(r.cdw(11), 0u);
    EXPECT_EQ(r.cdw(12), 7u);
    EXPECT_EQ(r.length, 4096u);

    std::vector<uint8_t> payload(1024);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7);
    auto write = Scsi({0x8A, 0x08, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 2, 0, 0}, 1024, true, payload);
    EXPECT_EQ(write.srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(ctl.seen.size(), 2u);
    const Capsule& w = ctl.seen[1];
    EXPECT_EQ(w.opcode(), 0x01);
    EXPECT_EQ(w.cdw(10), 0x40u);
    EXPECT_EQ(w.cdw(12), 1u | 1u << 30);
    EXPECT_EQ(w.data, payload);

    auto six = Scsi({0x0A, 0, 0, 0x10, 1, 0}, 512, true, std::vector<uint8_t>(512, 1));
    EXPECT_EQ(six.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(ctl.seen.back().cdw(12), 1u << 30) << "the 6-byte forms always write through";
}

TEST_F(NvmfScsiCommandTest, TheResponseStatusBecomesScsiStatusAndSenseAndAlwaysCompletes)
{
    struct Case {
        uint8_t opcode;
        uint16_t status;  // SCT << 8 | SC
        UCHAR srb, scsi, key, asc;
    };
    const Case cases[] = {
        {0x02, 0x0281, SRB_STATUS_ERROR, 0x02, 3, 0x11},  // unrecovered read error
        {0x01, 0x0083, SRB_STATUS_ERROR, 0x18, 0, 0},     // a write refused for a reservation
        {0x02, 0x0287, SRB_STATUS_ERROR, 0x02, 3, 0x11},  // unwritten block
        {0x02, 0x0007, SRB_STATUS_ABORTED, 0x40, 0xB, 0},
        {0x02, 0x000C, SRB_STATUS_ERROR, 0x02, 4, 0x44},
        {0x02, 0x00FF, SRB_STATUS_ERROR, 0x02, 4, 0x44},
        {0x02, 0x0300, SRB_STATUS_ERROR, 0x02, 4, 0x44},  // path related
        {0x01, 0x07FF, SRB_STATUS_ERROR, 0x02, 4, 0x44},  // vendor specific
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << c.status);
        ctl.next_status[c.opcode] = c.status;
        auto r = c.opcode == 0x02 ? Scsi({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512)
                                  : Scsi({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, true, std::vector<uint8_t>(512, 3));
        EXPECT_EQ(SRB_STATUS(r.srb_status), c.srb);
        EXPECT_EQ(r.scsi_status, c.scsi);
        EXPECT_EQ(r.data_transfer_length, 0u);
        if (c.scsi == 0x18) {
            EXPECT_TRUE(r.sense.empty());
            continue;
        }
        ASSERT_GE(r.sense.size(), 14u);
        EXPECT_EQ(r.sense[2], c.key);
        EXPECT_EQ(r.sense[12], c.asc);
    }
}

TEST_F(NvmfScsiCommandTest, ModeSenseOfTheCachingPageAsksTheControllerForWce)
{
    ctl.dw0_by_opcode[0x0A] = 1;
    auto caching = Scsi({0x1A, 0x08, 0x08, 0, 255, 0}, 255);
    EXPECT_EQ(caching.srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(caching.data_transfer_length, 24u);
    EXPECT_EQ(caching.data[4], 0x08);
    EXPECT_EQ(caching.data[6], 0x04);
    ASSERT_EQ(ctl.seen.size(), 1u);
    EXPECT_EQ(ctl.seen[0].opcode(), 0x0A);
    EXPECT_EQ(ctl.seen[0].cdw(10), 6u);

    auto all = Scsi({0x5A, 0x08, 0x3F, 0, 0, 0, 0, 0, 255, 0}, 255);
    EXPECT_EQ(all.srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(all.data_transfer_length, 8u + 84u);
    EXPECT_EQ(all.data[1], 90);
    EXPECT_EQ(all.data[8 + 2], 0x04);
    EXPECT_EQ(all.data[8 + 20], 0x0A);
    EXPECT_EQ(all.data[8 + 32], 0x1A);
    EXPECT_EQ(all.data[8 + 72], 0x1C);
    // WCE outside what the allocation copied is left alone.
    auto cut = Scsi({0x5A, 0x08, 0x3F, 0, 0, 0, 0, 0, 10, 0}, 255);
    EXPECT_EQ(cut.data_transfer_length, 10u);

    ctl.next_status[0x0A] = 0x0002;
    auto failed = Scsi({0x1A, 0x08, 0x08, 0, 255, 0}, 255);
    EXPECT_EQ(SRB_STATUS(failed.srb_status), SRB_STATUS_ERROR);
    ASSERT_GE(failed.sense.size(), 14u);
    EXPECT_EQ(failed.sense[12], 0x24);

    // MODE SELECT of the caching page: Set Features with WCE.
    std::vector<uint8_t> page(8 + 20, 0);
    page[8] = 0x08;
    page[9] = 0x12;
    page[10] = 0x04;
    auto select = Scsi({0x55, 0x10, 0, 0, 0, 0, 0, 0, 28, 0}, 28, true, page);
    EXPECT_EQ(select.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(ctl.seen.back().opcode(), 0x09);
    EXPECT_EQ(ctl.seen.back().cdw(10), 6u);
    EXPECT_EQ(ctl.seen.back().cdw(11), 1u);
}

TEST_F(NvmfScsiCommandTest, LogSensePagesFromTheHealthLogBackToBackAndAfterAFailure)
{
    // The health log answered is 0xA5 throughout: composite temperature 0xA5A5 K.
    const uint8_t celsius = static_cast<uint8_t>(0xA5A5 - 273);
    for (int i = 0; i < 2; i++) {
        auto r = Scsi({0x4D, 0, 0x6F, 0, 0, 0, 0, 0, 255, 0}, 255);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        ASSERT_EQ(r.data_transfer_length, 12u);
        EXPECT_EQ(r.data[0], 0x2F);
        EXPECT_EQ(r.data[6], 0x23);
        EXPECT_EQ(r.data[10], celsius);
    }
    ASSERT_EQ(ctl.seen.size(), 2u);
    EXPECT_EQ(ctl.seen[0].opcode(), 0x02);
    EXPECT_EQ(ctl.seen[0].cdw(10), 30u << 16 | 2u);
    EXPECT_EQ(ctl.seen[0].nsid(), 7u) << "kept per namespace";

    // Three whose answers arrive in one receive pass: each hands its buffer to the adapter
    // DPC while it is already queued, and each succeeds; the DPC frees every buffer.
    machine_.Drain();
    const uint64_t pool = g7::PoolLiveCount(machine_, NVME_TAG_POOL);
    std::vector<g7::StorportTicket> together;
    for (int i = 0; i < 3; i++) {
        g7::StorportRequest r;
        r.cdb = {0x4D, 0, 0x6F, 0, 0, 0, 0, 0, 255, 0};
        r.srb_flags = SRB_FLAGS_DATA_IN;
        r.data.assign(255, 0xEE);
        together.push_back(g7::StorportSubmit(adapter_, r));
    }
    PumpUntil([&] {
        for (g7::StorportTicket t : together)
            if (!g7::StorportEnded(adapter_, t)) return false;
        return true;
    });
    for (g7::StorportTicket t : together) {
        auto r = g7::StorportWait(adapter_, t, 0);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r->data_transfer_length, 12u);
    }
    machine_.Drain();
    EXPECT_EQ(g7::PoolLiveCount(machine_, NVME_TAG_POOL), pool) << "a translation buffer was not freed";
    ctl.seen.clear();

    ctl.dw0_by_opcode[0x0A] = 310 + 40;
    auto temperature = Scsi({0x4D, 0, 0x4D, 0, 0, 0, 0, 0, 255, 0}, 255);
    EXPECT_EQ(temperature.srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(temperature.data_transfer_length, 16u);
    EXPECT_EQ(temperature.data[9], celsius);
    EXPECT_EQ(temperature.data[15], 77);
    EXPECT_EQ(ctl.seen.back().opcode(), 0x0A);
    EXPECT_EQ(ctl.seen.back().cdw(10), 4u);
    EXPECT_EQ(Scsi({0x4D, 0, 0x4D, 0, 0, 0, 0, 0, 5, 0}, 255).data_transfer_length, 5u);

    ctl.next_status[0x02] = 0x0109;
    auto failed = Scsi({0x4D, 0, 0x6F, 0, 0, 0, 0, 0, 255, 0}, 255);
    EXPECT_EQ(SRB_STATUS(failed.srb_status), SRB_STATUS_ERROR);
    EXPECT_EQ(failed.data_transfer_length, 0u);
    // The translation buffers are each freed: the verifier finds no pool left at the end.
}

// A request whose command cannot go out (here: the target paused by a reset) is completed
// by the submission; what its translation held goes before that, never from the context
// of a request Storport already has back.
TEST_F(NvmfScsiCommandTest, ARefusedSubmissionLetsGoOfItsTranslationBufferBeforeTheRequestEnds)
{
    machine_.Drain();
    const uint64_t pool = g7::PoolLiveCount(machine_, NVME_TAG_POOL);
    __atomic_store_n(&ext_->Targets[0].Paused, (UCHAR)1, __ATOMIC_RELEASE);
    g7::StorportRequest q;
    q.cdb = {0x4D, 0, 0x6F, 0, 0, 0, 0, 0, 255, 0};
    q.srb_flags = SRB_FLAGS_DATA_IN;
    q.data.assign(255, 0xEE);
    const g7::StorportTicket t = g7::StorportSubmit(adapter_, q);
    for (int i = 0; i < 20; i++) PumpOnce();
    EXPECT_TRUE(ctl.seen.empty()) << "nothing goes out while the target is paused";
    __atomic_store_n(&ext_->Targets[0].Paused, (UCHAR)0, __ATOMIC_RELEASE);
    PumpUntil([&] { return g7::StorportEnded(adapter_, t); });
    ASSERT_TRUE(g7::StorportEnded(adapter_, t));
    EXPECT_EQ(g7::StorportWait(adapter_, t, 0)->srb_status, SRB_STATUS_SUCCESS) << "served once the pause ended";
    machine_.Drain();
    EXPECT_EQ(g7::PoolLiveCount(machine_, NVME_TAG_POOL), pool);
}

// A queue DPC that was taken back before it ran: what start I/O put on the queue's
// pending list stays there.
void NoQueueDpc(PKDPC, PVOID, PVOID, PVOID) {}

// A removal frees the target's queues only once no start I/O is inside them (between its
// check that the target serves and its send); one that comes after the removal began ends
// at once; and what a queue's pending list still holds ends with an error instead of
// going with the list.
TEST_F(NvmfScsiCommandTest, ARemovalWaitsForStartIoAndEndsWhatItLeftPending)
{
    NvmeTargetSlot* slot = &ext_->Targets[0];
    slot->QueuePerDpc = 1;
    KeInitializeDpc(&slot->Queues[0].Dpc, NoQueueDpc, nullptr);
    g7::StorportRequest read;
    read.cdb = {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0};
    read.srb_flags = SRB_FLAGS_DATA_IN;
    read.data.assign(512, 0);
    const g7::StorportTicket pending = g7::StorportSubmit(adapter_, read);
    PumpUntil([&] { return false; }, 20);
    ASSERT_FALSE(g7::StorportEnded(adapter_, pending));
    ASSERT_TRUE(ctl.seen.empty()) << "the read went out";

    // Another start I/O inside the target when the removal comes.
    ASSERT_TRUE(NVMeHoldTarget(slot));
    const g7::StorportTicket removal = Submit(RemoveRequest());
    PumpUntil([&] { return false; }, 50);
    EXPECT_FALSE(g7::StorportEnded(adapter_, removal));
    EXPECT_NE(slot->Queues, nullptr) << "the queues went with a start I/O inside";
    const g7::StorportTicket late = g7::StorportSubmit(adapter_, read);
    ASSERT_TRUE(PumpUntil([&] { return g7::StorportEnded(adapter_, late); }));
    EXPECT_EQ(g7::StorportWait(adapter_, late, 0)->srb_status, SRB_STATUS_NO_DEVICE);

    // Every endpoint closes before what a completion on it writes into (the admin buffer,
    // the namespace records) is freed.
    std::atomic<int> closes{0};
    std::atomic<bool> freedFirst{false};
    fake_->on_call = [&](const std::string& call) {
        if (call != "CloseQp") return;
        closes++;
        if (__atomic_load_n(&slot->AdminBuffer, __ATOMIC_ACQUIRE) == nullptr ||
            __atomic_load_n(&slot->Namespaces[0], __ATOMIC_ACQUIRE) == nullptr)
            freedFirst = true;
    };
    NVMeReleaseTarget(slot);

    auto removed = Finish(removal);
    fake_->on_call = nullptr;
    ASSERT_TRUE(removed);
    EXPECT_EQ(ReturnCode(*removed), 0u);
    EXPECT_EQ(slot->Queues, nullptr);
    EXPECT_GT(closes.load(), 0);
    EXPECT_FALSE(freedFirst.load()) << "freed while an endpoint was still open";
    ASSERT_TRUE(PumpUntil([&] { return g7::StorportEnded(adapter_, pending); })) << "the pending read was lost";
    EXPECT_EQ(g7::StorportWait(adapter_, pending, 0)->srb_status, SRB_STATUS_ERROR);
}

TEST_F(NvmfScsiCommandTest, FlushStartStopUnitAndFirmwareDownload)
{
    EXPECT_EQ(Scsi({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(Opcodes(), std::vector<uint8_t>({0x00}));
    EXPECT_EQ(ctl.seen[0].nsid(), 7u);

    ctl.seen.clear();
    EXPECT_EQ(Scsi({0x1B, 0, 0, 0, 0x30, 0}, 0).srb_status, SRB_STATUS_SUCCESS);  // STANDBY after a flush
    EXPECT_EQ(Opcodes(), std::vector<uint8_t>({0x00, 0x09}));
    EXPECT_EQ(ctl.seen[1].cdw(10), 2u);
    EXPECT_EQ(ctl.seen[1].cdw(11), 0u);

    ctl.seen.clear();
    std::vector<uint8_t> image(8, 0x5C);
    auto download = Scsi({0x3B, 5, 2, 0, 0x10, 0, 0, 0, 8, 0}, 8, true, image);
    EXPECT_EQ(download.srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(Opcodes(), std::vector<uint8_t>({0x11, 0x10}));
    EXPECT_EQ(ctl.seen[0].cdw(10), 1u);
    EXPECT_EQ(ctl.seen[0].cdw(11), 1024u);
    EXPECT_EQ(ctl.seen[0].data, image);
    EXPECT_EQ(ctl.seen[1].cdw(10), 2u | 0x08u);

    // An image of 30 pages (more than an inline MDL holds), within a larger buffer: the
    // parameter list's length of it is described and moved, no more.
    ctl.seen.clear();
    std::vector<uint8_t> large(30 * 4096 + 512);
    for (size_t i = 0; i < large.size(); i++) large[i] = static_cast<uint8_t>(i * 29 + (i >> 12));
    const uint32_t listed = 30 * 4096;
    auto big = Scsi({0x3B, 14, 1, 0, 0, 0, static_cast<uint8_t>(listed >> 16), static_cast<uint8_t>(listed >> 8),
                     static_cast<uint8_t>(listed), 0},
                    large.size(), true, large);
    EXPECT_EQ(big.srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(Opcodes(), std::vector<uint8_t>({0x11}));
    EXPECT_EQ(ctl.seen[0].cdw(10), listed / 4 - 1);
    EXPECT_EQ(ctl.seen[0].length, listed);
    EXPECT_EQ(ctl.seen[0].data, std::vector<uint8_t>(large.begin(), large.begin() + listed));

    ctl.seen.clear();
    ctl.next_status[0x10] = 0x0106;  // invalid firmware slot
    auto commit = Scsi({0x3B, 15, 9, 0, 0, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(SRB_STATUS(commit.srb_status), SRB_STATUS_ERROR);
    ASSERT_GE(commit.sense.size(), 14u);
    EXPECT_EQ(commit.sense[2], 6);
}

TEST_F(NvmfScsiCommandTest, AnAbortSendsAbortNamingTheQueueAndCommandAndWaitsForItsAnswer)
{
    ctl.withhold = true;
    g7::StorportRequest read;
    read.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    read.srb_flags = SRB_FLAGS_DATA_IN;
    read.data.assign(512, 0);
    const g7::StorportTicket victim = g7::StorportSubmit(adapter_, read);
    ASSERT_TRUE(PumpUntil([&] { return !ctl.held.empty(); }));
    const uint16_t cid = ctl.held.front().cid();
    ctl.withhold = false;

    g7::StorportRequest abort;
    abort.function = SRB_FUNCTION_ABORT_COMMAND;
    abort.abort_ticket = victim;
    const g7::StorportTicket t = g7::StorportSubmit(adapter_, abort);
    PumpUntil([&] { return g7::StorportEnded(adapter_, t); });
    ASSERT_TRUE(g7::StorportEnded(adapter_, t));
    EXPECT_EQ(g7::StorportWait(adapter_, t, 0)->srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(ctl.seen.back().opcode(), 0x08);
    EXPECT_EQ(ctl.seen.back().cdw(10), 0u | static_cast<uint32_t>(cid) << 16) << "SQID 0 | CID << 16";

    // The controller then ends the read as aborted; a second abort finds nothing.
    std::vector<uint8_t> response(16, 0);
    SetLe16(&response[8], 1);
    SetLe16(&response[12], cid);
    SetLe16(&response[14], 0x07 << 1);
    Deliver(response);
    PumpUntil([&] { return g7::StorportEnded(adapter_, victim); });
    ASSERT_TRUE(g7::StorportEnded(adapter_, victim));
    auto ended = g7::StorportWait(adapter_, victim, 0);
    EXPECT_EQ(SRB_STATUS(ended->srb_status), SRB_STATUS_ABORTED);
    EXPECT_EQ(ended->scsi_status, 0x40);
    abort.abort_ticket = victim;
    auto none = g7::StorportExecute(adapter_, abort);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->srb_status, SRB_STATUS_ERROR);
}

TEST_F(NvmfScsiCommandTest, PowerRequestsCompleteAtOnceAndStopInAWorkItem)
{
    struct Case {
        STOR_DEVICE_POWER_STATE state;
        STOR_POWER_ACTION action;
        bool stops;
    };
    const Case cases[] = {
        {StorPowerDeviceD1, StorPowerActionSleep, false},
        {StorPowerDeviceD3, StorPowerActionNone, false},
        {StorPowerDeviceD3, StorPowerActionReserved, false},  // unsupported: logged only
        {StorPowerDeviceD0, StorPowerActionSleep, false},
        {StorPowerDeviceD3, StorPowerActionHibernate, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << "/" << c.action);
        g7::StorportRequest power;
        power.function = SRB_FUNCTION_POWER;
        power.device_power_state = c.state;
        power.power_action = c.action;
        power.srb_power_flags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
        auto r = g7::StorportExecute(adapter_, power);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
        machine_.Drain();
        EXPECT_EQ(ext_->Stopping != 0, c.stops);
    }
    EXPECT_EQ(ext_->LastPowerAction, static_cast<ULONG>(StorPowerActionHibernate));
}

class NvmfReservationTest : public NvmfScsiCommandTest {
protected:
    void SetUp() override
    {
        NvmfScsiCommandTest::SetUp();
        if (HasFatalFailure()) return;
        ext_->Targets[0].ControllerData[520] = 0x20;  // ONCS: reservations
        ext_->Targets[0].Namespaces[0]->Identify[31] = 0x7F;
    }
    // The 24-byte parameter list: RESERVATION KEY, SERVICE ACTION RESERVATION KEY, APTPL.
    static std::vector<uint8_t> Parameters(uint64_t key, uint64_t serviceKey, uint8_t flags = 0)
    {
        std::vector<uint8_t> p(24, 0);
        for (int i = 0; i < 8; i++) {
            p[i] = static_cast<uint8_t>(key >> (56 - 8 * i));
            p[8 + i] = static_cast<uint8_t>(serviceKey >> (56 - 8 * i));
        }
        p[20] = flags;
        return p;
    }
    g7::StorportResult Out(uint8_t action, uint8_t scopeType, std::vector<uint8_t> parameters)
    {
        return Scsi({0x5F, action, scopeType, 0, 0, 0, 0, 0, 24, 0}, 24, true, std::move(parameters));
    }
};

TEST_F(NvmfReservationTest, ReserveOutBuildsEachNvmeReservationCommand)
{
    struct Case {
        const char* what;
        uint8_t action, scopeType;
        uint64_t key, serviceKey;
        uint8_t opcode;
        uint32_t cdw10;
        uint64_t data0, data1;
    };
    const Case cases[] = {
        {"register a first key", 0, 0, 0, 0xAB, 0x0D, 0u | 2u << 30, 0, 0xAB},
        {"register a changed key: replace", 0, 0, 0x11, 0x22, 0x0D, 2u | 2u << 30, 0x11, 0x22},
        {"register and ignore: replace with IEKEY", 6, 0, 0, 0x33, 0x0D, 2u | 8u | 2u << 30, 0, 0x33},
        {"unregister", 0, 0, 0x11, 0, 0x0D, 1u | 2u << 30, 0x11, 0},
        {"register and move", 7, 0, 0x11, 0x44, 0x0D, 2u, 0x11, 0x44},
        {"reserve exclusive access", 1, 3, 0x11, 0x99, 0x11, 2u << 8, 0x11, 0},
        {"preempt write exclusive", 4, 1, 0x11, 0x55, 0x11, 1u << 8 | 1u, 0x11, 0x55},
        {"preempt and abort", 5, 8, 0x11, 0x55, 0x11, 6u << 8 | 2u, 0x11, 0x55},
        {"release", 2, 5, 0x11, 0, 0x15, 3u << 8, 0x11, 0},
        {"clear", 3, 0, 0x11, 0, 0x15, 1u, 0x11, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ctl.seen.clear();
        auto r = Out(c.action, c.scopeType, Parameters(c.key, c.serviceKey));
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        ASSERT_EQ(ctl.seen.size(), 1u);
        const Capsule& k = ctl.seen[0];
        EXPECT_EQ(k.opcode(), c.opcode);
        EXPECT_EQ(k.nsid(), 7u);
        EXPECT_EQ(k.cdw(10), c.cdw10);
        ASSERT_GE(k.data.size(), 8u);
        EXPECT_EQ(Le64(k.data.data()), c.data0);
        if (k.data.size() >= 16) {
            EXPECT_EQ(Le64(k.data.data() + 8), c.data1);
        }
    }
    // APTPL: persistence is set first, then the registration with CPTPL 3.
    ctl.seen.clear();
    EXPECT_EQ(Out(0, 0, Parameters(0, 0x77, 1)).srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(Opcodes(), std::vector<uint8_t>({0x09, 0x0D}));
    EXPECT_EQ(ctl.seen[0].cdw(10), 0x83u);
    EXPECT_EQ(ctl.seen[0].cdw(11), 1u);
    EXPECT_EQ(ctl.seen[1].cdw(10), 3u << 30);
    // REGISTER AND IGNORE EXISTING KEY from a host not registered yet: NVMe's Replace needs
    // a registration and is refused with Reservation Conflict; the key is registered then.
    ctl.seen.clear();
    ctl.next_status[0x0D] = 0x0083;
    EXPECT_EQ(Out(6, 0, Parameters(0, 0x33)).srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(Opcodes(), std::vector<uint8_t>({0x0D, 0x0D}));
    EXPECT_EQ(ctl.seen[0].cdw(10), 2u | 8u | 2u << 30);
    EXPECT_EQ(ctl.seen[1].cdw(10), 2u << 30);
    ASSERT_GE(ctl.seen[1].data.size(), 16u);
    EXPECT_EQ(Le64(ctl.seen[1].data.data() + 8), 0x33u);
    // A Replace the initiator asked for (REGISTER with its current key) keeps its conflict.
    ctl.seen.clear();
    ctl.next_status[0x0D] = 0x0083;
    auto replaced = Out(0, 0, Parameters(0x11, 0x22));
    EXPECT_EQ(replaced.scsi_status, 0x18);
    EXPECT_EQ(ctl.seen.size(), 1u);
    // Refusals: a scope, a short list, SPEC_I_PT, a type NVMe lacks, an action past 7.
    for (const auto& bad : {Out(1, 0x13, Parameters(1, 0)), Scsi({0x5F, 0, 0, 0, 0, 0, 0, 0, 16, 0}, 16, true,
                                                                  std::vector<uint8_t>(16, 0)),
                            Out(0, 0, Parameters(1, 2, 0x08)), Out(1, 2, Parameters(1, 0)), Out(8, 0, Parameters(1, 0))})
        ExpectSenseAsc(bad, 0x26);
    ctl.next_status[0x01] = 0x0083;
    auto conflict = Scsi({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, true, std::vector<uint8_t>(512, 3));
    EXPECT_EQ(SRB_STATUS(conflict.srb_status), SRB_STATUS_ERROR);
    EXPECT_EQ(conflict.scsi_status, 0x18);
}

TEST_F(NvmfReservationTest, ReserveInReadsTheReportAndBoundsItsRegistrants)
{
    // Generation 9, type 2 (exclusive access), 200 registrants claimed: 128 fit the area.
    std::vector<uint8_t> report(3096, 0);
    SetLe32(&report[0], 9);
    report[4] = 2;
    SetLe16(&report[5], 200);
    for (int i = 0; i < 128; i++) {
        uint8_t* e = &report[24 + i * 24];
        SetLe16(e, static_cast<uint16_t>(0x100 + i));
        e[2] = i == 1 ? 1 : 0;
        SetLe64(e + 8, 0xA0 + i);
        SetLe64(e + 16, 0x1000 + i);
    }
    ctl.data_by_opcode[0x0E] = report;
    auto keys = Scsi({0x5E, 0, 0, 0, 0, 0, 0, 0x10, 0x00, 0}, 4096);
    EXPECT_EQ(keys.srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(keys.data_transfer_length, 8u + 128 * 8);
    EXPECT_EQ(keys.data[3], 9);
    EXPECT_EQ(keys.data[6] << 8 | keys.data[7], 128 * 8);
    EXPECT_EQ(keys.data[8 + 7], 0x00);
    EXPECT_EQ(keys.data[8 + 6] << 8 | keys.data[8 + 7], 0x1000);
    EXPECT_EQ(ctl.seen.back().opcode(), 0x0E);
    EXPECT_EQ(ctl.seen.back().cdw(10), 773u);

    auto reservation = Scsi({0x5E, 1, 0, 0, 0, 0, 0, 0, 64, 0}, 64);
    ASSERT_EQ(reservation.data_transfer_length, 24u);
    EXPECT_EQ(reservation.data[7], 16);
    EXPECT_EQ(reservation.data[15], 0x01) << "the holder's key 0x1001";
    EXPECT_EQ(reservation.data[21], 3) << "NVMe type 2 is SCSI type 3";

    auto full = Scsi({0x5E, 3, 0, 0, 0, 0, 0, 0, 80, 0}, 80);
    ASSERT_EQ(full.data_transfer_length, 80u) << "as far as the allocation goes";
    EXPECT_EQ(full.data[8 + 32 + 12], 0x03);
    EXPECT_EQ(full.data[8 + 32 + 13], 3);
    EXPECT_EQ(full.data[8 + 32 + 18] << 8 | full.data[8 + 32 + 19], 0x101);

    ctl.dw0_by_opcode[0x0A] = 1;
    auto caps = Scsi({0x5E, 2, 0, 0, 0, 0, 0, 0, 8, 0}, 8);
    ASSERT_EQ(caps.data_transfer_length, 8u);
    EXPECT_EQ(caps.data[1], 8);
    EXPECT_EQ(caps.data[2], 0x05);
    EXPECT_EQ(caps.data[3], 0x81);
    EXPECT_EQ(caps.data[4], 0xEA);
    EXPECT_EQ(caps.data[5], 0x01);
    ExpectSenseAsc(Scsi({0x5E, 4, 0, 0, 0, 0, 0, 0, 8, 0}, 8), 0x26);
}

// A reset, a link loss or a removal flushes the commands out and completes their requests:
// what a translated request held ends with it. LOG SENSE's log buffer goes back to the
// pool; PERSISTENT RESERVE IN's report lies in the request's own context.
TEST_F(NvmfReservationTest, FlushedTranslatedRequestsLeaveNothingBehind)
{
    struct Case {
        const char* what;
        uint8_t opcode;  // of the NVMe command held
        std::vector<uint8_t> cdb;
        size_t buffer;
    };
    const Case cases[] = {
        {"LOG SENSE, informational exceptions", 0x02, {0x4D, 0, 0x6F, 0, 0, 0, 0, 0, 255, 0}, 255},
        {"PERSISTENT RESERVE IN, READ FULL STATUS", 0x0E, {0x5E, 3, 0, 0, 0, 0, 0, 0x10, 0x00, 0}, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        machine_.Drain();
        const uint64_t pool = g7::PoolLiveCount(machine_, NVME_TAG_POOL);
        ctl.hold_opcode = c.opcode;
        g7::StorportRequest q;
        q.cdb = c.cdb;
        q.srb_flags = SRB_FLAGS_DATA_IN;
        q.data.assign(c.buffer, 0xEE);
        const g7::StorportTicket t = g7::StorportSubmit(adapter_, q);
        ASSERT_TRUE(PumpUntil([&] { return ctl.held.size() == 1; }));
        NVMeFlushOutstandingCommands(ext_, TRUE, SRB_STATUS_BUS_RESET, 0);
        PumpUntil([&] { return g7::StorportEnded(adapter_, t); });
        ASSERT_TRUE(g7::StorportEnded(adapter_, t));
        EXPECT_EQ(g7::StorportWait(adapter_, t, 0)->srb_status, SRB_STATUS_BUS_RESET);
        machine_.Drain();
        EXPECT_EQ(g7::PoolLiveCount(machine_, NVME_TAG_POOL), pool) << "a translation buffer was left behind";
        ctl.held.clear();
        ctl.hold_opcode = -1;
    }
}

// Reservation Persistence is a feature of a namespace: REPORT CAPABILITIES and REGISTER
// with APTPL name it, or a controller refuses them. An allocation length of 0 asks for
// nothing and is no error.
TEST_F(NvmfReservationTest, PersistenceNamesTheNamespaceAndAnEmptyAllocationIsGood)
{
    ctl.dw0_by_opcode[0x0A] = 1;
    auto caps = Scsi({0x5E, 2, 0, 0, 0, 0, 0, 0, 8, 0}, 8);
    EXPECT_EQ(caps.srb_status, SRB_STATUS_SUCCESS);
    ASSERT_FALSE(ctl.seen.empty());
    EXPECT_EQ(ctl.seen.back().opcode(), 0x0A);
    EXPECT_EQ(ctl.seen.back().cdw(10), 0x83u);
    EXPECT_EQ(ctl.seen.back().nsid(), 7u);

    ctl.seen.clear();
    EXPECT_EQ(Out(0, 0, Parameters(0, 0x77, 1)).srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(Opcodes(), std::vector<uint8_t>({0x09, 0x0D}));
    EXPECT_EQ(ctl.seen[0].nsid(), 7u);

    for (uint8_t action : {0, 1, 2, 3}) {
        SCOPED_TRACE(static_cast<int>(action));
        ctl.seen.clear();
        auto none = Scsi({0x5E, action, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
        EXPECT_EQ(none.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(none.scsi_status, 0x00);
        EXPECT_EQ(none.data_transfer_length, 0u);
        EXPECT_TRUE(ctl.seen.empty());
    }
    ExpectSenseAsc(Scsi({0x5E, 4, 0, 0, 0, 0, 0, 0, 0, 0}, 0), 0x26);
}

// A reset's flush meets a read start I/O is still sending (its command slot taken, its
// buffer being registered): the flush must not end that request under the sender, which
// goes on using its extension and ends it a second time when its send is refused.
TEST_F(NvmfScsiCommandTest, AResetNeverEndsARequestStillBeingSent)
{
    std::atomic<bool> fired{false};
    const uint64_t completions = g7::StorportCountersOf(adapter_).completions;
    EX_RUNDOWN_REF* submissions = &ext_->Targets[0].Runtime.SubmitRundown;
    fake_->on_call = [&](const std::string& call) {
        if (call != "BuildLam" || fired.exchange(true)) return;
        // The link goes while the read's buffer is being registered; the reset runs on
        // its own thread meanwhile, until it either waits for this send (its rundown has
        // begun) or has ended the read under it.
        fake_->PeerDisconnect();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (g7::StorportCountersOf(adapter_).completions == completions &&
               (__atomic_load_n(&submissions->Count, __ATOMIC_ACQUIRE) & 1) == 0 &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
    };
    g7::StorportRequest read;
    read.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    read.srb_flags = SRB_FLAGS_DATA_IN;
    read.data.assign(512, 0);
    const g7::StorportTicket t = g7::StorportSubmit(adapter_, read);
    PumpUntil([&] { return g7::StorportEnded(adapter_, t); }, 40000);
    fake_->on_call = nullptr;
    ASSERT_TRUE(fired.load());
    EXPECT_TRUE(g7::StorportEnded(adapter_, t));
}

// A read that reaches a target whose reset is at its admin queue's Connect (its state
// still reads ready from before, its submissions open again) is busy: Storport sends it
// again, and it never goes out on an I/O queue the controller has not connected yet.
// The adapter stays paused through a reset; the resume here stands for one that let the
// read through anyway.
TEST_F(NvmfScsiCommandTest, AReadDuringAResetsAdminConnectIsBusyUntilTheTargetServes)
{
    NvmeTargetSlot* slot = &ext_->Targets[0];
    ctl.hold_opcode = 0x7F;
    NVMeResetController(ext_, NULL, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return !ctl.held.empty(); })) << "the reset sent no Connect";
    ASSERT_EQ(ctl.held.front().fctype(), 0x01);
    ASSERT_EQ(__atomic_load_n(&slot->State, __ATOMIC_ACQUIRE), NVME_TARGET_STATE_READY);
    StorPortResume(ext_);
    const uint64_t retries = g7::StorportCountersOf(adapter_).busy_retries;
    ctl.seen.clear();
    g7::StorportRequest read;
    read.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    read.srb_flags = SRB_FLAGS_DATA_IN;
    read.data.assign(512, 0);
    read.timeout_seconds = 30;
    const g7::StorportTicket t = g7::StorportSubmit(adapter_, read);
    EXPECT_TRUE(PumpUntil([&] { return g7::StorportCountersOf(adapter_).busy_retries > retries; }, 2000))
        << "the read was not answered busy";
    EXPECT_FALSE(g7::StorportEnded(adapter_, t)) << "the read ended while its target restarts";
    EXPECT_TRUE(Opcodes().empty()) << "the read went out before the queues were connected";
    ctl.hold_opcode = -1;
    std::vector<uint8_t> to_host;
    for (const Capsule& c : ctl.held) Deliver(ctl.Answer(c, &to_host));
    ctl.held.clear();
    EXPECT_TRUE(PumpUntil([&] { return __atomic_load_n(&slot->Ready, __ATOMIC_ACQUIRE) != 0; }, 100000));
    EXPECT_TRUE(PumpUntil([&] { return g7::StorportEnded(adapter_, t); }, 20000));
    machine_.Drain();
}

// The first command of a two-command request (START STOP UNIT: a Flush, then the power
// state) is answered after a reset or removal has run the target's submissions down:
// the second is not sent (the flush that follows would walk past it and never end it),
// and the request ends at once.
TEST_F(NvmfScsiCommandTest, ASecondCommandMeetingEndedSubmissionsEndsItsRequest)
{
    ctl.seen.clear();
    ctl.withhold = true;
    g7::StorportRequest r;
    r.cdb = {0x1B, 0, 0, 0, 0x30, 0};
    const g7::StorportTicket t = g7::StorportSubmit(adapter_, r);
    ASSERT_TRUE(PumpUntil([&] { return !ctl.held.empty(); }));
    ASSERT_EQ(ctl.held.front().opcode(), 0x00);
    NVMeEndTargetSubmissions(ext_, 0, SRB_STATUS_BUS_RESET);
    ctl.withhold = false;
    std::vector<uint8_t> to_host;
    Deliver(ctl.Answer(ctl.held.front(), &to_host));
    ctl.held.clear();
    ASSERT_TRUE(PumpUntil([&] { return g7::StorportEnded(adapter_, t); }, 100));
    auto result = g7::StorportWait(adapter_, t, 0);
    ASSERT_TRUE(result);
    EXPECT_EQ(SRB_STATUS(result->srb_status), SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(Opcodes(), std::vector<uint8_t>({0x00})) << "the second command went out";
    EXPECT_FALSE(NVMeFlushOutstandingCommands(ext_, FALSE, 0, 0)) << "a request is left in a command slot";
    NVMeReopenTargetSubmissions(&ext_->Targets[0]);
}

// A successful completion is one whose status code and status code type are 0: the bits
// above them (retry delay, more, do not retry) say nothing of success. A read answered so
// keeps its data; a request with a step ends with success, not with SRB status 0x05 (busy).
TEST_F(NvmfScsiCommandTest, ASuccessWithTheMoreBitSetIsASuccess)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> cdb;
        size_t buffer;
    };
    const Case cases[] = {
        {"READ (10)", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512},
        {"MODE SENSE of the caching page", {0x1A, 0x08, 0x08, 0, 255, 0}, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctl.seen.clear();
        ctl.held.clear();
        ctl.withhold = true;
        g7::StorportRequest r;
        r.cdb = c.cdb;
        r.srb_flags = SRB_FLAGS_DATA_IN;
        r.data.assign(c.buffer, 0xEE);
        const g7::StorportTicket t = g7::StorportSubmit(adapter_, r);
        ASSERT_TRUE(PumpUntil([&] { return !ctl.held.empty(); }));
        ctl.withhold = false;
        std::vector<uint8_t> to_host;
        std::vector<uint8_t> answer = ctl.Answer(ctl.held.front(), &to_host);
        ctl.held.clear();
        SetLe16(&answer[14], 0x4000);  // M set, SC 0, SCT 0
        Deliver(answer);
        ASSERT_TRUE(PumpUntil([&] { return g7::StorportEnded(adapter_, t); }));
        auto result = g7::StorportWait(adapter_, t, 0);
        ASSERT_TRUE(result);
        EXPECT_EQ(SRB_STATUS(result->srb_status), SRB_STATUS_SUCCESS);
        EXPECT_NE(result->data_transfer_length, 0u);
        EXPECT_EQ(result->busy_retries, 0u) << "ended as BUSY and sent again";
    }
}

// A capsule whose send fails at once (its mapping refused, the connection still up) gives
// its ring slot back: the queue does not fill up with sends that never went out.
TEST_F(NvmfScsiCommandTest, ASendThatFailsAtOnceGivesItsRingSlotBack)
{
    NvmeTargetSlot* slot = &ext_->Targets[0];
    ASSERT_NE(slot->Queues, nullptr);
    // The fixture's processors all send on queue 0.
    const ULONG depth = slot->Queues[0].Depth;
    ASSERT_GT(depth, 0u);
    for (ULONG i = 0; i < depth; i++) {
        g7::InjectFault(machine_, "FakeNdk.BuildLam", g7::FaultRule{0, 1, STATUS_INSUFFICIENT_RESOURCES});
        Scsi({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
        g7::ClearFaults(machine_);
    }
    ctl.seen.clear();
    const g7::StorportResult r = Scsi({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_SUCCESS) << "the queue is full of sends that never went out";
    EXPECT_EQ(Opcodes(), std::vector<uint8_t>({0x00}));
}

}  // namespace
}  // namespace nvmf_test
