// OID requests delivered to an initialised adapter as NDIS delivers them, for tests and
// g7sim. NDIS builds the request record (and keeps its own copy of the information
// buffer until the request completes), hands it to the miniport's handler on a thread
// of the machine at PASSIVE_LEVEL and reads the counters back.
//
// Regular requests (MiniportOidRequest) reach the miniport one at a time: a request
// sent while another is with the miniport (its handler answered NDIS_STATUS_PENDING and
// NdisMOidRequestComplete has not come yet) waits in the adapter's queue. When the
// request ahead completes inside its handler's call, the thread that sent it delivers
// the next one; when it completes later (from a DPC, a timer, a work item), the machine's
// worker delivers it (Drain lets it run). Direct requests (MiniportDirectOidRequest)
// and synchronous ones (MiniportSynchronousOidRequest) bypass the queue.
//
// Each request has a ticket (unique per adapter) and a RequestId (unique per machine
// and process, never NULL), which NDIS puts in the record and which status indications
// name when they answer a request.
//
// NDIS's checks of an answer (bug checks, driver verifier): success with BytesWritten
// (query, method) above the output length or BytesRead (set, method) above the input
// length; NDIS_STATUS_BUFFER_TOO_SHORT with BytesNeeded not above the buffer length, or
// NDIS_STATUS_INVALID_LENGTH with BytesNeeded equal to a non-zero buffer length (either
// would make NDIS resend the very same request; for a method the input length counts,
// as it may be the input that is short); a request completed twice, completed
// although its handler did not answer NDIS_STATUS_PENDING, completed through the wrong
// call (NdisMOidRequestComplete vs NdisMDirectOidRequestComplete), or completed after
// the adapter's halt; a synchronous handler that answers NDIS_STATUS_PENDING.
// Verifier finding: a request still with the miniport when MiniportHaltEx returns (the
// requests queued behind it complete with NDIS_STATUS_REQUEST_ABORTED).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "g7/ndis.h"
#include <ndis.h>

namespace g7 {

using NdisOidTicket = uint64_t;

// What a test may set in the request record besides type, OID and buffer.
struct NdisOidOptions {
    // 1: the 236-byte record; 2: the 248-byte one whose SwitchId, VPortId and Flags
    // count. The three fields are written in both, so a test can check that a miniport
    // ignores them in a revision-1 request.
    UCHAR revision = NDIS_OID_REQUEST_REVISION_1;
    NDIS_PORT_NUMBER port = NDIS_DEFAULT_PORT_NUMBER;
    ULONG switch_id = 0;
    ULONG vport_id = 0;
    ULONG flags = 0;  // NDIS_OID_REQUEST_FLAGS_VPORT_ID_VALID
    UINT timeout = 0;
    ULONG method_id = 0;
    // Method requests: the input bytes at the buffer's start (the whole buffer when
    // unset); the output length is always the whole buffer.
    std::optional<ULONG> input_length;
};

struct NdisOidResult {
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    UINT bytes_written = 0;  // query and method
    UINT bytes_read = 0;     // set and method
    UINT bytes_needed = 0;
    NdisOidTicket ticket = 0;
    PVOID request_id = nullptr;
};

// Sends one request of `type` (query, set, statistics or method) for `oid` with
// `buffer` as the information buffer (its size is the length). When the miniport
// answers at once the result is its answer and its output is left in `buffer`.
// NDIS_STATUS_PENDING means the answer comes later: the miniport pended it, or (for
// NdisOidRequest) a request ahead of it is still with the miniport and it was queued;
// `buffer` is not touched afterwards, and the outcome (with NDIS's copy of the buffer)
// is taken by the result's ticket.
NdisOidResult NdisOidRequest(NdisAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<uint8_t>* buffer,
                             const NdisOidOptions& options = {});
// The same, and when the answer comes later, waits for it (machine time, a caller at
// PASSIVE_LEVEL bound to the adapter's machine) up to `bound`: the outcome, its output
// in `buffer`. A request still unanswered then reports NDIS_STATUS_REQUEST_ABORTED to the
// caller; it stays with NDIS (its outcome may still be taken by the ticket).
NdisOidResult NdisOidRequestAndWait(NdisAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid,
                                    std::vector<uint8_t>* buffer, Ticks bound, const NdisOidOptions& options = {});
// The same through the direct OID entry point (never queued).
NdisOidResult NdisDirectOidRequest(NdisAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid,
                                   std::vector<uint8_t>* buffer, const NdisOidOptions& options = {});
// The same through MiniportSynchronousOidRequest (NDIS 6.80; never queued, never
// pending). A miniport that registered no such handler is a platform misuse.
NdisOidResult NdisSynchronousOidRequest(NdisAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid,
                                        std::vector<uint8_t>* buffer, const NdisOidOptions& options = {});

// Asynchronous forms: the request is delivered on the calling thread when nothing is
// ahead of it (the handler may finish it there), else queued; its outcome is taken
// later by the ticket.
NdisOidTicket NdisSendOidRequest(NdisAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid,
                                 std::vector<uint8_t> buffer, const NdisOidOptions& options = {});
NdisOidTicket NdisSendDirectOidRequest(NdisAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid,
                                       std::vector<uint8_t> buffer, const NdisOidOptions& options = {});

enum class NdisOidStage {
    Queued,        // waiting for the request ahead
    WithMiniport,  // handed to the miniport, not completed
    Completed,     // the outcome waits to be taken
    Unknown,       // no such ticket, or its outcome was taken
};
NdisOidStage NdisOidRequestStage(NdisAdapter* adapter, NdisOidTicket ticket);

struct NdisOidOutcome {
    NDIS_OID oid = 0;
    NdisOidResult result;
    std::vector<uint8_t> buffer;  // NDIS's copy of the information buffer as the miniport left it
};
// The outcome of a completed request, which is then forgotten; nullopt while it is not
// completed (or unknown).
std::optional<NdisOidOutcome> NdisTakeOidOutcome(NdisAdapter* adapter, NdisOidTicket ticket);

// The regular requests the adapter has not completed: the one with the miniport first,
// then the queue, by ticket.
std::vector<NdisOidTicket> NdisOutstandingOidRequests(NdisAdapter* adapter);

// A device power transition as NDIS makes it on a paused adapter: for a low-power
// state OID_PNP_QUERY_POWER first, then (when the query succeeds) OID_PNP_SET_POWER.
// Returns the failing or final status; the adapter stays paused (NDIS restarts it
// after D0).
NDIS_STATUS NdisSetDevicePower(NdisAdapter* adapter, NDIS_DEVICE_POWER_STATE state);

// Requests the adapter completed with NdisMOidRequestComplete or
// NdisMDirectOidRequestComplete, in completion order; taking them empties the record.
struct NdisOidCompletion {
    NDIS_OID oid = 0;
    NDIS_STATUS status = 0;
    NdisOidTicket ticket = 0;
    bool direct = false;
};
std::vector<NdisOidCompletion> NdisTakeOidCompletions(NdisAdapter* adapter);

}  // namespace g7
