// The verbs control codes of the NetworkDirect device.
#include "nic/trace_log.h"

#include "uverbs/verbs_ioctl.h"

#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/l2t.h"
#include "iwarp/provider_verbs.h"
#include "nic/adapter.h"
#include "rdma/cma.h"
#include "rdma/mem.h"
#include "uverbs/cm_proxy.h"
#include "uverbs/nd_device.h"
#include "uverbs/ucma.h"
#include "uverbs/uverbs.h"

namespace {

// Carries out the control codes that a process sends on the device's handles. A handle's slot
// holds at most one ib_file: an open or a bind fills it, each later request takes the file from it
// with a reference, and a close empties it. Commands and reads run through the file's operations
// and leave their result in the file's results array, which a separate request fetches by command
// number. The application's lock guards the slots, and a reference keeps a file alive once that
// lock is dropped. Most requests work on raw user pointers, so they must run in the calling
// process's context.
constexpr ULONG kL2tTag = RDMA_TAG("Qiwp");
// Bytes 0 to 39: _Unmap reads the user address at 8, _Map the length at 16, the protection byte at
// 24 and the key at 32.
constexpr ULONG kMapRequestSize = 40;
constexpr ULONG kHandleRequestSize = 16;
constexpr ULONG kPageSize = 4096;

// The header's fields (little-endian, unaligned).
struct _Header {
    ULONG command;
    ULONG64 handle;
    USHORT in_words;
    USHORT out_words;
};

// Copies the packed header out of the process's buffer once, so that the checks and the later use
// see the same values. False for a short input or a failed copy; Header is then not filled.
bool _CopyHeader(PIRP Irp, _Header* Header)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    UCHAR raw[VERBS_IOCTL_HDR_SIZE];
    if (stack->Parameters.DeviceIoControl.InputBufferLength < VERBS_IOCTL_HDR_SIZE) return false;
    if (copy_from_user_buf(raw, stack->Parameters.DeviceIoControl.Type3InputBuffer, sizeof(raw)) != 0) return false;
    // The fields are copied one by one because the two layouts differ: the handle lies at byte 4
    // of the request, but the compiler aligns a ULONG64 member to 8, so one copy over the whole
    // struct would misplace it.
    RtlCopyMemory(&Header->command, raw, 4);
    RtlCopyMemory(&Header->handle, raw + 4, 8);
    RtlCopyMemory(&Header->in_words, raw + 12, 2);
    RtlCopyMemory(&Header->out_words, raw + 14, 2);
    return true;
}

// NULL when the request has no file object or its handle was given no slot. user_file_close relies
// on the second case to tell a request about another handle from one about its own.
hca_handle_slot* _Slot(PIRP Irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    return file != NULL ? (hca_handle_slot*)file->FsContext2 : NULL;
}

// The application's record, shared by its handles: comparing it tells whether two handles or a
// file belong to the same application. The request must have a file object, as nothing here tests
// for one.
hca_context* _Context(PIRP Irp) { return (hca_context*)IoGetCurrentIrpStackLocation(Irp)->FileObject->FsContext; }

// The handle's file with a reference for the request: another thread may close the
// handle's file meanwhile (the close clears the slot under the application's lock).
ib_file* _FileRef(PIRP Irp)
{
    hca_handle_slot* slot = _Slot(Irp);
    if (slot == NULL) return NULL;
    hca_context* context = _Context(Irp);
    KIRQL irql;
    KeAcquireSpinLock(&context->lock, &irql);
    ib_file* file = slot->file;
    // The count must rise while the lock is held. user_file_close empties the slot under the same
    // lock before it drops the slot's reference, so a file still seen here has that reference.
    // With a count of 1, this makes it 2, a close meanwhile takes it to 1, and the file goes only
    // at _FileDone.
    if (file != NULL) InterlockedIncrement(&file->refcount);
    KeReleaseSpinLock(&context->lock, irql);
    return file;
}

// The slot's file, read under the application's lock (another thread may fill or clear
// it); no reference is taken.
ib_file* _SlotFile(hca_context* Context, hca_handle_slot* Slot)
{
    KIRQL irql;
    KeAcquireSpinLock(&Context->lock, &irql);
    ib_file* file = Slot->file;
    KeReleaseSpinLock(&Context->lock, irql);
    return file;
}

