// Set and method OID requests on adapters initialised through NDIS: each set row's
// checks with the byte counts NDIS reads back, the values the accepted rows keep, the
// multicast list's limits, the packet filter's hold on the miniport state, the offload
// sets' status indication, the VPort id a request names, and the routing of the
// virtualization rows.
#include "adapter_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include <ndis/oid_records.h>

#include "g7/frames.h"
#include "g7/ndis_oid.h"
#include "g7/ndis_receive.h"
#include "nic/oid.h"
#include "nic/send.h"
#include "nic/trace_log.h"
#include "virt/vmq.h"

namespace nictest {
namespace {

// Bytes of an NDIS object header followed by 32-bit fields.
std::vector<uint8_t> Record(UCHAR type, UCHAR revision, USHORT size, std::vector<ULONG> fields, size_t length)
{
    // The length of the buffer and the size claimed in the header are separate arguments, so a
    // caller can build a record whose header lies about its length. Bytes that no field covers
    // stay zero.
    std::vector<uint8_t> b(length, 0);
    const uint8_t header[4] = {type, revision, (uint8_t)(size & 0xFF), (uint8_t)(size >> 8)};
    // A length under 4 cuts the header short instead of writing past the vector.
    std::memcpy(b.data(), header, std::min<size_t>(4, length));
    // A field is copied when all four of its bytes fit, and the rest are dropped silently. With
    // length 8, field 0 ends at 4 + 0 + 4 = 8 and is written, while field 1 would end at 12 and is
    // left out.
    for (size_t i = 0; i < fields.size() && 4 + 4 * i + 4 <= length; i++)
        std::memcpy(b.data() + 4 + 4 * i, &fields[i], 4);
    return b;
}

std::vector<uint8_t> Dword(ULONG value)
{
    // The bytes are those of the ULONG as it lies in memory, the form in which a driver reads an
    // information buffer.
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &value, 4);
    return b;
}

// Multicast addresses 01:00:5e:00:00:<first + i>.
std::vector<uint8_t> MulticastAddresses(size_t count, uint8_t first = 1)
{
    // The last octet is a uint8_t, so first + i must stay below 256 for the addresses to remain
    // distinct. The largest call here, 32 addresses from 0x80, ends at 0x9F.
    std::vector<uint8_t> b;
    for (size_t i = 0; i < count; i++) {
        const uint8_t a[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, (uint8_t)(first + i)};
        b.insert(b.end(), a, a + 6);
    }
    return b;
}

// Each test calls Start (or StartWithVmq, which calls it) before anything else, because Set,
// Method and State all work on the adapter in a_. Anything that shapes the initialisation, such as
// SetNdisVersion, has to come before that call.
class OidSetTest : public NicAdapterTest {
protected:
    void Start()
    {
        // The value is the index that ndis(), nic(), bus() and sim() take to reach the different
        // sides of the same adapter.
        a_ = RunningAdapter();
        // Work queued by the bring-up is run to its end here, so that it does not mix with the
        // effects of the first request.
        machine().Drain();
    }

    // The buffer is taken by value: the request gets the address of this copy, and the vector a
    // test passes in keeps its contents for later comparison.
    g7::NdisOidResult Set(NDIS_OID oid, std::vector<uint8_t> buffer)
    {
        return g7::NdisOidRequest(ndis(a_), NdisRequestSetInformation, oid, &buffer);
    }
    g7::NdisOidResult Method(NDIS_OID oid, std::vector<uint8_t> buffer)
    {
        return g7::NdisOidRequest(ndis(a_), NdisRequestMethod, oid, &buffer);
    }

    // Compare-exchange of 0 with 0 serves as an interlocked read: it stores 0 only where 0 already
    // stood, and returns the present value in either case.
    LONG State() { return InterlockedCompareExchange(&nic(a_)->MiniportState, 0, 0); }

