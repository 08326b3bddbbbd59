// OID requests: delivery to the miniport's OID handlers, one regular request in flight
// per adapter, and their completion.

#include <atomic>
#include <cstdio>
#include <cstring>

#include "g7/ndis_oid.h"
#include "host.h"

namespace g7 {

namespace {

using Entry = NdisOidSlot::Entry;
using Stage = NdisOidSlot::Stage;

// RequestIds only have to differ from each other and from NULL; a counter keeps them
// unique across adapters and machines of the process.
std::atomic<uintptr_t> g_last_request_id{0};

// The default branch answers for Entry::Synchronous. The names serve the bug check texts and the
// handler scope in Deliver.
const char* HandlerName(Entry entry)
{
    switch (entry) {
    case Entry::Regular: return "MiniportOidRequest";
    case Entry::Direct: return "MiniportDirectOidRequest";
    default: return "MiniportSynchronousOidRequest";
    }
}

// Gatekeeper for sending: a paused adapter counts as initialised, which NdisSetDevicePower relies
// on. The functions that only look at requests use AdapterOrMisuse instead and do not ask for a
// run state.
NdisAdapter* InitialisedOrMisuse(NdisAdapter* adapter, const char* call)
{
    NdisAdapterRunState state = NdisAdapterStateOf(adapter);
    if (state != NdisAdapterRunState::Paused && state != NdisAdapterRunState::Running)
        BugCheck(kPlatformMisuse, "%s: NDIS sends OID requests only to an initialised adapter (%p)", call,
                 static_cast<void*>(adapter));
    return adapter;
}

// Builds the request in the slot from the options. The slot's buffer must already be in place,
// since its address and size are written into the request and must not change while the miniport
// has it.
void FillRequest(NdisOidSlot* slot, NDIS_REQUEST_TYPE type, NDIS_OID oid, const NdisOidOptions& options,
                 const char* call)
{
    NDIS_OID_REQUEST* r = &slot->request;
    // Clears the byte counters as well, so a handler that leaves them alone reports 0.
    memset(r, 0, sizeof(*r));
    r->Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    // Revision and size must agree, so both are set from the one option and anything else is
    // refused.
    if (options.revision == NDIS_OID_REQUEST_REVISION_1) {
        r->Header.Revision = NDIS_OID_REQUEST_REVISION_1;
        r->Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_1;
    } else if (options.revision == NDIS_OID_REQUEST_REVISION_2) {
        r->Header.Revision = NDIS_OID_REQUEST_REVISION_2;
        r->Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_2;
    } else {
        BugCheck(kPlatformMisuse, "%s: NDIS builds OID requests of revision 1 or 2, not %u", call,
                 options.revision);
    }
    r->RequestType = type;
    r->PortNumber = options.port;
    r->Timeout = options.timeout;
    // The increment comes first, so the first id is 1 and never NULL.
    r->RequestId = reinterpret_cast<PVOID>(++g_last_request_id);
    r->SwitchId = options.switch_id;
    r->VPortId = options.vport_id;
    r->Flags = options.flags;
    // An empty vector may give a non-NULL data pointer; the handler gets a plain NULL instead.
    PVOID data = slot->buffer.empty() ? nullptr : slot->buffer.data();
    UINT length = static_cast<UINT>(slot->buffer.size());
    switch (type) {
    case NdisRequestMethod:
        // A method uses one buffer for input and output. A 16-byte buffer with an input length of
        // 4 gives input 4 and output 16; without the option both are 16. An input length above the
        // buffer is refused.
        if (options.input_length && *options.input_length > length)
            BugCheck(kPlatformMisuse, "%s: %u input bytes in a %u-byte buffer", call, *options.input_length, length);
        r->DATA.METHOD_INFORMATION.Oid = oid;
        r->DATA.METHOD_INFORMATION.InformationBuffer = data;
        r->DATA.METHOD_INFORMATION.InputBufferLength = options.input_length.value_or(length);
        r->DATA.METHOD_INFORMATION.OutputBufferLength = length;
        r->DATA.METHOD_INFORMATION.MethodId = options.method_id;
        break;
    case NdisRequestSetInformation:
        r->DATA.SET_INFORMATION.Oid = oid;
        r->DATA.SET_INFORMATION.InformationBuffer = data;
        r->DATA.SET_INFORMATION.InformationBufferLength = length;
        break;
    case NdisRequestQueryInformation:
    // Statistics queries use the same form of DATA as plain queries, here and in ResultOf and
    // CheckAnswer.
    case NdisRequestQueryStatistics:
        r->DATA.QUERY_INFORMATION.Oid = oid;
        r->DATA.QUERY_INFORMATION.InformationBuffer = data;
        r->DATA.QUERY_INFORMATION.InformationBufferLength = length;
        break;
    default:
        BugCheck(kPlatformMisuse, "%s: NDIS sends no OID request of type %d", call, static_cast<int>(type));
    }
}

NDIS_OID OidOf(const NDIS_OID_REQUEST& r)
{
    // The three forms of DATA put the OID first.
    return r.DATA.QUERY_INFORMATION.Oid;
}

// Picks the counters by request type, because each form of DATA has its own set. A counter the
// form lacks keeps the default of NdisOidResult. The values mean something only once the request
// is completed.
NdisOidResult ResultOf(const NdisOidSlot& slot)
{
    const NDIS_OID_REQUEST& r = slot.request;
    NdisOidResult result;
    result.status = slot.status;
    result.ticket = slot.ticket;
    result.request_id = r.RequestId;
    if (r.RequestType == NdisRequestMethod) {
        result.bytes_written = r.DATA.METHOD_INFORMATION.BytesWritten;
        result.bytes_read = r.DATA.METHOD_INFORMATION.BytesRead;
        result.bytes_needed = r.DATA.METHOD_INFORMATION.BytesNeeded;
    } else if (r.RequestType == NdisRequestSetInformation) {
        result.bytes_read = r.DATA.SET_INFORMATION.BytesRead;
        result.bytes_needed = r.DATA.SET_INFORMATION.BytesNeeded;
    } else {
        result.bytes_written = r.DATA.QUERY_INFORMATION.BytesWritten;
        result.bytes_needed = r.DATA.QUERY_INFORMATION.BytesNeeded;
    }
    return result;
}

// What NDIS checks of an answer before it hands it up. Success must not claim more
// bytes than the buffer has; a "too short" answer must name a length NDIS has not
// already tried, or the protocol above retries the same request forever. A larger
// BytesNeeded on success is legitimate (a counter answered in 4 bytes that would have
// liked 8), as is INVALID_LENGTH with a smaller BytesNeeded (a buffer longer than the
// exact length the OID takes) or none.
void CheckAnswer(const NDIS_OID_REQUEST& r, NDIS_STATUS status, const char* who)
{
    // Counters that a form does not have stay 0 and so pass the checks below: a set has no written
    // count and a query no read count.
    UINT in = 0, out = 0, read = 0, written = 0, needed = 0;
    switch (r.RequestType) {
    case NdisRequestMethod:
        in = r.DATA.METHOD_INFORMATION.InputBufferLength;
        out = r.DATA.METHOD_INFORMATION.OutputBufferLength;
        read = r.DATA.METHOD_INFORMATION.BytesRead;
        written = r.DATA.METHOD_INFORMATION.BytesWritten;
        needed = r.DATA.METHOD_INFORMATION.BytesNeeded;
        break;
    case NdisRequestSetInformation:
        in = out = r.DATA.SET_INFORMATION.InformationBufferLength;
        read = r.DATA.SET_INFORMATION.BytesRead;
        needed = r.DATA.SET_INFORMATION.BytesNeeded;
        break;
    default:
        in = out = r.DATA.QUERY_INFORMATION.InformationBufferLength;
        written = r.DATA.QUERY_INFORMATION.BytesWritten;
        needed = r.DATA.QUERY_INFORMATION.BytesNeeded;
        break;
    }
    NDIS_OID oid = OidOf(r);
    if (status == NDIS_STATUS_SUCCESS) {
        // Only this direction is an error: 4 bytes written into an 8-byte buffer pass, 12 do not.
        if (written > out)
            BugCheck(kDriverVerifierDetectedViolation,
                     "%s: OID %#x succeeded with BytesWritten %u above the %u-byte buffer", who, oid, written, out);
        if (read > in)
            BugCheck(kDriverVerifierDetectedViolation,
                     "%s: OID %#x succeeded with BytesRead %u above the %u-byte buffer", who, oid, read, in);
    } else if (status == NDIS_STATUS_BUFFER_TOO_SHORT) {
        // A method may be short of input although its output room is larger: only a
        // length that both already had would be tried again.
        const UINT tried = in < out ? in : out;
        // With 8 bytes of input and 64 of output, the length tried is 8: BytesNeeded 8 is refused,
        // and 12 is accepted although the output room is larger.
        if (needed <= tried)
            BugCheck(kDriverVerifierDetectedViolation,
                     "%s: OID %#x answered BUFFER_TOO_SHORT with BytesNeeded %u for a %u-byte buffer", who, oid,
                     needed, tried);
    } else if (status == NDIS_STATUS_INVALID_LENGTH) {
        // A 12-byte query answered with BytesNeeded 12 is refused, while 8 or 0 is accepted. For a
        // method both lengths have to match before it counts as a contradiction.
        if (needed != 0 && needed == in && needed == out)
            BugCheck(kDriverVerifierDetectedViolation,
                     "%s: OID %#x answered INVALID_LENGTH with BytesNeeded %u, the length it was given", who, oid,
                     needed);
    }
}

// Creates the record of one request and enters it in the adapter's map, which owns it from then
// on. The returned pointer is borrowed and stays good until the entry is erased.
NdisOidSlot* NewSlot(NdisAdapter* a, Entry entry, NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<uint8_t> buffer,
                     const NdisOidOptions& options, const char* call)
{
    auto slot = std::make_unique<NdisOidSlot>();
    slot->entry = entry;
    slot->buffer = std::move(buffer);
    // Filled in before the slot becomes visible in the map, so whoever finds it under the lock
    // sees a finished request.
    FillRequest(slot.get(), type, oid, options, call);
    std::lock_guard<std::mutex> lk(NdisLock());
    // Tickets count per adapter, unlike request ids, and are drawn under the same lock as the
    // insertion.
    slot->ticket = ++a->next_oid_ticket;
    // Taken before the move empties the unique_ptr. The slot itself stays put on the heap, which
    // matters because the miniport holds the address of the request inside it.
    NdisOidSlot* raw = slot.get();
    a->oid_requests.emplace(raw->ticket, std::move(slot));
    return raw;
}

// The next queued regular request becomes the one in flight (NDIS lock held).
NdisOidSlot* PopNextLocked(NdisAdapter* a)
{
    // Cleared first, so an empty queue leaves the place free and the next SendRegular delivers at
    // once.
    a->oid_in_flight = nullptr;
    if (a->oid_queue.empty()) return nullptr;
    NdisOidSlot* next = a->oid_queue.front();
    a->oid_queue.pop_front();
    a->oid_in_flight = next;
    return next;
}

// Hands the request to its handler on this thread and, for a regular request that
// completes here, goes on with the queue behind it.
void Deliver(NdisAdapter* a, NdisOidSlot* slot)
{
    // A loop instead of recursion: a long queue of requests answered in their handlers does not
    // deepen the stack.
    while (slot != nullptr) {
        Entry entry = slot->entry;
        const char* name = HandlerName(entry);
        MINIPORT_OID_REQUEST_HANDLER handler = nullptr;
        NDIS_HANDLE context = nullptr;
        {
            // Covers only the choice of handler and the stage change. The handler runs without the
            // lock, because it may call a completion function, which takes the same non-recursive
            // mutex.
            std::lock_guard<std::mutex> lk(NdisLock());
            // A halt since the request was picked aborted it: it never reaches the miniport.
            if (slot->stage != Stage::Queued) return;
            const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c = a->driver->characteristics;
            handler = entry == Entry::Regular  ? c.OidRequestHandler
                      : entry == Entry::Direct ? c.DirectOidRequestHandler
                                               : c.SynchronousOidRequestHandler;
            context = a->adapter_context;
            // From here on Complete knows that a thread is still inside the handler and leaves the
            // queue to it.
            slot->stage = Stage::InHandler;
        }
        if (handler == nullptr) BugCheck(kPlatformMisuse, "NDIS has no %s of the miniport to call", name);
        NDIS_STATUS status;
        {
            NdisHandlerScope scope(a, name);
            status = handler(context, &slot->request);
            // Checked right after the return, before any of the follow-up work runs at a wrong
            // IRQL.
            if (CurrentThread()->irql != PASSIVE_LEVEL)
                BugCheck(kIrqlUnexpectedValue, "%s returned at %s", name, IrqlName(CurrentThread()->irql));
        }
        // A synchronous request has no completion call, since Complete rejects that entry, so a
        // pending one could never finish.
        if (status == NDIS_STATUS_PENDING && entry == Entry::Synchronous)
            BugCheck(kDriverVerifierDetectedViolation, "%s answered NDIS_STATUS_PENDING for OID %#x", name,
                     OidOf(slot->request));
        // For a pending answer the counters are not final here; Complete checks them instead.
        if (status != NDIS_STATUS_PENDING) CheckAnswer(slot->request, status, name);
        NdisOidSlot* next = nullptr;
        {
            std::lock_guard<std::mutex> lk(NdisLock());
            // Read under the lock, because the completion may have come from another thread while
            // this one was in the handler.
            bool completed = slot->completed_in_handler;
            if (status == NDIS_STATUS_PENDING) {
                if (!completed) {
                    // The request keeps its place as the one in flight. Complete will now see
                    // Pending and move the queue on itself.
                    slot->stage = Stage::Pending;
                    return;
                }
            } else {
                // The request was already answered through the completion call, so a second,
                // different answer would contradict it.
                if (completed)
                    BugCheck(kDriverVerifierDetectedViolation,
                             "%s completed OID %#x and then answered %#x instead of NDIS_STATUS_PENDING", name,
                             OidOf(slot->request), static_cast<unsigned>(status));
                slot->status = status;
                slot->stage = Stage::Completed;
                // Complete does this for pending requests, so an answer is noted once on either
                // path.
                NdisNoteVmqAnswerLocked(a, slot->request, status);
            }
            // Lets go of the result: with the flag down, NdisTakeOidOutcome may erase the slot as
            // soon as the lock is dropped. Nothing below may touch the slot again.
            slot->completed_in_handler = false;
            // Only regular requests occupy the place in flight; direct and synchronous ones end
            // the loop with no successor.
            if (entry == Entry::Regular) next = PopNextLocked(a);
        }
        slot = next;
    }
}

// The worker's delivery of the request that became the one in flight when the request
// ahead completed outside its handler: the completing thread may be at DISPATCH_LEVEL or
// hold the miniport's locks, and handlers run at PASSIVE_LEVEL.
struct DeliveryJob {
    IO_WORKITEM io{};
    NdisAdapter* adapter = nullptr;
    // Compared together with the adapter address, so a new adapter at the same address is not
    // taken for the old one.
    uint64_t serial = 0;
    // A ticket and not a slot pointer, because the slot may be gone by the time the worker runs.
    NdisOidTicket ticket = 0;
};

// Runs on a worker thread, takes over the job, and delivers only if the request is still the one
// it was queued for.
void RunDeliveryJob(PVOID io_object, PVOID context, PIO_WORKITEM io)
{
    (void)io_object;
    (void)io;
    auto* job = static_cast<DeliveryJob*>(context);
    // The work item is part of the job, so it must be uninitialised before the job is deleted.
    IoUninitializeWorkItem(&job->io);
    NdisAdapter* a = job->adapter;
    uint64_t serial = job->serial;
    NdisOidTicket ticket = job->ticket;
    // Deleted before the checks, so the early returns below leak nothing; the needed fields have
    // been copied out.
    delete job;
    NdisOidSlot* slot = nullptr;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        // A halt in between aborted the request; a removal took the adapter.
        if (NdisStateLocked(CurrentState()).adapters.count(a) == 0 || a->serial != serial) return;
        auto it = a->oid_requests.find(ticket);
        // The request has to exist, still hold the place in flight and not have been started or
        // aborted. Any other state means there is nothing left to deliver.
        if (it == a->oid_requests.end() || it->second.get() != a->oid_in_flight || it->second->stage != Stage::Queued)
            return;
        slot = it->second.get();
    }
    // Called after the lock is released, since Deliver takes it itself.
    Deliver(a, slot);
}

void QueueDeliveryJob(NdisAdapter* a, NdisOidSlot* next)
{
    // Owned by the queued work item until RunDeliveryJob deletes it.
    auto* job = new DeliveryJob;
    job->adapter = a;
    job->serial = a->serial;
    job->ticket = next->ticket;
    IoInitializeWorkItem(a->fdo, &job->io);
    IoQueueWorkItemEx(&job->io, RunDeliveryJob, DelayedWorkQueue, job);
}

// Sends a regular request: delivered here when nothing is ahead of it, else queued.
void SendRegular(NdisAdapter* a, NdisOidSlot* slot)
{
    bool now = false;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        // Choosing and claiming the place happen under one lock, so of two senders at once only
        // one delivers and the other queues behind it.
        if (a->oid_in_flight == nullptr && a->oid_queue.empty()) {
            a->oid_in_flight = slot;
            now = true;
        } else {
            a->oid_queue.push_back(slot);
        }
    }
    // On this path the sender's thread may also run the handlers for requests that others queue in
    // the meantime, because Deliver goes on until the queue is empty or a request stays pending.
    if (now) Deliver(a, slot);
}

