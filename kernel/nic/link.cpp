// Link state and flow control.
#include "nic/trace_log.h"

#include "nic/link.h"

#include <string.h>

#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/runtime.h"

// Bit 20 of the link block's first word: the link's pause auto-negotiation, which goes to
// the bus as the third pause setting.
static constexpr ULONG LINK_WORD0_PAUSE_AUTONEG = 0x100000;

// lld_port keeps the VI's unicast MAC entry index in a 16-bit field where 0xffff means
// "none yet"; the bus takes the index as a signed word with -1 for "none".
static LONG _UnicastEntryIndex(const lld_port* Port) { return (LONG)(SHORT)Port->UnicastMacIndex; }

static UCHAR _DcbFlag(const NicCtx* Adapter) { return Adapter->Config.QOSEnable == 1 ? 1 : 0; }

NDIS_STATUS G7Nic_NicLinkStart(NicCtx* Adapter, lld_port* Port)
{
    if (Adapter == NULL) return NDIS_STATUS_SUCCESS;
    CommonCtx* common = &Adapter->Common;
    const ULONG number = G7Nic_AdapterNumber(Adapter);

    int rc = G7Nic_VbdSetRxMode(common, Port->ViId, (LONG)Adapter->MaxFrameSize, 0, 1, 1, 1, 1);
    if (rc < 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%d] set rx mode failed %d\n", number, rc);
        return NDIS_STATUS_FAILURE;
    }

    // The bus's output byte of command 14 has no reader in this driver.
    UCHAR changeOutput = 0;
    const LONG previousIndex = _UnicastEntryIndex(Port);
    rc = G7Nic_VbdChangeMac(common, Port->ViId, previousIndex, Port->CurrentMacAddress, 1, &changeOutput);
    if (rc < 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%d] change mac address failed %d(filter %d)\n", number, rc,
                 previousIndex);
        return NDIS_STATUS_FAILURE;
    }
    Port->UnicastMacIndex = (USHORT)rc;
    const UCHAR* c = Port->CurrentMacAddress;
    const UCHAR* p = Port->PermanentMacAddress;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
             "[nic%d] mac address idx %d set to %02x:%02x:%02x:%02x:%02x:%02x permanant address "
             "%02x:%02x:%02x:%02x:%02x:%02x\n",
             number, rc, c[0], c[1], c[2], c[3], c[4], c[5], p[0], p[1], p[2], p[3], p[4], p[5]);

    rc = G7Nic_VbdEnableVi(common, Port->ViId, 1, 1, _DcbFlag(Adapter));
    if (rc < 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%d] link start failed %d(viid %d)\n", number, rc,
                 Port->ViId);
        return NDIS_STATUS_FAILURE;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_NicLinkStop(NicCtx* Adapter, lld_port* Port)
{
    if (Adapter == NULL) return NDIS_STATUS_INVALID_PARAMETER;
    int rc = G7Nic_VbdEnableVi(&Adapter->Common, Port->ViId, 0, 0, 0);
    if (rc < 0) {
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%d] link stop failed %d(viid %d)\n",
                 G7Nic_AdapterNumber(Adapter), rc, Port->ViId);
        return NDIS_STATUS_FAILURE;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_NicSetFlowControl(NicCtx* Adapter)
{
    if (Adapter == NULL) return NDIS_STATUS_SUCCESS;
    CommonCtx* common = &Adapter->Common;
    ULONG word0 = 0;
    memcpy(&word0, common->LldPort.Link.Reserved00, sizeof(word0));
    const UCHAR autoneg = (word0 & LINK_WORD0_PAUSE_AUTONEG) != 0 ? 1 : 0;

    UCHAR txPause, rxPause, third;
    switch (Adapter->Config.FlowControl) {
    case 0:  // disabled
        txPause = 0, rxPause = 0, third = 0;
        break;
    case 1:  // transmit
        txPause = 1, rxPause = 0, third = autoneg;
        break;
    case 2:  // receive
        txPause = 0, rxPause = 1, third = autoneg;
        break;
    case 3:  // both
    case 4:  // auto-negotiation
        txPause = 1, rxPause = 1, third = autoneg;
        break;
    default:
        return NDIS_STATUS_SUCCESS;
    }
    // The wrapper puts its fifth argument at +0x08 (transmit) and its fourth at +0x0c.
    int rc = G7Nic_VbdSetPause(common, Adapter->PortIndex, 0, rxPause, txPause, third);
    if (rc < 0) {
        G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "[nic%d] setup flow control failed %u\n",
                 G7Nic_AdapterNumber(Adapter), (ULONG)rc);
        return NDIS_STATUS_FAILURE;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_NicGetMediaConnectState(NicCtx* Adapter, PULONG MediaConnectState)
{
    *MediaConnectState = Adapter->MediaConnectState;
    return 0;
}

void G7Nic_OpenLinkReports(NicCtx* Adapter)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Adapter->LinkLock, &oldIrql);
    Adapter->LinkReportsOpen = 1;
    KeReleaseSpinLock(&Adapter->LinkLock, oldIrql);
}