// Fills an empty slot with a file under the application's lock, which readers of the
// slot take: false when the slot holds a file already.
bool _FillSlot(hca_context* Context, hca_handle_slot* Slot, ib_file* File)
{
    KIRQL irql;
    KeAcquireSpinLock(&Context->lock, &irql);
    const bool empty = Slot->file == NULL;
    // A true answer means the slot now owns the reference the caller brought, and a close will
    // drop it. After a false one the caller still owns it and must drop it itself.
    if (empty) Slot->file = File;
    KeReleaseSpinLock(&Context->lock, irql);
    return empty;
}

// Drops the request's reference (none: nothing).
void _FileDone(ib_file* File)
{
    if (File != NULL) _fput(File);
}

// The file named by the u64 at byte 4 of a 16-byte request, with a reference, when it
// is in the table and belongs to the caller's application.
ib_file* _NamedFile(PIRP Irp, NicCtx* Adapter, ULONG64* Named = NULL)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    UCHAR raw[kHandleRequestSize];
    if (stack->Parameters.DeviceIoControl.InputBufferLength < kHandleRequestSize ||
        copy_from_user_buf(raw, stack->Parameters.DeviceIoControl.Type3InputBuffer, sizeof(raw)) != 0)
        return NULL;
    ULONG64 key;
    RtlCopyMemory(&key, raw + 4, sizeof(key));
    // Handed out before the look-up, so that a caller can trace the key even when no file is
    // found. It is left untouched when the request itself could not be read.
    if (Named != NULL) *Named = key;
    ib_file* file = ib_file_lookup(Adapter->IbFileTables, key);
    // A key is only a number, and another application's file may carry it. Such a file is answered
    // like a missing one, after the look-up's reference is given back.
    if (file != NULL && file->context != _Context(Irp)) {
        _fput(file);
        return NULL;
    }
    return file;
}

// Runs the write operation of the file in the caller's slot. The IOCTL status only tells whether
// the command reached a file: a negative result from the operation still gives STATUS_SUCCESS, and
// the caller learns of it through _SlotRead. Ucma changes nothing but the trace text.
NTSTATUS _CommandWrite(PIRP Irp, bool Ucma)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    _Header header;
    if (!_CopyHeader(Irp, &header)) return STATUS_INVALID_PARAMETER;
    // With N for IB_FILE_RESULT_SLOTS, the usable numbers are 0 to N-1. N+1 stops here, while N
    // passes this test and is refused below together with a missing file. Both tests must stay
    // ahead of the store into results.
    if (header.command > IB_FILE_RESULT_SLOTS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Invalid IO cmand range %d > %d ", (int)header.command,
                 (int)IB_FILE_RESULT_SLOTS);
        return STATUS_INVALID_PARAMETER;
    }
    // The file comes from the slot of the handle the request was sent on; the handle value in the
    // header is only traced.
    ib_file* file = _FileRef(Irp);
    if (file == NULL || header.command == IB_FILE_RESULT_SLOTS) {
        _FileDone(file);
        if (Ucma)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "No file for RDMA cmd  %d -> %#llx", (int)header.command,
                     header.handle);
        else
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "No file for VERM cmd  %d -> %llx", (int)header.command,
                     header.handle);
        return STATUS_INVALID_PARAMETER;
    }
    // Stays the answer when the file's kind has no write operation.
    LONG result = -38;
    InterlockedIncrement(&file->busy);
    // The operation gets the process's own pointers, with the header still at the front of the
    // input, and must do its own copying and length checks.
    if (file->ops != NULL && file->ops->write != NULL)
        result = file->ops->write(file, stack->Parameters.DeviceIoControl.Type3InputBuffer,
                                  stack->Parameters.DeviceIoControl.InputBufferLength, Irp->UserBuffer);
    InterlockedDecrement(&file->busy);
    // Stored while the request's reference still holds the file. There is one entry per command
    // number, so a later command or read with the same number on this file replaces the result.
    file->results[header.command] = result;
    _FileDone(file);
    // The result is no count of output bytes (the verbs handlers answer with the input length), so
    // a success reports the whole output length.
    if (result >= 0) Irp->IoStatus.Information = stack->Parameters.DeviceIoControl.OutputBufferLength;
    return STATUS_SUCCESS;
}

