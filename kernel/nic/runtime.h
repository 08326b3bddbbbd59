// Miniport run-time handlers: pause and restart, reset and the hang check, device PnP
// events and the cancel handlers.
#pragma once

#include <ndis.h>

MINIPORT_PAUSE G7Nic_MpPause;
MINIPORT_RESTART G7Nic_MpRestart;
MINIPORT_RESET G7Nic_MpResetEx;
MINIPORT_CHECK_FOR_HANG G7Nic_MpCheckForHangEx;
MINIPORT_DEVICE_PNP_EVENT_NOTIFY G7Nic_MpPnPEventNotify;
MINIPORT_CANCEL_SEND G7Nic_MpCancelSend;
MINIPORT_CANCEL_OID_REQUEST G7Nic_MpCancelOidRequest;
MINIPORT_CANCEL_DIRECT_OID_REQUEST G7Nic_MpCancelDirectOidRequest;