void G7Nic_CloseLinkReports(NicCtx* Adapter, BOOLEAN WithdrawCallback)
{
    // Closed under the link lock: a report that takes the lock afterwards finds them
    // closed, and one that took it before is done with the state when we get it.
    KIRQL oldIrql;
    KeAcquireSpinLock(&Adapter->LinkLock, &oldIrql);
    const LONG wasOpen = Adapter->LinkReportsOpen;
    Adapter->LinkReportsOpen = 0;
    KeReleaseSpinLock(&Adapter->LinkLock, oldIrql);
    if (wasOpen != 0 && WithdrawCallback) (void)G7Nic_VbdDeregisterLinkCallback(&Adapter->Common);
}

void G7Nic_IndicateLinkState(NicCtx* Adapter, const NicLinkState* LinkState)
{
    G7Nic_IndicateStatus(Adapter, NDIS_STATUS_LINK_STATE, (PVOID)LinkState, sizeof(*LinkState), NULL);
}

void g7_os_link_changed(CommonCtx* Common, ULONG PortIndex, UCHAR LinkUp, UCHAR PauseBits)
{
    UNREFERENCED_PARAMETER(PortIndex);
    UNREFERENCED_PARAMETER(PauseBits);
    NicCtx* adapter = Common->Adapter;
    const lld_port* port = Common->Port != NULL ? Common->Port : &Common->LldPort;
    const ULONG number = G7Nic_AdapterNumber(adapter);

    adapter->LinkOldIrql = KeAcquireSpinLockRaiseToDpc(&adapter->LinkLock);
    // An adapter going away tells NDIS nothing more: its halt, power-down or unwind may
    // be past the point where NDIS takes indications from it.
    if (adapter->LinkReportsOpen == 0) {
        KeReleaseSpinLock(&adapter->LinkLock, adapter->LinkOldIrql);
        return;
    }
    if (LinkUp == 0) {
        if (adapter->MediaConnectState == MediaConnectStateDisconnected) {
            KeReleaseSpinLock(&adapter->LinkLock, adapter->LinkOldIrql);
            return;
        }
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_RX, "[nic%u] link down\n", number);
        adapter->MediaConnectState = MediaConnectStateDisconnected;
        adapter->MediaDuplexState = MediaDuplexStateUnknown;
        adapter->XmitLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
        adapter->RcvLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    } else {
        // Only a flip is news to NDIS: a new speed while connected leaves the block with
        // the speed NDIS was told, so the link-state query answers what it last heard.
        if (adapter->MediaConnectState == MediaConnectStateConnected) {
            KeReleaseSpinLock(&adapter->LinkLock, adapter->LinkOldIrql);
            return;
        }
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_RX, "[nic%u] link up\n", number);
        const ULONG64 bitsPerSecond = (ULONG64)port->Link.SpeedMbps * 1000000ull;
        adapter->MediaConnectState = MediaConnectStateConnected;
        adapter->MediaDuplexState = MediaDuplexStateFull;
        adapter->XmitLinkSpeed = bitsPerSecond;
        adapter->RcvLinkSpeed = bitsPerSecond;
    }

    NicLinkState* block = &adapter->LinkState;
    block->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    block->Header.Revision = NDIS_LINK_STATE_REVISION_1;
    block->Header.Size = NDIS_SIZEOF_LINK_STATE_REVISION_1;
    block->MediaConnectState = (NDIS_MEDIA_CONNECT_STATE)adapter->MediaConnectState;
    block->MediaDuplexState = (NDIS_MEDIA_DUPLEX_STATE)adapter->MediaDuplexState;
    block->XmitLinkSpeed = adapter->XmitLinkSpeed;
    block->RcvLinkSpeed = adapter->RcvLinkSpeed;
    block->PauseFunctions = NdisPauseFunctionsSendAndReceive;
    block->AutoNegotiationFlags = NDIS_LINK_STATE_DUPLEX_AUTO_NEGOTIATED;
    // NDIS gets a copy taken under the lock: the indication is made after the release,
    // and a report arriving on another processor meanwhile rewrites the block.
    NicLinkState indicated = *block;
    KeReleaseSpinLock(&adapter->LinkLock, adapter->LinkOldIrql);

    G7Nic_IndicateLinkState(adapter, &indicated);
}

void g7_os_portmod_changed(CommonCtx* Common, ULONG PortIndex)
{
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_RX, "[nic%u] port mode changed for port %u\n",
             G7Nic_AdapterNumber(Common->Adapter), PortIndex);
}