// The counterpart of _CommandWrite for the read operation, with the same range test and the same
// results array. A failed read also ends in STATUS_SUCCESS: its negative result is stored and the
// byte count stays 0.
NTSTATUS _Read(PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    _Header header;
    if (!_CopyHeader(Irp, &header)) return STATUS_INVALID_PARAMETER;
    if (header.command > IB_FILE_RESULT_SLOTS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Invalid IO command range %d > %d\n", (int)header.command,
                 (int)IB_FILE_RESULT_SLOTS);
        return STATUS_INVALID_PARAMETER;
    }
    ib_file* file = _FileRef(Irp);
    if (file == NULL || header.command == IB_FILE_RESULT_SLOTS) {
        _FileDone(file);
        return STATUS_INVALID_PARAMETER;
    }
    LONG result;
    if (file->ops != NULL && file->ops->read != NULL) {
        InterlockedIncrement(&file->busy);
        result = file->ops->read(file, Irp->UserBuffer, stack->Parameters.DeviceIoControl.OutputBufferLength);
        InterlockedDecrement(&file->busy);
        // The byte count may not pass the caller's buffer whatever the kind answered.
        if (result > 0) Irp->IoStatus.Information = ((ULONG)result < stack->Parameters.DeviceIoControl.OutputBufferLength ? (ULONG)result : stack->Parameters.DeviceIoControl.OutputBufferLength);
    } else {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "File does not suppport read!!\n");
        result = -22;
    }
    file->results[header.command] = result;
    _FileDone(file);
    return STATUS_SUCCESS;
}

// Fetches the result that _CommandWrite or _Read stored under a command number. The file must
// still be in the slot of this handle, since the results live in the file and go with it.
NTSTATUS _SlotRead(PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    _Header header;
    if (!_CopyHeader(Irp, &header)) return STATUS_INVALID_PARAMETER;
    if (header.command >= IB_FILE_RESULT_SLOTS) {
        if (header.command > IB_FILE_RESULT_SLOTS)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Invalid IO cmand range %d > %d ", (int)header.command,
                     (int)IB_FILE_RESULT_SLOTS);
        return STATUS_INVALID_PARAMETER;
    }
    ib_file* file = _FileRef(Irp);
    if (file == NULL || stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(LONG)) {
        _FileDone(file);
        return STATUS_INVALID_PARAMETER;
    }
    // Taken into a local so that the reference can go before the copy to the process, which then
    // no longer needs the file.
    LONG value = file->results[header.command];
    _FileDone(file);
    if (copy_to_user_buf(Irp->UserBuffer, &value, sizeof(value)) != 0) return STATUS_INVALID_PARAMETER;
    Irp->IoStatus.Information = sizeof(value);
    return STATUS_SUCCESS;
}

NTSTATUS _MapRequest(PIRP Irp, UCHAR* Raw)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.DeviceIoControl.InputBufferLength < kMapRequestSize ||
        copy_from_user_buf(Raw, stack->Parameters.DeviceIoControl.Type3InputBuffer, kMapRequestSize) != 0)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// Maps the range a key names into the process and answers with its user address. Only a VERBS file
