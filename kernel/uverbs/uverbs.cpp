// User verbs' core: the "uverbs" client of the RDMA core and its per-device records, the
// VERBS files with their command dispatch and mappings, the EVENT files with their event
// queues, and the handlers that queue asynchronous and completion events.
#include "nic/trace_log.h"

#include "uverbs/uverbs.h"

#include "iwarp/provider_verbs.h"
#include "nic/adapter.h"
#include "rdma/mem.h"
#include "rdma/sync.h"
#include "uverbs/file_tables.h"
#include "uverbs/uverbs_priv.h"

// One id table per kind of object, shared by the whole driver and not kept per file or device. A
// handle is thus a number in its kind's table, whichever process made the object.
idr ib_uverbs_pd_idr;
idr ib_uverbs_mr_idr;
idr ib_uverbs_mw_idr;
idr ib_uverbs_ah_idr;
idr ib_uverbs_cq_idr;
idr ib_uverbs_qp_idr;
idr ib_uverbs_srq_idr;
KSPIN_LOCK uverbs_idr_lock;

namespace {

constexpr ULONG kDeviceTag = RDMA_TAG("vmn5");
constexpr ULONG kTemplateTag = RDMA_TAG("vmn6");
constexpr ULONG kFileTag = RDMA_TAG("vmn4");
constexpr ULONG kEventFileTag = RDMA_TAG("vmn3");
// An event's tag follows its event file's is_async, at the allocation in _Queue and at each free.
// That flag must therefore not change while events are queued.
constexpr ULONG kAsyncEventTag = RDMA_TAG("vmn2");
constexpr ULONG kCompEventTag = RDMA_TAG("vmn1");
constexpr LONGLONG kReadWait = -50'000'000;  // 5 s, relative

// A slot is claimed by its bit in uverbs_device_map before its entry here is filled, and the entry
// is cleared before the bit is given back. A new device thus can't take a slot that still shows
// the old one.
ib_uverbs_device* uverbs_device_table[IB_UVERBS_MAX_DEVICES];
volatile LONG uverbs_device_map;
// Guards the device table, the list of open files, and the links of EVENT files on the file that
// created them. It is a spin lock, so nothing that waits may run under it.
KSPIN_LOCK uverbs_device_lock;
volatile LONG uverbs_init_count;
ib_uverbs_cmd_fn uverbs_cmd_table[IB_UVERBS_CMD_COUNT];
// Open VERBS files of every device, so that a removal can end their objects.
LIST_ENTRY uverbs_file_list;

int ib_uverbs_add_one_op(ib_device* device);
void ib_uverbs_remove_one_op(ib_device* device);
ib_client uverbs_client = {"uverbs", ib_uverbs_add_one_op, ib_uverbs_remove_one_op, {}};

idr* const kAllIdrs[] = {&ib_uverbs_pd_idr, &ib_uverbs_mr_idr, &ib_uverbs_mw_idr, &ib_uverbs_ah_idr,
                         &ib_uverbs_cq_idr, &ib_uverbs_qp_idr, &ib_uverbs_srq_idr};

void _ReleaseDev(kref* ref)
{
    auto* dev = CONTAINING_RECORD(ref, ib_uverbs_device, ref);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "dev %p kref %p\n", dev, ref);
    xriw_signal_reply(&dev->comp, 0);
}

void _PutDev(ib_uverbs_device* dev)
{
    // The first reference belongs to the registered device and is dropped by
    // ib_uverbs_remove_one_op, after it has set removed and cleared ib_dev. A file's put that
    // brings the count to 0 after that finds both and frees the record.
    if (InterlockedDecrement(&dev->ref.refcount) != 0) return;
    // The record outlives its removal while files hold it: the last file frees it.
    if (uv_read(&dev->removed) != 0 && dev->ib_dev == NULL) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "free dev %p kref %p\n", dev, &dev->ref);
        rdma_free(dev, kDeviceTag);
        return;
    }
    _ReleaseDev(&dev->ref);
}

void _ReleaseFile(kref* ref)
{
    auto* file = CONTAINING_RECORD(ref, ib_uverbs_file, ref);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "file %p kref %p\n", file, ref);
    // Read before the free, as the file holds the device reference that its open took. That
    // reference goes last because it may free the device record.
    ib_uverbs_device* dev = file->device;
    rdma_free(file, kFileTag);
    _PutDev(dev);
}

void _ReleaseEventFile(kref* ref)
{
    // Frees the record alone. The queue was emptied by the close, which also cleared filp so that
    // _Queue adds nothing afterwards.
    auto* ev = CONTAINING_RECORD(ref, ib_uverbs_event_file, ref);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "file %p kref %p\n", ev, ref);
    rdma_free(ev, kEventFileTag);
}

NTSTATUS _Wait(xriw_counted_event* wait, LONGLONG timeout)
{
    LARGE_INTEGER t;
    t.QuadPart = timeout;
    // A timeout of 0 is passed on as no timeout at all, not as an interval of zero length.
    return _wait_event_counted(wait, FALSE, timeout != 0 ? &t : NULL);
}

void _Signal(xriw_counted_event* wait) { KeSetEvent(&wait->event, 0, FALSE); }

