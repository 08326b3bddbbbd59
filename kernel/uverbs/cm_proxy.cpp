// The connection-manager proxy: open and close of the adapter's proxy file, and its
// get, reply and notify requests.
#include "nic/trace_log.h"

#include "uverbs/cm_proxy.h"

#include "iwarp/provider_verbs.h"
#include "nic/adapter.h"
#include "rdma/mem.h"
#include "uverbs/nd_device.h"
#include "uverbs/ucma.h"

namespace {

constexpr ULONG kCollectTag = RDMA_TAG("cmp1");
constexpr LONGLONG kGetWait = -50000000;  // 5 s, relative, in 100 ns
// The status given to requests that are still unanswered when the proxy closes.
constexpr LONG kClosedStatus = -125;

// Gives NULL when the file, its context or its device is missing, which the callers test before
// they lock. The result points into the device, not the file; cmproxy_get_dreq relies on that
// after it has given up its file reference.
cm_proxy* _RecordOf(ib_file* File)
{
    if (File == NULL || File->context == NULL || File->context->device == NULL) return NULL;
    return &File->context->device->Proxy;
}

// Reads bytes 8 to 15 of a record, by copy because a byte buffer promises no alignment for a
// ULONG64. A reply is matched to its request by this value.
ULONG64 _Identity(const UCHAR* Record)
{
    ULONG64 identity;
    RtlCopyMemory(&identity, Record + 8, sizeof(identity));
    return identity;
}

// The status takes bytes 16 to 19, right behind the identity.
void _SetStatus(UCHAR* Record, LONG Status) { RtlCopyMemory(Record + 16, &Status, sizeof(Status)); }

// Waits without a timeout and not alertably, so it returns with the mutex owned. The caller must
// be below DISPATCH_LEVEL, and the same thread must release it.
void _Lock(cm_proxy* Proxy) { KeWaitForSingleObject(&Proxy->mutex, Executive, KernelMode, FALSE, NULL); }
void _Unlock(cm_proxy* Proxy) { KeReleaseMutex(&Proxy->mutex, FALSE); }

// Empties a list by failing its requests. The caller holds the proxy's mutex, so no get or reply
// can pick an item while it is being taken off.
void _FailAll(PLIST_ENTRY List, bool Replies)
{
    while (!IsListEmpty(List)) {
        auto* item = CONTAINING_RECORD(RemoveHeadList(List), cm_proxy_dreq, link);
        if (Replies)
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "deleting DREP %p\n", item);
        else
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "deleting DREQ %p\n", item);
        // The status must be in the record before the event is set: from then on the waiting owner
        // may read the item or free it, so nothing here touches the item afterwards.
        _SetStatus(item->record, kClosedStatus);
        KeSetEvent(&item->answered, IO_NO_INCREMENT, FALSE);
    }
}

PIO_STACK_LOCATION _Stack(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp); }

}  // namespace

void cm_proxy_init(cm_proxy* Proxy)
{
    KeInitializeMutex(&Proxy->mutex, 0);
    InitializeListHead(&Proxy->dreqs);
    InitializeListHead(&Proxy->dreps);
    // A notification event stays set until it is cleared, so one signal wakes all waiting gets.
    // That is why the gets count themselves in waiters and the last one clears it.
    KeInitializeEvent(&Proxy->notify, NotificationEvent, FALSE);
    KeInitializeSpinLock(&Proxy->waiter_lock);
    Proxy->waiters = 0;
    Proxy->proxy = NULL;
    Proxy->closing = 0;
    Proxy->in_progress = 0;
}

// Prepares the answer event before the item is on the list, since a get followed by a reply may
// set it as soon as the mutex is free. The item must stay valid until answered is set.
void cm_proxy_queue_dreq(cm_proxy* Proxy, cm_proxy_dreq* Item)
{
    KeInitializeEvent(&Item->answered, NotificationEvent, FALSE);
    _Lock(Proxy);
    InsertTailList(&Proxy->dreqs, &Item->link);
    KeSetEvent(&Proxy->notify, IO_NO_INCREMENT, FALSE);
    _Unlock(Proxy);
}

