// Bus attachment: the binding to g7bus, the surprise-removal and debug-dump callbacks,
// the link-change callback and the few bus commands of the iSER driver.
#include "driver/bus_attach.h"

#include "driver/debug_dump.h"
#include "driver/routes.h"
#include "driver/trace.h"

namespace {

// The entry pointer is read from the bus area at each call. Once iser_g7_callback_handler has
// swapped it, commands sent through here get -22 from the dummy routine and no longer reach the
// bus.
int _Command(iSCSIHBAExtension* extension, ULONG code, VbdCmdBlock* block)
{
    return extension->bus.child.CommandEntry(code, block);
}

// Clearing the whole block first means that a parameter the caller does not set goes out as 0 or
// NULL. The child handle is taken from the bus area, so the interface must have been queried
// before a block is built.
void _NewBlock(iSCSIHBAExtension* extension, VbdCmdBlock* block)
{
    RtlZeroMemory(block, sizeof(*block));
    block->ChildHandle = extension->bus.child.ChildHandle;
}

// The context must be the type that the routine casts it back to: the bus area for
// iser_g7_callback_handler, the extension for Dump_DbgDetailsHandler.
void _RegisterCallback(iSCSIHBAExtension* extension, ULONG kind, VbdEventCallback callback, PVOID context)
{
    VbdCmdBlock block;
    _NewBlock(extension, &block);
    VbdCmdPut32(&block, VBD_REGCB_KIND, kind);
    VbdCmdPutPtr(&block, VBD_REGCB_FN, reinterpret_cast<const void*>(callback));
    VbdCmdPutPtr(&block, VBD_REGCB_CONTEXT, context);
    _Command(extension, G7_REGISTER_CALLBACK, &block);
}

}  // namespace

int IserVbdAttach(iSCSIHBAExtension* extension)
{
    IserBusArea* area = &extension->bus;
    extension->VbdHandle = extension;
    // A restart keeps what the area already holds. On a first attach the clearing has to come
    // before the vector request is stored, which it would otherwise wipe.
    if (!ReadUCharAcquire(&extension->isRestarting)) RtlZeroMemory(area, sizeof(*area));
    area->attached = 0;
    // The high 16 bits carry the queue count plus two, the low bits the minimum. With 4 queues the
    // high part is 6, giving 0x60000 | VBD_ISER_VECTOR_MINIMUM. It is set before the query because
    // the query is handed this structure.
    area->child.VectorRequest = ((extension->NumIscsiQues + 2) << 16) | VBD_ISER_VECTOR_MINIMUM;
    if (VbdGetBusInterface(extension->LowerDO, extension->PDO, &area->child, ISER_VBD_QUERY_FAILED) < 0) return 1;

    VbdCmdBlock block;
    _NewBlock(extension, &block);
    VbdCmdPut32(&block, VBD_QINFO_SELECTOR, ISER_ADAPTER_INFO_SELECTOR);
    VbdCmdPutPtr(&block, VBD_QINFO_OUTPUT, area->adapterInfo);
    _Command(extension, G7_QUERY_INFO, &block);
    _RegisterCallback(extension, VbdCallbackSurpriseRemoval, iser_g7_callback_handler, area);
    _RegisterCallback(extension, VbdCallbackIserDump, Dump_DbgDetailsHandler, extension);
    // Set after the callbacks are registered; a failed interface query returns earlier and leaves
    // it 0.
    area->attached = 1;
    area->extension = extension;
    return 0;
}

void IserVbdDetach(iSCSIHBAExtension* extension)
{
    IserBusArea* area = &extension->bus;
    // Every callback is withdrawn before the detach: the bus would go on calling them on
    // an area the adapter is about to free (a NULL routine withdraws one).
    VbdCmdBlock block;
    _NewBlock(extension, &block);
    VbdCmdPutPtr(&block, VBD_LINKCB_FN, NULL);
    VbdCmdPutPtr(&block, VBD_LINKCB_CONTEXT, NULL);
    _Command(extension, G7_REGISTER_LINK_CALLBACK, &block);
    _RegisterCallback(extension, VbdCallbackSurpriseRemoval, NULL, NULL);
    _RegisterCallback(extension, VbdCallbackIserDump, NULL, NULL);
    // Unlike the other commands, this one is passed the child structure itself and not a command
    // block.
    area->child.CommandEntry(G7_FREE_CHILD_RESOURCES, &area->child);
    area->extension = NULL;
    area->attached = 0;
}

void IserVbdStop(iSCSIHBAExtension* extension) { IserVbdNotifyStop(extension); }

void IserVbdNotifyStop(iSCSIHBAExtension* extension)
{
    VbdCmdBlock block;
    _NewBlock(extension, &block);
    _Command(extension, G7_STOP_CHILD, &block);
}

