// The adapter's file table and the emulated file descriptors (`ib_file`): creation,
// references, release, user mappings and the wake-up of blocked callers.
#include "nic/trace_log.h"

#include "uverbs/file_tables.h"

#include "nic/adapter.h"
#include "rdma/mem.h"
#include "uverbs/cm_proxy.h"
#include "uverbs/ib_file.h"
#include "uverbs/irp_queues.h"
#include "uverbs/nd_device.h"
#include "uverbs/ucma.h"
#include "uverbs/uverbs.h"

// The first slot has no operations. A new file has none either until its kind is set up, so
// _ShutDown tests ops before it calls release.
const ib_file_ops* ib_file_kind_ops[4] = {NULL, &ib_uverbs_fops, &ucma_fops, &verbs_event_fops};

namespace {

constexpr ULONG kTablesTag = RDMA_TAG("fil3");
constexpr ULONG kFileTag = RDMA_TAG("fil4");
constexpr ULONG kMappingTag = RDMA_TAG("fil1");
constexpr ULONG kDumpTag = RDMA_TAG("fil2");
constexpr ULONG kRequestedEntries = 32768;

// The tables' memory is counted: one for ib_file_tables_init and one for each file added. It can
// therefore outlive ib_file_tables_destroy, because the last _fput of a file still needs
// life_lock.
void _DropLife(ib_file_tables* Tables)
{
    if (InterlockedDecrement(&Tables->life) == 0) rdma_free(Tables, kTablesTag);
}

// Files gathered under life_lock, each with a reference, to be worked on after the lock is
// released. Whoever fills it must give the references back with _fput.
struct _Collect {
    ib_file** files;
    ULONG capacity;
    ULONG count;
};

int _CollectFile(hhash_entry* Entry, PVOID Data)
{
    auto* collect = (_Collect*)Data;
    auto* file = (ib_file*)Entry->object;
    // The capacity is tested first, so no reference is taken that could not be stored.
    if (collect->count < collect->capacity && ib_file_try_get(file)) collect->files[collect->count++] = file;
    return -11;
}

// Gives NULL for a file that has no kind yet; _fput then leaves the counters alone.
volatile LONG* _KindCounter(hhash* Files, LONG Kind)
{
    switch (Kind) {
    case IB_FILE_VERBS: return &Files->open_verbs_files;
    case IB_FILE_UCMA: return &Files->open_ucma_files;
    case IB_FILE_EVENT: return &Files->open_event_files;
    default: return NULL;
    }
}

// `Single`: one view removed on request, which the log tells apart from a file's
// release removing them all.
void _ReleaseView(ib_file_mapping* Mapping, bool Single)
{
    const char* kind = Mapping->area.device != 0 ? "DB" : "CQ/WQ";
    if (Single)
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "%s address 0x%p  @k 0x%p \n", kind, Mapping->area.uva,
                 Mapping->area.kva);
    else
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "%s address 0x%p @k 0x%p \n", kind, Mapping->area.uva,
                 Mapping->area.kva);
    // A view is removed in the process it is in.
    KAPC_STATE apc;
    const bool attach = Mapping->owner != NULL && Mapping->owner != PsGetCurrentProcess();
    if (attach) KeStackAttachProcess(Mapping->owner, &apc);
    (void)io_mem_map_release(&Mapping->area);
    if (attach) KeUnstackDetachProcess(&apc);
    // After the view is gone, as the release above still works on the area that holds this MDL.
    if (Mapping->area.mdl != NULL) IoFreeMdl(Mapping->area.mdl);
    rdma_free(Mapping, kMappingTag);
}

// The last user of the file is gone: what its kind and the adapter hold for it.
void _ShutDown(ib_file* File)
{
    if (InterlockedExchange(&File->shut_down, 1) != 0) return;
    // The proxy is detached while the file's context is still there, as cm_proxy_close reaches the
    // record through it.
    if (File->cm_proxy != 0) cm_proxy_close(File);
    // The process's views go first: the release destroys the queues they show.
    all_virtual_memory_unmapp(File);
    if (File->ops != NULL && File->ops->release != NULL) (void)File->ops->release(File);
}

}  // namespace