// Sends a request and returns its result if it finished during the call; otherwise returns
// NDIS_STATUS_PENDING with a ticket for NdisTakeOidOutcome. The caller's buffer is replaced only
// in the first case.
NdisOidResult SendAndAnswer(NdisAdapter* adapter, Entry entry, NDIS_REQUEST_TYPE type, NDIS_OID oid,
                            std::vector<uint8_t>* buffer, const NdisOidOptions& options, const char* call)
{
    NdisAdapter* a = InitialisedOrMisuse(adapter, call);
    CheckIrqlAtMost(PASSIVE_LEVEL, call);
    // The request works on its own copy because it may outlive this call, and with it the caller's
    // vector.
    std::vector<uint8_t> copy = buffer != nullptr ? *buffer : std::vector<uint8_t>{};
    NdisOidSlot* slot = NewSlot(a, entry, type, oid, std::move(copy), options, call);
    if (entry == Entry::Regular)
        SendRegular(a, slot);
    else
        Deliver(a, slot);
    std::lock_guard<std::mutex> lk(NdisLock());
    // Queued behind another request, or with a handler on another thread: not ours to answer now.
    if (slot->stage != Stage::Completed || slot->completed_in_handler) {
        // The slot stays in the map, and the ticket is the caller's only way to its result and
        // data.
        NdisOidResult pending;
        pending.status = NDIS_STATUS_PENDING;
        pending.ticket = slot->ticket;
        pending.request_id = slot->request.RequestId;
        return pending;
    }
    NdisOidResult result = ResultOf(*slot);
    // The whole buffer comes back at its original size; bytes_written in the result tells how much
    // of it the miniport filled.
    if (buffer != nullptr) *buffer = std::move(slot->buffer);
    // Ends the life of the slot, so result and buffer are taken out first. The ticket in the
    // result can no longer be looked up.
    a->oid_requests.erase(slot->ticket);
    return result;
}