    size_t a_ = 0;
};

// ---------------------------------------------------------------------------
// The rows' checks.

struct SetCheckCase {
    // Label shown by SCOPED_TRACE when a row fails; it has no part in the request.
    const char* what;
    NDIS_OID oid;
    std::vector<uint8_t> buffer;
    NDIS_STATUS status;
    // The count expected in the request afterwards, which is not necessarily the number of bytes
    // supplied: the 3-byte lookahead row expects 4.
    UINT bytesRead;
    UINT bytesNeeded;
};

// All rows run in turn on one running adapter, and the state they could have touched is compared
// once at the end. A new row that is accepted and changes the moderation, encapsulation, VLAN id
// or lookahead would therefore break the checks after the loop.
TEST_F(OidSetTest, EachRowChecksItsBufferAndReportsWhatItReadAndNeeds)
{
    Start();
    constexpr UCHAR kDefault = NDIS_OBJECT_TYPE_DEFAULT;
    constexpr UCHAR kEncap = NDIS_OBJECT_TYPE_OFFLOAD_ENCAPSULATION;
    // In the Record calls the third argument is the size the header claims and the last is the
    // real buffer length. Where a record describes its own extent, the needed count follows the
    // record: the RSS row names a 16-byte table at 44, ending at 60, and a 40-byte key at 60,
    // ending at 100, so 100 is expected although the fixed part takes 44. Likewise an offload
    // record claiming 26 bytes in a 20-byte buffer needs 26, not the 20 of revision 1.
    const std::vector<SetCheckCase> cases = {
        {"packet filter, 2 bytes", OID_GEN_CURRENT_PACKET_FILTER, {1, 0}, NDIS_STATUS_BUFFER_TOO_SHORT, 2, 4},
        {"lookahead, 3 bytes", OID_GEN_CURRENT_LOOKAHEAD, {0, 1, 0}, NDIS_STATUS_BUFFER_TOO_SHORT, 4, 4},
        {"interrupt moderation, 8 bytes", OID_GEN_INTERRUPT_MODERATION, Record(kDefault, 1, 12, {0}, 8),
         NDIS_STATUS_BUFFER_TOO_SHORT, 12, 12},
        {"interrupt moderation, wrong type", OID_GEN_INTERRUPT_MODERATION, Record(0x81, 1, 12, {0, 2}, 12),
         NDIS_STATUS_INVALID_DATA, 4, 0},
        {"interrupt moderation, revision 2", OID_GEN_INTERRUPT_MODERATION, Record(kDefault, 2, 12, {0, 2}, 12),
         NDIS_STATUS_INVALID_DATA, 4, 0},
        {"interrupt moderation, header size 11", OID_GEN_INTERRUPT_MODERATION, Record(kDefault, 1, 11, {0, 2}, 12),
         NDIS_STATUS_INVALID_DATA, 4, 0},
        {"interrupt moderation, value 1", OID_GEN_INTERRUPT_MODERATION, Record(kDefault, 1, 12, {0, 1}, 12),
         NDIS_STATUS_INVALID_DATA, 12, 0},
        {"interrupt moderation, value 4", OID_GEN_INTERRUPT_MODERATION, Record(kDefault, 1, 12, {0, 4}, 12),
         NDIS_STATUS_INVALID_DATA, 12, 0},
        {"VLAN id, 8 bytes", OID_GEN_VLAN_ID, std::vector<uint8_t>(8, 0), NDIS_STATUS_INVALID_LENGTH, 4, 0},
        {"VLAN id, 2 bytes", OID_GEN_VLAN_ID, {5, 0}, NDIS_STATUS_INVALID_LENGTH, 4, 0},
        {"HD split, 4 bytes", OID_GEN_HD_SPLIT_PARAMETERS, Record(kDefault, 1, 8, {}, 4),
         NDIS_STATUS_BUFFER_TOO_SHORT, 0, 8},
        {"HD split, revision 2", OID_GEN_HD_SPLIT_PARAMETERS, Record(kDefault, 2, 8, {0}, 8),
         NDIS_STATUS_INVALID_DATA, 4, 0},
        {"HD split, accepted", OID_GEN_HD_SPLIT_PARAMETERS, Record(kDefault, 1, 8, {1}, 8), NDIS_STATUS_SUCCESS, 0,
         0},
        {"multicast list, 13 bytes", OID_802_3_MULTICAST_LIST, std::vector<uint8_t>(13, 1),
         NDIS_STATUS_INVALID_LENGTH, 0, 0},
        {"encapsulation, 27 bytes", OID_OFFLOAD_ENCAPSULATION, Record(kEncap, 1, 28, {}, 27),
         NDIS_STATUS_BUFFER_TOO_SHORT, 28, 28},
        {"encapsulation, default type", OID_OFFLOAD_ENCAPSULATION, Record(kDefault, 1, 28, {}, 28),
         NDIS_STATUS_INVALID_DATA, 28, 0},
        {"encapsulation, header size 24", OID_OFFLOAD_ENCAPSULATION, Record(kEncap, 1, 24, {}, 28),
         NDIS_STATUS_INVALID_DATA, 28, 0},
        {"offload parameters, 2 bytes", OID_TCP_OFFLOAD_PARAMETERS, {kDefault, 1}, NDIS_STATUS_BUFFER_TOO_SHORT, 0,
         20},
        {"offload parameters, revision 3 size 24", OID_TCP_OFFLOAD_PARAMETERS, Record(kDefault, 3, 24, {}, 26),
         NDIS_STATUS_INVALID_DATA, 0, 0},
        {"offload parameters, revision 3 size 26 in 20 bytes", OID_TCP_OFFLOAD_PARAMETERS,
         Record(kDefault, 3, 26, {}, 20), NDIS_STATUS_BUFFER_TOO_SHORT, 0, 26},
        {"offload parameters, revision 5 size 34 in 32 bytes", OID_TCP_OFFLOAD_PARAMETERS,
         Record(kDefault, 5, 34, {}, 32), NDIS_STATUS_BUFFER_TOO_SHORT, 0, 34},
        {"offload parameters, revision 6", OID_TCP_OFFLOAD_PARAMETERS, Record(kDefault, 6, 40, {}, 40),
         NDIS_STATUS_INVALID_DATA, 0, 0},
        {"offload parameters, revision 0", OID_TCP_OFFLOAD_PARAMETERS, Record(kDefault, 0, 20, {}, 20),
         NDIS_STATUS_INVALID_DATA, 0, 0},
        {"offload parameters, wrong type", OID_TCP_OFFLOAD_PARAMETERS, Record(0x81, 1, 20, {}, 20),
         NDIS_STATUS_INVALID_DATA, 0, 0},
        {"NDK state, 0 bytes", OID_NDK_SET_STATE, {}, NDIS_STATUS_INVALID_LENGTH, 1, 0},
        {"NDK state, 4 bytes", OID_NDK_SET_STATE, Dword(1), NDIS_STATUS_INVALID_LENGTH, 1, 0},
        {"RSS, 2 bytes", OID_GEN_RECEIVE_SCALE_PARAMETERS, {NDIS_OBJECT_TYPE_RSS_PARAMETERS, 1},
         NDIS_STATUS_BUFFER_TOO_SHORT, 0, 44},
        // NDIS asks again with BytesNeeded: it must cover the table and key the record names.
        {"RSS, table and key past the buffer", OID_GEN_RECEIVE_SCALE_PARAMETERS,
         Record(NDIS_OBJECT_TYPE_RSS_PARAMETERS, 3, 44, {0, 0x301, 16, 44, 40, 60}, 44), NDIS_STATUS_BUFFER_TOO_SHORT,
         0, 100},
        {"RSSv2, 0 bytes", OID_GEN_RECEIVE_SCALE_PARAMETERS_V2, {}, NDIS_STATUS_INVALID_PARAMETER, 0, 0},
        {"RSSv2, 12 bytes", OID_GEN_RECEIVE_SCALE_PARAMETERS_V2,
         Record(NDIS_OBJECT_TYPE_RSS_PARAMETERS_V2, 1, 28, {NDIS_RECEIVE_SCALE_PARAM_ENABLE_RSS}, 12),
         NDIS_STATUS_BUFFER_TOO_SHORT, 28, 28},
        {"queue parameters, 1091 bytes", OID_RECEIVE_FILTER_QUEUE_PARAMETERS, std::vector<uint8_t>(1091, 0),
         NDIS_STATUS_INVALID_LENGTH, 1091, 1092},
        {"power, 2 bytes", OID_PNP_SET_POWER, {1, 0}, NDIS_STATUS_BUFFER_TOO_SHORT, 4, 4},
        // The state is one u32: a longer buffer is refused as well, nothing changing.
        {"power, 8 bytes", OID_PNP_SET_POWER, {4, 0, 0, 0, 0, 0, 0, 0}, NDIS_STATUS_INVALID_LENGTH, 4, 4},
    };
    NicCtx* n = nic(a_);
    // These are copies, not references, so the comparison after the loop sees any change a row
    // made in between.
    const NicInterruptModerationParameters moderation = n->InterruptModeration;
    const NDIS_OFFLOAD_ENCAPSULATION encapsulation = n->CurrentEncapOffload;
    const ULONG vlan = n->Config.VlanID;
    const ULONG lookahead = n->CurrentLookAhead;
    // Taking the indications discards those left from the bring-up; the final check for an empty
    // list then speaks for the rows alone.
    g7::NdisTakeStatusIndications(ndis(a_));
    for (const SetCheckCase& c : cases) {
        SCOPED_TRACE(c.what);
        g7::NdisOidResult r = Set(c.oid, c.buffer);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.bytes_read, c.bytesRead);
        EXPECT_EQ(r.bytes_needed, c.bytesNeeded);
    }
    // A refused request keeps nothing.
    EXPECT_EQ(std::memcmp(&n->InterruptModeration, &moderation, sizeof(moderation)), 0);
    // The whole structure is compared, so a refused encapsulation record that was copied before
    // its header was checked would show up even if just one field differed.
    EXPECT_EQ(std::memcmp(&n->CurrentEncapOffload, &encapsulation, sizeof(encapsulation)), 0);
    EXPECT_EQ(n->Config.VlanID, vlan);
    EXPECT_EQ(n->CurrentLookAhead, lookahead);
    // This covers the accepted HD split row as well: its success brings no status indication
    // either.
    EXPECT_TRUE(g7::NdisTakeStatusIndications(ndis(a_)).empty());
}