// is accepted. A failure of the map operation, whatever its code, becomes
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS _Map(PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    UCHAR raw[kMapRequestSize];
    // Tested before anything is mapped, so that a caller with no room for the address costs no
    // mapping.
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG64)) return STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(_MapRequest(Irp, raw))) return STATUS_INVALID_PARAMETER;
    ib_file* file = _FileRef(Irp);
    if (file == NULL || file->kind != IB_FILE_VERBS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "MMAP failed for uninitialized fd\n");
        _FileDone(file);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 length;
    ULONG64 key;
    RtlCopyMemory(&length, raw + 16, 8);
    RtlCopyMemory(&key, raw + 32, 8);
    user_mmap_area area;
    RtlZeroMemory(&area, sizeof(area));
    // The area is described in key space, with the end exclusive: key 0x5000 and length 0x2000
    // give 0x5000 to 0x7000. The user address is not known yet; it is read from area.uva once the
    // operation has succeeded.
    area.start = key;
    area.end = key + length;
    area.key = key;
    // Only the protection bits are let through; other bits the process sets in this byte are
    // dropped.
    area.flags = raw[24] & USER_MAP_PROT_MASK;
    InterlockedIncrement(&file->busy);
    int result = file->ops != NULL && file->ops->mmap != NULL ? file->ops->mmap(file, &area) : -38;
    InterlockedDecrement(&file->busy);
    if (result != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Unable to mapp memory\n");
        _FileDone(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "Memory mapped at address 0x%p len: 0x%x\n", area.uva,
             (ULONG)length);
    ULONG64 user = (ULONG64)(ULONG_PTR)area.uva;
    if (copy_to_user_buf(Irp->UserBuffer, &user, sizeof(user)) != 0) {
        // The caller cannot learn the address: the view goes again.
        (void)vm_segment_unmapp(file, &area);
        _FileDone(file);
        return STATUS_INVALID_PARAMETER;
    }
    _FileDone(file);
    Irp->IoStatus.Information = sizeof(user);
    return STATUS_SUCCESS;
}

// Takes the same 40-byte request as _Map but reads only the user address at byte 8. The rest of
// the area stays zero, so the mapping has to be found by file and address alone.
NTSTATUS _Unmap(PIRP Irp)
{
    UCHAR raw[kMapRequestSize];
    if (!NT_SUCCESS(_MapRequest(Irp, raw))) return STATUS_INVALID_PARAMETER;
    ib_file* file = _FileRef(Irp);
    if (file == NULL) return STATUS_INVALID_PARAMETER;
    user_mmap_area area;
    RtlZeroMemory(&area, sizeof(area));
    ULONG64 user;
    RtlCopyMemory(&user, raw + 8, 8);
    area.uva = (PVOID)(ULONG_PTR)user;
    InterlockedIncrement(&file->busy);
    int result = vm_segment_unmapp(file, &area);
    InterlockedDecrement(&file->busy);
    _FileDone(file);
    return result == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Answers in the system buffer, unlike most requests here, because its control code is a buffered
// one. An output below 4 bytes is refused, one of 4 to 7 bytes gets the needed size, and one of 8
// or more gets the GUID with its byte order reversed.
NTSTATUS _NodeGuid(PIRP Irp, NicCtx* Adapter)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "RDMA_VERB_NODE_GUID_IOCTL\n");
    xriw_dev* dev = xriw_adapter_to_dev(Adapter);
    if (dev == NULL) return STATUS_NOT_SUPPORTED;
    const ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR out = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    if (length < 4 || out == NULL) return STATUS_BUFFER_TOO_SMALL;
    if (length < 8) {
        ULONG needed = 8;
        RtlCopyMemory(out, &needed, 4);
        Irp->IoStatus.Information = 4;
        // A warning status, not an error: the I/O manager still copies the 4 bytes back for a
        // buffered request, so a caller with a 4-byte output reads 8 and can ask again.
        return STATUS_BUFFER_OVERFLOW;
    }
    ULONG64 guid = RtlUlonglongByteSwap(dev->ibdev.node_guid);
    RtlCopyMemory(out, &guid, 8);
    Irp->IoStatus.Information = 8;
    return STATUS_SUCCESS;
}