const char* ib_file_kind_name(const ib_file* File)
{
    switch (File->kind) {
    case IB_FILE_VERBS: return "VERBS";
    case IB_FILE_UCMA: return "UCMA";
    case IB_FILE_EVENT: return "EVENT";
    default: return "NONE";
    }
}

// Gives NULL on failure with nothing left allocated. The life count of 1 set here is dropped by
// ib_file_tables_destroy.
ib_file_tables* ib_file_tables_init(void)
{
    auto* tables = (ib_file_tables*)rdma_zalloc(sizeof(ib_file_tables), kTablesTag);
    if (tables == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Error loading ibfile hash tables");
        return NULL;
    }
    tables->files = hhash_create_table(kRequestedEntries, hhash_key_hash);
    if (tables->files == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Error loading ibfile hash tables");
        rdma_free(tables, kTablesTag);
        return NULL;
    }
    KeInitializeSpinLock(&tables->life_lock);
    InitializeListHead(&tables->unhooked);
    tables->life = 1;
    // File handles are table keys that tell nothing about kernel addresses.
    LARGE_INTEGER now = KeQueryPerformanceCounter(NULL);
    // The last bit makes the salt odd. Multiplying by an odd number modulo 2^64 maps different
    // counters to different keys, and a nonzero counter never to 0, the key that ib_file_lookup
    // refuses. With a salt of 5, the counters 1, 2, 3 would give 5, 10, 15.
    tables->key_salt = ((ULONG64)now.QuadPart * 0x9E3779B97F4A7C15ull) | 1;
    return tables;
}

// Takes a reference on the files under the lock, closes the table to new users, then shuts the
// files down without the lock. Files still held elsewhere keep their memory, and the tables'
// memory, until their last _fput. Tables->files must still be set, so this runs once per table.
void ib_file_tables_destroy(ib_file_tables* Tables)
{
    if (Tables == NULL) return;
    KIRQL irql;
    KeAcquireSpinLock(&Tables->life_lock, &irql);
    hhash* files = Tables->files;
    _Collect collect = {};
    collect.capacity = files->entry_count;
    // Unhooked files are no longer in the table and are counted separately, so that the array has
    // room for both groups.
    for (LIST_ENTRY* e = Tables->unhooked.Flink; e != &Tables->unhooked; e = e->Flink) collect.capacity++;
    if (collect.capacity != 0)
        collect.files = (ib_file**)rdma_zalloc(collect.capacity * sizeof(ib_file*), kDumpTag);
    // Without an array nothing is collected and no reference is taken; the files are then shut
    // down by their own last _fput.
    if (collect.files == NULL) collect.capacity = 0;
    (void)hash_callback_find_object(files, &collect, _CollectFile);
    // Files whose application closed its control handle still hold views of the
    // adapter's memory and its objects: they end with the adapter too.
    while (!IsListEmpty(&Tables->unhooked)) {
        auto* file = CONTAINING_RECORD(RemoveHeadList(&Tables->unhooked), ib_file, unhooked_link);
        // A link that points to itself counts as not listed, so a later _fput does not unlink the
        // file from a list that it has left.
        InitializeListHead(&file->unhooked_link);
        if (collect.count < collect.capacity && ib_file_try_get(file)) collect.files[collect.count++] = file;
    }
    // From here on allocate_file_fd fails, ib_file_lookup finds nothing and _fput skips the table,
    // which is destroyed as a whole below.
    Tables->files = NULL;
    KeReleaseSpinLock(&Tables->life_lock, irql);
    for (ULONG i = 0; i < collect.count; i++) {
        ib_file* file = collect.files[i];
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "called for 0x%p (cm_proxy: %d) refcnt: %d del:%d\n", file,
                 file->cm_proxy, file->refcount, 1);
        // The file is shut down even if others still hold references; the reference collected
        // above keeps its memory valid meanwhile.
        _ShutDown(file);
        _fput(file);
    }
    if (collect.files != NULL) rdma_free(collect.files, kDumpTag);
    hhash_destroy_table(files, FALSE);
    _DropLife(Tables);
}