// The kept values are read straight from the adapter's context, so the test does not depend on the
// query rows being right.
TEST_F(OidSetTest, AcceptedValuesAreKeptForTheQueries)
{
    Start();
    NicCtx* n = nic(a_);

    g7::NdisOidResult r = Set(OID_GEN_CURRENT_LOOKAHEAD, Dword(256));
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_read, 4u);
    EXPECT_EQ(n->CurrentLookAhead, 256u);

    r = Set(OID_GEN_VLAN_ID, Dword(42));
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_read, 4u);
    EXPECT_EQ(n->Config.VlanID, 42u);

    // Both moderation values are taken as given, flags included.
    for (ULONG value : {(ULONG)NdisInterruptModerationDisabled, (ULONG)NdisInterruptModerationEnabled}) {
        // The header claims 16 bytes while the buffer holds 12. That is accepted and the 16 is
        // kept as sent, whereas a claim of 11 is refused in the table above: the claimed size has
        // a lower bound of 12, not an exact value.
        r = Set(OID_GEN_INTERRUPT_MODERATION, Record(NDIS_OBJECT_TYPE_DEFAULT, 1, 16, {1, value}, 12));
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(r.bytes_read, 12u);
        EXPECT_EQ(n->InterruptModeration.Header.Size, 16u);
        EXPECT_EQ(n->InterruptModeration.Flags, 1u);
        EXPECT_EQ(n->InterruptModeration.InterruptModeration, value);
    }
}

// The size demanded depends on the NDIS version: 1084 bytes after registering 6.20, against the
// 1092 that the check table expects with the fixture's default.
TEST_F(OidSetTest, QueueParametersNeedTheRecordOfTheRegisteredNdisVersion)
{
    // The version has to be set before Start, since the adapter is initialised there.
    SetNdisVersion(6, 20);
    Start();
    // One byte short of the record, to test the exact boundary.
    g7::NdisOidResult r = Set(OID_RECEIVE_FILTER_QUEUE_PARAMETERS, std::vector<uint8_t>(1083, 0));
    EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(r.bytes_needed, 1084u);

    // A queue no VMQ holds changes nothing, whatever the affinity.
    std::vector<uint8_t> b(1084, 0);
    // The buffer is 1084 bytes whatever the size of the structure type, so only members inside
    // that range may be written through this pointer.
    NDIS_RECEIVE_QUEUE_PARAMETERS* p = reinterpret_cast<NDIS_RECEIVE_QUEUE_PARAMETERS*>(b.data());
    p->Flags = NDIS_RECEIVE_QUEUE_PARAMETERS_PROCESSOR_AFFINITY_CHANGED;
    p->QueueId = 1;
    // A zero mask fails the request when a VMQ holds the queue, as the queue parameter cases below
    // show. Success here means the missing queue is noticed before the mask is looked at.
    p->ProcessorAffinity.Mask = 0;
    r = Set(OID_RECEIVE_FILTER_QUEUE_PARAMETERS, b);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_read, 1084u);
}

// A VMQ record for the queue-parameters row, with the DPC retargets it makes.
struct Retarget {
    PKDPC dpc;
    // Kept by value, because the pointer passed to the routine need not outlive the call.
    PROCESSOR_NUMBER processor;
};
// The kernel routine's signature has no context argument, so the recorder reaches the running test
// through these globals. StartWithVmq points them at the fixture and TearDown clears the pointer.
std::vector<Retarget>* g_retargets;
NTSTATUS g_retargetStatus;

// The call is recorded before its result is chosen, so a size of 1 means the first call since the
// vector was cleared. Each case must clear the vector, or a refusal set for it would not be
// returned.
NTSTATUS RecordRetarget(PKDPC Dpc, PPROCESSOR_NUMBER Processor)
{
    g_retargets->push_back({Dpc, *Processor});
    // Only the queue's own DPC is refused: the refill DPC's result does not count.
    return g_retargets->size() == 1 ? g_retargetStatus : STATUS_SUCCESS;
}
// KeInitializeDpc wants a routine; the tests compare the addresses of the DPC objects and expect
// nothing from running them.
void NoDpc(PKDPC, PVOID, PVOID, PVOID) {}

