// Test seams of the NDK provider, until the RDMA core's start and the adapter's NDK
// start exist. They are built into the driver library the tests link (G7_TEST_SEAMS),
// never into a loadable image. Tests set them before the first adapter initialises and
// clear them afterwards.
#pragma once

#include <ndis.h>

struct NicCtx;

// When set, it answers G7Ndk_Init in place of the driver-wide start (so a test can make
// the start succeed or fail).
extern NTSTATUS (*G7Ndk_InitTestHook)(void);
// When set, G7Ndk_Exit calls it in place of the driver-wide stop.
extern void (*G7Ndk_ExitTestHook)(void);
// When set, it answers G7Ndk_AdapterInit (a success must leave an upper-layer context in
// the adapter for the stop to remove).
extern NTSTATUS (*G7Ndk_AdapterInitTestHook)(NicCtx* Adapter);
// When set, G7Ndk_AdapterExit calls it for an adapter with an upper-layer context.
extern void (*G7Ndk_AdapterExitTestHook)(NicCtx* Adapter);
// When set, the connector's work calls it at the points where it races the connection
// manager's events: "connected" (an active connect saw its connection established,
// before it lists and counts it), "disconnect" (a local disconnect, before it takes the
// id), "reject" (a reject, before it looks at the connection) and "passive disconnect"
// (the peer's disconnect of a passive connection, before it looks whether the connector
// is closing).
extern void (*G7Ndk_ConnectorTestHook)(void* Connector, const char* Point);
// When set, a CQ's completion handler calls it once it found the CQ open and armed,
// before it queues the notification DPC (a close may begin in between).
extern void (*G7Ndk_CqEventTestHook)(void* Cq);