NTSTATUS _L2tDump(PIRP Irp, NicCtx* Adapter)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // The caller's output length is no reason to allocate more than the text can fill.
    ULONG size = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const ULONG most = xriw_l2t_dump_bytes(Adapter);
    if (size > most) size = most;
    if (size == 0) return STATUS_SUCCESS;
    auto* buffer = (PCHAR)rdma_zalloc(size, kL2tTag);
    if (buffer == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Cannot allocate %d bytes for L2T dump.\n", (int)size);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG64 length = xriw_l2t_dump_table(Adapter, buffer, size);
    // The dump's answer is held to the buffer's size, because the copy below would otherwise read
    // past the allocation and hand the process foreign pool memory.
    if (length > size) length = size;
    NTSTATUS status = STATUS_SUCCESS;
    if (copy_to_user_buf(Irp->UserBuffer, buffer, (SIZE_T)length) != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Dump L2T table error.\n");
        status = STATUS_INVALID_PARAMETER;
    } else {
        Irp->IoStatus.Information = (ULONG_PTR)length;
    }
    rdma_free(buffer, kL2tTag);
    return status;
}

// Puts an EVENT file, named by its key, into the caller's empty slot. The slot gets the file's
// creation reference, not a new one: with a count of 1 from the creation, the look-up makes it 2
// and the last _fput here brings it back to 1, now the slot's.
NTSTATUS _EventBind(PIRP Irp, NicCtx* Adapter)
{
    hca_handle_slot* slot = _Slot(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    UCHAR raw[kHandleRequestSize];
    if (stack->Parameters.DeviceIoControl.InputBufferLength < kHandleRequestSize ||
        copy_from_user_buf(raw, stack->Parameters.DeviceIoControl.Type3InputBuffer, sizeof(raw)) != 0 || slot == NULL)
        return STATUS_INVALID_PARAMETER;
    if (_SlotFile(_Context(Irp), slot) != NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "RDMA_VERB_EVENT_CREATE_IOCTL - already bound\n");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    ib_file* file = _NamedFile(Irp, Adapter);
    if (file == NULL) return STATUS_INVALID_PARAMETER;
    // The creation reference passes once: to the first handle bound, or back to the
    // VERBS file that made the file when that closes first.
    if (file->kind != IB_FILE_EVENT || InterlockedCompareExchange(&file->adopted, 1, 0) != 0) {
        _fput(file);
        return STATUS_INVALID_PARAMETER;
    }
    if (!_FillSlot(_Context(Irp), slot, file)) {
        InterlockedExchange(&file->adopted, 0);
        _fput(file);
        return STATUS_INVALID_PARAMETER;
    }
    // The creation reference of the event file passes to the handle; the look-up's own
    // is not kept.
    _fput(file);
    return STATUS_SUCCESS;
}

// Runs the close notification of a file named by key, which need not be the one in the caller's
// slot. The answer goes straight to the caller's output instead of the results array.
NTSTATUS _PreClose(PIRP Irp, NicCtx* Adapter)
{
    // The answer goes nowhere past the caller's output.
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength < sizeof(LONG))
        return STATUS_INVALID_PARAMETER;
    ULONG64 named = 0;
    ib_file* file = _NamedFile(Irp, Adapter, &named);
    if (file == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Invalid file %p descriptor for preclose\n",
                 (PVOID)(ULONG_PTR)named);
        return STATUS_INVALID_PARAMETER;
    }
    LONG result;
    InterlockedIncrement(&file->busy);
    if (file->ops != NULL && file->ops->pre_close_notify != NULL) {
        result = file->ops->pre_close_notify(file);
    } else {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "File does not suppport notify!!\n");
        result = -22;
    }
    InterlockedDecrement(&file->busy);
    _fput(file);
    if (copy_to_user_buf(Irp->UserBuffer, &result, sizeof(result)) != 0) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// Called for entries of the file table, with the application's record as Data, and wakes the
// waiters of the files that belong to it. It answers -11 whether or not the entry matched; the
// waking is its whole effect. It runs under life_lock, a spin lock, so nothing it calls may wait
// or touch pageable memory.
int _FileMatchesContext(hhash_entry* Entry, PVOID Data)
{
    if (Entry->parent == Data) close_wake_call_back(Entry);
    return -11;
}

