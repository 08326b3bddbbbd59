// OID requests delivered to an initialised adapter as NDIS delivers them, for tests and
// g7sim: the request record is built here, handed to the miniport's handler on the
// calling thread (a thread of the machine, PASSIVE_LEVEL), and its counters read back.
#pragma once

#include <cstdint>
#include <vector>

#include "g7/ndis.h"
#include <ndis.h>

namespace g7 {

struct NdisOidResult {
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    UINT bytes_written = 0;  // query and method
    UINT bytes_read = 0;     // set and method
    UINT bytes_needed = 0;
};

// Sends one request of `type` (query, set, statistics or method) for `oid` with
// `buffer` as the information buffer (its size is the length; the handler's output is
// left in it). A handler answer of NDIS_STATUS_PENDING is returned as such; the
// completion then arrives through NdisMOidRequestComplete (NdisTakeOidCompletions).
NdisOidResult NdisOidRequest(NdisAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<uint8_t>* buffer);
// The same through the direct OID entry point.
NdisOidResult NdisDirectOidRequest(NdisAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid,
                                   std::vector<uint8_t>* buffer);

// A device power transition as NDIS makes it on a paused adapter: for a low-power
// state OID_PNP_QUERY_POWER first, then (when the query succeeds) OID_PNP_SET_POWER.
// Returns the failing or final status; the adapter stays paused (NDIS restarts it
// after D0).
NDIS_STATUS NdisSetDevicePower(NdisAdapter* adapter, NDIS_DEVICE_POWER_STATE state);

// Requests the adapter completed with NdisMOidRequestComplete: OID and status.
struct NdisOidCompletion {
    NDIS_OID oid = 0;
    NDIS_STATUS status = 0;
};
std::vector<NdisOidCompletion> NdisTakeOidCompletions(NdisAdapter* adapter);

}  // namespace g7
