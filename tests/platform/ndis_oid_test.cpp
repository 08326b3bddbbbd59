// OID requests as NDIS delivers them (one regular request in flight, the rest queued;
// direct and synchronous requests beside them), NDIS's checks of the answers, network
// PnP events and NDIS I/O work items.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "g7/ndis_oid.h"
#include "ndis_host_fixture.h"

namespace {

using namespace ndis_host_test;

// What the OID handlers of the test miniport saw, and how they answer.
struct OidMiniport {
    // The handlers ignore their adapter context and reach the test's state through this pointer.
    // The constructor sets it and the destructor clears it, so one instance may be alive at a
    // time.
    static inline OidMiniport* current = nullptr;

    // A snapshot taken on entry to a handler, with the level and thread it ran on.
    struct Seen {
        std::string entry;  // "regular", "direct" or "sync"
        NDIS_OID oid = 0;
        // A copy of the record, so it can be examined after the request is gone. It holds the
        // counters as they were before the answer, and its buffer pointers may be stale by then.
        NDIS_OID_REQUEST record{};
        KIRQL irql = PASSIVE_LEVEL;
        PKTHREAD thread = nullptr;
    };
    std::vector<Seen> seen;
    // Per OID; without one, queries and methods answer the OID value in 4 bytes and
    // sets read the whole buffer.
    std::map<NDIS_OID, std::function<NDIS_STATUS(PNDIS_OID_REQUEST)>> answers;

    OidMiniport() { current = this; }
    ~OidMiniport() { current = nullptr; }
};
OidMiniport& Oids() { return *OidMiniport::current; }

// Answers by request type, writing to the matching arm of the DATA union; a type that is neither
// method nor set is taken as a query. Methods and queries give value in 4 bytes, or report
// BytesNeeded 4 with BUFFER_TOO_SHORT and write nothing. A set claims its buffer as read without
// looking at it.
NDIS_STATUS AnswerValue(PNDIS_OID_REQUEST r, ULONG value)
{
    auto& q = r->DATA.QUERY_INFORMATION;
    if (r->RequestType == NdisRequestMethod) {
        auto& m = r->DATA.METHOD_INFORMATION;
        if (m.OutputBufferLength < sizeof(value)) {
            m.BytesNeeded = sizeof(value);
            return NDIS_STATUS_BUFFER_TOO_SHORT;
        }
        // Input and output share InformationBuffer, so this overwrites the input; BytesRead still
        // reports the input length, for example 2 when the caller gave 2 of 8 bytes as input.
        memcpy(m.InformationBuffer, &value, sizeof(value));
        m.BytesWritten = sizeof(value);
        m.BytesRead = m.InputBufferLength;
        return NDIS_STATUS_SUCCESS;
    }
    if (r->RequestType == NdisRequestSetInformation) {
        r->DATA.SET_INFORMATION.BytesRead = r->DATA.SET_INFORMATION.InformationBufferLength;
        return NDIS_STATUS_SUCCESS;
    }
    if (q.InformationBufferLength < sizeof(value)) {
        q.BytesNeeded = sizeof(value);
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    memcpy(q.InformationBuffer, &value, sizeof(value));
    q.BytesWritten = sizeof(value);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Handle(const char* entry, PNDIS_OID_REQUEST r)
{
    OidMiniport& o = Oids();
    // Oid is the first member of the query, set and method arms of the union, so reading it
    // through the query arm works for the other two as well.
    NDIS_OID oid = r->DATA.QUERY_INFORMATION.Oid;
    // Recorded before the answer is produced, because an answer may complete the request, after
    // which r must not be read.
    o.seen.push_back({entry, oid, *r, KeGetCurrentIrql(), KeGetCurrentThread()});
    auto it = o.answers.find(oid);
    return it != o.answers.end() ? it->second(r) : AnswerValue(r, oid);
}
NDIS_STATUS MiniOid(NDIS_HANDLE, PNDIS_OID_REQUEST r) { return Handle("regular", r); }
NDIS_STATUS MiniDirectOid(NDIS_HANDLE, PNDIS_OID_REQUEST r) { return Handle("direct", r); }
NDIS_STATUS MiniSyncOid(NDIS_HANDLE, PNDIS_OID_REQUEST r) { return Handle("sync", r); }
VOID MiniCancelDirect(NDIS_HANDLE, PVOID) {}

// By default a handler answers a query with the OID itself, so distinct values show which request
// an answer belongs to.
constexpr NDIS_OID kOidA = 0x00010101;
constexpr NDIS_OID kOidB = 0x00010102;
constexpr NDIS_OID kOidC = 0x00010103;
constexpr NDIS_OID kOidPended = 0x00010199;

class NdisOidTest : public NdisHostTest {
protected:
    void Customize(NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c) override
    {
        // Revision, size and NDIS version go up together, since the synchronous handler field
        // exists from revision 3 (NDIS 6.80) on.
        c.Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3;
        c.Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3;
        c.MinorNdisVersion = 80;
        c.OidRequestHandler = MiniOid;
        c.DirectOidRequestHandler = MiniDirectOid;
        c.CancelDirectOidRequestHandler = MiniCancelDirect;
        c.SynchronousOidRequestHandler = MiniSyncOid;
    }

    // Makes the handler pend every request for `oid`, keeping the records.
    void PendOid(NDIS_OID oid)
    {
        // Replaces an earlier answer for this OID. The records in pended still belong to NDIS;
        // tests complete them by index, and completed entries are not removed, so a second pended
        // request is pended[1].
        oids.answers[oid] = [this](PNDIS_OID_REQUEST r) {
            pended.push_back(r);
            return NDIS_STATUS_PENDING;
        };
    }

    std::vector<NDIS_OID> SeenOids(const char* entry)
    {
        std::vector<NDIS_OID> out;
        for (auto& s : oids.seen)
            if (s.entry == entry) out.push_back(s.oid);
        return out;
    }

    ULONG ValueOf(const std::vector<uint8_t>& buffer)
    {
        // A buffer shorter than 4 bytes yields 0, which none of the test's OIDs equals. memcpy
        // avoids reading byte storage through a ULONG pointer.
        ULONG v = 0;
        if (buffer.size() >= sizeof(v)) memcpy(&v, buffer.data(), sizeof(v));
        return v;
    }

    OidMiniport oids;
    std::vector<PNDIS_OID_REQUEST> pended;
};

// The fill shows whether a handler wrote to the buffer: an untouched one still equals Bytes(n).
std::vector<uint8_t> Bytes(size_t n) { return std::vector<uint8_t>(n, 0xEE); }

// ---------------------------------------------------------------------------
// One regular request in flight.

TEST_F(NdisOidTest, ARequestSentWhileOneIsPendingWaitsAndFollowsItsCompletion)
{
    g7::MachineScope scope(machine);
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    PendOid(kOidPended);
    // Kept to show below that the queued requests do not run on the thread that completes the
    // first one.
    PKTHREAD test_thread = KeGetCurrentThread();

    // The first request reaches the handler and is pended there; the next two have to wait behind
    // it, whatever their type.
    g7::NdisOidTicket first = g7::NdisSendOidRequest(adapter, NdisRequestQueryInformation, kOidPended, Bytes(8));
    g7::NdisOidTicket second = g7::NdisSendOidRequest(adapter, NdisRequestQueryInformation, kOidB, Bytes(8));
    g7::NdisOidTicket third = g7::NdisSendOidRequest(adapter, NdisRequestSetInformation, kOidC, Bytes(6));
    machine.Drain();
    // Nothing overtakes the pending request, however long it takes.
    EXPECT_EQ(SeenOids("regular"), std::vector<NDIS_OID>{kOidPended});
    EXPECT_EQ(g7::NdisOidRequestStage(adapter, first), g7::NdisOidStage::WithMiniport);
    EXPECT_EQ(g7::NdisOidRequestStage(adapter, second), g7::NdisOidStage::Queued);
    EXPECT_EQ(g7::NdisOutstandingOidRequests(adapter), (std::vector<g7::NdisOidTicket>{first, second, third}));
    EXPECT_FALSE(g7::NdisTakeOidOutcome(adapter, second).has_value());

    // Completed from a DPC-level caller: the handlers run later, at PASSIVE_LEVEL, on
    // the machine's worker.
    ASSERT_EQ(pended.size(), 1u);
    // The test plays the miniport's part: it fills the output and BytesWritten before completing,
    // because NDIS checks the counters at completion.
    ULONG answer = 0x12345678;
    memcpy(pended[0]->DATA.QUERY_INFORMATION.InformationBuffer, &answer, sizeof(answer));
    pended[0]->DATA.QUERY_INFORMATION.BytesWritten = sizeof(answer);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NdisMOidRequestComplete(handle(), pended[0], NDIS_STATUS_SUCCESS);
    KeLowerIrql(old);
    machine.Drain();
    EXPECT_EQ(SeenOids("regular"), (std::vector<NDIS_OID>{kOidPended, kOidB, kOidC}));
    // Starts at 1 because the first handler call belongs to the send, before anything was
    // completed.
    for (size_t i = 1; i < oids.seen.size(); i++) {
        EXPECT_EQ(oids.seen[i].irql, PASSIVE_LEVEL);
        EXPECT_NE(oids.seen[i].thread, test_thread);
    }
    EXPECT_TRUE(g7::NdisOutstandingOidRequests(adapter).empty());

    // Taking an outcome removes it, which is why the ticket's stage is Unknown afterwards.
    auto a = g7::NdisTakeOidOutcome(adapter, first);
    auto b = g7::NdisTakeOidOutcome(adapter, second);
    auto c = g7::NdisTakeOidOutcome(adapter, third);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ValueOf(a->buffer), answer);
    EXPECT_EQ(b->result.bytes_written, 4u);
    EXPECT_EQ(ValueOf(b->buffer), kOidB);
    EXPECT_EQ(c->result.bytes_read, 6u);
    EXPECT_EQ(g7::NdisOidRequestStage(adapter, first), g7::NdisOidStage::Unknown);
    // Only the pended request went through NdisMOidRequestComplete.
    auto completions = g7::NdisTakeOidCompletions(adapter);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].oid, kOidPended);
    EXPECT_EQ(completions[0].ticket, first);
    EXPECT_FALSE(completions[0].direct);
}