// Like SendAndAnswer, but leaves the result in the map even if the handler has already answered;
// it stays there until NdisTakeOidOutcome fetches it.
NdisOidTicket Send(NdisAdapter* adapter, Entry entry, NDIS_REQUEST_TYPE type, NDIS_OID oid,
                   std::vector<uint8_t> buffer, const NdisOidOptions& options, const char* call)
{
    NdisAdapter* a = InitialisedOrMisuse(adapter, call);
    CheckIrqlAtMost(PASSIVE_LEVEL, call);
    NdisOidSlot* slot = NewSlot(a, entry, type, oid, std::move(buffer), options, call);
    // Copied before delivery: once the request completes, another thread may take the outcome and
    // the slot with it.
    NdisOidTicket ticket = slot->ticket;
    if (entry == Entry::Regular)
        SendRegular(a, slot);
    else
        Deliver(a, slot);
    return ticket;
}

}  // namespace

// Settles the adapter's requests at halt; the caller holds the NDIS lock. Queued requests become
// aborted results and pending ones are reported, while completed requests and one still inside its
// handler are left as they are. The slots stay in the map, so outcomes can still be fetched and a
// late completion can be recognised.
void NdisEndOidRequestsAtHaltLocked(NdisAdapter* a)
{
    for (auto& [ticket, slot] : a->oid_requests) {
        // The miniport accepted this request and never answered it. Abandoned makes a later
        // completion call a bug check.
        if (slot->stage == Stage::Pending) {
            char text[200];
            snprintf(text, sizeof(text),
                     "adapter %p was halted with OID request %#x (RequestId %p) still pending in the miniport",
                     static_cast<void*>(a), OidOf(slot->request), slot->request.RequestId);
            NdisStateLocked(*a->machine).findings.push_back({"ndis", text});
            slot->stage = Stage::Abandoned;
        } else if (slot->stage == Stage::Queued) {
            slot->status = NDIS_STATUS_REQUEST_ABORTED;
            slot->stage = Stage::Completed;
        }
    }
    // The queue holds borrowed pointers only, so clearing it frees no slot.
    a->oid_queue.clear();
    a->oid_in_flight = nullptr;
}

