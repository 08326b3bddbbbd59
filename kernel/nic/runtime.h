// Miniport run-time handlers: pause and restart, reset and the hang check, device PnP
// events, the cancel handlers and the NDK consumers' adapter-pause callbacks. The OID
// entry points are declared with the OID handlers (nic/oid.h) and defined here.
#pragma once

#include <ndis.h>

struct NicCtx;

MINIPORT_PAUSE G7Nic_MpPause;
MINIPORT_RESTART G7Nic_MpRestart;
MINIPORT_RESET G7Nic_MpResetEx;
MINIPORT_CHECK_FOR_HANG G7Nic_MpCheckForHangEx;
MINIPORT_DEVICE_PNP_EVENT_NOTIFY G7Nic_MpPnPEventNotify;
MINIPORT_CANCEL_SEND G7Nic_MpCancelSend;
MINIPORT_CANCEL_OID_REQUEST G7Nic_MpCancelOidRequest;
MINIPORT_CANCEL_DIRECT_OID_REQUEST G7Nic_MpCancelDirectOidRequest;

// Indicates a status to NDIS from the adapter's default port; RequestId names the OID
// request that caused it (NULL for none). IRQL <= DISPATCH_LEVEL.
void G7Nic_IndicateStatus(NicCtx* Adapter, NDIS_STATUS Code, PVOID Buffer, ULONG BufferSize, PVOID RequestId);

// Calls, under the NDK lock at DISPATCH_LEVEL, the pause callback registered with the NDK
// adapter object of each connector on the adapter's connector list.
void ServiceNdkPauseCallbacks(NicCtx* Adapter);

// Handler waits sleep in these steps; a wait that goes on says so at the interval (in
// 100 ns units), so that a stuck handler can be diagnosed from the log.
inline constexpr ULONG G7NIC_WAIT_STEP_US = 100;
inline constexpr ULONGLONG G7NIC_WAIT_REPORT_INTERVAL = 5ULL * 10'000'000ULL;

// Sleeps in 100-microsecond steps while the adapter's control-transmit reference count
// is above 1 (its idle value). Every 5 seconds of waiting, one line says how many
// references are still held. With Limit100us not 0 the wait gives up after that many
// steps (for hardware that may be gone), and after G7NIC_GONE_CTRL_TX_WAIT_STEPS once
// the adapter is known to be gone (G7Nic_AdapterGone); returns FALSE when it gave up.
inline constexpr ULONG G7NIC_GONE_CTRL_TX_WAIT_STEPS = 10'000;
BOOLEAN G7Nic_WaitCtrlTxIdle(NicCtx* Adapter, ULONG Limit100us);