TEST_F(NdisOidTest, AHandlerThatCompletesOnItsOwnThreadMovesTheQueueWithoutDeadlock)
{
    g7::MachineScope scope(machine);
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    PendOid(kOidPended);
    // B completes itself before answering PENDING, as a miniport may; C then follows on
    // the same worker thread.
    oids.answers[kOidB] = [this](PNDIS_OID_REQUEST r) {
        // The counter is set before the completion, since r belongs to NDIS once it is completed.
        r->DATA.QUERY_INFORMATION.BytesWritten = 0;
        NdisMOidRequestComplete(handle(), r, NDIS_STATUS_FAILURE);
        // PENDING is the required answer after a completion; a final status here would stop the
        // machine.
        return NDIS_STATUS_PENDING;
    };
    g7::NdisOidTicket a = g7::NdisSendOidRequest(adapter, NdisRequestQueryInformation, kOidPended, Bytes(4));
    g7::NdisOidTicket b = g7::NdisSendOidRequest(adapter, NdisRequestQueryInformation, kOidB, Bytes(4));
    g7::NdisOidTicket c = g7::NdisSendOidRequest(adapter, NdisRequestQueryInformation, kOidC, Bytes(4));
    // Completing A releases B, which is completed from inside its own handler, and that in turn
    // releases C. Drain returning at all shows that this nesting does not block.
    NdisMOidRequestComplete(handle(), pended[0], NDIS_STATUS_NOT_SUPPORTED);
    machine.Drain();
    EXPECT_EQ(SeenOids("regular"), (std::vector<NDIS_OID>{kOidPended, kOidB, kOidC}));
    EXPECT_EQ(g7::NdisTakeOidOutcome(adapter, a)->result.status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(g7::NdisTakeOidOutcome(adapter, b)->result.status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(g7::NdisTakeOidOutcome(adapter, c)->result.status, NDIS_STATUS_SUCCESS);
    auto completions = g7::NdisTakeOidCompletions(adapter);
    // C returned its status from the handler, so it leaves no completion entry; the list holds A
    // and B in the order they were completed.
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].ticket, a);
    EXPECT_EQ(completions[1].ticket, b);

    // The same on the synchronous helper's thread: the answer is there when it returns.
    std::vector<uint8_t> buffer = Bytes(4);
    // Nothing is queued ahead, so the request goes straight to the handler; the completion inside
    // it supplies FAILURE, and the PENDING returned after that is not what the caller sees.
    g7::NdisOidResult r = g7::NdisOidRequest(adapter, NdisRequestQueryInformation, kOidB, &buffer);
    EXPECT_EQ(r.status, NDIS_STATUS_FAILURE);
}