NdisOidResult NdisOidRequest(NdisAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<uint8_t>* buffer,
                             const NdisOidOptions& options)
{
    return SendAndAnswer(adapter, Entry::Regular, type, oid, buffer, options, "NdisOidRequest");
}

// Sends a regular request and, if it stays pending, sleeps and polls for the outcome until the
// bound is used up.
NdisOidResult NdisOidRequestAndWait(NdisAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid,
                                    std::vector<uint8_t>* buffer, Ticks bound, const NdisOidOptions& options)
{
    constexpr Ticks kPollStep = Milliseconds(1);
    NdisOidResult result = SendAndAnswer(adapter, Entry::Regular, type, oid, buffer, options, "NdisOidRequestAndWait");
    // Covers an answer given during the call, whose buffer SendAndAnswer has already handed back.
    if (result.status != NDIS_STATUS_PENDING || result.ticket == 0) return result;
    // Counts the sleeps asked for, not the time that passed. A bound of 5 ms allows five polls,
    // and a bound of 0 none.
    for (Ticks waited = 0; waited < bound; waited += kPollStep) {
        LARGE_INTEGER interval;
        // A negative interval is relative to now; a positive one would be an absolute time.
        interval.QuadPart = -kPollStep;
        (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
        std::optional<NdisOidOutcome> outcome = NdisTakeOidOutcome(adapter, result.ticket);
        if (outcome) {
            *buffer = std::move(outcome->buffer);
            return outcome->result;
        }
    }
    // Giving up does not cancel the request. It remains with the adapter, and the ticket still
    // leads to its outcome.
    NdisOidResult unanswered;
    unanswered.status = NDIS_STATUS_REQUEST_ABORTED;
    unanswered.ticket = result.ticket;
    return unanswered;
}

// Direct requests skip the regular queue, so they reach the miniport even while a regular request
// is in flight.
NdisOidResult NdisDirectOidRequest(NdisAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid,
                                   std::vector<uint8_t>* buffer, const NdisOidOptions& options)
{
    return SendAndAnswer(adapter, Entry::Direct, type, oid, buffer, options, "NdisDirectOidRequest");
}

// Runs outside the queue as well, and its handler has to answer before it returns.
NdisOidResult NdisSynchronousOidRequest(NdisAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid,
                                        std::vector<uint8_t>* buffer, const NdisOidOptions& options)
{
    return SendAndAnswer(adapter, Entry::Synchronous, type, oid, buffer, options, "NdisSynchronousOidRequest");
}

NdisOidTicket NdisSendOidRequest(NdisAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid,
                                 std::vector<uint8_t> buffer, const NdisOidOptions& options)
{
    return Send(adapter, Entry::Regular, type, oid, std::move(buffer), options, "NdisSendOidRequest");
}

NdisOidTicket NdisSendDirectOidRequest(NdisAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid,
                                       std::vector<uint8_t> buffer, const NdisOidOptions& options)
{
    return Send(adapter, Entry::Direct, type, oid, std::move(buffer), options, "NdisSendDirectOidRequest");
}

// Unknown means a ticket that was never issued or whose result has already been taken.
NdisOidStage NdisOidRequestStage(NdisAdapter* adapter, NdisOidTicket ticket)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, "NdisOidRequestStage");
    std::lock_guard<std::mutex> lk(NdisLock());
    auto it = a->oid_requests.find(ticket);
    if (it == a->oid_requests.end()) return NdisOidStage::Unknown;
    switch (it->second->stage) {
    case Stage::Queued: return NdisOidStage::Queued;
    // May be reported a little before NdisTakeOidOutcome yields anything, because a request
    // completed inside its handler is held back until the handler returns.
    case Stage::Completed: return NdisOidStage::Completed;
    // Stands for a request inside its handler, one that is pending, and one abandoned by a halt.
    default: return NdisOidStage::WithMiniport;
    }
}