// Unregisters the context's device event handler once.
void _DropEventHandler(ib_uverbs_file* file)
{
    // A non-NULL handler marks the registration as standing. Both the end of the context and the
    // close of the async file come here, each under the file's mutex, so the second one finds it
    // cleared.
    if (file->event_handler.handler == NULL) return;
    (void)ib_unregister_event_handler(&file->event_handler);
    file->event_handler.handler = NULL;
}

void _FreeEvents(ib_uverbs_event_file* ev)
{
    while (!IsListEmpty(&ev->event_list)) {
        auto* e = CONTAINING_RECORD(RemoveHeadList(&ev->event_list), ib_uverbs_event, list);
        // The counter tells whether the event is also on an object's list, since the sources below
        // give both or neither. The caller holds the event file's lock, which guards both lists.
        if (e->counter != NULL) RemoveEntryList(&e->obj_list);
        rdma_free(e, ev->is_async != 0 ? kAsyncEventTag : kCompEventTag);
    }
}

// Queues one event on an event file; the caller names the object's list and counter.
void _Queue(ib_uverbs_event_file* ev, ULONG64 element, ULONG type, LIST_ENTRY* obj_list, ULONG* counter,
            const char* closed_text, const char* memory_text)
{
    KIRQL irql;
    // The lock is held from the closed check to the insertion. The close clears filp and empties
    // the queue under the same lock, so no event can be added behind it. The allocation therefore
    // runs at DISPATCH_LEVEL.
    KeAcquireSpinLock(&ev->lock, &irql);
    if (ev->filp == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "%s", closed_text);
        KeReleaseSpinLock(&ev->lock, irql);
        return;
    }
    auto* e = (ib_uverbs_event*)rdma_zalloc(sizeof(ib_uverbs_event), ev->is_async != 0 ? kAsyncEventTag : kCompEventTag);
    if (e == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "%s", memory_text);
        KeReleaseSpinLock(&ev->lock, irql);
        return;
    }
    e->element = element;
    e->event_type = type;
    e->counter = counter;
    InsertTailList(&ev->event_list, &e->list);
    // Events with an object are on two lists: the file's queue for the reader, and the object's
    // list so that its destruction can find them. A device event gets a self-linked entry instead.
    if (obj_list != NULL)
        InsertTailList(obj_list, &e->obj_list);
    else
        InitializeListHead(&e->obj_list);
    KeReleaseSpinLock(&ev->lock, irql);
    _Signal(&ev->wait);
}

// Unlinks and frees every event on an object's list from the event file's queue.
void _DropObjectEvents(ib_uverbs_event_file* ev, LIST_ENTRY* obj_list)
{
    // Called when an object goes, so that no unread event still points to its list or counter.
    // Dropped events are not added to the counter, which moves only when a reader takes one.
    // Events of other objects stay queued.
    if (ev == NULL) return;
    KIRQL irql;
    KeAcquireSpinLock(&ev->lock, &irql);
    while (!IsListEmpty(obj_list)) {
        auto* e = CONTAINING_RECORD(RemoveHeadList(obj_list), ib_uverbs_event, obj_list);
        RemoveEntryList(&e->list);
        rdma_free(e, ev->is_async != 0 ? kAsyncEventTag : kCompEventTag);
    }
    KeReleaseSpinLock(&ev->lock, irql);
}

// Ends what the file's context owns: its objects, its event handler, the context
// itself; the async file's readers are told to leave. Under the file's mutex.
void _EndContext(ib_uverbs_file* file)
{
    // The handler goes first so that device events stop before the objects are torn down. Once
    // ucontext is NULL, ib_uverbs_write refuses commands other than 0. closing is set before the
    // signal, so a woken reader sees it.
    _DropEventHandler(file);
    ib_uverbs_cleanup_ucontext(file, file->ucontext);
    file->ucontext = NULL;
    if (file->async_file != NULL) {
        InterlockedExchange(&file->async_file->closing, 1);
        _Signal(&file->async_file->wait);
    }
}