// Places a hand-made VMQ record in the adapter's table and swaps the DPC targeting routine for the
// recorder. Both changes reach outside the fixture, one into the adapter and one into a global
// pointer, so TearDown must undo them before the adapter and the record go away.
class QueueParametersTest : public OidSetTest {
protected:
    // The driver's entry resolves the optional routines: the recorder goes in after it.
    void StartWithVmq()
    {
        Start();
        // The saved pointer also tells TearDown whether the swap took place; null means there is
        // nothing to restore.
        savedRetarget_ = pKeSetTargetProcessorDpcEx;
        pKeSetTargetProcessorDpcEx = RecordRetarget;
        g_retargets = &retargets_;
        g_retargetStatus = STATUS_SUCCESS;
        vmq_ = static_cast<G7NIC_VMQ_CTX*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(G7NIC_VMQ_CTX), 'tqmv'));
        ASSERT_NE(vmq_, nullptr);
        // Pool memory comes with arbitrary contents, and the request reads fields of this record
        // that the test does not set one by one.
        RtlZeroMemory(vmq_, sizeof(*vmq_));
        // These two DPCs are the ones an affinity change is expected to retarget, the interrupt's
        // first and the refill's second.
        KeInitializeDpc(&vmq_->RxQueue.Interrupt.Dpc, NoDpc, nullptr);
        KeInitializeDpc(&vmq_->RxQueue.FreeList[0].RefillDpc, NoDpc, nullptr);
        // The record's queue id and its slot in the table are the same number. The cases use 3 to
        // hit this queue and 7 to miss it.
        vmq_->NdisQueueId = 3;
        nic(a_)->VmqTable[3] = vmq_;
    }
    void TearDown() override
    {
        // The slot is emptied before the record is freed and before the base TearDown runs, so
        // that the adapter is not left with a pointer to freed memory. The conditions let this run
        // after a start that stopped halfway.
        if (vmq_ != nullptr) nic(a_)->VmqTable[3] = nullptr;
        // The real routine goes back before g_retargets is cleared; in the other order a late call
        // would push through a null pointer.
        if (savedRetarget_ != nullptr) pKeSetTargetProcessorDpcEx = savedRetarget_;
        g_retargets = nullptr;
        if (vmq_ != nullptr) ExFreePoolWithTag(vmq_, 'tqmv');
        OidSetTest::TearDown();
    }

    // Builds a full revision 3 record, so that the header and length checks pass and the outcome
    // depends on the four arguments alone.
    static std::vector<uint8_t> Parameters(ULONG flags, ULONG queueId, KAFFINITY mask, USHORT group)
    {
        std::vector<uint8_t> b(NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_3, 0);
        auto* p = reinterpret_cast<NDIS_RECEIVE_QUEUE_PARAMETERS*>(b.data());
        p->Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_RECEIVE_QUEUE_PARAMETERS_REVISION_3,
                     NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_3};
        p->Flags = flags;
        p->QueueId = queueId;
        p->ProcessorAffinity.Mask = mask;
        p->ProcessorAffinity.Group = group;
        return b;
    }

    G7NIC_VMQ_CTX* vmq_ = nullptr;
    std::vector<Retarget> retargets_;

private:
    KE_SET_TARGET_PROCESSOR_DPC_EX_ROUTINE* savedRetarget_ = nullptr;
};