// Creates a file with one reference, which belongs to the caller, and enters it in the table with
// the context as its parent. Kind and operations are still unset on return. NULL means that there
// are no tables, no memory or no room in the table.
ib_file* allocate_file_fd(hca_context* Context)
{
    ib_file_tables* tables = Context->adapter != NULL ? Context->adapter->IbFileTables : NULL;
    if (tables == NULL) return NULL;
    auto* file = (ib_file*)rdma_zalloc(sizeof(ib_file), kFileTag);
    if (file == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Out of memory\n");
        return NULL;
    }
    InitializeListHead(&file->mappings);
    InitializeListHead(&file->unhooked_link);
    KeInitializeMutex(&file->map_mutex, 0);
    file->adapter = Context->adapter;
    file->context = Context;
    file->tables = tables;
    file->guard = IB_FILE_GUARD;
    // Set before the file enters the table, where a lookup may find it at once and would refuse a
    // count of 0.
    file->refcount = 1;
    // The interlocked counter gives each file its own number, so keys do not repeat while it does
    // not wrap.
    file->key = (ULONG64)InterlockedIncrement64(&tables->next_key) * tables->key_salt;
    KIRQL irql;
    KeAcquireSpinLock(&tables->life_lock, &irql);
    hhash_entry* entry =
        tables->files != NULL ? hhash_add_object_by_key(tables->files, file, Context, file->key) : NULL;
    // Counted under the lock: as long as files is set there, ib_file_tables_destroy has not yet
    // dropped its own count, so the tables cannot be freed in between.
    if (entry != NULL) InterlockedIncrement(&tables->life);
    KeReleaseSpinLock(&tables->life_lock, irql);
    if (entry == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Unable to add handle to file hash table!!\n");
        // Freed directly and not through _fput, which would lower the tables' life and the
        // context's counts that were not raised for this file.
        rdma_free(file, kFileTag);
        return NULL;
    }
    // The file holds its application's context: a file another application's request
    // holds (the proxy's notify, the adapter's end) may outlive that application's handles.
    InterlockedIncrement(&Context->refcount);
    const LONG count = InterlockedIncrement(&Context->open_files);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "d=%p sz:%d fileCnt=%d\n", file, (int)sizeof(ib_file), (int)count);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "new fd: %p app_handle %p HT: %p\n", file, Context, tables);
    return file;
}

// Turns a handle into a file with a reference that the caller must give back with _fput. NULL
// stands for key 0, an unknown key, a file in release or a table already closed.
ib_file* ib_file_lookup(ib_file_tables* Tables, ULONG64 Key)
{
    if (Tables == NULL || Key == 0) return NULL;
    ib_file* found = NULL;
    KIRQL irql;
    // A file leaves the table under the life lock before it is freed: one found under
    // that lock is still there to take a reference on (unless its release has begun).
    KeAcquireSpinLock(&Tables->life_lock, &irql);
    if (Tables->files != NULL) {
        auto* file = (ib_file*)hhash_find_by_key(Tables->files, Key);
        if (file != NULL && ib_file_try_get(file)) found = file;
    }
    KeReleaseSpinLock(&Tables->life_lock, irql);
    return found;
}

// Adds a reference unless the count has reached 0, from where a file must not come back because
// _fput is already releasing it. If the count changes from 2 to 3 between the read and the
// exchange, the exchange fails and the loop tries again with 3. It does not wait, so it may run
// under a spin lock.
bool ib_file_try_get(ib_file* File)
{
    for (;;) {
        const LONG count = ReadAcquire(&File->refcount);
        if (count <= 0) return false;
        if (InterlockedCompareExchange(&File->refcount, count + 1, count) == count) return true;
    }
}