// Attaches the file as the adapter's one proxy. A second open gets -16 while a proxy is attached,
// even from the same file, and -22 means that no device stands behind the file.
int cm_proxy_open(ib_file* File)
{
    cm_proxy* proxy = _RecordOf(File);
    if (proxy == NULL) return -22;
    _Lock(proxy);
    if (proxy->proxy != NULL) {
        _Unlock(proxy);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "open failed - busy\n");
        return -16;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "success \n");
    proxy->proxy = File;
    // A previous close leaves closing at 1, which would make each get return -512.
    proxy->closing = 0;
    InterlockedExchange(&File->cm_proxy, 1);
    _Unlock(proxy);
    return 0;
}

// Detaches the proxy and fails what it leaves behind. A file that is not the attached proxy
// changes nothing, so a repeated close is harmless.
void cm_proxy_close(ib_file* File)
{
    cm_proxy* proxy = _RecordOf(File);
    if (proxy == NULL) return;
    _Lock(proxy);
    if (proxy->proxy != File) {
        _Unlock(proxy);
        return;
    }
    // Set before the wake-up and under the mutex: a woken get takes the mutex before it looks at
    // closing.
    proxy->closing = 1;
    if (proxy->in_progress != 0) KeSetEvent(&proxy->notify, IO_NO_INCREMENT, FALSE);
    _FailAll(&proxy->dreqs, false);
    _FailAll(&proxy->dreps, true);
    InterlockedExchange(&File->cm_proxy, 0);
    proxy->proxy = NULL;
    _Unlock(proxy);
}

// Moves the oldest queued request to dreps and copies its record to the caller, waiting up to 5
// seconds if none is queued. The caller's file reference is dropped exactly once on each path;
// holding tells whether that is still to be done at the end.
int cmproxy_get_dreq(ib_file* File, PIRP Irp)
{
    cm_proxy* proxy = _RecordOf(File);
    PIO_STACK_LOCATION stack = _Stack(Irp);
    Irp->IoStatus.Information = 0;
    if (stack->Parameters.DeviceIoControl.OutputBufferLength != CM_PROXY_DREQ_SIZE || proxy == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "out buffer not expected size\n");
        _fput(File);
        return -22;
    }
    // Only the attached proxy takes requests: another application's file would take
    // disconnects that are not its own.
    if (proxy->proxy != File) {
        _fput(File);
        return -22;
    }
    bool holding = true;
    int result = 0;
    bool taken = false;
    _Lock(proxy);
    if (proxy->closing != 0) {
        result = -512;
    } else {
        // Counted before the mutex is released for the wait, so that a close arriving meanwhile
        // sees a get in progress and sets the event.
        proxy->in_progress++;
        if (IsListEmpty(&proxy->dreqs)) {
            _Unlock(proxy);
            // The file's close must reach the proxy's close (and wake this wait): the
            // request keeps the record, not the file.
            _fput(File);
            holding = false;
            KLOCK_QUEUE_HANDLE lock;
            KeAcquireInStackQueuedSpinLock(&proxy->waiter_lock, &lock);
            proxy->waiters++;
            KeReleaseInStackQueuedSpinLock(&lock);
            LARGE_INTEGER timeout;
            timeout.QuadPart = kGetWait;
            NTSTATUS wait = KeWaitForSingleObject(&proxy->notify, UserRequest, UserMode, FALSE, &timeout);
            KeAcquireInStackQueuedSpinLock(&proxy->waiter_lock, &lock);
            // With two gets waiting, the first to wake lowers waiters from 2 to 1 and leaves the
            // event set for the other; the second reaches 0 and clears it. The list is looked at
            // after this, so a request queued before the clear is still found.
            if (--proxy->waiters == 0) KeClearEvent(&proxy->notify);
            KeReleaseInStackQueuedSpinLock(&lock);
            _Lock(proxy);
            // A timeout gives -11 even if a request was queued in the meantime. It stays in dreqs,
            // and the next get finds it without waiting.
            if (wait != STATUS_SUCCESS) {
                G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "wait interrupted %d\n", wait);
                result = wait == STATUS_ALERTED ? -512 : -11;
            } else if (proxy->closing != 0) {
                result = -512;
            } else if (IsListEmpty(&proxy->dreqs)) {
                result = -11;
            }
        }
        if (result == 0 && !IsListEmpty(&proxy->dreqs)) {
            auto* item = CONTAINING_RECORD(RemoveHeadList(&proxy->dreqs), cm_proxy_dreq, link);
            // The request is on dreps before the mutex is released, so a quick reply finds it. If
            // the copy below fails, it stays there, and a reply or the proxy's close still ends
            // it.
            InsertTailList(&proxy->dreps, &item->link);
            // The event tells that requests are queued: once the last is taken, a later
            // get must wait for the next one instead of waking at once to find none.
            if (IsListEmpty(&proxy->dreqs)) {
                KLOCK_QUEUE_HANDLE lock;
                KeAcquireInStackQueuedSpinLock(&proxy->waiter_lock, &lock);
                if (proxy->waiters == 0) KeClearEvent(&proxy->notify);
                KeReleaseInStackQueuedSpinLock(&lock);
            }
            if (copy_to_user_buf(Irp->UserBuffer, item->record, CM_PROXY_DREQ_SIZE) != 0) {
                result = -14;
            } else {
                Irp->IoStatus.Information = CM_PROXY_DREQ_SIZE;
            }
            taken = true;
        } else if (result == 0) {
            result = -11;
        }
        proxy->in_progress--;
    }
    // Without a request the caller still gets a full-size record, zero except for the status:
    // after a timeout, -11 at byte 16. Information stays 0.
    if (!taken) {
        UCHAR empty[CM_PROXY_DREQ_SIZE] = {};
        _SetStatus(empty, result);
        if (copy_to_user_buf(Irp->UserBuffer, empty, CM_PROXY_DREQ_SIZE) != 0) result = -14;
    }
    _Unlock(proxy);
    if (holding) _fput(File);
    return result;
}