int ib_uverbs_add_one_op(ib_device* device)
{
    // A device without user contexts can't serve processes and gets no record.
    // ib_uverbs_remove_one_op then finds no client data and returns.
    if (device->alloc_ucontext == NULL) return -14;
    auto* dev = (ib_uverbs_device*)rdma_zalloc(sizeof(ib_uverbs_device), kDeviceTag);
    if (dev == NULL) return -12;
    kref_init(&dev->ref);
    xriw_init_wait_record(&dev->comp);
    KIRQL irql;
    KeAcquireSpinLock(&uverbs_device_lock, &irql);
    // Takes the lowest free slot: with bits 0, 1 and 3 set, the device gets number 2. Search and
    // claim share one hold of the lock, so two devices being added can't pick the same slot.
    int devnum = -1;
    for (int i = 0; i < IB_UVERBS_MAX_DEVICES; i++) {
        if ((uverbs_device_map & (1L << i)) == 0) {
            devnum = i;
            break;
        }
    }
    if (devnum >= 0) InterlockedOr(&uverbs_device_map, 1L << devnum);
    KeReleaseSpinLock(&uverbs_device_lock, irql);
    if (devnum < 0) {
        rdma_free(dev, kDeviceTag);
        return -75;
    }
    dev->devnum = devnum;
    dev->ib_dev = device;
    dev->num_comp_vectors = 1;
    dev->user_queues_mapped = device->mmap != NULL;
    dev->file_template = (ib_file*)rdma_zalloc(sizeof(ib_file), kTemplateTag);
    if (dev->file_template == NULL) {
        // The slot was claimed above, so a failure from here on has to give its bit back.
        InterlockedAnd(&uverbs_device_map, ~(1L << devnum));
        rdma_free(dev, kDeviceTag);
        return -12;
    }
    // Whether the provider can map memory decides which operations the device's files get;
    // ib_uverbs_open copies the choice into the new file.
    dev->file_template->ops = device->mmap != NULL ? &ib_uverbs_fops : &ib_uverbs_nommap_fops;
    KeAcquireSpinLock(&uverbs_device_lock, &irql);
    // The record is put in the table when its fields are filled, because an open may find it as
    // soon as the lock is dropped.
    uverbs_device_table[devnum] = dev;
    KeReleaseSpinLock(&uverbs_device_lock, irql);
    ib_set_client_data(device, &uverbs_client, dev);
    return 0;
}

void ib_uverbs_remove_one_op(ib_device* device)
{
    auto* dev = (ib_uverbs_device*)ib_get_client_data(device, &uverbs_client);
    if (dev == NULL) return;
    rdma_free(dev->file_template, kTemplateTag);
    dev->file_template = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&uverbs_device_lock, &irql);
    // Clearing the entry stops new opens from finding the device, while removed makes files that
    // are already open refuse their commands.
    uverbs_device_table[dev->devnum] = NULL;
    InterlockedExchange(&dev->removed, 1);
    KeReleaseSpinLock(&uverbs_device_lock, irql);
    InterlockedAnd(&uverbs_device_map, ~(1L << dev->devnum));
    // Commands that passed the removed check before it was set end first.
    while (uv_read(&dev->in_flight) != 0) rdma_usleep(100);
    // Open files do not hold the removal: their objects end now, their blocked readers
    // leave, and their later commands are refused.
    for (;;) {
        // One file is taken per pass, because its mutex can't be waited for under the spin lock.
        // The extra reference keeps the file alive between the two, even if its close finishes
        // meanwhile.
        ib_uverbs_file* file = NULL;
        KeAcquireSpinLock(&uverbs_device_lock, &irql);
        for (PLIST_ENTRY e = uverbs_file_list.Flink; e != &uverbs_file_list; e = e->Flink) {
            auto* f = CONTAINING_RECORD(e, ib_uverbs_file, device_link);
            if (f->device == dev) {
                file = f;
                RemoveEntryList(e);
                // A self-linked entry is the mark that the removal took this file; ib_uverbs_close
                // tests for it.
                InitializeListHead(e);
                kref_get(&file->ref);
                break;
            }
        }
        KeReleaseSpinLock(&uverbs_device_lock, irql);
        if (file == NULL) break;
        KeWaitForSingleObject(&file->mutex, Executive, KernelMode, FALSE, NULL);
        _EndContext(file);
        KeReleaseMutex(&file->mutex, FALSE);
        kref_put(&file->ref, _ReleaseFile);
    }
    // The last reference is gone or is a file's, which frees the record at its release.
    KeAcquireSpinLock(&uverbs_device_lock, &irql);
    // Must come before the decrement below: a file that drops the last reference frees the record
    // only if it sees ib_dev cleared.
    dev->ib_dev = NULL;
    KeReleaseSpinLock(&uverbs_device_lock, irql);
    if (InterlockedDecrement(&dev->ref.refcount) == 0) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "free dev %p kref %p\n", dev, &dev->ref);
        rdma_free(dev, kDeviceTag);
    }
}

int _ReturnEinval(ib_file*) { return -22; }

}  // namespace

