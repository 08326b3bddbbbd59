// The VI's unicast MAC entry.
#include "nic/trace_log.h"

#include "nic/mac_address.h"

#include "nic/adapter.h"
#include "nic/bus_commands.h"

NDIS_STATUS G7Nic_NicMacAddressWrite(NicCtx* Adapter, const UCHAR* Address)
{
    lld_port* port = &Adapter->Common.LldPort;
    // The entry index lives in a 16-bit field where 0xffff means none; the bus wants -1.
    const LONG currentIndex = (LONG)(SHORT)port->UnicastMacIndex;
    UCHAR output = 0;
    int rc = G7Nic_VbdChangeMac(&Adapter->Common, port->ViId, currentIndex, Address, 1, &output);
    if (rc < 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%d] override mac address write failed %d\n",
                 G7Nic_AdapterNumber(Adapter), rc);
        return NDIS_STATUS_FAILURE;
    }
    port->UnicastMacIndex = (USHORT)rc;
    return NDIS_STATUS_SUCCESS;
}