// The processor is the lowest set bit of the mask: 0x30 has bits 4 and 5 and gives 4, 0x8000 gives
// 15, and 0x4 gives 2. The group is passed through unchanged.
TEST_F(QueueParametersTest, AnAffinityChangeMovesTheQueuesDpcsToItsLowestProcessor)
{
    StartWithVmq();
    constexpr ULONG kChanged = NDIS_RECEIVE_QUEUE_PARAMETERS_PROCESSOR_AFFINITY_CHANGED;
    // Three outcomes are kept apart here. A queue that is neither ready nor allocated still
    // records its new processor, but no DPC is moved. A refused retarget fails the request, yet
    // the processor stays recorded and the refill DPC is still moved, hence two retargets. A zero
    // mask or an unknown queue leaves the record alone.
    const struct {
        const char* what;
        LONG queueState;
        ULONG flags;
        ULONG queueId;
        KAFFINITY mask;
        USHORT group;
        NTSTATUS retargetStatus;
        NDIS_STATUS status;
        int processor;  // -1: the queue's processor stays as it was
        size_t retargets;
    } cases[] = {
        {"ready queue", G7NIC_VMQ_STATE_READY, kChanged, 3, 0x30, 0, STATUS_SUCCESS, NDIS_STATUS_SUCCESS, 4, 2},
        {"allocated queue, group 1", G7NIC_VMQ_STATE_ALLOCATED, kChanged, 3, 0x8000, 1, STATUS_SUCCESS,
         NDIS_STATUS_SUCCESS, 15, 2},
        {"queue not started", 1, kChanged, 3, 0x30, 0, STATUS_SUCCESS, NDIS_STATUS_SUCCESS, 4, 0},
        {"retarget refused", G7NIC_VMQ_STATE_READY, kChanged, 3, 0x4, 0, STATUS_INVALID_PARAMETER,
         (NDIS_STATUS)STATUS_INVALID_PARAMETER, 2, 2},
        {"zero mask", G7NIC_VMQ_STATE_READY, kChanged, 3, 0, 0, STATUS_SUCCESS, NDIS_STATUS_FAILURE, -1, 0},
        {"affinity unchanged", G7NIC_VMQ_STATE_READY, 0, 3, 0x30, 0, STATUS_SUCCESS, NDIS_STATUS_SUCCESS, -1, 0},
        {"queue without a VMQ", G7NIC_VMQ_STATE_READY, kChanged, 7, 0x30, 0, STATUS_SUCCESS, NDIS_STATUS_SUCCESS, -1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing also restarts the recorder's count, on which its choice of the refused call
        // depends.
        retargets_.clear();
        g_retargetStatus = c.retargetStatus;
        vmq_->QueueState = c.queueState;
        // Group 1, processor 63 is a pair that none of the cases selects, so an unchanged target
        // cannot be mistaken for a newly written one.
        const PROCESSOR_NUMBER before = {1, 63, 0};
        vmq_->RxQueue.TargetProcessor = before;
        // The trace log keeps the lines of earlier cases, so each case is judged by how much the
        // counts grow.
        const size_t zeroLines = Traced("zero affinity mask received");
        const size_t failedLines = Traced("KeSetTargetProcessorDpcEx failed with error");

        g7::NdisOidResult r = Set(OID_RECEIVE_FILTER_QUEUE_PARAMETERS, Parameters(c.flags, c.queueId, c.mask, c.group));
        EXPECT_EQ(r.status, c.status);
        // The full record counts as read in every case, including those where the request fails.
        EXPECT_EQ(r.bytes_read, NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_3);
        const PROCESSOR_NUMBER& now = vmq_->RxQueue.TargetProcessor;
        if (c.processor < 0) {
            EXPECT_EQ(now.Group, before.Group);
            EXPECT_EQ(now.Number, before.Number);
        } else {
            EXPECT_EQ(now.Group, c.group);
            EXPECT_EQ(now.Number, (UCHAR)c.processor);
            // The whole mask is kept, not just the bit of the chosen processor: 0x30 stays 0x30
            // although the queue runs on processor 4.
            EXPECT_EQ(vmq_->RxQueue.DesiredAffinity.Mask, c.mask);
        }
        // An ASSERT, because the lines below index the vector.
        ASSERT_EQ(retargets_.size(), c.retargets);
        if (c.retargets == 2) {
            EXPECT_EQ(retargets_[0].dpc, &vmq_->RxQueue.Interrupt.Dpc);
            EXPECT_EQ(retargets_[1].dpc, &vmq_->RxQueue.FreeList[0].RefillDpc);
            // The refill DPC must follow the interrupt DPC to the same processor, even when the
            // first retarget was refused.
            for (const Retarget& t : retargets_) {
                EXPECT_EQ(t.processor.Group, c.group);
                EXPECT_EQ(t.processor.Number, (UCHAR)c.processor);
            }
        }
        EXPECT_EQ(Traced("zero affinity mask received"), zeroLines + (c.mask == 0 ? 1 : 0));
        EXPECT_EQ(Traced("KeSetTargetProcessorDpcEx failed with error"),
                  failedLines + (c.retargetStatus != STATUS_SUCCESS ? 1 : 0));
    }
    // The two lines come from the ready queue and the queue that was not started. The case with
    // the changed flag clear has the same queue and mask, but must not trace this line.
    EXPECT_EQ(Traced("QueId=3 AffinityMask=0x30 ProcGroup=0 ProcNum=4"), 2u);
}

// ---------------------------------------------------------------------------
// Offload sets and the current-configuration indication.

TEST_F(OidSetTest, OffloadSetsIndicateTheCurrentConfigurationToTheRequest)
{
    // This test calls the set handler directly with a request of its own, since the helper does
    // not let a caller choose the request id.
    Start();
    NicCtx* n = nic(a_);
    g7::NdisTakeStatusIndications(ndis(a_));

    // The request is built here so that its id is known.
    std::vector<uint8_t> encap = Record(NDIS_OBJECT_TYPE_OFFLOAD_ENCAPSULATION, 1, 28, {NDIS_OFFLOAD_SET_ON, 2, 14,
                                                                                        NDIS_OFFLOAD_SET_ON, 2, 14},
                                        28);
    // Value-initialised, so that BytesRead and the fields not set below start at zero.
    NDIS_OID_REQUEST request{};
    request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    request.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
    request.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_1;
    request.RequestType = NdisRequestSetInformation;
    // An arbitrary marker that is compared as a pointer value and does not point to anything.
    request.RequestId = reinterpret_cast<PVOID>(0x5EED);
    request.DATA.SET_INFORMATION.Oid = OID_OFFLOAD_ENCAPSULATION;
    request.DATA.SET_INFORMATION.InformationBuffer = encap.data();
    request.DATA.SET_INFORMATION.InformationBufferLength = (UINT)encap.size();
    ASSERT_EQ(G7Nic_OidSetInfo(n, &request), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(request.DATA.SET_INFORMATION.BytesRead, 28u);
    // Whatever the protocol names, the adapter handles the three 802.3 forms.
    EXPECT_EQ(n->CurrentEncapOffload.IPv4.EncapsulationType, 14u);
    // The record asked for form 2 alone; the stored 14 is 2 + 4 + 8, one bit for each form.
    EXPECT_EQ(n->CurrentEncapOffload.IPv6.EncapsulationType, 14u);
    EXPECT_EQ(n->CurrentEncapOffload.IPv4.Enabled, (ULONG)NDIS_OFFLOAD_SET_ON);

    auto indications = g7::NdisTakeStatusIndications(ndis(a_));
    ASSERT_EQ(indications.size(), 1u);
    EXPECT_EQ(indications[0].code, NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG);
    EXPECT_EQ(indications[0].port, 0u);
    EXPECT_EQ(indications[0].request_id, reinterpret_cast<PVOID>(0x5EED));
    // The size is asserted first, because the comparison below reads 216 bytes from the buffer.
    ASSERT_EQ(indications[0].buffer.size(), 216u);
    EXPECT_EQ(std::memcmp(indications[0].buffer.data(), &n->CurrentOffloadConfig, 216), 0);

    // Offload parameters that change nothing still answer with the configuration.
    g7::NdisOidResult r = Set(OID_TCP_OFFLOAD_PARAMETERS, Record(NDIS_OBJECT_TYPE_DEFAULT, 1, 20, {}, 20));
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_read, 20u);
    indications = g7::NdisTakeStatusIndications(ndis(a_));
    ASSERT_EQ(indications.size(), 1u);
    EXPECT_EQ(indications[0].code, NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG);
    // The helper made up this request's id, so the test can ask just that there is one.
    EXPECT_NE(indications[0].request_id, nullptr);
    ASSERT_EQ(indications[0].buffer.size(), 216u);
    EXPECT_EQ(std::memcmp(indications[0].buffer.data(), &n->CurrentOffloadConfig, 216), 0);
}

TEST_F(OidSetTest, OffloadParametersTheConfigurationRefusesAreNotIndicated)
{
    Start();
    g7::NdisTakeStatusIndications(ndis(a_));
    // Large send version 1 is never offered.
    std::vector<uint8_t> b = Record(NDIS_OBJECT_TYPE_DEFAULT, 1, 20, {}, 20);
    // The header takes 4 bytes and one-byte fields follow; five checksum fields come first, which
    // puts the large send version 1 field at 4 + 5 = 9.
    b[4 + 5] = NDIS_OFFLOAD_PARAMETERS_LSOV1_ENABLED;
    g7::NdisOidResult r = Set(OID_TCP_OFFLOAD_PARAMETERS, b);
    EXPECT_EQ(r.status, NDIS_STATUS_NOT_SUPPORTED);
    // A refused set reports nothing read, although the same 20 bytes count as read when the
    // parameters are accepted.
    EXPECT_EQ(r.bytes_read, 0u);
    EXPECT_TRUE(g7::NdisTakeStatusIndications(ndis(a_)).empty());
}

// ---------------------------------------------------------------------------
// The multicast list.

TEST_F(OidSetTest, MulticastListIsReplacedRemovedOrRefusedWhole)
{
    Start();
    NicCtx* n = nic(a_);

    const std::vector<uint8_t> two = MulticastAddresses(2);
    g7::NdisOidResult r = Set(OID_802_3_MULTICAST_LIST, two);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    // Two addresses of 6 bytes each.
    EXPECT_EQ(r.bytes_read, 12u);
    ASSERT_EQ(n->MulticastCount, 2u);
    EXPECT_EQ(std::memcmp(n->MulticastList, two.data(), two.size()), 0);

    // Too many, or a partial address: refused before anything reaches the VI.
    bus(a_).ClearCommands();
    // The 33 addresses start at 0x40, apart from the two already stored, so that even a partial
    // copy into the list would show in the comparison.
    for (const std::vector<uint8_t>& refused : {MulticastAddresses(33, 0x40), std::vector<uint8_t>(13, 0x01)}) {
        SCOPED_TRACE(refused.size());
        r = Set(OID_802_3_MULTICAST_LIST, refused);
        EXPECT_NE(r.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(r.bytes_read, 0u);
        EXPECT_TRUE(bus(a_).CommandCodes().empty());
        EXPECT_EQ(n->MulticastCount, 2u);
        EXPECT_EQ(std::memcmp(n->MulticastList, two.data(), two.size()), 0);
    }
    r = Set(OID_802_3_MULTICAST_LIST, MulticastAddresses(33, 0x40));
    EXPECT_EQ(r.status, NDIS_STATUS_MULTICAST_FULL);
    // The count names the most the adapter can hold, 32 x 6 = 192 bytes. It is smaller than the
    // 198 bytes supplied, so here it is a ceiling and not a request for a larger buffer.
    EXPECT_EQ(r.bytes_needed, 192u);

    // All 32 slots fit.
    const std::vector<uint8_t> full = MulticastAddresses(32, 0x80);
    r = Set(OID_802_3_MULTICAST_LIST, full);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_read, 192u);
    ASSERT_EQ(n->MulticastCount, 32u);
    EXPECT_EQ(std::memcmp(n->MulticastList, full.data(), full.size()), 0);

    // Zero bytes is a valid length for this row, meaning no addresses; it is not treated as a
    // buffer that is too short.
    r = Set(OID_802_3_MULTICAST_LIST, {});
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(n->MulticastCount, 0u);
}

// ---------------------------------------------------------------------------
// The packet filter and the miniport state.

TEST_F(OidSetTest, PowerSetsTakeExactlyTheirStateAndPowerUpOnlyAPoweredDownAdapter)
{
    Start();
    NicCtx* n = nic(a_);
    auto power = [&](ULONG state, size_t length) {
        std::vector<uint8_t> b = Dword(state);
        // Bytes past the state are filled with 0xEE, and a length of 4 leaves the state exactly as
        // it is.
        b.resize(length, 0xEE);
        return Set(OID_PNP_SET_POWER, b);
    };
    // A D0 while the adapter runs must not attach over the live bus record: refused, the
    // adapter keeps its attachment and DMA adapter, and the halt at the end finds them.
    g7::NdisOidResult r = power(NdisDeviceStateD0, 4);
    EXPECT_EQ(r.status, NDIS_STATUS_NOT_ACCEPTED);
    EXPECT_EQ(r.bytes_read, 4u);
    EXPECT_EQ(r.bytes_needed, 0u);
    EXPECT_EQ(n->DeviceState, G7NIC_DEV_STATE_FULLINIT);
    ASSERT_TRUE(bus(a_).attached());
    // The bus must still hold the address of the adapter's own record; a second attachment over it
    // would lose what the first one set up.
    EXPECT_EQ(bus(a_).attached_record(), &n->ChildRecord);
    EXPECT_NE(n->ChildRecord.DmaAdapter, nullptr);
    // The single command dates from the bring-up, so the refused power up asked for no resources a
    // second time.
    EXPECT_EQ(bus(a_).CommandCount(G7_ALLOC_CHILD_RESOURCES), 1u);
    EXPECT_EQ(Traced("Power up refused: the adapter is not powered down"), 1u);

    // A buffer longer than the state is refused and changes nothing.
    r = power(NdisDeviceStateD3, 5);
    EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
    // The first four bytes do say D3. That the adapter is still attached shows that the length is
    // checked before the state is acted on.
    EXPECT_TRUE(bus(a_).attached());
    r = power(NdisDeviceStateD3, 4);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_read, 4u);
    EXPECT_FALSE(bus(a_).attached());
    r = power(NdisDeviceStateD0, 4);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(n->DeviceState, G7NIC_DEV_STATE_FULLINIT);
    EXPECT_TRUE(bus(a_).attached());
}