int ib_uverbs_init(void)
{
    // Users are counted, and the first one does the setup. The locks, lists, id tables and
    // commands are ready before the client is registered, since from then on ib_uverbs_add_one_op
    // can be called.
    if (InterlockedIncrement(&uverbs_init_count) != 1) return 0;
    KeInitializeSpinLock(&uverbs_device_lock);
    InitializeListHead(&uverbs_file_list);
    RtlZeroMemory(uverbs_device_table, sizeof(uverbs_device_table));
    uverbs_device_map = 0;
    KeInitializeSpinLock(&uverbs_idr_lock);
    for (idr* map : kAllIdrs) idr_init(map);
    // The index is the command number from the request header and also its bit in the device's
    // uverbs_cmd_mask. Numbers without a handler, such as 6, 7 and 22, stay NULL and are refused
    // with -22.
    ib_uverbs_cmd_fn* t = uverbs_cmd_table;
    RtlZeroMemory(uverbs_cmd_table, sizeof(uverbs_cmd_table));
    t[0] = ib_uverbs_get_context;
    t[1] = ib_uverbs_query_device;
    t[2] = ib_uverbs_query_port;
    t[3] = ib_uverbs_alloc_pd;
    t[4] = ib_uverbs_dealloc_pd;
    t[5] = ib_uverbs_create_ah;
    t[8] = ib_uverbs_destroy_ah;
    t[9] = ib_uverbs_reg_mr;
    t[13] = ib_uverbs_dereg_mr;
    t[14] = ib_uverbs_alloc_mw;
    t[16] = ib_uverbs_dealloc_mw;
    t[17] = ib_uverbs_create_comp_channel;
    t[18] = ib_uverbs_create_cq;
    t[19] = ib_uverbs_resize_cq;
    t[20] = ib_uverbs_destroy_cq;
    t[21] = ib_uverbs_poll_cq;
    t[23] = ib_uverbs_req_notify_cq;
    t[24] = ib_uverbs_create_qp;
    t[25] = ib_uverbs_query_qp;
    t[26] = ib_uverbs_modify_qp;
    t[27] = ib_uverbs_destroy_qp;
    t[28] = ib_uverbs_post_send;
    t[29] = ib_uverbs_post_recv;
    t[30] = ib_uverbs_attach_mcast;
    t[31] = ib_uverbs_detach_mcast;
    t[32] = ib_uverbs_create_srq;
    t[33] = ib_uverbs_modify_srq;
    t[34] = ib_uverbs_query_srq;
    t[35] = ib_uverbs_destroy_srq;
    t[36] = ib_uverbs_post_srq_recv;
    int ret = ib_register_client(&uverbs_client);
    if (ret != 0) G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "user_verbs: couldn't register client\n");
    return ret;
}

void ib_uverbs_cleanup(void)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "start...\n");
    if (InterlockedDecrement(&uverbs_init_count) != 0) return;
    // The client goes before the id tables, because ending a device's files destroys objects whose
    // handles are in those tables.
    ib_unregister_client(&uverbs_client);
    for (idr* map : kAllIdrs) {
        idr_remove_all(map);
        idr_destroy(map);
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "done...\n");
}

int ib_uverbs_find_device_index(NicCtx* Adapter)
{
    // Before the first init the lock below has not been set up, so the count is checked first.
    if (uverbs_init_count == 0) return -1;
    KIRQL irql;
    KeAcquireSpinLock(&uverbs_device_lock, &irql);
    int found = -1;
    for (int i = 0; i < IB_UVERBS_MAX_DEVICES && found < 0; i++) {
        ib_uverbs_device* dev = uverbs_device_table[i];
        if (dev != NULL && dev->ib_dev != NULL && dev->ib_dev->dma_device == (PVOID)Adapter) found = i;
    }
    KeReleaseSpinLock(&uverbs_device_lock, irql);
    return found;
}

int ib_uverbs_open(ib_file* filp)
{
    KIRQL irql;
    // Lookup and reference share one hold of the lock. The removal clears the entry under it
    // before dropping its own reference, so the record can't be freed in between. An index outside
    // the table gives -6.
    KeAcquireSpinLock(&uverbs_device_lock, &irql);
    ib_uverbs_device* dev = filp->device_index >= 0 && filp->device_index < IB_UVERBS_MAX_DEVICES
                                ? uverbs_device_table[filp->device_index]
                                : NULL;
    if (dev != NULL) kref_get(&dev->ref);
    KeReleaseSpinLock(&uverbs_device_lock, irql);
    if (dev == NULL) return -6;
    auto* file = (ib_uverbs_file*)rdma_zalloc(sizeof(ib_uverbs_file), kFileTag);
    if (file == NULL) {
        // Gives back the reference taken with the lookup. On success it stays with the file until
        // _ReleaseFile.
        _PutDev(dev);
        return -12;
    }
    filp->ops = dev->file_template != NULL ? dev->file_template->ops : &ib_uverbs_nommap_fops;
    file->hca = filp->context;
    file->filp = filp;
    file->device = dev;
    kref_init(&file->ref);
    KeInitializeMutex(&file->mutex, 0);
    // The file is fully set up before it is linked into uverbs_file_list, where a removal may pick
    // it up and wait for its mutex.
    InitializeListHead(&file->event_files);
    KeAcquireSpinLock(&uverbs_device_lock, &irql);
    InsertTailList(&uverbs_file_list, &file->device_link);
    KeReleaseSpinLock(&uverbs_device_lock, irql);
    filp->private_data = file;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "filp %p file %p\n", filp, file);
    return 0;
}