// Takes a reference only if the file is still in the table under its key; one already taken out
// gives NULL even while others hold it. File is read before that check, so its memory must be
// valid.
ib_file* ib_file_get(ib_file* File)
{
    ib_file* found = ib_file_lookup(File->tables, File->key);
    if (found == NULL) return NULL;
    if (found != File) {
        _fput(found);
        return NULL;
    }
    return File;
}

// Drops a reference, and with the last one ends the file: out of the table under life_lock, then
// shut down without it, then freed. As the shutdown can wait on mutexes and the lock is taken
// here, call it below DISPATCH_LEVEL and without life_lock.
void _fput(ib_file* File)
{
    if (InterlockedDecrement(&File->refcount) != 0) return;
    ib_file_tables* tables = File->tables;
    KIRQL irql;
    KeAcquireSpinLock(&tables->life_lock, &irql);
    bool removed = false;
    hhash* files = tables->files;
    LONG counts[3] = {};
    if (files != NULL) {
        volatile LONG* counter = _KindCounter(files, File->kind);
        if (counter != NULL) InterlockedDecrement(counter);
        // Finds nothing if the file was unhooked earlier, which is no error: the result is used
        // just for the trace.
        removed = hhash_remove_by_key(files, File, File->key) != NULL;
    }
    if (!IsListEmpty(&File->unhooked_link)) {
        RemoveEntryList(&File->unhooked_link);
        InitializeListHead(&File->unhooked_link);
    }
    if (files != NULL) {
        // Copied for the trace while the lock is held, since the table may be destroyed once it is
        // released.
        counts[0] = files->open_ucma_files;
        counts[1] = files->open_verbs_files;
        counts[2] = files->open_event_files;
    }
    KeReleaseSpinLock(&tables->life_lock, irql);
    hca_context* context = File->context;
    InterlockedDecrement(&context->open_files);
    _ShutDown(File);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "fput called for %s:  0x%p (cm_proxy: %d) refcnt: %d del:%d\n",
             ib_file_kind_name(File), File, File->cm_proxy, File->refcount, removed ? 1 : 0);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG,
             "HT: 0x%p Fput done for (%s) 0x%p - ucma_fcnt: %d verbs_fcnt: %d event_fcnt: %d\n", (PVOID)files,
             ib_file_kind_name(File), File, (int)counts[0], (int)counts[1], (int)counts[2]);
    // The context was read out before the file is freed. The tables' count goes last, after the
    // last use of anything the file kept alive.
    rdma_free(File, kFileTag);
    hca_context_put(context);
    _DropLife(tables);
}

// Records a view for later removal, with a copy of the area. Call it in the process that has the
// view, because the current process becomes the owner. On -1 nothing is recorded, and the view
// remains the caller's to remove.
int add_address_mmap(ib_file* File, user_mmap_area* Area)
{
    auto* mapping = (ib_file_mapping*)rdma_zalloc(sizeof(ib_file_mapping), kMappingTag);
    if (mapping == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "out of memory!!\n");
        return -1;
    }
    mapping->area = *Area;
    mapping->owner = PsGetCurrentProcess();
    KeWaitForSingleObject(&File->map_mutex, Executive, KernelMode, FALSE, NULL);
    InsertTailList(&File->mappings, &mapping->link);
    KeReleaseMutex(&File->map_mutex, FALSE);
    return 0;
}