TEST_F(OidSetTest, PacketFilterMovesTheStateWhateverItsStatus)
{
    Start();
    ASSERT_EQ(State(), G7NIC_MP_STATE_RUNNING);
    // The steps build on each other, each starting from the state the one before left: running,
    // still running after a refused filter, paused by a filter of 0, then running again.
    const struct {
        ULONG filter;
        NDIS_STATUS status;
        LONG state;
    } steps[] = {
        {NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST, NDIS_STATUS_SUCCESS, G7NIC_MP_STATE_RUNNING},
        // Source routing is not taken; the state still says frames go up.
        {NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_SOURCE_ROUTING, NDIS_STATUS_NOT_SUPPORTED,
         G7NIC_MP_STATE_RUNNING},
        {0, NDIS_STATUS_SUCCESS, G7NIC_MP_STATE_PAUSED},
        // NDIS still runs the miniport: a filter again lets frames up.
        {NDIS_PACKET_TYPE_DIRECTED, NDIS_STATUS_SUCCESS, G7NIC_MP_STATE_RUNNING},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.filter);
        g7::NdisOidResult r = Set(OID_GEN_CURRENT_PACKET_FILTER, Dword(s.filter));
        EXPECT_EQ(r.status, s.status);
        // The filter counts as read even when it is refused, unlike the offload parameters, which
        // report 0.
        EXPECT_EQ(r.bytes_read, 4u);
        EXPECT_EQ(State(), s.state);
    }
}