// Finds the taken request with the same identity, stores the answer in it and wakes its owner.
// Unlike cmproxy_get_dreq, it leaves the file reference to the caller.
int cmproxy_reply_dreq(ib_file* File, PIRP Irp)
{
    cm_proxy* proxy = _RecordOf(File);
    PIO_STACK_LOCATION stack = _Stack(Irp);
    Irp->IoStatus.Information = 0;
    const PUCHAR input = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    if (stack->Parameters.DeviceIoControl.InputBufferLength != CM_PROXY_DREQ_SIZE || input == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "incorrect buffer size\n");
        return -22;
    }
    if (proxy == NULL || proxy->proxy != File) return -22;
    const ULONG64 identity = _Identity(input);
    _Lock(proxy);
    cm_proxy_dreq* found = NULL;
    for (PLIST_ENTRY e = proxy->dreps.Flink; e != &proxy->dreps; e = e->Flink) {
        auto* item = CONTAINING_RECORD(e, cm_proxy_dreq, link);
        if (_Identity(item->record) == identity) {
            found = item;
            break;
        }
    }
    if (found == NULL) {
        _Unlock(proxy);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "%s - could not find dreq request 0x%p\n", "cmproxy_reply_dreq",
                 (PVOID)(ULONG_PTR)identity);
        return -22;
    }
    // Off the list before the owner wakes, since the owner may then free the item. A second reply
    // with this identity finds nothing and gets -22.
    RemoveEntryList(&found->link);
    RtlCopyMemory(found->record, input, CM_PROXY_DREQ_SIZE);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "Waking event 0x%p\n", &found->answered);
    KeSetEvent(&found->answered, IO_NO_INCREMENT, FALSE);
    _Unlock(proxy);
    return 0;
}