TEST_F(NdisOidTest, TheSynchronousHelperQueuesBehindAPendingRequestInsteadOfWaiting)
{
    g7::MachineScope scope(machine);
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    PendOid(kOidPended);
    std::vector<uint8_t> pending_buffer = Bytes(4);
    g7::NdisOidResult first =
        g7::NdisOidRequest(adapter, NdisRequestQueryInformation, kOidPended, &pending_buffer);
    // PENDING here means the helper returned without an answer; the ticket is then the way to find
    // the outcome later.
    EXPECT_EQ(first.status, NDIS_STATUS_PENDING);
    EXPECT_NE(first.ticket, 0u);

    std::vector<uint8_t> buffer = Bytes(4);
    g7::NdisOidResult queued = g7::NdisOidRequest(adapter, NdisRequestQueryInformation, kOidA, &buffer);
    EXPECT_EQ(queued.status, NDIS_STATUS_PENDING);
    EXPECT_EQ(g7::NdisOidRequestStage(adapter, queued.ticket), g7::NdisOidStage::Queued);
    EXPECT_EQ(buffer, Bytes(4));

    NdisMOidRequestComplete(handle(), pended[0], NDIS_STATUS_SUCCESS);
    machine.Drain();
    // The caller's vector is left alone; the answer comes with the outcome.
    EXPECT_EQ(buffer, Bytes(4));
    auto outcome = g7::NdisTakeOidOutcome(adapter, queued.ticket);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->oid, kOidA);
    EXPECT_EQ(outcome->result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ValueOf(outcome->buffer), kOidA);
    ASSERT_TRUE(g7::NdisTakeOidOutcome(adapter, first.ticket).has_value());

    // With nothing ahead it answers at once and leaves the output in the buffer.
    g7::NdisOidResult now = g7::NdisOidRequest(adapter, NdisRequestQueryInformation, kOidC, &buffer);
    EXPECT_EQ(now.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ValueOf(buffer), kOidC);
    EXPECT_EQ(g7::NdisOidRequestStage(adapter, now.ticket), g7::NdisOidStage::Unknown);
}