// Does not wait: an empty answer means the ticket is unknown or its request has not finished.
std::optional<NdisOidOutcome> NdisTakeOidOutcome(NdisAdapter* adapter, NdisOidTicket ticket)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, "NdisTakeOidOutcome");
    std::lock_guard<std::mutex> lk(NdisLock());
    auto it = a->oid_requests.find(ticket);
    // A request completed inside its handler stays until the handler has returned.
    if (it == a->oid_requests.end() || it->second->stage != Stage::Completed || it->second->completed_in_handler)
        return std::nullopt;
    NdisOidOutcome outcome;
    outcome.oid = OidOf(it->second->request);
    outcome.result = ResultOf(*it->second);
    outcome.buffer = std::move(it->second->buffer);
    // A result can be taken once; the same ticket then finds nothing.
    a->oid_requests.erase(it);
    return outcome;
}

// Lists regular requests only, in the order they reach the miniport: the one in flight, then the
// queue.
std::vector<NdisOidTicket> NdisOutstandingOidRequests(NdisAdapter* adapter)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, "NdisOutstandingOidRequests");
    std::lock_guard<std::mutex> lk(NdisLock());
    std::vector<NdisOidTicket> out;
    if (a->oid_in_flight != nullptr) out.push_back(a->oid_in_flight->ticket);
    for (NdisOidSlot* slot : a->oid_queue) out.push_back(slot->ticket);
    return out;
}