// The current state is fed through the same routine the bus calls for later changes, and that
// routine is registered afterwards. The status starts zeroed, so a command that fails without
// filling it is reported as link down at speed 0.
void IserVbdQueryLinkState(iSCSIHBAExtension* extension)
{
    VbdLinkBlock status;
    RtlZeroMemory(&status, sizeof(status));
    VbdCmdBlock block;
    _NewBlock(extension, &block);
    VbdCmdPutPtr(&block, 0x30, &status);
    _Command(extension, G7_GET_PORT_STATUS, &block);
    IserVbdLinkChangeCallback(&extension->bus, status.SpeedMbps, status.LinkUp, status.PauseBits);
    IserVbdRegisterLinkCallback(&extension->bus);
}

// Takes the area because that is also the callback's context: IserVbdLinkChangeCallback gets the
// adapter back from it.
void IserVbdRegisterLinkCallback(IserBusArea* area)
{
    VbdCmdBlock block;
    RtlZeroMemory(&block, sizeof(block));
    block.ChildHandle = area->child.ChildHandle;
    VbdCmdPutPtr(&block, VBD_LINKCB_FN, reinterpret_cast<const void*>(&IserVbdLinkChangeCallback));
    VbdCmdPutPtr(&block, VBD_LINKCB_CONTEXT, area);
    area->child.CommandEntry(G7_REGISTER_LINK_CALLBACK, &block);
}

int IserVbdPairWithNic(iSCSIHBAExtension* extension, ULONG* interfaceIndex, UCHAR* mac, ULONG* result)
{
    VbdCmdBlock block;
    _NewBlock(extension, &block);
    VbdCmdPutPtr(&block, VBD_PAIR_IFINDEX, interfaceIndex);
    VbdCmdPutPtr(&block, VBD_PAIR_MAC, mac);
    VbdCmdPutPtr(&block, VBD_PAIR_RESULT, result);
    return _Command(extension, G7_PAIR_WITH_NIC, &block);
}

BOOLEAN IserVbdLearnAdapterMac(iSCSIHBAExtension* extension)
{
    static const UCHAR kNone[6] = {};
    // RtlCompareMemory returns how many leading bytes match, so a result below 6 means some byte
    // is non-zero and the address is already known. An address starting 00:00:5e gives 2 and
    // returns here without a bus command.
    if (RtlCompareMemory(extension->PermanentMACAddress, kNone, sizeof(kNone)) != sizeof(kNone)) return TRUE;
    ULONG index = 0;
    UCHAR mac[6] = {};
    ULONG result = 0;
    // A zero result is not enough: the interface index and the address must both be non-zero too.
    // The stored address is left untouched until all three hold, so a later call can try again.
    if (IserVbdPairWithNic(extension, &index, mac, &result) != 0 || index == 0 ||
        RtlCompareMemory(mac, kNone, sizeof(kNone)) == sizeof(kNone))
        return FALSE;
    RtlCopyMemory(extension->PermanentMACAddress, mac, sizeof(mac));
    return TRUE;
}

// The buffer must hold ISER_OPTION_ROM_BYTES, the length given to the bus. Any non-zero answer,
// including the -22 after a surprise removal, becomes -1.
int IserVbdQueryOptionRom(iSCSIHBAExtension* extension, UCHAR* buffer)
{
    VbdCmdBlock block;
    _NewBlock(extension, &block);
    VbdCmdPut32(&block, 0x08, 0);
    VbdCmdPut32(&block, VBD_OPTROM_LENGTH, ISER_OPTION_ROM_BYTES);
    VbdCmdPut32(&block, 0x10, 0);
    VbdCmdPutPtr(&block, VBD_OPTROM_OUTPUT, buffer);
    return _Command(extension, G7_DIAG_82, &block) == 0 ? 0 : -1;
}

USHORT IserVbdGetAdapterIndex(iSCSIHBAExtension* extension)
{
    return extension->bus.child.PortIds[VBD_PORT_ID_ADAPTER_NUMBER];
}

int iser_g7_callback_handler(ULONG event, PVOID context, PVOID data)
{
    UNREFERENCED_PARAMETER(data);
    auto* area = static_cast<IserBusArea*>(context);
    // The adapter is gone: every later command fails here instead of reaching it.
    if (event == VbdCallbackSurpriseRemoval) area->child.CommandEntry = iser_dummy_g7_bus_export;
    return 0;
}

// Leaves the block as the caller built it, so output parameters keep their initial values and the
// result has to be checked. IserVbdLearnAdapterMac, for example, then returns FALSE.
int iser_dummy_g7_bus_export(ULONG command, PVOID block)
{
    UNREFERENCED_PARAMETER(block);
    QVISER_TRACE(TRACE_LEVEL_WARNING, QVISER_TRACE_BUS, "bus command %u after surprise removal", command);
    return -22;
}

int IserVbdLinkChangeCallback(PVOID context, ULONG speed, UCHAR link, UCHAR extra)
{
    auto* area = static_cast<IserBusArea*>(context);
    // After a detach the back pointer is NULL. The area is embedded in the extension, so the
    // adapter can still be worked out from the area's own address.
    iSCSIHBAExtension* extension = area->extension != NULL ? area->extension : CONTAINING_RECORD(area, iSCSIHBAExtension, bus);
    iscsi_intr_link_change(extension, link, speed, 1, extra);
    return 0;
}