int ib_uverbs_close(ib_file* filp)
{
    auto* file = (ib_uverbs_file*)filp->private_data;
    if (file == NULL) return 0;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "filp %p file %p async_file %p async_file->file %p\n", filp, file,
             file->async_file, file->async_file != NULL ? file->async_file->filp : NULL);
    // Whoever takes the file off the device's list ends its context: this close while it
    // is listed, else the device's removal, which took it (and ends it under the file's
    // mutex, waiting for this close's hold). The file stays listed while this close ends
    // it, so the removal cannot finish the device meanwhile: it finds the file and waits.
    KeWaitForSingleObject(&file->mutex, Executive, KernelMode, FALSE, NULL);
    KIRQL irql;
    KeAcquireSpinLock(&uverbs_device_lock, &irql);
    const bool listed = !IsListEmpty(&file->device_link);
    KeReleaseSpinLock(&uverbs_device_lock, irql);
    if (listed) _EndContext(file);
    KeAcquireSpinLock(&uverbs_device_lock, &irql);
    // Tested again because a removal may have unlinked the file while its context was being ended.
    // That removal then waits for the mutex and runs _EndContext a second time, finding the
    // handler, ucontext and async_file already cleared.
    if (!IsListEmpty(&file->device_link)) {
        RemoveEntryList(&file->device_link);
        InitializeListHead(&file->device_link);
    }
    KeReleaseSpinLock(&uverbs_device_lock, irql);
    ib_uverbs_event_file* async = file->async_file;
    file->async_file = NULL;
    KeReleaseMutex(&file->mutex, FALSE);
    if (async != NULL) {
        // Repeated here for a file that a removal took first: if its _EndContext runs after this
        // close, it finds async_file NULL and can't wake the readers. The put drops the file's own
        // reference on the async file.
        InterlockedExchange(&async->closing, 1);
        _Signal(&async->wait);
        kref_put(&async->ref, _ReleaseEventFile);
    }
    // The EVENT files nobody bound to a handle have nobody else to end them.
    for (;;) {
        ib_file* orphan = NULL;
        KeAcquireSpinLock(&uverbs_device_lock, &irql);
        if (!IsListEmpty(&file->event_files)) {
            PLIST_ENTRY e = RemoveHeadList(&file->event_files);
            InitializeListHead(e);
            ib_file* made = CONTAINING_RECORD(e, ib_uverbs_event_file, creator_link)->filp;
            // The exchange from 0 to 1 lets one party alone claim an EVENT file. If it was adopted
            // before, its closing belongs to the adopter and it is just unlinked here.
            if (made != NULL && InterlockedCompareExchange(&made->adopted, 1, 0) == 0) orphan = made;
        }
        const bool more = orphan != NULL || !IsListEmpty(&file->event_files);
        KeReleaseSpinLock(&uverbs_device_lock, irql);
        // Done outside the spin lock, since the last put can lead to ib_uverbs_event_close, which
        // takes the same lock and waits for the file's mutex.
        if (orphan != NULL) _fput(orphan);
        if (!more) break;
    }
    filp->private_data = NULL;
    // The record may live on after this: the close of an async EVENT file drops a reference of its
    // own on the file.
    kref_put(&file->ref, _ReleaseFile);
    return 0;
}

LONG ib_uverbs_write(ib_file* filp, const void* buf, ULONG len, void* outbuf)
{
    auto* file = (ib_uverbs_file*)filp->private_data;
    if (len < VERBS_IOCTL_HDR_SIZE || file == NULL) return -22;
    UCHAR hdr[VERBS_IOCTL_HDR_SIZE];
    // The header is copied once, so the checks and the dispatch below work on the same values even
    // if the process changes its buffer meanwhile.
    if (copy_from_user_buf(hdr, buf, sizeof(hdr)) != 0) return -14;
    const ULONG command = uv_get32(hdr);
    const ULONG in_words = uv_get16(hdr + 12);
    const ULONG out_words = uv_get16(hdr + 14);
    // The header gives lengths in 4-byte words and counts itself: a request of 40 bytes must say
    // 10.
    if (in_words * 4 != len) return -22;
    ib_uverbs_device* dev = file->device;
    // Counted before removed is read, while the removal sets removed before it reads the count. So
    // either this command sees the flag and leaves with -5, or the removal waits for it and ib_dev
    // stays valid throughout.
    InterlockedIncrement(&dev->in_flight);
    LONG result = -22;
    if (uv_read(&dev->removed) != 0) {
        result = -5;
    } else if (command < IB_UVERBS_CMD_COUNT && uverbs_cmd_table[command] != NULL &&
               (dev->ib_dev->uverbs_cmd_mask & (1ull << command)) != 0 &&
               (command == 0 || file->ucontext != NULL)) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, ">>> fd 0x%p  CMD %d  iwords: %d\n", filp, (int)command,
                 (int)in_words);
        result = uverbs_cmd_table[command](file, (const UCHAR*)buf + VERBS_IOCTL_HDR_SIZE, in_words * 4, outbuf,
                                           out_words * 4);
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "<<< fd 0x%p CMD %d STATUS:%d owords:%d \n", filp,
                 (int)command, (int)result, (int)out_words);
    }
    InterlockedDecrement(&dev->in_flight);
    return result;
}

int ib_uverbs_mmap(ib_file* filp, user_mmap_area* area)
{
    auto* file = (ib_uverbs_file*)filp->private_data;
    if (file == NULL) return -19;
    ib_uverbs_device* dev = file->device;
    // Same pairing with the removal as in ib_uverbs_write. The provider's mmap needs no NULL
    // check, as files of devices without one get the table that has no mmap entry.
    InterlockedIncrement(&dev->in_flight);
    int ret = -19;
    if (file->ucontext != NULL && uv_read(&dev->removed) == 0) ret = dev->ib_dev->mmap(file->ucontext, area);
    InterlockedDecrement(&dev->in_flight);
    if (ret != 0) return ret;
    if (add_address_mmap(filp, area) != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "ERROR: Unable to  mmap region to file list\n");
        (void)io_mem_map_release(area);
        // The release above unmaps the view but leaves the MDL to its caller. It must come first,
        // because the unmap still needs the MDL.
        if (area->mdl != NULL) IoFreeMdl(area->mdl);
        return -12;
    }
    return 0;
}