// Asks the miniport about a low-power state before setting it; a move to D0 is set without asking.
NDIS_STATUS NdisSetDevicePower(NdisAdapter* adapter, NDIS_DEVICE_POWER_STATE state)
{
    // NDIS pauses a miniport before any power transition and restarts it after D0.
    if (NdisAdapterStateOf(adapter) != NdisAdapterRunState::Paused)
        BugCheck(kPlatformMisuse, "NdisSetDevicePower: adapter %p is not paused", static_cast<void*>(adapter));
    std::vector<uint8_t> value(sizeof(ULONG));
    ULONG raw = static_cast<ULONG>(state);
    if (state != NdisDeviceStateD0) {
        memcpy(value.data(), &raw, sizeof(raw));
        NdisOidResult query = NdisOidRequest(adapter, NdisRequestQueryInformation, OID_PNP_QUERY_POWER, &value);
        // A query that is still pending also ends here: its status is returned and the set request
        // is not sent.
        if (query.status != NDIS_STATUS_SUCCESS) return query.status;
    }
    // Written again because the query handed the buffer back with whatever the miniport put in it.
    memcpy(value.data(), &raw, sizeof(raw));
    return NdisOidRequest(adapter, NdisRequestSetInformation, OID_PNP_SET_POWER, &value).status;
}