// A caller that needs the answer of a request queued behind another gets it once the
// one ahead completes, not PENDING; one that never gets an answer is told so at its bound.
TEST_F(NdisOidTest, TheWaitingHelperAnswersARequestQueuedBehindAPendingOneOrGivesUpAtItsBound)
{
    g7::MachineScope scope(machine);
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    PendOid(kOidPended);
    g7::NdisOidTicket ahead = g7::NdisSendOidRequest(adapter, NdisRequestQueryInformation, kOidPended, Bytes(4));
    ASSERT_EQ(pended.size(), 1u);

    // The request ahead completes 5 ms later, from a timer's DPC.
    struct Completer {
        // The DPC routine is a captureless lambda, so the handle and record travel through the
        // context pointer.
        NDIS_HANDLE handle;
        PNDIS_OID_REQUEST request;
    } completer{handle(), pended[0]};
    // The timer, DPC and completer live on this stack. The wait below needs the DPC's completion
    // in order to succeed, so they are still alive when the routine runs.
    KTIMER timer;
    KeInitializeTimer(&timer);
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* c = static_cast<Completer*>(context);
            NdisMOidRequestComplete(c->handle, c->request, NDIS_STATUS_SUCCESS);
        },
        &completer);
    LARGE_INTEGER due;
    // A negative due time is relative to the current time.
    due.QuadPart = -g7::Milliseconds(5);
    KeSetTimer(&timer, due, &dpc);

    std::vector<uint8_t> buffer = Bytes(4);
    // The one-second bound is far above the 5 ms, so the request ahead completes, kOidA runs and
    // its answer is in buffer before the bound counts.
    g7::NdisOidResult answered =
        g7::NdisOidRequestAndWait(adapter, NdisRequestQueryInformation, kOidA, &buffer, g7::Seconds(1));
    EXPECT_EQ(answered.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(answered.bytes_written, 4u);
    EXPECT_EQ(ValueOf(buffer), kOidA);
    EXPECT_EQ(SeenOids("regular"), (std::vector<NDIS_OID>{kOidPended, kOidA}));
    EXPECT_TRUE(g7::NdisTakeOidOutcome(adapter, ahead).has_value());

    // Nothing completes the one ahead now: the caller hears of it at its bound, and the
    // request stays with NDIS until the one ahead goes.
    ahead = g7::NdisSendOidRequest(adapter, NdisRequestQueryInformation, kOidPended, Bytes(4));
    ASSERT_EQ(pended.size(), 2u);
    const g7::Ticks before = machine.Now();
    g7::NdisOidResult unanswered =
        g7::NdisOidRequestAndWait(adapter, NdisRequestQueryInformation, kOidB, &buffer, g7::Milliseconds(20));
    // REQUEST_ABORTED here ends the wait, not the request: it is still Queued, so its ticket must
    // be kept to collect the outcome later.
    EXPECT_EQ(unanswered.status, NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_GE(machine.Now() - before, g7::Milliseconds(20));
    EXPECT_EQ(g7::NdisOidRequestStage(adapter, unanswered.ticket), g7::NdisOidStage::Queued);
    // Index 1 is the second request for kOidPended; pended[0] was completed by the DPC and is
    // stale.
    NdisMOidRequestComplete(handle(), pended[1], NDIS_STATUS_SUCCESS);
    machine.Drain();
    EXPECT_EQ(g7::NdisTakeOidOutcome(adapter, unanswered.ticket)->result.status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(g7::NdisTakeOidOutcome(adapter, ahead).has_value());
}

TEST_F(NdisOidTest, DirectAndSynchronousRequestsPassAPendingRegularOne)
{
    g7::MachineScope scope(machine);
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    PendOid(kOidPended);
    g7::NdisOidTicket regular = g7::NdisSendOidRequest(adapter, NdisRequestQueryInformation, kOidPended, Bytes(4));

    std::vector<uint8_t> buffer = Bytes(4);
    g7::NdisOidResult direct = g7::NdisDirectOidRequest(adapter, NdisRequestQueryInformation, kOidA, &buffer);
    EXPECT_EQ(direct.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ValueOf(buffer), kOidA);

    std::vector<uint8_t> method = Bytes(8);
    g7::NdisOidOptions options;
    // The first 2 of the 8 bytes are input, while the whole buffer counts as output room. The
    // handler therefore sees lengths 2 and 8.
    options.input_length = 2;
    options.method_id = 7;
    g7::NdisOidResult sync =
        g7::NdisSynchronousOidRequest(adapter, NdisRequestMethod, kOidB, &method, options);
    EXPECT_EQ(sync.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sync.bytes_written, 4u);
    EXPECT_EQ(sync.bytes_read, 2u);
    EXPECT_EQ(ValueOf(method), kOidB);
    EXPECT_EQ(SeenOids("regular"), std::vector<NDIS_OID>{kOidPended});
    EXPECT_EQ(SeenOids("direct"), std::vector<NDIS_OID>{kOidA});
    ASSERT_EQ(SeenOids("sync"), std::vector<NDIS_OID>{kOidB});
    const auto& m = oids.seen.back().record.DATA.METHOD_INFORMATION;
    EXPECT_EQ(m.InputBufferLength, 2u);
    EXPECT_EQ(m.OutputBufferLength, 8u);
    EXPECT_EQ(m.MethodId, 7u);

    // A pending direct request is completed by its own call and recorded as direct.
    PendOid(kOidC);
    g7::NdisOidTicket late = g7::NdisSendDirectOidRequest(adapter, NdisRequestQueryInformation, kOidC, Bytes(4));
    ASSERT_EQ(pended.size(), 2u);
    // The direct request was sent second but is completed first, and the completion list follows
    // the order of completion.
    NdisMDirectOidRequestComplete(handle(), pended[1], NDIS_STATUS_SUCCESS);
    NdisMOidRequestComplete(handle(), pended[0], NDIS_STATUS_SUCCESS);
    auto completions = g7::NdisTakeOidCompletions(adapter);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].ticket, late);
    EXPECT_TRUE(completions[0].direct);
    EXPECT_EQ(completions[1].ticket, regular);
    EXPECT_TRUE(g7::NdisTakeOidOutcome(adapter, late).has_value());
    EXPECT_TRUE(g7::NdisTakeOidOutcome(adapter, regular).has_value());
}

TEST_F(NdisOidTest, RequestRecordsCarryRevisionSwitchFieldsAndUniqueIds)
{
    g7::MachineScope scope(machine);
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    // One set request with the optional fields a test can choose and the header size expected for
    // its revision.
    struct Case {
        UCHAR revision;
        ULONG flags, switch_id, vport_id;
        NDIS_PORT_NUMBER port;
        USHORT size;
    };
    // The sizes differ by 12 bytes, room for the three 4-byte fields Flags, SwitchId and VPortId
    // that revision 2 adds.
    const Case kCases[] = {
        {1, 0, 0, 0, 0, 236},
        {2, NDIS_OID_REQUEST_FLAGS_VPORT_ID_VALID, 0, 5, 0, 248},
        {2, 0, 1, 63, 2, 248},
        // A revision-1 record still carries whatever the test put there; the miniport
        // must look at the revision before it believes them.
        {1, NDIS_OID_REQUEST_FLAGS_VPORT_ID_VALID, 0, 9, 0, 236},
    };
    std::vector<PVOID> ids;
    for (const Case& k : kCases) {
        g7::NdisOidOptions o;
        o.revision = k.revision;
        o.flags = k.flags;
        o.switch_id = k.switch_id;
        o.vport_id = k.vport_id;
        o.port = k.port;
        std::vector<uint8_t> buffer = Bytes(4);
        g7::NdisOidResult r = g7::NdisOidRequest(adapter, NdisRequestSetInformation, kOidA, &buffer, o);
        ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
        // The record as the miniport received it. The reference points into the seen vector, so it
        // holds until the next request makes that vector grow.
        const NDIS_OID_REQUEST& seen = oids.seen.back().record;
        EXPECT_EQ(seen.Header.Type, NDIS_OBJECT_TYPE_OID_REQUEST);
        EXPECT_EQ(seen.Header.Revision, k.revision);
        EXPECT_EQ(seen.Header.Size, k.size);
        EXPECT_EQ(seen.Flags, k.flags);
        EXPECT_EQ(seen.SwitchId, k.switch_id);
        EXPECT_EQ(seen.VPortId, k.vport_id);
        EXPECT_EQ(seen.PortNumber, k.port);
        EXPECT_EQ(seen.RequestId, r.request_id);
        ids.push_back(seen.RequestId);
    }
    std::vector<uint8_t> buffer = Bytes(4);
    // A direct request takes another entry point, so this checks that ids are unique across both
    // paths.
    ids.push_back(g7::NdisDirectOidRequest(adapter, NdisRequestQueryInformation, kOidA, &buffer).request_id);
    // Compares each id with those before it; five ids make ten pairs.
    for (size_t i = 0; i < ids.size(); i++) {
        EXPECT_NE(ids[i], nullptr);
        for (size_t j = 0; j < i; j++) EXPECT_NE(ids[i], ids[j]);
    }
}