// --- EVENT files.

ib_file* ib_uverbs_alloc_event_file(ib_uverbs_file* file, ULONG is_async, ib_uverbs_event_file** out)
{
    // Makes the event record and the open file in front of it, linked to each other. No reference
    // on the uverbs file is taken here; for an async channel the caller must provide one, since
    // ib_uverbs_event_close drops it.
    auto* ev = (ib_uverbs_event_file*)rdma_zalloc(sizeof(ib_uverbs_event_file), kEventFileTag);
    if (ev == NULL) return NULL;
    kref_init(&ev->ref);
    InitializeListHead(&ev->event_list);
    KeInitializeSpinLock(&ev->lock);
    InitializeListHead(&ev->creator_link);
    xriw_init_counted_event(&ev->wait);
    ev->uverbs_file = file;
    ev->is_async = is_async;
    ib_file* filp = allocate_file_fd(file->hca);
    if (filp == NULL) {
        // Nobody else knows the record yet, so it is freed directly and not through its reference
        // count.
        rdma_free(ev, kEventFileTag);
        return NULL;
    }
    ib_file_tables* tables = filp->tables;
    KIRQL irql;
    // The tables may have lost their files record, so the pointer is tested and used under
    // life_lock.
    KeAcquireSpinLock(&tables->life_lock, &irql);
    if (tables->files != NULL) InterlockedIncrement(&tables->files->open_event_files);
    KeReleaseSpinLock(&tables->life_lock, irql);
    filp->kind = IB_FILE_EVENT;
    filp->device_index = file->filp->device_index;
    filp->ops = &verbs_event_fops;
    ev->filp = filp;
    filp->private_data = ev;
    KeAcquireSpinLock(&uverbs_device_lock, &irql);
    // Linked after ev->filp is set, since ib_uverbs_close follows this list to filp to close the
    // channels nobody adopted.
    InsertTailList(&file->event_files, &ev->creator_link);
    KeReleaseSpinLock(&uverbs_device_lock, irql);
    if (out != NULL) *out = ev;
    return filp;
}

ib_uverbs_event_file* ib_uverbs_lookup_comp_file(ULONG64 handle, ib_uverbs_file* file)
{
    // The lookup holds the open file until the _fput below. The operations are compared before
    // private_data is cast, because the handle may name another kind of file. The event file gets
    // its own reference before the hold ends, so it outlives a close of the handle.
    ib_file* filp = ib_file_lookup(file->filp->tables, handle);
    if (filp == NULL) return NULL;
    ib_uverbs_event_file* ev = NULL;
    // A channel of another application's is no channel of this one.
    if (filp->ops == &verbs_event_fops && filp->context == file->hca && filp->private_data != NULL) {
        ev = (ib_uverbs_event_file*)filp->private_data;
        if (ev->is_async == 0)
            kref_get(&ev->ref);
        else
            ev = NULL;
    }
    _fput(filp);
    return ev;
}

// The release callbacks are local to this source, so code elsewhere drops its references through
// this function and the next.
void ib_uverbs_put_event_file(ib_uverbs_event_file* ev) { kref_put(&ev->ref, _ReleaseEventFile); }

void ib_uverbs_release_file_ref(ib_uverbs_file* file) { kref_put(&file->ref, _ReleaseFile); }

namespace {

LONG ib_uverbs_event_read(ib_file* filp, void* buf, ULONG count)
{
    auto* ev = (ib_uverbs_event_file*)filp->private_data;
    if (ev == NULL) return -22;
    // Holds the open file during the wait, so that a concurrent close can't finish it under the
    // reader. The hold may fail, hence the test at the end.
    ib_file* held = ib_file_get(filp);
    LONG result;
    KIRQL irql;
    KeAcquireSpinLock(&ev->lock, &irql);
    BOOLEAN empty = IsListEmpty(&ev->event_list);
    KeReleaseSpinLock(&ev->lock, irql);
    NTSTATUS status = STATUS_SUCCESS;
    if (empty && uv_read(&ev->closing) == 0) {
        // Counts the sleeping threads; the two wake functions report this number to their callers.
        InterlockedIncrement(&ev->blocked);
        status = _Wait(&ev->wait, kReadWait);
        InterlockedDecrement(&ev->blocked);
    }
    // Closing wins over queued events: a reader that sees the flag leaves with -512 even if the
    // queue is not empty.
    if (uv_read(&ev->closing) != 0) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "got close event\n");
        result = -512;
        goto out;
    }
    {
        KeAcquireSpinLock(&ev->lock, &irql);
        // The queue is checked again because the wait may have timed out, or another reader may
        // have taken the event. An alerted wait gives -512, the other cases -11.
        if (IsListEmpty(&ev->event_list)) {
            KeReleaseSpinLock(&ev->lock, irql);
            result = status == STATUS_ALERTED ? -512 : -11;
            goto out;
        }
        // An async reader gets the element and what follows it, 16 bytes; a completion reader gets
        // just the 8-byte element. If count is too small, the event stays queued.
        const ULONG size = ev->is_async != 0 ? 16 : 8;
        if (count < size) {
            KeReleaseSpinLock(&ev->lock, irql);
            result = -22;
            goto out;
        }
        auto* e = CONTAINING_RECORD(RemoveHeadList(&ev->event_list), ib_uverbs_event, list);
        // Counts the event as delivered for its object. This happens under the lock that
        // _DropObjectEvents also takes, so the object's counter and list can't go away in between.
        if (e->counter != NULL) {
            (*e->counter)++;
            RemoveEntryList(&e->obj_list);
        }
        KeReleaseSpinLock(&ev->lock, irql);
        // The event is copied to the stack because touching user memory can fault, which is not
        // allowed under the spin lock.
        UCHAR head[16];
        RtlCopyMemory(head, e, 16);
        rdma_free(e, ev->is_async != 0 ? kAsyncEventTag : kCompEventTag);
        result = copy_to_user_buf(buf, head, size) != 0 ? -14 : (LONG)size;
    }