// Removes the view that starts at the given user address; other fields of Area are not compared.
// Unlinking happens under the mutex, so of two calls for one address a single one gets the view
// and the other returns -1.
int vm_segment_unmapp(ib_file* File, user_mmap_area* Area)
{
    ib_file_mapping* found = NULL;
    KeWaitForSingleObject(&File->map_mutex, Executive, KernelMode, FALSE, NULL);
    for (PLIST_ENTRY e = File->mappings.Flink; e != &File->mappings; e = e->Flink) {
        auto* mapping = CONTAINING_RECORD(e, ib_file_mapping, link);
        if (mapping->area.uva == Area->uva) {
            found = mapping;
            RemoveEntryList(e);
            break;
        }
    }
    KeReleaseMutex(&File->map_mutex, FALSE);
    if (found == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Could not find memory address to unmapp %p\n", Area->uva);
        return -1;
    }
    // Done after the mutex is released, since the mapping now belongs to this call alone.
    _ReleaseView(found, true);
    return 0;
}

// Takes each mapping off the list before releasing it, so a further call finds nothing to do. It
// does not take map_mutex and needs the list to itself.
void all_virtual_memory_unmapp(ib_file* File)
{
    while (!IsListEmpty(&File->mappings)) {
        PLIST_ENTRY e = RemoveHeadList(&File->mappings);
        _ReleaseView(CONTAINING_RECORD(e, ib_file_mapping, link), false);
    }
}

void all_virtual_memory_map_show(ib_file* File)
{
    KeWaitForSingleObject(&File->map_mutex, Executive, KernelMode, FALSE, NULL);
    for (PLIST_ENTRY e = File->mappings.Flink; e != &File->mappings; e = e->Flink) {
        auto* mapping = CONTAINING_RECORD(e, ib_file_mapping, link);
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEBUG, "   %s address 0x%p @k 0x%p \n",
                 mapping->area.device != 0 ? "DB" : "CQ/WQ", mapping->area.uva, mapping->area.kva);
    }
    KeReleaseMutex(&File->map_mutex, FALSE);
}

void file_shutdown(hhash_entry* Entry) { _ShutDown((ib_file*)Entry->object); }

// Runs under life_lock at DISPATCH_LEVEL, called by wake_blocked_threads_for_close, so it must
// neither wait nor call _fput, which takes the same lock.
void close_wake_call_back(hhash_entry* Entry)
{
    auto* file = (ib_file*)Entry->object;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "app: %p file: %p app_file_cnt:%d  recnt:%d\n", Entry->parent,
             file, file->context->open_files, file->refcount);
    if (file->kind == IB_FILE_UCMA) (void)ucma_wake_block_threads(file, 1);
    if (file->kind == IB_FILE_EVENT) (void)verbs_event_wake_block_threads(file, 1);
    // Unhooked, not forgotten: the adapter's end shuts it down if its handles outlive it.
    if (IsListEmpty(&file->unhooked_link)) InsertTailList(&file->tables->unhooked, &file->unhooked_link);
}

// Takes the context's files out of the table and wakes their blocked callers, so that these can
// return and drop their references. The files themselves live on until the last _fput. A context
// without open files or tables gives 0, a missing one -22.
int wake_blocked_threads_for_close(hca_context* Context)
{
    if (Context == NULL) return -22;
    if (Context->open_files == 0 || Context->adapter == NULL) return 0;
    ib_file_tables* tables = Context->adapter->IbFileTables;
    if (tables == NULL) return 0;
    KIRQL irql;
    KeAcquireSpinLock(&tables->life_lock, &irql);
    if (tables->files != NULL) hash_remove_parent_objects(tables->files, close_wake_call_back, Context);
    KeReleaseSpinLock(&tables->life_lock, irql);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "%p file_cnt:%d \n", Context, Context->open_files);
    return 0;
}

