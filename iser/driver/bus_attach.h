// The adapter as a child function of g7bus: attach and detach, the callbacks the bus
// calls, and the bus commands the iSER driver issues.
#pragma once

#include "driver/hba.h"

// What VbdGetBusInterface answers here when the interface query fails.
constexpr int ISER_VBD_QUERY_FAILED = -38;

// 0 on success, 1 when the binding fails.
int IserVbdAttach(iSCSIHBAExtension* extension);
void IserVbdDetach(iSCSIHBAExtension* extension);
void IserVbdStop(iSCSIHBAExtension* extension);
void IserVbdNotifyStop(iSCSIHBAExtension* extension);
void IserVbdQueryLinkState(iSCSIHBAExtension* extension);
void IserVbdRegisterLinkCallback(IserBusArea* area);
// The paired network function's interface index and MAC address; 0 on success.
int IserVbdPairWithNic(iSCSIHBAExtension* extension, ULONG* interfaceIndex, UCHAR* mac, ULONG* result);
// Learns the adapter's MAC address (`PermanentMACAddress`) from the network function it
// pairs with. Kept once known: the address names the adapter's registry backup and is
// what a boot table's NIC is matched against. FALSE while no function is paired.
BOOLEAN IserVbdLearnAdapterMac(iSCSIHBAExtension* extension);
// The option ROM information (256 bytes); 0 on success, -1 otherwise.
int IserVbdQueryOptionRom(iSCSIHBAExtension* extension, UCHAR* buffer);
USHORT IserVbdGetAdapterIndex(iSCSIHBAExtension* extension);

// The bus's callbacks.
int iser_g7_callback_handler(ULONG event, PVOID context, PVOID data);
int iser_dummy_g7_bus_export(ULONG command, PVOID block);
int IserVbdLinkChangeCallback(PVOID context, ULONG speed, UCHAR link, UCHAR extra);

constexpr ULONG ISER_OPTION_ROM_BYTES = 256;