TEST_F(NdisOidTest, AStatusIndicationNamesTheRequestItAnswers)
{
    g7::MachineScope scope(machine);
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    // The indication is sent while the request is still being handled, and the RequestId copied
    // from the record ties it to that request.
    oids.answers[kOidA] = [this](PNDIS_OID_REQUEST r) {
        NDIS_STATUS_INDICATION s{};
        s.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                    NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
        s.SourceHandle = handle();
        s.StatusCode = NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG;
        s.RequestId = r->RequestId;
        NdisMIndicateStatusEx(handle(), &s);
        r->DATA.SET_INFORMATION.BytesRead = r->DATA.SET_INFORMATION.InformationBufferLength;
        return NDIS_STATUS_SUCCESS;
    };
    std::vector<uint8_t> buffer = Bytes(4);
    g7::NdisOidResult r = g7::NdisOidRequest(adapter, NdisRequestSetInformation, kOidA, &buffer);
    auto indications = g7::NdisTakeStatusIndications(adapter);
    ASSERT_EQ(indications.size(), 1u);
    EXPECT_EQ(indications[0].request_id, r.request_id);
}

// ---------------------------------------------------------------------------
// NDIS's checks of an answer.

struct AnswerCase {
    const char* what;
    NDIS_REQUEST_TYPE type;
    size_t length;
    NDIS_STATUS status;
    // Copied into the request's counters as they stand, even where the type or length makes them
    // wrong.
    UINT written, read, needed;
    const char* death;  // nullptr: a legitimate answer
};

// Reports the counters of the case without touching the buffer, so an overrun exists only in the
// numbers and no memory is damaged. Fields that the request type lacks are ignored: a query has no
// BytesRead.
NDIS_STATUS Answer(PNDIS_OID_REQUEST r, const AnswerCase& k)
{
    if (k.type == NdisRequestSetInformation) {
        r->DATA.SET_INFORMATION.BytesRead = k.read;
        r->DATA.SET_INFORMATION.BytesNeeded = k.needed;
    } else if (k.type == NdisRequestMethod) {
        r->DATA.METHOD_INFORMATION.BytesWritten = k.written;
        r->DATA.METHOD_INFORMATION.BytesRead = k.read;
        r->DATA.METHOD_INFORMATION.BytesNeeded = k.needed;
    } else {
        r->DATA.QUERY_INFORMATION.BytesWritten = k.written;
        r->DATA.QUERY_INFORMATION.BytesNeeded = k.needed;
    }
    return k.status;
}

// Success may not claim more bytes than the buffer holds: 9 of 8 stops the machine.
// BUFFER_TOO_SHORT must name a length above the one given, and INVALID_LENGTH a different one or
// 0, since a caller told to retry with the length it just used would loop. With FAILURE the
// counters are not looked at, so 99 for a 4-byte buffer passes. BytesNeeded 8 beside success is
// allowed too, for a value cut to 4 bytes.
const AnswerCase kAnswers[] = {
    {"a counter answered in 4 bytes that wanted 8", NdisRequestQueryInformation, 4, NDIS_STATUS_SUCCESS, 4, 0, 8,
     nullptr},
    {"too short with the length needed", NdisRequestQueryInformation, 4, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 0, 16,
     nullptr},
    {"an exact-length set given too much", NdisRequestSetInformation, 8, NDIS_STATUS_INVALID_LENGTH, 0, 0, 4,
     nullptr},
    {"an invalid length without a suggestion", NdisRequestSetInformation, 7, NDIS_STATUS_INVALID_LENGTH, 0, 0, 0,
     nullptr},
    {"a failure leaves the counters unread", NdisRequestQueryInformation, 4, NDIS_STATUS_FAILURE, 99, 0, 0, nullptr},
    {"query overrun", NdisRequestQueryInformation, 8, NDIS_STATUS_SUCCESS, 9, 0, 0, "BytesWritten 9 above the 8"},
    {"method overrun", NdisRequestMethod, 8, NDIS_STATUS_SUCCESS, 12, 0, 0, "BytesWritten 12 above the 8"},
    {"set reads beyond", NdisRequestSetInformation, 6, NDIS_STATUS_SUCCESS, 0, 7, 0, "BytesRead 7 above the 6"},
    {"too short yet it fits", NdisRequestQueryInformation, 8, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 0, 8,
     "BUFFER_TOO_SHORT with BytesNeeded 8 for a 8-byte"},
    {"too short without a length", NdisRequestQueryInformation, 8, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 0, 0,
     "BUFFER_TOO_SHORT with BytesNeeded 0"},
    {"invalid length asks for the same length", NdisRequestSetInformation, 4, NDIS_STATUS_INVALID_LENGTH, 0, 0, 4,
     "INVALID_LENGTH with BytesNeeded 4"},
};

TEST_F(NdisOidTest, AnswersThatOverrunOrWouldLoopStopTheMachineLegitimateOnesPass)
{
    for (const AnswerCase& k : kAnswers) {
        SCOPED_TRACE(k.what);
        // Legitimate cases run in this process and leave the adapter initialised; fatal ones run
        // in a child process, whose changes are lost.
        auto run = [&] {
            g7::MachineScope scope(machine);
            // The adapter is initialised by the first case that needs it; later ones find it past
            // the Added state and skip this.
            if (g7::NdisAdapterStateOf(adapter) == g7::NdisAdapterRunState::Added) {
                ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
            }
            // Capturing by reference works because k refers to an element of the static table
            // kAnswers, which outlives the handler.
            oids.answers[kOidA] = [&k](PNDIS_OID_REQUEST r) { return Answer(r, k); };
            std::vector<uint8_t> buffer = Bytes(k.length);
            g7::NdisOidResult r = g7::NdisOidRequest(adapter, k.type, kOidA, &buffer);
            EXPECT_EQ(r.status, k.status);
        };
        if (k.death == nullptr)
            run();
        else
            EXPECT_DEATH(run(), k.death);
    }
}

