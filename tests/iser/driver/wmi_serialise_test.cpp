// WMI request serialisation, the work-item pool and the event-log writer.
#include <cstring>

#include "driver/work_items.h"
#include "g7/faults.h"
#include "g7/pool.h"
#include "iser_fixture.h"
#include "iscsi/os.h"

namespace iser_test {
namespace {

using g7::Seconds;

// The adapter context's data-block callback, replaced by one that keeps every request
// until the test ends it.
std::vector<PSCSIWMI_REQUEST_CONTEXT>& Kept()
{
    static std::vector<PSCSIWMI_REQUEST_CONTEXT> kept;
    return kept;
}

BOOLEAN KeepRequest(PVOID, PSCSIWMI_REQUEST_CONTEXT context, ULONG, ULONG, ULONG, PULONG, ULONG, PUCHAR)
{
    Kept().push_back(context);
    return FALSE;
}

class IserWmiTest : public IserDriverTest {
protected:
    void SetUp() override
    {
        IserDriverTest::SetUp();
        Start();
        Kept().clear();
    }

    g7::StorportRequest Query(ULONG timeout = 60)
    {
        return AdapterWmiRequest(ext_, IRP_MN_QUERY_SINGLE_INSTANCE, 1, 64, {}, 0, timeout);
    }