namespace {

// What a dump collected under the table's lock: every file and every owning context,
// each with a reference.
struct _DumpSet {
    ib_file** files;
    hca_context** contexts;
    // Serves both arrays: a context is added just after a file of its own, so there are never more
    // contexts than files.
    ULONG capacity;
    ULONG files_count;
    ULONG contexts_count;
};

// Keeps each context once. Three files of the contexts A, A and B give three files and two
// contexts, with one extra reference on each of the five.
int _CollectForDump(hhash_entry* Entry, PVOID Data)
{
    auto* set = (_DumpSet*)Data;
    auto* file = (ib_file*)Entry->object;
    if (set->files_count >= set->capacity || !ib_file_try_get(file)) return -11;
    set->files[set->files_count++] = file;
    // A file in the table has its application's control handle open: its context is
    // alive and takes one more reference.
    auto* context = (hca_context*)Entry->parent;
    for (ULONG i = 0; i < set->contexts_count; i++)
        if (set->contexts[i] == context) return -11;
    InterlockedIncrement(&context->refcount);
    set->contexts[set->contexts_count++] = context;
    return -11;
}

}  // namespace

// Counts under the lock, allocates without it, then collects under it again. Printing waits on
// mutexes and drops references, so it works on the collected set after the lock is released.
void show_file_table_state(ib_file_tables* Tables)
{
    if (Tables == NULL) return;
    KIRQL irql;
    KeAcquireSpinLock(&Tables->life_lock, &irql);
    hhash* files = Tables->files;
    const ULONG count = files != NULL ? files->entry_count : 0;
    if (files != NULL)
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEBUG,
                 "Hash table entries %u cm_files %u verbs_files %u event_files %u:\n", count,
                 (ULONG)files->open_ucma_files, (ULONG)files->open_verbs_files, (ULONG)files->open_event_files);
    KeReleaseSpinLock(&Tables->life_lock, irql);
    if (count == 0) return;
    _DumpSet set = {};
    set.capacity = count;
    set.files = (ib_file**)rdma_zalloc(count * sizeof(ib_file*), kDumpTag);
    set.contexts = (hca_context**)rdma_zalloc(count * sizeof(hca_context*), kDumpTag);
    if (set.files == NULL || set.contexts == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Cannot allocate memory for dumping file dump_files...\n");
        if (set.files != NULL) rdma_free(set.files, kDumpTag);
        if (set.contexts != NULL) rdma_free(set.contexts, kDumpTag);
        return;
    }
    ULONG now = 0;
    KeAcquireSpinLock(&Tables->life_lock, &irql);
    if (Tables->files != NULL) {
        (void)hash_callback_find_object(Tables->files, &set, _CollectForDump);
        now = Tables->files->entry_count;
    }
    KeReleaseSpinLock(&Tables->life_lock, irql);
    // If 5 files were counted and a sixth came before the second pass, 5 are shown and 6 reported
    // here. A file whose release had begun also makes the numbers differ.
    if (now != set.files_count)
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEBUG,
                 "Hash table changed during dump: cnt %u dump_files_count %u\n", now, set.files_count);
    for (ULONG c = 0; c < set.contexts_count; c++) {
        hca_context* context = set.contexts[c];
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEBUG, "---\n%u: app_handle %p:\n", c, context);
        ULONG n = 0;
        for (ULONG f = 0; f < set.files_count; f++) {
            ib_file* file = set.files[f];
            // A file's context is the parent it was entered with, so each collected file matches
            // one collected context and its reference is dropped in that round.
            if (file == NULL || file->context != context) continue;
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEBUG, "%u ib_file %p pid 0x%x (%u):\n", n++, file,
                     context->client_value, context->client_value);
            if (file->kind == IB_FILE_UCMA) dump_ucma_ctx(file);
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEBUG, "IoPending %d: Memmapp for type '%s'  ib_file:0x%p\n",
                     (int)file->busy, file->cm_proxy != 0 ? "CM_PROXY" : ib_file_kind_name(file), file);
            all_virtual_memory_map_show(file);
            // The _fput below may free the file, so later rounds must not look at it.
            set.files[f] = NULL;
            _fput(file);
        }
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEBUG, "---\nPending IO Completions:\n");
        dump_pending_io_completions(context);
        // Given back after the last use of the context; until then it stays valid even if its
        // application has gone.
        hca_context_put(context);
    }
    rdma_free(set.files, kDumpTag);
    rdma_free(set.contexts, kDumpTag);
}
