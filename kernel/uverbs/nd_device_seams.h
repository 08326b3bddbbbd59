// Test seam of the NetworkDirect device, until the device exists: built into the driver
// library the tests link (G7_TEST_SEAMS), never into a loadable image.
#pragma once

#include <ndis.h>

struct NicCtx;

// When set, it answers G7Nd_RegisterDevice, so that the steps after the device can be
// reached with user-mode NetworkDirect on. Nothing is registered, so the removal has
// nothing to do.
extern NDIS_STATUS (*G7Nd_RegisterDeviceTestHook)(NicCtx* Adapter);
