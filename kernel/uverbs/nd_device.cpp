// The adapter's NetworkDirect device.
#include "uverbs/nd_device.h"

#ifdef G7_TEST_SEAMS
#include "uverbs/nd_device_seams.h"

NDIS_STATUS (*G7Nd_RegisterDeviceTestHook)(NicCtx* Adapter) = NULL;
#endif

NDIS_STATUS G7Nd_RegisterDevice(NicCtx* Adapter)
{
#ifdef G7_TEST_SEAMS
    if (G7Nd_RegisterDeviceTestHook != NULL) return G7Nd_RegisterDeviceTestHook(Adapter);
#endif
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(user-mode RDMA interface: NdisRegisterDeviceEx of \Device\G7ND<n>)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nd_DeRegisterDevice(NicCtx* Adapter)
{
    // No device is ever registered yet, so there is none to remove.
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(user-mode RDMA interface: wait for the open handles, then deregister)
    return NDIS_STATUS_SUCCESS;
}
