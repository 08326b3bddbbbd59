// The three OID entry points NDIS calls.
#pragma once

#include <ndis.h>

MINIPORT_OID_REQUEST G7Nic_MpOidRequest;
MINIPORT_DIRECT_OID_REQUEST G7Nic_MpDirectOidRequest;
MINIPORT_SYNCHRONOUS_OID_REQUEST G7Nic_MpSynchronousOidRequest;
