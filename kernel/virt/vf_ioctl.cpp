// The trace-flag rows of the trace-settings text.
#include "nic/trace_log.h"  // before anything that includes <wppstub.h>

#include "virt/vf_ioctl.h"

#include <ntstrsafe.h>

#include <string.h>

#include "ctl/ioctl.h"
#include "ctl/row_table.h"
#include "iwarp/dump.h"
#include "nic/adapter.h"
#include "virt/vf_mode.h"

namespace {

// NDIS_STATUS and NTSTATUS are both 32-bit values, so the cast passes the NDIS code on unchanged
// as the request's status.
constexpr NTSTATUS kBufferTooShort = (NTSTATUS)NDIS_STATUS_BUFFER_TOO_SHORT;

// A register of the function's own register window (the bus's mapping and size), when
// the whole access of Width bytes at Offset lies inside it.
volatile UCHAR* _VfRegister(NicCtx* Adapter, ULONG Offset, ULONG Width)
{
    const VbdChildRecord& r = Adapter->ChildRecord;
    PUCHAR window = (PUCHAR)r.RegisterMapping;
    // The length is compared with Width first so that the subtraction cannot wrap, and Offset +
    // Width, which could overflow, is never formed. With a 0x1000-byte window and Width 8, offset
    // 0xFF8 passes and 0xFF9 does not.
    if (window == NULL || r.RegisterLength < Width || Offset > r.RegisterLength - Width) return NULL;
    return window + Offset;
}

NTSTATUS _VfRegisterAccess(NicCtx* Adapter, PUCHAR Buffer, ULONG InputLength, ULONG OutputLength, ULONG Width,
                           BOOLEAN Write, PULONG BytesReturned)
{
    // A write needs only the input to hold a whole request; a read also needs the output to,
    // because the answer is the same structure with its value filled in.
    if (InputLength < G7NIC_REG_REQUEST_SIZE || (!Write && OutputLength < G7NIC_REG_REQUEST_SIZE))
        return kBufferTooShort;
    ULONG offset;
    memcpy(&offset, Buffer + G7NIC_REG_REQUEST_OFFSET, sizeof(offset));
    volatile UCHAR* reg = _VfRegister(Adapter, offset, Width);
    if (reg == NULL) return STATUS_INVALID_PARAMETER;
    PUCHAR value = Buffer + G7NIC_REG_REQUEST_VALUE;
    if (Write) {
        // Callers pass 4 or 8. Another width would take the 64-bit branch, although the window
        // check covered only Width bytes.
        if (Width == 4) {
            ULONG v;
            memcpy(&v, value, sizeof(v));
            WRITE_REGISTER_ULONG((volatile ULONG*)reg, v);
        } else {
            ULONG64 v;
            memcpy(&v, value, sizeof(v));
            WRITE_REGISTER_ULONG64((volatile ULONG64*)reg, v);
        }
        // Keeps the register write ahead of the processor's later loads and stores.
        KeMemoryBarrier();
    } else if (Width == 4) {
        const ULONG v = READ_REGISTER_ULONG((volatile ULONG*)reg);
        memcpy(value, &v, sizeof(v));
    } else {
        const ULONG64 v = READ_REGISTER_ULONG64((volatile ULONG64*)reg);
        memcpy(value, &v, sizeof(v));
    }
    *BytesReturned = G7NIC_REG_REQUEST_SIZE;
    return STATUS_SUCCESS;
}

}  // namespace