out:
    if (held != NULL) _fput(held);
    return result;
}

int _EventsReady(ib_uverbs_event_file* ev)
{
    KIRQL irql;
    KeAcquireSpinLock(&ev->lock, &irql);
    const int ready = IsListEmpty(&ev->event_list) ? 0 : 65;
    KeReleaseSpinLock(&ev->lock, irql);
    return ready;
}

int ib_uverbs_event_poll(ib_file* filp, LONGLONG timeout)
{
    auto* ev = (ib_uverbs_event_file*)filp->private_data;
    if (ev == NULL) return 0;
    // Queued events answer at once: the signal that announced them may have been taken
    // by a reader already, and a wait for the next one would hold a ready poll.
    if (_EventsReady(ev) != 0) return 65;
    if (uv_read(&ev->closing) == 0) {
        InterlockedIncrement(&ev->blocked);
        (void)_Wait(&ev->wait, timeout);
        InterlockedDecrement(&ev->blocked);
    }
    // The answer comes from the queue, not from how the wait ended: a timeout or a close gives 0
    // if nothing is queued.
    return _EventsReady(ev);
}

int ib_uverbs_event_close(ib_file* filp)
{
    auto* ev = (ib_uverbs_event_file*)filp->private_data;
    if (ev == NULL) return 0;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "ib_uverbs_event_close START for file: 0x%p : event_file: 0x%p\n",
             filp, ev);
    // Readers are woken first, then the file is unlinked from its creator, then the queue is shut.
    // The record itself may outlive this, as a CQ using the channel has its own reference.
    InterlockedExchange(&ev->closing, 1);
    _Signal(&ev->wait);
    KIRQL irql;
    KeAcquireSpinLock(&uverbs_device_lock, &irql);
    if (!IsListEmpty(&ev->creator_link)) {
        RemoveEntryList(&ev->creator_link);
        InitializeListHead(&ev->creator_link);
    }
    KeReleaseSpinLock(&uverbs_device_lock, irql);
    KeAcquireSpinLock(&ev->lock, &irql);
    // A NULL filp makes _Queue refuse further events; it is cleared in the same hold of the lock
    // that empties the queue.
    ev->filp = NULL;
    _FreeEvents(ev);
    KeReleaseSpinLock(&ev->lock, irql);
    filp->private_data = NULL;
    if (ev->is_async != 0) {
        ib_uverbs_file* file = ev->uverbs_file;
        KeWaitForSingleObject(&file->mutex, Executive, KernelMode, FALSE, NULL);
        // After a removal the handler is left to the removal's own _EndContext. The mutex keeps
        // the two apart, and ib_uverbs_close lets go of it before it closes its channels.
        if (uv_read(&file->device->removed) == 0) _DropEventHandler(file);
        KeReleaseMutex(&file->mutex, FALSE);
        kref_put(&file->ref, _ReleaseFile);
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "ib_uverbs_event_close DONE for file: 0x%p : event_file: 0x%p\n",
             filp, ev);
    kref_put(&ev->ref, _ReleaseEventFile);
    return 0;
}

int ib_uverbs_event_pre_close_notify(ib_file* filp)
{
    auto* ev = (ib_uverbs_event_file*)filp->private_data;
    if (ev == NULL) return -1;
    // Read before the signal, since woken readers lower the count as they leave. The caller thus
    // learns how many were blocked when the close began.
    const LONG blocked = uv_read(&ev->blocked);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "START for file: 0x%p : event_file: 0x%p\n", filp, ev);
    InterlockedExchange(&ev->closing, 1);
    _Signal(&ev->wait);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "DONE for file: 0x%p : event_file: 0x%p\n", filp, ev);
    return blocked;
}

}  // namespace