// Two things can pause the adapter: a filter of 0, which a later filter lifts, and a pause by
// NDIS, which must last until NDIS restarts the adapter. This test covers the second, by its state
// and by a frame that must not come up.
TEST_F(OidSetTest, PacketFilterSetWhileNdisHoldsTheMiniportPausedIndicatesNothing)
{
    Start();
    NicCtx* n = nic(a_);
    g7::FrameFields toUs;
    // The frame is addressed to the adapter's own MAC address, so a directed filter lets it
    // through.
    std::memcpy(toUs.dst_mac.data(), n->Common.LldPort.CurrentMacAddress, 6);
    toUs.payload_length = 64;
    const std::vector<uint8_t> frame = g7::BuildFrame(toUs);

    // The same frame is first received while running. Without that, the empty list after the pause
    // could just as well mean a frame that would not have arrived anyway.
    ASSERT_EQ(Set(OID_GEN_CURRENT_PACKET_FILTER, Dword(NDIS_PACKET_TYPE_DIRECTED)).status, NDIS_STATUS_SUCCESS);
    sim(a_).ReceiveFromPort(0, frame.data(), frame.size());
    machine().Drain();
    std::vector<PNET_BUFFER_LIST> nbls = g7::NdisTakeReceivedNbls(ndis(a_));
    ASSERT_EQ(nbls.size(), 1u) << "a running adapter indicates the frame";
    // The frames go back before the pause, because a miniport cannot finish pausing while the
    // protocol still holds its receive buffers.
    g7::NdisReturnNetBufferLists(ndis(a_), nbls);
    machine().Drain();

    ASSERT_EQ(g7::NdisPauseAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
    g7::NdisOidResult r =
        Set(OID_GEN_CURRENT_PACKET_FILTER, Dword(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST));
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    // The filter is accepted, but a non-zero value does not move the state to running here as it
    // does in the steps of the test before.
    EXPECT_EQ(State(), G7NIC_MP_STATE_PAUSED);
    sim(a_).ReceiveFromPort(0, frame.data(), frame.size());
    machine().Drain();
    EXPECT_TRUE(g7::NdisTakeReceivedNbls(ndis(a_)).empty());

    ASSERT_EQ(g7::NdisRestartAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(State(), G7NIC_MP_STATE_RUNNING);
}

// ---------------------------------------------------------------------------
// The VPort id of a set request, seen through the NDK state row.

TEST_F(OidSetTest, OnlyAValidRevision2RequestNamesAVPort)
{
    Start();
    // The VPort the handler settled on is read from its trace line, which belongs to the OID trace
    // class.
    WindbgTraceFlags |= TRACE_FLAG_OID;
    const struct {
        UCHAR revision;
        USHORT size;
        ULONG flags;
        // The id expected in the trace line; -1 stands for a request that names no VPort.
        int vport;
    } cases[] = {
        {NDIS_OID_REQUEST_REVISION_2, NDIS_SIZEOF_OID_REQUEST_REVISION_2, NDIS_OID_REQUEST_FLAGS_VPORT_ID_VALID, 5},
        {NDIS_OID_REQUEST_REVISION_2, NDIS_SIZEOF_OID_REQUEST_REVISION_2, 0, -1},
        {NDIS_OID_REQUEST_REVISION_2, NDIS_SIZEOF_OID_REQUEST_REVISION_2 - 4, NDIS_OID_REQUEST_FLAGS_VPORT_ID_VALID,
         -1},
        {NDIS_OID_REQUEST_REVISION_1, NDIS_SIZEOF_OID_REQUEST_REVISION_2, NDIS_OID_REQUEST_FLAGS_VPORT_ID_VALID, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vport);
        // The row takes exactly one byte, as the length checks show; 0 turns NDK off.
        UCHAR disable = 0;
        NDIS_OID_REQUEST request{};
        request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
        request.Header.Revision = c.revision;
        request.Header.Size = c.size;
        request.RequestType = NdisRequestSetInformation;
        // The field holds 5 in every case, so a traced -1 means that it was ignored and not that
        // it was empty.
        request.VPortId = 5;
        request.Flags = c.flags;
        request.DATA.SET_INFORMATION.Oid = OID_NDK_SET_STATE;
        request.DATA.SET_INFORMATION.InformationBuffer = &disable;
        request.DATA.SET_INFORMATION.InformationBufferLength = 1;
        const std::string line = "Set OID_NDK_SET_STATE for VPortId:" + std::to_string(c.vport) + " to 0";
        // Three cases expect the same line with -1, so the count is taken anew before each
        // request.
        const size_t before = Traced(line);
        EXPECT_EQ(G7Nic_OidSetInfo(nic(a_), &request), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(request.DATA.SET_INFORMATION.BytesRead, 1u);
        EXPECT_EQ(Traced(line), before + 1);
        // Lets work that the set may have queued finish before the next case starts.
        machine().Drain();
    }
}

// ---------------------------------------------------------------------------
// Rows handed to other services, and OIDs outside the tables.

TEST_F(OidSetTest, VirtualizationRowsReachTheirHandlers)
{
    Start();
    NicCtx* n = nic(a_);
    // Fixes the starting point for the comparison at the end: none of the rows in this test may
    // change the transmit selector.
    ASSERT_EQ(n->GetTxQue, &G7Nic_GetTxQue);

    // The refusal is the proof of the routing: each row must answer with its handler's status for
    // a zeroed 64-byte record.
    const NDIS_OID sets[] = {OID_RECEIVE_FILTER_FREE_QUEUE,   OID_RECEIVE_FILTER_CLEAR_FILTER,
                             OID_RECEIVE_FILTER_MOVE_FILTER,  OID_NIC_SWITCH_PARAMETERS,
                             OID_NIC_SWITCH_VPORT_PARAMETERS, OID_NIC_SWITCH_DELETE_VPORT,
                             OID_NIC_SWITCH_FREE_VF,          OID_SRIOV_WRITE_VF_CONFIG_SPACE,
                             OID_SRIOV_RESET_VF,              OID_SRIOV_SET_VF_POWER_STATE,
                             OID_SRIOV_OVERLYING_ADAPTER_INFO};
    // Each handler refuses the zeroed record: a revision-0 header is not supported; the
    // move names VPort 0, and the free (which looks at no header) VF 0, of a switch that
    // does not exist.
    for (NDIS_OID oid : sets) {
        SCOPED_TRACE(oid);
        const bool noHeader = oid == OID_RECEIVE_FILTER_MOVE_FILTER || oid == OID_NIC_SWITCH_FREE_VF;
        EXPECT_EQ(Set(oid, std::vector<uint8_t>(64, 0)).status,
                  noHeader ? NDIS_STATUS_INVALID_PARAMETER : NDIS_STATUS_NOT_SUPPORTED);
    }
    // The configuration block's row reports the whole buffer read, whatever the handler did.
    g7::NdisOidResult r = Set(OID_SRIOV_WRITE_VF_CONFIG_BLOCK, std::vector<uint8_t>(40, 0));
    EXPECT_EQ(r.status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(r.bytes_read, 40u);

    const NDIS_OID methods[] = {OID_RECEIVE_FILTER_SET_FILTER,   OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE,
                                OID_NIC_SWITCH_CREATE_VPORT,     OID_NIC_SWITCH_ALLOCATE_VF,
                                OID_SRIOV_READ_VF_CONFIG_SPACE,  OID_SRIOV_READ_VF_CONFIG_BLOCK,
                                OID_SRIOV_VF_VENDOR_DEVICE_ID,   OID_SRIOV_BAR_RESOURCES};
    for (NDIS_OID oid : methods) {
        SCOPED_TRACE(oid);
        EXPECT_EQ(Method(oid, std::vector<uint8_t>(64, 0)).status, NDIS_STATUS_NOT_SUPPORTED);
    }
    // PacketDirect: no provider without the iWARP device, and no handle of ours to close.
    EXPECT_EQ(Method(OID_PD_OPEN_PROVIDER, std::vector<uint8_t>(64, 0)).status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(Set(OID_PD_CLOSE_PROVIDER, std::vector<uint8_t>(64, 0)).status, NDIS_STATUS_INVALID_PARAMETER);
    // A notice of changed blocks with no channel open has nothing to read.
    EXPECT_EQ(Method(OID_SRIOV_VF_INVALIDATE_CONFIG_BLOCK, std::vector<uint8_t>(64, 0)).status, NDIS_STATUS_SUCCESS);
    // Allocating a queue is what switches the selector, as a later test shows; completing an
    // allocation, freeing a queue or setting a filter must not.
    EXPECT_EQ(n->GetTxQue, &G7Nic_GetTxQue);
    EXPECT_FALSE(n->IsVSwitch);
}

TEST_F(OidSetTest, AnEntriesRequestShortOfItsEntriesNamesWhatItNeeds)
{
    Start();
    // Four entries promised at offset 20, one present: NDIS must be told 20 + 4 x 24.
    g7::NdisOidResult r = Method(OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES,
                                 Record(NDIS_OBJECT_TYPE_RSS_SET_INDIRECTION_ENTRIES, 1, 20, {0, 24, 20, 4}, 44));
    EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    // 20 + 4 x 24 = 116. The buffer has 44 bytes, which is the 20-byte head and one entry of 24.
    EXPECT_EQ(r.bytes_needed, 116u);

    // A buffer large enough for the head whose input says less is not short: NDIS would
    // resend the same buffer and get the same answer.
    struct Case {
        ULONG buffer;
        // For a method request the input may be shorter than the buffer, which must also hold the
        // output. The two lengths lead to different answers, so they vary separately.
        ULONG input;
        NDIS_STATUS status;
    };
    // The head takes 20 bytes. A buffer of 10 cannot hold it and is too short, while 20 and 44
    // can, so with 3 bytes of input the fault lies in the input length.
    for (const Case& c : {Case{44, 3, NDIS_STATUS_INVALID_LENGTH}, Case{10, 3, NDIS_STATUS_BUFFER_TOO_SHORT},
                          Case{20, 3, NDIS_STATUS_INVALID_LENGTH}}) {
        SCOPED_TRACE(testing::Message() << c.buffer << " bytes, " << c.input << " of input");
        std::vector<uint8_t> buffer(c.buffer, 0);
        g7::NdisOidOptions options;
        options.input_length = c.input;
        r = g7::NdisOidRequest(ndis(a_), NdisRequestMethod, OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES, &buffer,
                               options);
        EXPECT_EQ(r.status, c.status);
        if (r.status == NDIS_STATUS_BUFFER_TOO_SHORT) {
            // The needed size must exceed the buffer given, or a retry with that size would fail
            // in the same way.
            EXPECT_GT(r.bytes_needed, c.buffer);
        }
    }
}

// The steps run on one adapter and in this order, because the delete at the end has something to
// show only after the allocation has changed the selector.
TEST_F(OidSetTest, SwitchAndQueueAllocationSetTheTransmitSelector)
{
    Start();
    NicCtx* n = nic(a_);

    // A switch that could not be made (its parameters are short) leaves the adapter as it was.
    EXPECT_EQ(Method(OID_NIC_SWITCH_CREATE_SWITCH, std::vector<uint8_t>(64, 0)).status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_FALSE(n->IsVSwitch);
    EXPECT_EQ(n->GetTxQue, &G7Nic_GetTxQue);

    // The VMQ selector comes with the request, whatever its result.
    EXPECT_EQ(Method(OID_RECEIVE_FILTER_ALLOCATE_QUEUE, std::vector<uint8_t>(1092, 0)).status,
              NDIS_STATUS_NOT_SUPPORTED);
    // The allocation itself was refused, yet the selector has changed: it is set without regard to
    // the handler's result.
    EXPECT_EQ(n->GetTxQue, &G7Nic_GetTxQueVmq);

    // Deleting the switch goes back to the adapter's own selector first.
    // (With no switch there is nothing to delete.)
    EXPECT_EQ(Set(OID_NIC_SWITCH_DELETE_SWITCH, std::vector<uint8_t>(64, 0)).status, NDIS_STATUS_SUCCESS);
    // The selector is restored even though no switch existed and the delete had nothing else to
    // do.
    EXPECT_EQ(n->GetTxQue, &G7Nic_GetTxQue);
}

TEST_F(OidSetTest, MethodRowsOfTheAdapterItself)
{
    Start();
    // QoS parameters that change no part are taken as they are (the DCB tests show
    // refused ones failing the request).
    g7::NdisOidResult r = Method(OID_QOS_PARAMETERS, std::vector<uint8_t>(192, 0));
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);

    r = Method(OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES, {});
    // An empty buffer is an invalid parameter, not a short one, unlike the 10-byte buffer in the
    // entries test.
    EXPECT_EQ(r.status, NDIS_STATUS_INVALID_PARAMETER);

    // An invalidated configuration block before the adapter is up needs nothing.
    NicCtx* n = nic(a_);
    // The exchange returns the real state while it puts in the uninitialised one. It is put back
    // right after the request, before any check, so that the rest of the test and the teardown see
    // the adapter as it is.
    const LONG state = InterlockedExchange(&n->DeviceState, G7NIC_DEV_STATE_NONE);
    r = Method(OID_SRIOV_VF_INVALIDATE_CONFIG_BLOCK, std::vector<uint8_t>(16, 0));
    InterlockedExchange(&n->DeviceState, state);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);

    // The VLAN id has a set row but no method row; the kind of request decides which table is
    // searched, and a match in the other one does not count.
    r = Method(OID_GEN_VLAN_ID, Dword(1));
    EXPECT_EQ(r.status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(r.bytes_written, 0u);
    EXPECT_EQ(r.bytes_needed, 0u);
}

TEST_F(OidSetTest, UnknownSetOidIsRefusedWithItsTraceLine)
{
    Start();
    WindbgTraceFlags |= TRACE_FLAG_OID;
    // A query-only OID and one the adapter never heard of.
    for (NDIS_OID oid : {(NDIS_OID)OID_GEN_MAXIMUM_LOOKAHEAD, (NDIS_OID)0x00FF0F0F}) {
        SCOPED_TRACE(oid);
        g7::NdisOidResult r = Set(oid, Dword(1));
        EXPECT_EQ(r.status, NDIS_STATUS_NOT_SUPPORTED);
        EXPECT_EQ(r.bytes_read, 0u);
        EXPECT_EQ(r.bytes_needed, 0u);
        char hex[16];
        // The # flag writes the 0x prefix and no leading zeros, so 0x00FF0F0F becomes 0xff0f0f,
        // the form the trace line must have. The longest result, 0x and eight digits with the
        // terminator, takes 11 of the 16 bytes.
        snprintf(hex, sizeof(hex), "%#x", oid);
        // An absolute count works here because the two OIDs give different lines and each is
        // requested once.
        EXPECT_EQ(Traced(std::string("unsupported OID ") + hex), 1u);
    }
}

}  // namespace
}  // namespace nictest
