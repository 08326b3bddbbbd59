// The client side of the g7bus interface, linked into each of the three drivers.
#include "g7bus.h"

// Obtains the bus driver's command entry through a synchronous IRP_MN_QUERY_INTERFACE and stores
// it in the child record, which then carries every later command, such as the log call. The record
// must be filled this way before anything is logged through it. QueryFailed comes back when no
// entry was obtained; otherwise the result is that of the allocation command.
int VbdGetBusInterface(PDEVICE_OBJECT LowerDevice, PDEVICE_OBJECT DeviceObject, VbdChildRecord* Record,
                       int QueryFailed)
{
    VbdBusInterface busInterface;
    // Zeroed so that a successful answer which leaves CommandEntry unset reads as NULL in the
    // check below.
    RtlZeroMemory(&busInterface, sizeof(busInterface));

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus;
    RtlZeroMemory(&ioStatus, sizeof(ioStatus));
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, LowerDevice, NULL, 0, NULL, &event, &ioStatus);
    if (irp == NULL) return QueryFailed;

    // A PnP request must start as not supported, so that a stack that does not know
    // the interface completes it as a failure.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &GUID_G7BUS_INTERFACE;
    stack->Parameters.QueryInterface.Size = G7BUS_INTERFACE_SIZE;
    stack->Parameters.QueryInterface.Version = G7BUS_INTERFACE_VERSION;
    stack->Parameters.QueryInterface.Interface = &busInterface.Header;
    stack->Parameters.QueryInterface.InterfaceSpecificData = NULL;

    NTSTATUS status = IoCallDriver(LowerDevice, irp);
    if (status == STATUS_PENDING) {
        // The event and ioStatus live on this stack, so the function must not return before the
        // IRP completes; the I/O manager then frees the IRP.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    }
    // An answer without an entry would be called at once below.
    if (!NT_SUCCESS(status) || busInterface.CommandEntry == NULL) return QueryFailed;

    // Filled in before the call because the record itself is the command's block; a failed query
    // leaves it untouched.
    Record->Kind = VBD_CHILD_KIND_ADAPTER;
    Record->Version = VBD_CHILD_RECORD_VERSION;
    Record->Size = VBD_CHILD_RECORD_SIZE_FIELD;
    Record->PhysicalDeviceObject = DeviceObject;
    Record->CommandEntry = busInterface.CommandEntry;
    return Record->CommandEntry(G7_ALLOC_CHILD_RESOURCES, Record);
}

int VbdLogEvent(VbdChildRecord* Record, PDEVICE_OBJECT Device, ULONG Level, const char* Format, ...)
{
    VbdCmdBlock block;
    RtlZeroMemory(&block, sizeof(block));
    block.ChildHandle = Record->ChildHandle;
    va_list args;
    va_start(args, Format);
    VbdCmdPut32(&block, VBD_LOGEV_LEVEL, Level);
    VbdCmdPutPtr(&block, VBD_LOGEV_DEVICE, Device);
    VbdCmdPutPtr(&block, VBD_LOGEV_FORMAT, Format);
    // Passes the list's address, not formatted text, so va_end must wait until the command
    // returns.
    VbdCmdPutPtr(&block, VBD_LOGEV_ARGS, &args);
    int result = Record->CommandEntry(G7_LOG_EVENT, &block);
    va_end(args);
    return result;
}

// Fails every command with -22, without reading Block.
int DummyG7BusExport(ULONG Command, PVOID Block)
{
    UNREFERENCED_PARAMETER(Block);
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_WARNING_LEVEL, "%s command %u failed\n", __func__, Command);
    return -22;
}