int verbs_event_wake_block_threads(ib_file* filp, int closing)
{
    auto* ev = (ib_uverbs_event_file*)filp->private_data;
    if (ev == NULL) return -1;
    // The caller picks the value. With 1 the woken readers leave with -512; with 0 they recheck
    // the queue and return -11 if it is empty.
    InterlockedExchange(&ev->closing, closing);
    const LONG blocked = uv_read(&ev->blocked);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "waiters %d\n", (int)blocked);
    _Signal(&ev->wait);
    return blocked;
}

// --- Event sources.

void ib_uverbs_async_handler(ib_uverbs_file* file, ULONG64 element, ULONG event_type, LIST_ENTRY* obj_list,
                             ULONG* counter)
{
    // Until the process has an async file, and again after the close has detached it, events are
    // dropped here.
    ib_uverbs_event_file* ev = file->async_file;
    if (ev == NULL) return;
    _Queue(ev, element, event_type, obj_list, counter, "ERROR no file async handler!!!",
           "ERROR out of memory for event!!!");
}

void ib_uverbs_comp_handler(ib_cq* cq, PVOID cq_context)
{
    // A CQ's context is its completion channel, or NULL if it was made without one. The element
    // queued is the process's own handle for the CQ, and the type is 0 because a completion reader
    // doesn't receive it.
    auto* ev = (ib_uverbs_event_file*)cq_context;
    if (ev == NULL || cq->uobject == NULL) return;
    auto* ucq = (ib_ucq_object*)cq->uobject;
    _Queue(ev, ucq->uobject.user_handle, 0, &ucq->comp_list, &ucq->comp_events_reported,
           "ERROR no file for CQ event!!!", "ERROR out of memory for CQ event!!!");
}

void ib_uverbs_cq_event_handler(ib_event* event, PVOID context)
{
    // Unlike for QPs and SRQs, a CQ's context is the completion channel and not the file, so the
    // file is taken from the user object.
    UNREFERENCED_PARAMETER(context);
    auto* ucq = (ib_ucq_object*)event->element.cq->uobject;
    if (ucq == NULL) return;
    ib_uverbs_async_handler(ucq->uverbs_file, ucq->uobject.user_handle, event->event, &ucq->async_list,
                            &ucq->async_events_reported);
}

void ib_uverbs_qp_event_handler(ib_event* event, PVOID context)
{
    // A QP made by a kernel consumer has no user object and nobody to tell. For the others the
    // context is the uverbs file that created them.
    auto* uobj = (ib_uevent_object*)event->element.qp->uobject;
    if (uobj == NULL) return;
    ib_uverbs_async_handler((ib_uverbs_file*)context, uobj->uobject.user_handle, event->event, &uobj->event_list,
                            &uobj->events_reported);
}

void ib_uverbs_srq_event_handler(ib_event* event, PVOID context)
{
    auto* uobj = (ib_uevent_object*)event->element.srq->uobject;
    if (uobj == NULL) return;
    ib_uverbs_async_handler((ib_uverbs_file*)context, uobj->uobject.user_handle, event->event, &uobj->event_list,
                            &uobj->events_reported);
}

void ib_uverbs_event_handler(ib_event_handler* handler, ib_event* event)
{
    auto* file = CONTAINING_RECORD(handler, ib_uverbs_file, event_handler);
    // A device event belongs to no object: the element is the port number, cut to one byte, and
    // with no list or counter its delivery isn't counted.
    ib_uverbs_async_handler(file, (UCHAR)event->element.port_num, event->event, NULL, NULL);
}

void ib_uverbs_release_ucq(ib_uverbs_file* file, ib_uverbs_event_file* channel, ib_ucq_object* ucq)
{
    if (channel != NULL) {
        // The unread completions go before the reference, because the put may free the channel
        // whose lock guards comp_list. Async events wait on the file's async queue and are dropped
        // under that queue's lock.
        _DropObjectEvents(channel, &ucq->comp_list);
        kref_put(&channel->ref, _ReleaseEventFile);
    }
    _DropObjectEvents(file->async_file, &ucq->async_list);
}

void ib_uverbs_release_uevent(ib_uverbs_file* file, ib_uevent_object* uobj)
{
    // A destroyed QP or SRQ has just this one list, as its events go through the async file alone.
    _DropObjectEvents(file->async_file, &uobj->event_list);
}

// The entries are positional. This table and the next differ in mmap alone, and
// ib_uverbs_add_one_op picks between them.
const ib_file_ops ib_uverbs_fops = {ib_uverbs_mmap, ib_uverbs_open, ib_uverbs_close, NULL,
                                    ib_uverbs_write, NULL, NULL, NULL};
const ib_file_ops ib_uverbs_nommap_fops = {NULL, ib_uverbs_open, ib_uverbs_close, NULL, ib_uverbs_write, NULL, NULL,
                                           NULL};
// There is no open entry, because ib_uverbs_alloc_event_file builds these files itself.
// ib_uverbs_lookup_comp_file also uses the address of this table to recognise an EVENT file.
const ib_file_ops verbs_event_fops = {NULL,
                                      NULL,
                                      ib_uverbs_event_close,
                                      ib_uverbs_event_poll,
                                      NULL,
                                      ib_uverbs_event_read,
                                      (PVOID)_ReturnEinval,
                                      ib_uverbs_event_pre_close_notify};