// A method whose input is short or of the wrong length asks for another input length
// than it was given; its output room may already be that large, which is no reason to
// stop it. Only a length both already had would be asked for again.
TEST_F(NdisOidTest, AMethodShortOfInputIsJudgedByItsInput)
{
    // Sends a 32-byte method buffer with 8 bytes of input, so the miniport sees input length 8 and
    // output length 32.
    auto run = [&](NDIS_STATUS status, UINT needed) {
        g7::MachineScope scope(machine);
        if (g7::NdisAdapterStateOf(adapter) == g7::NdisAdapterRunState::Added) {
            ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
        }
        oids.answers[kOidA] = [status, needed](PNDIS_OID_REQUEST r) {
            r->DATA.METHOD_INFORMATION.BytesNeeded = needed;
            return status;
        };
        std::vector<uint8_t> buffer = Bytes(32);
        g7::NdisOidOptions options;
        options.input_length = 8;
        g7::NdisOidResult r = g7::NdisOidRequest(adapter, NdisRequestMethod, kOidA, &buffer, options);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.bytes_needed, needed);
    };
    // 16 exceeds the input of 8, so asking for more is valid even though the output room is 32.
    run(NDIS_STATUS_BUFFER_TOO_SHORT, 16);
    // 32 equals the output room but differs from the input length, so it is still a new length to
    // try.
    run(NDIS_STATUS_INVALID_LENGTH, 32);
    // 8 is covered by input and output alike; a retry with it would change nothing.
    EXPECT_DEATH(run(NDIS_STATUS_BUFFER_TOO_SHORT, 8), "BUFFER_TOO_SHORT with BytesNeeded 8 for a 8-byte");
}

TEST_F(NdisOidTest, ALateCompletionIsCheckedLikeAnAnswer)
{
    // The handler answered PENDING, so the counters are not judged at that point; 5 bytes for a
    // 4-byte buffer come to light when the test completes the request.
    EXPECT_DEATH(
        {
            g7::MachineScope scope(machine);
            ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
            PendOid(kOidPended);
            g7::NdisSendOidRequest(adapter, NdisRequestQueryInformation, kOidPended, Bytes(4));
            pended[0]->DATA.QUERY_INFORMATION.BytesWritten = 5;
            NdisMOidRequestComplete(handle(), pended[0], NDIS_STATUS_SUCCESS);
        },
        "NdisMOidRequestComplete: OID 0x10199 succeeded with BytesWritten 5 above the 4-byte buffer");
}

TEST_F(NdisOidTest, CompletionMisusesStopTheMachine)
{
    struct Case {
        const char* what;
        // Runs with one regular request pending as pended[0] on an initialised adapter, both set
        // up afresh in the child process of each case.
        std::function<void()> misuse;
        const char* death;
    };
    const Case kCases[] = {
        {"completed twice",
         [this] {
             NdisMOidRequestComplete(handle(), pended[0], NDIS_STATUS_SUCCESS);
             NdisMOidRequestComplete(handle(), pended[0], NDIS_STATUS_SUCCESS);
         },
         "completed twice"},
        {"completed after the halt",
         [this] {
             // Halting with a request pending is recorded as a finding and does not stop the
             // machine, so the death has to come from the completion after it.
             g7::NdisHaltAdapter(adapter, NdisHaltDeviceDisabled);
             NdisMOidRequestComplete(handle(), pended[0], NDIS_STATUS_SUCCESS);
         },
         "completed after the halt"},
        {"through the direct call",
         [this] { NdisMDirectOidRequestComplete(handle(), pended[0], NDIS_STATUS_SUCCESS); },
         "came through MiniportOidRequest"},
        {"a record NDIS never sent",
         [this] {
             // A zeroed record on the stack has no request behind it, so it cannot be matched to
             // one NDIS sent.
             NDIS_OID_REQUEST own{};
             NdisMOidRequestComplete(handle(), &own, NDIS_STATUS_SUCCESS);
         },
         "is no OID request NDIS has"},
        {"completed with PENDING",
         [this] { NdisMOidRequestComplete(handle(), pended[0], NDIS_STATUS_PENDING); },
         "NDIS_STATUS_PENDING is no completion status"},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        EXPECT_DEATH(
            {
                g7::MachineScope scope(machine);
                ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
                PendOid(kOidPended);
                g7::NdisSendOidRequest(adapter, NdisRequestQueryInformation, kOidPended, Bytes(4));
                k.misuse();
            },
            k.death);
    }
}

TEST_F(NdisOidTest, HandlersThatBreakTheCompletionRulesStopTheMachine)
{
    EXPECT_DEATH(
        {
            g7::MachineScope scope(machine);
            ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
            oids.answers[kOidA] = [this](PNDIS_OID_REQUEST r) {
                // Once the request is completed its outcome is fixed, and a final status returned
                // by the handler would answer it twice. The 0 in the message is
                // NDIS_STATUS_SUCCESS.
                NdisMOidRequestComplete(handle(), r, NDIS_STATUS_SUCCESS);
                return NDIS_STATUS_SUCCESS;
            };
            g7::NdisSendOidRequest(adapter, NdisRequestSetInformation, kOidA, Bytes(4));
        },
        "completed OID 0x10101 and then answered 0 instead of NDIS_STATUS_PENDING");
    // A synchronous request has no completion call, so PENDING would leave it without an answer.
    EXPECT_DEATH(
        {
            g7::MachineScope scope(machine);
            ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
            PendOid(kOidB);
            std::vector<uint8_t> buffer = Bytes(4);
            g7::NdisSynchronousOidRequest(adapter, NdisRequestMethod, kOidB, &buffer);
        },
        "MiniportSynchronousOidRequest answered NDIS_STATUS_PENDING");
}