// Offers a disconnect notice to the adapter's other UCMA files until one gives a final answer. The
// outcome goes into the output buffer; the return value is 0 even if no connection was found, and
// -22 is kept for a malformed or unentitled request.
int cmproxy_notify_dreq(ib_file* File, PIRP Irp)
{
    PIO_STACK_LOCATION stack = _Stack(Irp);
    Irp->IoStatus.Information = 0;
    const PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    if (stack->Parameters.DeviceIoControl.InputBufferLength != CM_PROXY_NOTICE_SIZE ||
        stack->Parameters.DeviceIoControl.OutputBufferLength != sizeof(LONG) || buffer == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "incorrect buffer size\n");
        return -22;
    }
    // Only the proxy speaks for the adapter's connections.
    if (File->cm_proxy == 0) return -22;
    UCHAR notice[CM_PROXY_NOTICE_SIZE];
    RtlCopyMemory(notice, buffer, sizeof(notice));
    USHORT privateLength;
    RtlCopyMemory(&privateLength, notice + 32, sizeof(privateLength));
    LONG answer;
    // The length at byte 32 takes two bytes, and 32 + 2 + 256 is exactly the notice size of 290,
    // so a larger length would point past the end of the notice.
    if (privateLength > CM_PROXY_PRIVATE_MAX) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Private data too big\n");
        answer = -22;
    } else {
        // The UCMA files are taken with a reference under the table's lock and visited
        // after it, at passive level: ucma_dreq_notify takes the file's mutex.
        ib_file_tables* tables = File->tables;
        ib_file** files = NULL;
        ULONG count = 0;
        ULONG ucmaCount = 0;
        KIRQL irql;
        KeAcquireSpinLock(&tables->life_lock, &irql);
        if (tables->files != NULL && tables->files->entry_count != 0) {
            hhash* table = tables->files;
            ucmaCount = (ULONG)table->open_ucma_files;
            files = (ib_file**)rdma_zalloc(table->entry_count * sizeof(ib_file*), kCollectTag);
            if (files != NULL) {
                struct Collect {
                    ib_file** files;
                    ULONG capacity;
                    ULONG count;
                } collect = {files, table->entry_count, 0};
                (void)hash_callback_find_object(table, &collect, [](hhash_entry* entry, PVOID data) -> int {
                    auto* c = (Collect*)data;
                    auto* f = (ib_file*)entry->object;
                    // The callback returns -11 whether it takes a file or passes it over. Files
                    // whose release has begun are refused by ib_file_try_get.
                    if (f->kind != IB_FILE_UCMA || f->cm_proxy != 0 || c->count >= c->capacity) return -11;
                    if (!ib_file_try_get(f)) return -11;
                    c->files[c->count++] = f;
                    return -11;
                });
                count = collect.count;
            }
        }
        const bool empty = tables->files == NULL || tables->files->entry_count == 0;
        KeReleaseSpinLock(&tables->life_lock, irql);
        // -1 stands for an empty table and -11 for no file that knew the connection. Both let the
        // loop below go on; another answer ends the asking.
        answer = empty ? -1 : -11;
        for (ULONG i = 0; i < count; i++) {
            if (answer == -11 || answer == -1) {
                int r = ucma_dreq_notify(files[i], notice);
                if (r != -11) answer = r;
            }
            // Dropped even for files no longer asked. This may be the last reference, and _fput
            // takes life_lock itself, so it must not run under that lock.
            _fput(files[i]);
        }
        if (files != NULL) rdma_free(files, kCollectTag);
        // The proxy's own file is a UCMA file the search passes over.
        if (count + 1 != ucmaCount)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Hash table BUSTED - not all CM files found (%d :%d)\n",
                     (int)count + 1, (int)ucmaCount);
        if (answer != 0) G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "connection not found\n");
    }
    // Input and output share the system buffer, so the answer overwrites the start of the notice.
    // The files were given the local copy.
    RtlCopyMemory(buffer, &answer, sizeof(answer));
    Irp->IoStatus.Information = sizeof(answer);
    return 0;
}