// Works in two passes over the code: the first switch turns away unknown codes and missing buffers
// and finishes the trace-parameter and RDMA requests itself, the second runs the rest and caps
// their byte count.
NTSTATUS Vf_DeviceIoctl(PVOID DeviceExtension, PIRP Irp, PIO_STACK_LOCATION Stack, PULONG BytesReturned)
{
    *BytesReturned = 0;
    const ULONG code = Stack->Parameters.DeviceIoControl.IoControlCode;
    if (METHOD_FROM_CTL_CODE(code) != METHOD_BUFFERED) return STATUS_NOT_SUPPORTED;
    auto* extension = (NicDeviceExtension*)DeviceExtension;
    NicCtx* adapter = extension->Adapter;
    // Buffered requests use this one buffer for input and output, so a handler must take what it
    // needs from the input before it writes its answer.
    PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    const ULONG in = Stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS status;
    switch (code) {
    case G7NIC_IOCTL_SET_TRACE_PARAMS:
        return G7Nic_IoctlSetTraceParams(buffer, in);
    case G7NIC_IOCTL_RDMA_GET_STATS:
    case G7NIC_IOCTL_RDMA_DUMP_QPS:
    case G7NIC_IOCTL_RDMA_DUMP_EPS:
        if (buffer == NULL) return STATUS_INVALID_PARAMETER;
        // The three RDMA handlers get the IRP itself and return from here, so the cap at the end
        // does not apply to their byte counts.
        if (code == G7NIC_IOCTL_RDMA_GET_STATS) return xriw_ioctl_get_stats(adapter, Irp, BytesReturned);
        if (code == G7NIC_IOCTL_RDMA_DUMP_QPS) return xriw_ioctl_dump_qps(adapter, Irp, BytesReturned);
        return xriw_ioctl_dump_eps(adapter, Irp, BytesReturned);
    case G7NIC_IOCTL_READ_REG32:
    case G7NIC_IOCTL_WRITE_REG32:
    case G7NIC_IOCTL_READ_REG64:
    case G7NIC_IOCTL_WRITE_REG64:
    case G7NIC_IOCTL_GET_ADAPTER_IDENTITY:
    case G7NIC_IOCTL_QUEUE_COALESCE:
    case G7NIC_IOCTL_GET_STATISTICS:
    case G7NIC_IOCTL_GET_CHILD_PDO:
    case G7NIC_IOCTL_GET_TID_INFO:
    case G7NIC_IOCTL_QUEUE_TABLE:
    case G7NIC_IOCTL_ADAPTER_TABLE:
    case G7NIC_IOCTL_TRACE_SETTINGS:
        if (buffer == NULL) return STATUS_INVALID_PARAMETER;
        break;
    default:
        return STATUS_NOT_SUPPORTED;
    }
    switch (code) {
    case G7NIC_IOCTL_READ_REG32: status = _VfRegisterAccess(adapter, buffer, in, out, 4, FALSE, BytesReturned); break;
    case G7NIC_IOCTL_WRITE_REG32: status = _VfRegisterAccess(adapter, buffer, in, out, 4, TRUE, BytesReturned); break;
    case G7NIC_IOCTL_READ_REG64: status = _VfRegisterAccess(adapter, buffer, in, out, 8, FALSE, BytesReturned); break;
    case G7NIC_IOCTL_WRITE_REG64: status = _VfRegisterAccess(adapter, buffer, in, out, 8, TRUE, BytesReturned); break;
    case G7NIC_IOCTL_GET_ADAPTER_IDENTITY:
        // Asks the physical function again before answering; this also replaces Config.VlanID when
        // the block can be read.
        Vf_FillAdapterInfo(adapter);
        status = G7Nic_IoctlAdapterIdentity(extension, buffer, out, BytesReturned);
        break;
    case G7NIC_IOCTL_QUEUE_COALESCE: status = G7Nic_IoctlQueueCoalesce(extension, buffer, in, BytesReturned); break;
    case G7NIC_IOCTL_GET_STATISTICS:
        status = G7Nic_IoctlStatistics(extension, buffer, in, buffer, out, BytesReturned);
        break;
    case G7NIC_IOCTL_GET_CHILD_PDO: {
        if (out < 8) return kBufferTooShort;
        const ULONG64 v = (ULONG64)(ULONG_PTR)adapter->ChildRecord.InterruptDevice;
        memcpy(buffer, &v, sizeof(v));
        *BytesReturned = 8;
        status = STATUS_SUCCESS;
        break;
    }
    case G7NIC_IOCTL_GET_TID_INFO: status = G7Nic_IoctlTidInfo(extension, buffer, out, BytesReturned); break;
    case G7NIC_IOCTL_QUEUE_TABLE: status = G7Nic_IoctlQueueTable(extension, buffer, out, BytesReturned); break;
    case G7NIC_IOCTL_ADAPTER_TABLE: status = G7Nic_IoctlAdapterInfo(extension, buffer, out, BytesReturned); break;
    // Only the trace-settings code gets here. A new code has to be added to both switches, or it
    // is answered with this text.
    default: status = _IoctlTraceSettingsText(extension, buffer, out, BytesReturned); break;
    }
    // A register write reports a full request even when the caller gave no output space; with out
    // = 0 the count becomes 0.
    if (*BytesReturned > out) *BytesReturned = out;
    return status;
}

ULONG _PrintTraceFlagNames(PVOID RowTable, ULONG FirstRow, ULONG Flags, ULONG RowLimit)
{
    ULONG row = FirstRow;
    // Flags left over once the rows run out are dropped. With Flags 0x5, both bits named and
    // FirstRow 10, rows 10 and 11 are written and 12 returned; a RowLimit of 11 stops after row 10
    // and returns 11.
    for (ULONG bit = 0; bit < 32 && row < RowLimit; bit++) {
        const char* name = TraceFlagName(Flags & (1u << bit));
        // A bit without a name uses up no row, so the rows stay contiguous.
        if (name == NULL) continue;
        // The prefix takes 11 characters and the NUL one, which leaves 20 for the name; a longer
        // one is cut and still terminated.
        CHAR full[32];
        (void)RtlStringCbPrintfA(full, sizeof(full), "TRACE_FLAG_%s", name);
        G7Nic_RowPrintf(RowTable, row++, "%-25s   %s\n", " ", full);
    }
    return row;
}