// The four connection proxy requests, on the file in the caller's slot. The default case is
// 0x2200B0, the only other code verbs_ioctl sends here.
NTSTATUS _CmProxy(PIRP Irp, ULONG Code)
{
    ib_file* file = _FileRef(Irp);
    if (file == NULL) return STATUS_INVALID_PARAMETER;
    int result;
    switch (Code) {
    case 0x2200A4: result = cmproxy_reply_dreq(file, Irp); break;
    case 0x2200A8: result = cmproxy_notify_dreq(file, Irp); break;
    case 0x2200AF:
        result = cmproxy_get_dreq(file, Irp);
        // With file at NULL the common _FileDone below does nothing; dropping the reference there
        // as well would release it twice.
        file = NULL;  // its reference went with it
        break;
    default: result = cm_proxy_open(file); break;
    }
    _FileDone(file);
    return result == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

}  // namespace

// Gives the slot's file without a reference, so the pointer holds only as long as something else
// keeps the file: a close on another thread can empty the slot right after the lock is dropped.
ib_file* get_user_file(PIRP Irp)
{
    hca_handle_slot* slot = _Slot(Irp);
    if (slot == NULL) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "No handle exists\n");
        return NULL;
    }
    return _SlotFile(_Context(Irp), slot);
}

// Makes a file of the given kind and puts it into the caller's empty slot, which takes over the
// reference the allocation gave. Each failure after the allocation drops that reference. Answers
// 0, -22 for a handle without a slot or with a file already, -12 without memory, -19 when the
// adapter has no verbs device, or what the open operation answered. Kind indexes the operations
// table unchecked, so it must be a valid kind.
int user_file_open(PIRP Irp, NicCtx* Adapter, LONG Kind)
{
    hca_handle_slot* slot = _Slot(Irp);
    // An early answer for the plain case only. The lock is dropped again before the file is made,
    // so the test that decides is the one inside _FillSlot.
    if (slot == NULL || _SlotFile(_Context(Irp), slot) != NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Attempted to open file on handle multiple times\n");
        return -22;
    }
    hca_context* context = _Context(Irp);
    ib_file* file = allocate_file_fd(context);
    if (file == NULL) return -12;
    file->device_index = ib_uverbs_find_device_index(Adapter);
    if (file->device_index < 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "No matching ib_uverbs_device found for pfdo_data %p.\n", Adapter);
        _fput(file);
        return -19;
    }
    file->kind = Kind;
    file->ops = ib_file_kind_ops[Kind];
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG,
             "user_file_open: New %s file handle  allocated for app 0x%p -> 0x%p type %d\n", ib_file_kind_name(file),
             context, file, (int)Kind);
    hhash* files = Adapter->IbFileTables->files;
    InterlockedIncrement(Kind == IB_FILE_UCMA ? &files->open_ucma_files : &files->open_verbs_files);
    // Runs before the file enters the slot, so that no other request on the handle can reach a
    // file whose open has not finished.
    int result = file->ops != NULL && file->ops->open != NULL ? file->ops->open(file) : -38;
    if (result != 0) {
        _fput(file);
        return result;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG,
             "HT: 0x%p File Open done for (%s) 0x%p - ucma_fcnt: %d verbs_fcnt: %d event_fcnt: %d\n", (PVOID)files,
             ib_file_kind_name(file), file, (int)files->open_ucma_files, (int)files->open_verbs_files,
             (int)files->open_event_files);
    // Two opens on one handle may race: the first to fill the slot keeps it.
    file->slot = slot;
    if (!_FillSlot(context, slot, file)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Attempted to open file on handle multiple times\n");
        _fput(file);
        return -22;
    }
    return 0;
}