    void EndKept(size_t i, UCHAR status)
    {
        PSCSIWMI_REQUEST_CONTEXT c = Kept()[i];
        CompleteWMICommand(ext_, static_cast<PSCSI_REQUEST_BLOCK>(c->UserContext), c, WmiRequestTicket(c), TRUE, status, 0);
    }
};

TEST_F(IserWmiTest, TwoRequestsRunOneAfterTheOther)
{
    ext_->WmiLibContext.QueryWmiDataBlock = KeepRequest;
    auto first = g7::StorportSubmit(adapter_, Query());
    auto second = g7::StorportSubmit(adapter_, Query());
    machine_.Drain();
    ASSERT_EQ(Kept().size(), 1u) << "the second waits for the first";
    EXPECT_EQ(ext_->pendingWMI, 2);
    EXPECT_EQ(ext_->wmiQueue.count, 1);
    EndKept(0, SRB_STATUS_SUCCESS);
    machine_.Drain();
    ASSERT_EQ(Kept().size(), 2u) << "the first's completion started the second";
    EXPECT_EQ(ext_->pendingWMI, 1);
    EXPECT_EQ(g7::StorportWait(adapter_, first)->srb_status, SRB_STATUS_SUCCESS);
    EndKept(1, SRB_STATUS_ERROR);
    EXPECT_EQ(g7::StorportWait(adapter_, second)->srb_status, SRB_STATUS_ERROR);
    EXPECT_EQ(ext_->pendingWMI, 0);
    EXPECT_EQ(ext_->wmiCommands, 2);
    EXPECT_EQ(ext_->pendingSRBs, 0);
}

TEST_F(IserWmiTest, WithEveryWorkItemOutQueueingFailsAtOnceAndAWmiRequestIsAnsweredBusy)
{
    std::vector<WorkItemEntry*> taken;
    while (WorkItemEntry* e = GetWorkItemEntry(ext_)) taken.push_back(e);
    ASSERT_EQ(taken.size(), 140u);
    EXPECT_EQ(AllocateAndQueueWorkItem(ext_, iSCSIWmiWorkItem, nullptr, nullptr), STATUS_INSUFFICIENT_RESOURCES);

    // The request that must start has no work item: it is answered BUSY rather than left
    // holding pendingWMI up, so Storport's retry finds the way clear once items are back.
    auto ticket = g7::StorportSubmit(adapter_, Query(10));
    machine_.Advance(Seconds(1));
    machine_.Drain();
    EXPECT_FALSE(g7::StorportEnded(adapter_, ticket));
    EXPECT_EQ(ext_->pendingWMI, 0);
    EXPECT_GE(ext_->wmiBusyNoWorkItem, 1);
    for (WorkItemEntry* e : taken) PutWorkItemEntry(ext_, e);
    auto result = g7::StorportWait(adapter_, ticket);
    ASSERT_TRUE(result);
    EXPECT_GE(result->busy_retries, 1u);
    EXPECT_EQ(result->srb_status, SRB_STATUS_DATA_OVERRUN) << "it ran: 64 bytes are short of the adapter information";
}

TEST_F(IserWmiTest, AStopRequestWithoutAFreeWorkItemIsAnsweredBusy)
{
    std::vector<WorkItemEntry*> taken;
    while (WorkItemEntry* e = GetWorkItemEntry(ext_)) taken.push_back(e);
    g7::StorportRequest stop = Request(SRB_FUNCTION_PNP, 0, 0, 1);
    stop.pnp_action = StorStopDevice;
    stop.srb_pnp_flags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    auto result = g7::StorportExecute(adapter_, stop);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->srb_status, SRB_STATUS_BUSY) << "asked again until its time ran out, never left hanging";
    EXPECT_EQ(ext_->powerRequest, nullptr);
    EXPECT_EQ(ReadUCharAcquire(&ext_->isInitialized), 1);
    for (WorkItemEntry* e : taken) PutWorkItemEntry(ext_, e);
}

TEST_F(IserWmiTest, RequestsStillQueuedAtTheStopCompleteWithoutADevice)
{
    ext_->WmiLibContext.QueryWmiDataBlock = KeepRequest;
    auto running = g7::StorportSubmit(adapter_, Query());
    auto queued = g7::StorportSubmit(adapter_, Query());
    machine_.Drain();
    ASSERT_EQ(Kept().size(), 1u);
    StopAdapter(ext_);
    EXPECT_EQ(g7::StorportWait(adapter_, queued)->srb_status, SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(ext_->pendingWMI, 1) << "the running one is still the callback's";
    EndKept(0, SRB_STATUS_SUCCESS);
    EXPECT_EQ(g7::StorportWait(adapter_, running)->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(ext_->pendingWMI, 0);
}

TEST_F(IserDriverTest, AWorkItemPoolThatCannotBeFilledLeavesNothing)
{
    for (const char* point : {"IoAllocateWorkItem", "pool:sivb"}) {
        auto ext = std::make_unique<iSCSIHBAExtension>();
        ext->PDO = bus_->pdo();
        const uint64_t live = g7::PoolLiveCount(machine_, OS_POOL_TAG);
        g7::InjectFault(machine_, point, {69, 1, STATUS_INSUFFICIENT_RESOURCES});
        EXPECT_EQ(CreateAndInitializeWorkItems(ext.get()), STATUS_UNSUCCESSFUL) << point;
        g7::ClearFaults(machine_);
        EXPECT_EQ(g7::PoolLiveCount(machine_, OS_POOL_TAG), live) << point;
        EXPECT_EQ(ext->workItems.lock, nullptr) << point;
        // A pool made in full gives back all it made.
        ASSERT_EQ(CreateAndInitializeWorkItems(ext.get()), STATUS_SUCCESS) << point;
        EXPECT_EQ(ext->workItems.count, 140);
        FreeAllWorkItems(ext.get());
        EXPECT_EQ(g7::PoolLiveCount(machine_, OS_POOL_TAG), live) << point;
    }
    // The machine's verifier at the end finds no work item left allocated.
}

// A work item queued for a request that timed out before it ran may run once the
// request's SRB came back as a new WMI request (its extension set up afresh, not yet
// answered): it runs nothing, and the new request is dispatched once, by its own work item.
TEST_F(IserWmiTest, AWorkItemOfAnEndedRequestDoesNotRunTheRequestItsSrbCameBackAs)
{
    ext_->WmiLibContext.QueryWmiDataBlock = KeepRequest;
    auto running = g7::StorportSubmit(adapter_, Query());
    machine_.Drain();
    ASSERT_EQ(Kept().size(), 1u);
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(Kept()[0]->UserContext);
    const LONG ticket = static_cast<srbExt*>(srb->SrbExtension)->ticket;
    // The earlier request's work item, with the ticket that request had.
    ASSERT_EQ(AllocateAndQueueWorkItem(ext_, iSCSIWmiWorkItem, srb,
                                       reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(ticket - 1))),
              STATUS_SUCCESS);
    machine_.Drain();
    EXPECT_EQ(Kept().size(), 1u) << "the request was dispatched a second time";
    EndKept(0, SRB_STATUS_SUCCESS);
    EXPECT_EQ(g7::StorportWait(adapter_, running)->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(ext_->pendingWMI, 0);
}

TEST_F(IserDriverTest, EventLogEntriesCarryOneStringCutAt95Characters)
{
    Start();
    TakeEvents();
    struct {
        size_t characters;
        size_t kept;
        size_t packet;
    } cases[] = {{10, 10, 48 + 22}, {95, 95, 240}, {200, 95, 240}, {300, 95, 240}};
    for (const auto& c : cases) {
        const std::string text(c.characters, 'x');
        qviscsi_write_event_log(ext_->FDO, ISCSI_EVENT_WARNING, "%s", text.c_str());
        auto records = g7::ErrorLogRecords(machine_);
        ASSERT_EQ(records.size(), 1u);
        const g7::ErrorLogRecord& r = records[0];
        EXPECT_EQ(r.strings, std::vector<std::string>{std::string(c.kept, 'x')}) << c.characters;
        EXPECT_EQ(r.packet.size(), c.packet) << c.characters;
        EXPECT_EQ(static_cast<ULONG>(r.error_code), ISCSI_EVENT_WARNING);
        EXPECT_EQ(r.final_status, 0);
        EXPECT_TRUE(r.dump_data.empty());
        USHORT offset;
        memcpy(&offset, r.packet.data() + offsetof(IO_ERROR_LOG_PACKET, StringOffset), sizeof(offset));
        EXPECT_EQ(offset, 48);
        g7::ClearErrorLog(machine_);
    }
    // An entry that cannot be allocated drops the message.
    g7::InjectFault(machine_, "pool:IoEr", {0, 1});
    qviscsi_write_event_log(ext_->FDO, ISCSI_EVENT_ERROR, "lost");
    EXPECT_TRUE(g7::ErrorLogRecords(machine_).empty());
}

}  // namespace
}  // namespace iser_test