TEST_F(NdisOidTest, AHaltWithARequestPendingIsAFindingAndAbortsTheQueue)
{
    g7::MachineScope scope(machine);
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    PendOid(kOidPended);
    g7::NdisOidTicket pending = g7::NdisSendOidRequest(adapter, NdisRequestQueryInformation, kOidPended, Bytes(4));
    g7::NdisOidTicket queued = g7::NdisSendOidRequest(adapter, NdisRequestQueryInformation, kOidA, Bytes(4));
    g7::NdisHaltAdapter(adapter, NdisHaltDeviceDisabled);
    expected_findings.push_back("halted with OID request 0x10199");

    // The two requests end differently: the one at the miniport stays there, since the miniport
    // still holds the record, while the queued one is aborted without reaching the handler.
    // Neither counts as outstanding afterwards.
    EXPECT_EQ(g7::NdisOidRequestStage(adapter, pending), g7::NdisOidStage::WithMiniport);
    auto aborted = g7::NdisTakeOidOutcome(adapter, queued);
    ASSERT_TRUE(aborted.has_value());
    EXPECT_EQ(aborted->result.status, NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(SeenOids("regular"), std::vector<NDIS_OID>{kOidPended});
    EXPECT_TRUE(g7::NdisOutstandingOidRequests(adapter).empty());

    // A new initialisation starts with an empty queue.
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    std::vector<uint8_t> buffer = Bytes(4);
    // Answered at once although the old request was never completed, so that one no longer blocks
    // the queue.
    EXPECT_EQ(g7::NdisOidRequest(adapter, NdisRequestQueryInformation, kOidB, &buffer).status, NDIS_STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Network PnP events.

NET_PNP_EVENT_NOTIFICATION Notification(UCHAR revision, USHORT size, NET_PNP_EVENT_CODE code)
{
    // Zeroes the notification first, so what a test does not set is 0. Revision and size are taken
    // as given, so a test can pair them wrongly.
    NET_PNP_EVENT_NOTIFICATION n{};
    n.Header = {NDIS_OBJECT_TYPE_DEFAULT, revision, size};
    n.NetPnPEvent.NetEvent = code;
    return n;
}

using NdisNetPnPEventTest = NdisHostTest;

TEST_F(NdisNetPnPEventTest, EventsAreRecordedWithACopyOfTheirBufferAndTheVPortOfRevisionTwo)
{
    g7::MachineScope scope(machine);
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    UCHAR caps[56];
    // Byte values 0xC0 to 0xF7, none of them 0, so the copy can be told from the buffer cleared
    // after the call.
    for (int i = 0; i < 56; i++) caps[i] = static_cast<UCHAR>(0xC0 + i);
    // Revision 2 is 8 bytes longer than the 164 of revision 1, which makes room for the 4-byte
    // SwitchId and VPortId.
    NET_PNP_EVENT_NOTIFICATION enable = Notification(2, 172, NetEventNDKEnable);
    enable.NetPnPEvent.Buffer = caps;
    enable.NetPnPEvent.BufferLength = sizeof(caps);
    enable.VPortId = 7;
    enable.SwitchId = 0;
    EXPECT_EQ(NdisMNetPnPEvent(handle(), &enable), NDIS_STATUS_SUCCESS);
    memset(caps, 0, sizeof(caps));  // NDIS copied it

    // A revision-1 notification has no VPort: whatever lies past its end is ignored.
    NET_PNP_EVENT_NOTIFICATION disable = Notification(1, 164, NetEventNDKDisable);
    disable.VPortId = 9;
    EXPECT_EQ(NdisMNetPnPEvent(handle(), &disable), NDIS_STATUS_SUCCESS);

    auto events = g7::NdisTakeNetPnPEvents(adapter);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, NetEventNDKEnable);
    EXPECT_EQ(events[0].revision, 2);
    EXPECT_EQ(events[0].vport_id, 7u);
    EXPECT_EQ(events[0].buffer_length, 56u);
    ASSERT_EQ(events[0].buffer.size(), 56u);
    EXPECT_EQ(events[0].buffer[0], 0xC0);
    EXPECT_EQ(events[0].buffer[55], 0xC0 + 55);
    EXPECT_EQ(events[1].event, NetEventNDKDisable);
    EXPECT_EQ(events[1].vport_id, 0u);
    EXPECT_TRUE(events[1].buffer.empty());
    EXPECT_TRUE(g7::NdisTakeNetPnPEvents(adapter).empty());

    // An injected failure is returned and nothing is recorded.
    g7::InjectFault(machine, "NdisMNetPnPEvent", {0, 1, NDIS_STATUS_FAILURE});
    // The fault carries its own status, which the call returns; it is used up by this one call, so
    // the next succeeds.
    EXPECT_EQ(NdisMNetPnPEvent(handle(), &disable), NDIS_STATUS_FAILURE);
    EXPECT_TRUE(g7::NdisTakeNetPnPEvents(adapter).empty());
    EXPECT_EQ(NdisMNetPnPEvent(handle(), &disable), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g7::NdisTakeNetPnPEvents(adapter).size(), 1u);
}

TEST_F(NdisNetPnPEventTest, BadNotificationsStopTheMachine)
{
    struct Case {
        const char* what;
        UCHAR type, revision;
        USHORT size;
        ULONG buffer_length;
        KIRQL irql;
        const char* death;
    };
    // The header cases differ from a valid one in type, revision or size; 172 bytes belong to
    // revision 2 and 164 to revision 1. The last two have valid headers and fail on the event
    // buffer or the IRQL.
    const Case kCases[] = {
        {"wrong type", NDIS_OBJECT_TYPE_OID_REQUEST, 1, 164, 0, PASSIVE_LEVEL, "bad notification header"},
        {"revision 0", NDIS_OBJECT_TYPE_DEFAULT, 0, 164, 0, PASSIVE_LEVEL, "bad notification header"},
        {"revision 1 too small", NDIS_OBJECT_TYPE_DEFAULT, 1, 160, 0, PASSIVE_LEVEL, "bad notification header"},
        {"revision 2 of revision 1's size", NDIS_OBJECT_TYPE_DEFAULT, 2, 164, 0, PASSIVE_LEVEL,
         "bad notification header"},
        {"a length without a buffer", NDIS_OBJECT_TYPE_DEFAULT, 2, 172, 56, PASSIVE_LEVEL,
         "56-byte event buffer at NULL"},
        {"at DISPATCH_LEVEL", NDIS_OBJECT_TYPE_DEFAULT, 2, 172, 0, DISPATCH_LEVEL,
         "NdisMNetPnPEvent called at DISPATCH_LEVEL"},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        // Raising from PASSIVE_LEVEL to PASSIVE_LEVEL changes nothing, so one path serves the case
        // at DISPATCH_LEVEL and the rest.
        EXPECT_DEATH(
            {
                g7::MachineScope scope(machine);
                ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
                NET_PNP_EVENT_NOTIFICATION n = Notification(k.revision, k.size, NetEventNDKEnable);
                n.Header.Type = k.type;
                n.NetPnPEvent.BufferLength = k.buffer_length;
                KIRQL old;
                KeRaiseIrql(k.irql, &old);
                NdisMNetPnPEvent(handle(), &n);
            },
            k.death);
    }
}

// ---------------------------------------------------------------------------
// NDIS I/O work items.

constexpr ULONG kIoWorkItemTag = 'WoIN';

// Written by the work routine and read by the test after Drain, so it must outlive the queued
// item.
struct WorkRun {
    // Starts at a level the routine does not run at, so the check for PASSIVE_LEVEL cannot pass
    // unless the routine ran.
    KIRQL irql = HIGH_LEVEL;
    PKTHREAD thread = nullptr;
    NDIS_HANDLE item = nullptr;
    int runs = 0;
    bool free_itself = false;
};

// Records the run first and frees the item last, since the handle must not be used once it is
// freed.
VOID RunWork(PVOID context, NDIS_HANDLE item)
{
    auto* run = static_cast<WorkRun*>(context);
    run->irql = KeGetCurrentIrql();
    run->thread = KeGetCurrentThread();
    run->item = item;
    run->runs++;
    if (run->free_itself) NdisFreeIoWorkItem(item);
}

VOID WaitForever(PVOID context, NDIS_HANDLE)
{
    // Without a timeout or a signal the wait does not end, which ties up the worker that runs the
    // item.
    KeWaitForSingleObject(context, Executive, KernelMode, FALSE, nullptr);
}

using NdisIoWorkItemTest = NdisHostTest;

TEST_F(NdisIoWorkItemTest, RoutinesRunAtPassiveOnTheWorkerAndItemsAreCounted)
{
    g7::MachineScope scope(machine);
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    NDIS_HANDLE on_adapter = NdisAllocateIoWorkItem(handle());
    NDIS_HANDLE on_driver = NdisAllocateIoWorkItem(mini.handle);
    ASSERT_NE(on_adapter, nullptr);
    ASSERT_NE(on_driver, nullptr);
    EXPECT_EQ(g7::PoolLiveCount(machine, kIoWorkItemTag), 2u);

    WorkRun first, second;
    second.free_itself = true;
    KIRQL old;
    // At DISPATCH_LEVEL the routine must not run inside the queue call; the level and thread
    // recorded in first show that it ran elsewhere, at PASSIVE_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NdisQueueIoWorkItem(on_adapter, RunWork, &first);
    NdisQueueIoWorkItem(on_driver, RunWork, &second);
    KeLowerIrql(old);
    machine.Drain();
    EXPECT_EQ(first.runs, 1);
    EXPECT_EQ(first.irql, PASSIVE_LEVEL);
    EXPECT_NE(first.thread, KeGetCurrentThread());
    EXPECT_EQ(first.item, on_adapter);
    EXPECT_EQ(second.runs, 1);
    EXPECT_EQ(second.item, on_driver);
    // The second freed itself from its routine.
    EXPECT_EQ(g7::PoolLiveCount(machine, kIoWorkItemTag), 1u);

    // An item runs again when queued again.
    NdisQueueIoWorkItem(on_adapter, RunWork, &first);
    machine.Drain();
    EXPECT_EQ(first.runs, 2);
    NdisFreeIoWorkItem(on_adapter);
    EXPECT_EQ(g7::PoolLiveCount(machine, kIoWorkItemTag), 0u);

    // Two points of failure: the call itself, then the pool allocation behind it, named by 'WoIN'
    // in memory order. Neither leaves anything charged to the tag.
    g7::InjectFault(machine, "NdisAllocateIoWorkItem");
    EXPECT_EQ(NdisAllocateIoWorkItem(handle()), nullptr);
    g7::InjectFault(machine, "pool:NIoW");
    EXPECT_EQ(NdisAllocateIoWorkItem(handle()), nullptr);
    EXPECT_EQ(g7::PoolLiveCount(machine, kIoWorkItemTag), 0u);
}

TEST_F(NdisIoWorkItemTest, AnItemNotFreedByTheHaltIsAFinding)
{
    g7::MachineScope scope(machine);
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    NDIS_HANDLE item = NdisAllocateIoWorkItem(handle());
    ASSERT_NE(item, nullptr);
    g7::NdisHaltAdapter(adapter, NdisHaltDeviceDisabled);
    // The finding is made at the halt, so the free below does not take it back; it only keeps the
    // item from counting as a pool leak as well.
    expected_findings.push_back("was not freed by MiniportHaltEx");
    // Freed late, it is no leak of the pool.
    NdisFreeIoWorkItem(item);
}

TEST_F(NdisIoWorkItemTest, MisusedItemsStopTheMachine)
{
    // The handle points to a plain int, so it matches none of the items NDIS allocated.
    EXPECT_DEATH(
        {
            g7::MachineScope scope(machine);
            int not_an_item = 0;
            NdisQueueIoWorkItem(&not_an_item, RunWork, nullptr);
        },
        "is not an NDIS I/O work item");
    // Freeing an item is allowed from its own routine or once it has run, but not while it waits
    // in the queue, where a worker would still pick it up.
    EXPECT_DEATH(
        {
            g7::MachineScope scope(machine);
            // Items ahead of it keep every worker busy, so the item is still queued when freed.
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            for (int i = 0; i < 8; i++) NdisQueueIoWorkItem(NdisAllocateIoWorkItem(handle()), WaitForever, &never);
            NDIS_HANDLE item = NdisAllocateIoWorkItem(handle());
            WorkRun run;
            NdisQueueIoWorkItem(item, RunWork, &run);
            NdisFreeIoWorkItem(item);
        },
        "while it is queued");
}

}  // namespace