// Has two forms. On a handle with a slot it empties the slot and drops the slot's reference. On a
// handle without one it takes another handle from bytes 4 to 11 of the input and wakes the callers
// blocked on that handle's file, which stays open until its own close.
NTSTATUS user_file_close(PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    hca_handle_slot* slot = _Slot(Irp);
    if (slot != NULL) {
        hca_context* context = _Context(Irp);
        KIRQL irql;
        KeAcquireSpinLock(&context->lock, &irql);
        ib_file* file = slot->file;
        // Reading and clearing are one step under the lock, so of two closes at once only one gets
        // the file and drops the reference; the other finds NULL and is refused.
        slot->file = NULL;
        KeReleaseSpinLock(&context->lock, irql);
        if (file == NULL) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Attempted to close file on invalid handle\n");
            return STATUS_INVALID_PARAMETER;
        }
        _fput(file);
        return STATUS_SUCCESS;
    }
    const PUCHAR input = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    if (input == NULL || stack->Parameters.DeviceIoControl.InputBufferLength < kHandleRequestSize) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Invalid parameter size");
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 handle;
    RtlCopyMemory(&handle, input + 4, sizeof(handle));
    PFILE_OBJECT other = NULL;
    // The handle value comes from the process, so it is resolved in the current process's handle
    // table, must name a file object, and is checked with the requestor's access mode.
    NTSTATUS status = ObReferenceObjectByHandle((HANDLE)(ULONG_PTR)handle, READ_CONTROL, *IoFileObjectType,
                                                Irp->RequestorMode, (PVOID*)&other, NULL);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "ObReferenceObjectByHandle returned 0x%08X\n", status);
        return STATUS_INVALID_PARAMETER;
    }
    status = STATUS_INVALID_PARAMETER;
    auto* otherSlot = (hca_handle_slot*)other->FsContext2;
    // The other handle's file, held while its callers are woken: its own close may run
    // meanwhile.
    ib_file* file = NULL;
    // otherSlot has been read but must not be followed before these tests. A file object of
    // another device may keep anything in FsContext2, and one of another application has a
    // different lock and is not the caller's to wake.
    if (other->DeviceObject == stack->DeviceObject && other->FsContext == _Context(Irp) && otherSlot != NULL) {
        hca_context* context = _Context(Irp);
        KIRQL irql;
        KeAcquireSpinLock(&context->lock, &irql);
        file = otherSlot->file;
        if (file != NULL) InterlockedIncrement(&file->refcount);
        KeReleaseSpinLock(&context->lock, irql);
    }
    if (file != NULL) {
        if (file->kind == IB_FILE_UCMA) (void)ucma_wake_block_threads(file, 1);
        if (file->kind == IB_FILE_EVENT) (void)verbs_event_wake_block_threads(file, 1);
        _fput(file);
        status = STATUS_SUCCESS;
    } else {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Attempted to close file on invalid handle\n");
    }
    ObDereferenceObject(other);
    return status;
}

// Puts an existing file into one more handle's slot. The slot gets a reference of its own and the
// caller keeps the one it came with: after 0x22006F looks up and binds, its _fput leaves just the
// slot's. Answers 0 or -22, and a failure leaves the count as it was.
int bind_user_file(PIRP Irp, ib_file* File)
{
    hca_handle_slot* slot = _Slot(Irp);
    if (slot == NULL || _SlotFile(_Context(Irp), slot) != NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Attempted to add  file on handle multiple times\n");
        return -22;
    }
    if (ib_file_get(File) == NULL) return -22;
    if (!_FillSlot(_Context(Irp), slot, File)) {
        _fput(File);
        return -22;
    }
    return 0;
}