// Empties the log as it returns it. Complete is what fills it here; requests answered by the
// handler's return value do not appear.
std::vector<NdisOidCompletion> NdisTakeOidCompletions(NdisAdapter* adapter)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, "NdisTakeOidCompletions");
    std::lock_guard<std::mutex> lk(NdisLock());
    std::vector<NdisOidCompletion> out;
    out.swap(a->oid_completions);
    return out;
}

}  // namespace g7

using namespace g7;

namespace {

// Common path of both completion calls. It first checks under the lock that the request is one the
// miniport may complete, then checks the answer, and at last records it and moves the queue on.
void Complete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST OidRequest, NDIS_STATUS Status, bool direct)
{
    const char* call = direct ? "NdisMDirectOidRequestComplete" : "NdisMOidRequestComplete";
    CheckIrqlAtMost(DISPATCH_LEVEL, call);
    NdisAdapter* a = NdisAdapterFromHandle(MiniportAdapterHandle, call);
    if (Status == NDIS_STATUS_PENDING)
        BugCheck(kDriverVerifierDetectedViolation, "%s: NDIS_STATUS_PENDING is no completion status", call);
    NdisOidSlot* slot = nullptr;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        // The miniport passes only the request's address, so the map, which is keyed by ticket,
        // has to be searched for it.
        for (auto& [ticket, s] : a->oid_requests)
            if (&s->request == OidRequest) slot = s.get();
        if (slot == nullptr)
            BugCheck(kDriverVerifierDetectedViolation, "%s: %p is no OID request NDIS has with adapter %p", call,
                     static_cast<void*>(OidRequest), static_cast<void*>(a));
        // Also catches a second completion made while the handler is still running, since the
        // first one sets this stage at once.
        if (slot->stage == Stage::Completed)
            BugCheck(kDriverVerifierDetectedViolation, "%s: OID request %p (OID %#x) completed twice", call,
                     static_cast<void*>(OidRequest), OidOf(*OidRequest));
        if (slot->stage == Stage::Abandoned)
            BugCheck(kDriverVerifierDetectedViolation, "%s: OID request %p (OID %#x) completed after the halt", call,
                     static_cast<void*>(OidRequest), OidOf(*OidRequest));
        if (slot->stage == Stage::Queued)
            BugCheck(kDriverVerifierDetectedViolation, "%s: OID request %p was never handed to the miniport", call,
                     static_cast<void*>(OidRequest));
        bool is_direct = slot->entry == Entry::Direct;
        // Each completion call fits one kind of handler, and synchronous requests fit neither.
        if (slot->entry == Entry::Synchronous || is_direct != direct)
            BugCheck(kDriverVerifierDetectedViolation, "%s: OID request %p came through %s", call,
                     static_cast<void*>(OidRequest), HandlerName(slot->entry));
    }
    // The record is the miniport's until this call; its counters are read only now.
    CheckAnswer(*OidRequest, Status, call);
    NdisOidSlot* next = nullptr;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        slot->status = Status;
        a->oid_completions.push_back({OidOf(*OidRequest), Status, slot->ticket, direct});
        NdisNoteVmqAnswerLocked(a, *OidRequest, Status);
        if (slot->stage == Stage::InHandler) {
            // The thread in the handler moves the queue on once the handler returns.
            slot->completed_in_handler = true;
            // The flag set with it keeps the slot from being taken or erased while the handler's
            // thread still uses it.
            slot->stage = Stage::Completed;
            return;
        }
        slot->stage = Stage::Completed;
        // Direct requests never held the place in flight, so they leave the queue alone.
        if (slot->entry == Entry::Regular) next = PopNextLocked(a);
    }
    // Handed to a worker after the lock is released; calling Deliver here would run the next
    // handler on the completing thread.
    if (next != nullptr) QueueDeliveryJob(a, next);
}

}  // namespace

// Serves regular requests; one that came through the direct handler is refused.
VOID NdisMOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST OidRequest, NDIS_STATUS Status)
{
    Complete(MiniportAdapterHandle, OidRequest, Status, false);
}

VOID NdisMDirectOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST OidRequest,
                                   NDIS_STATUS Status)
{
    Complete(MiniportAdapterHandle, OidRequest, Status, true);
}