NTSTATUS verbs_ioctl(PIRP Irp, NicCtx* Adapter)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    // Cleared first because the helpers set it only when they return bytes; a path that leaves it
    // alone thus reports none.
    Irp->IoStatus.Information = 0;
    // The two lowest bits of a code give its transfer method and so where the buffers are.
    // 0x220033 ends in 3 (METHOD_NEITHER): its handler uses the process's pointers in
    // Type3InputBuffer and UserBuffer. 0x220038 ends in 0 (METHOD_BUFFERED), where the data passes
    // through SystemBuffer. A handler moved to a code with the other method would look in the
    // wrong place.
    switch (code) {
    case 0x220033:
    case 0x220037:
        return _CommandWrite(Irp, false);
    case 0x22005F:
    case 0x220063:
        return _CommandWrite(Irp, true);
    case 0x220043:
        return _Read(Irp);
    case 0x22008F:
        return _SlotRead(Irp);
    case 0x220038:
        return user_file_open(Irp, Adapter, IB_FILE_VERBS) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    case 0x220054:
        return user_file_open(Irp, Adapter, IB_FILE_UCMA) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    case 0x22003C:
    case 0x220058:
        return user_file_close(Irp);
    // Gives the key of the slot's file, or 0 when the slot is empty, which is no error. The
    // process can pass the key to 0x22006F on a second handle to share the file.
    case 0x22006B: {
        ib_file* file = _FileRef(Irp);
        ULONG64 key = file != NULL ? file->key : 0;
        _FileDone(file);
        if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(key) ||
            copy_to_user_buf(Irp->UserBuffer, &key, sizeof(key)) != 0)
            return STATUS_INVALID_PARAMETER;
        Irp->IoStatus.Information = sizeof(key);
        return STATUS_SUCCESS;
    }
    case 0x22006F: {
        ULONG64 key;
        if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(key) ||
            copy_from_user_buf(&key, stack->Parameters.DeviceIoControl.Type3InputBuffer, sizeof(key)) != 0)
            return STATUS_INVALID_PARAMETER;
        ib_file* file = ib_file_lookup(Adapter->IbFileTables, key);
        if (file == NULL) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "could not find file handle in cache!!\n");
            return STATUS_INVALID_PARAMETER;
        }
        // The same ownership rule as in _NamedFile: a key of another application's file binds
        // nothing. The look-up's reference is dropped on both outcomes.
        int result = file->context == _Context(Irp) ? bind_user_file(Irp, file) : -22;
        _fput(file);
        return result == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    case 0x220073:
        return _Map(Irp);
    case 0x220077:
        return _Unmap(Irp);
    case 0x22007B:
        return _EventBind(Irp, Adapter);
    case 0x22007F:
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "RDMA_VERB_EVENT_FREE_IOCTL\n");
        if (Adapter->IbFileTables != NULL) {
            ib_file_tables* tables = Adapter->IbFileTables;
            KIRQL irql;
            // life_lock is held across the test of tables->files and the whole walk, so that the
            // table cannot be taken away between them by code that changes it under this lock.
            KeAcquireSpinLock(&tables->life_lock, &irql);
            if (tables->files != NULL) (void)hash_callback_find_object(tables->files, _Context(Irp), _FileMatchesContext);
            KeReleaseSpinLock(&tables->life_lock, irql);
        }
        return STATUS_SUCCESS;
    case 0x220080:
        return _NodeGuid(Irp, Adapter);
    case 0x22009F: {
        ULONG page = kPageSize;
        if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(page) ||
            copy_to_user_buf(Irp->UserBuffer, &page, sizeof(page)) != 0) return STATUS_INVALID_PARAMETER;
        Irp->IoStatus.Information = sizeof(page);
        return STATUS_SUCCESS;
    }
    case 0x2200A4:
    case 0x2200A8:
    case 0x2200AF:
    case 0x2200B0:
        return _CmProxy(Irp, code);
    // This request and 0x2200D0 are diagnostic: they hand the caller no data and report success.
    case 0x2200B4:
        show_file_table_state(Adapter->IbFileTables);
        return STATUS_SUCCESS;
    case 0x2200BB:
        return _PreClose(Irp, Adapter);
    case 0x2200BF: {
        ULONG value;
        if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(value)) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, " Invalid parameter size (%d <%d) TRACE_CONTROL_IOCTL\n",
                     (int)stack->Parameters.DeviceIoControl.InputBufferLength, (int)sizeof(value));
            return STATUS_INVALID_PARAMETER;
        }
        if (copy_from_user_buf(&value, stack->Parameters.DeviceIoControl.Type3InputBuffer, sizeof(value)) != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "DBG_TRACE_CONTROL_IOCTL - copy in failed!!\n");
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    }
    case 0x2200CF:
        return _L2tDump(Irp, Adapter);
    case 0x2200D0:
        iwcm_dump_all_ids();
        return STATUS_SUCCESS;
    case 0x220047:
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "RDMA_VERB_POLL_IOCTL\n");
        return STATUS_INVALID_PARAMETER;
    case 0x220084:
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "RDMA_CM_ABI_VER_IOCTL\n");
        return STATUS_INVALID_PARAMETER;
    case 0x220088:
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "RDMA_VERBS_ABI_VER_IOCTL\n");
        return STATUS_INVALID_PARAMETER;
    default:
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Unsupported IOCTL request %x", code);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}
