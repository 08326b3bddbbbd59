// User verbs' objects: the user object records and their id tables, the user context
// and its teardown, and the commands that create, query, modify and destroy PDs, AHs,
// MRs, MWs, completion channels, CQs, QPs and SRQs.
#include "nic/trace_log.h"

#include "iwarp/provider_verbs.h"
#include "rdma/mem.h"
#include "uverbs/file_tables.h"
#include "uverbs/umem.h"
#include "uverbs/uverbs.h"
#include "uverbs/uverbs_priv.h"

namespace {

// There is one pool tag for each kind of record. _NewUobj stores the tag in the record and the
// free reads it back, so a new kind needs only a constant here and the right tag at its creation.
constexpr ULONG kPdTag = RDMA_TAG("vc17");
constexpr ULONG kMwTag = RDMA_TAG("vc16");
constexpr ULONG kAhTag = RDMA_TAG("vc13");
constexpr ULONG kMrTag = RDMA_TAG("vc18");
constexpr ULONG kCqTag = RDMA_TAG("vc02");
constexpr ULONG kQpTag = RDMA_TAG("vc05");
constexpr ULONG kSrqTag = RDMA_TAG("vc15");
constexpr ULONG kMcastTag = RDMA_TAG("vc14");
constexpr ULONG kIdrTag = RDMA_TAG("vc19");
constexpr ULONG kQpAttrTag = RDMA_TAG("vc08");
constexpr ULONG kQueryAttrTag = RDMA_TAG("vc06");
constexpr ULONG kQueryInitTag = RDMA_TAG("vc07");

// Runs when the last reference is put. It steps back from the embedded count to the whole record
// and frees it with the tag stored there, so one routine serves the plain records and the larger
// CQ, QP, SRQ and MR ones. The kernel object must already be destroyed by then, for nothing here
// touches it.
void _ReleaseUobj(kref* ref)
{
    auto* uobj = CONTAINING_RECORD(ref, ib_uobject, ref);
    rdma_free(uobj, uobj->tag);
}

// The record's lock is a semaphore, not a mutex, so it is not recursive: a thread that locks the
// same record twice waits for itself for good. It blocks, so it must not be taken under a spin
// lock.
void _Lock(ib_uobject* uobj) { KeWaitForSingleObject(&uobj->lock, Executive, KernelMode, FALSE, NULL); }
void _Unlock(ib_uobject* uobj) { KeReleaseSemaphore(&uobj->lock, 0, 1, FALSE); }

// The fixed part of a command: -22 when the caller's input is shorter than it (the
// input length counts the 16-byte header), -14 on a fault.
int _CopyIn(void* dst, const UCHAR* user_in, ULONG in_len, ULONG size)
{
    // With the 16-byte header counted, an 8-byte command needs in_len of at least 24; 23 gives
    // -22. user_in itself already points behind the header, which is why the copy starts at its
    // first byte.
    if (in_len < VERBS_IOCTL_HDR_SIZE + size) return -22;
    return copy_from_user_buf(dst, user_in, size) != 0 ? -14 : 0;
}

// The response address travels inside the command as a 64-bit number and is the caller's own
// choice, so every answer goes through the checked copy and is never written directly.
int _CopyOut(ULONG64 response, const void* src, ULONG size)
{
    return copy_to_user_buf((PVOID)(ULONG_PTR)response, src, size) != 0 ? -14 : 0;
}

// The provider's part of a command: input behind the fixed command, output behind the
// fixed response.
ib_udata _Udata(const UCHAR* user_in, ULONG in_len, ULONG cmd_size, ULONG64 response, ULONG out_len, ULONG resp_size)
{
    ib_udata u;
    u.inbuf = (PVOID)(user_in + cmd_size);
    // The comparison comes before the subtraction because the lengths are unsigned. An in_len of
    // 40 with an 8-byte command leaves 40 - 16 - 8 = 16 bytes for the provider; an in_len of 24
    // leaves 0 rather than wrapping round.
    u.inlen = in_len > VERBS_IOCTL_HDR_SIZE + cmd_size ? in_len - VERBS_IOCTL_HDR_SIZE - cmd_size : 0;
    u.outbuf = (PVOID)(ULONG_PTR)(response + resp_size);
    // The same guard for the output: out_len 48 behind a 16-byte answer leaves 32, and an answer
    // that takes all the room leaves 0.
    u.outlen = out_len > resp_size ? out_len - resp_size : 0;
    return u;
}

// Allocates size zeroed bytes for a record that begins with an ib_uobject, so the larger kinds can
// be cast both ways. The record comes back locked, not live and with one reference, the
// creation's. The creator must end with either _Publish or uobj_put.
ib_uobject* _NewUobj(SIZE_T size, ULONG tag, ULONG64 user_handle, ib_ucontext* context)
{
    auto* uobj = (ib_uobject*)rdma_zalloc(size, tag);
    if (uobj == NULL) return NULL;
    uobj_init(uobj, user_handle, context);
    uobj->tag = tag;
    return uobj;
}

// Publishes a created object: on its context's list, live, unlocked.
void _Publish(ib_uverbs_file* file, ib_uobject* uobj, LIST_ENTRY* list)
{
    // The file's mutex guards the context's object lists; the record's own lock does not, since
    // the links of its neighbours change too.
    KeWaitForSingleObject(&file->mutex, Executive, KernelMode, FALSE, NULL);
    InsertTailList(list, &uobj->list);
    KeReleaseMutex(&file->mutex, FALSE);
    // live is set while the lock is still held. A thread that found the handle early is waiting on
    // this lock, and it would take the object for a dead one if the lock were released first.
    uobj->live = 1;
    _Unlock(uobj);
}

// Takes a destroyed object off its context's list. It must run before the last reference goes, or
// the list would keep a link into freed memory and the context's teardown would destroy the object
// a second time.
void _Unlink(ib_uverbs_file* file, ib_uobject* uobj)
{
    KeWaitForSingleObject(&file->mutex, Executive, KernelMode, FALSE, NULL);
    RemoveEntryList(&uobj->list);
    KeReleaseMutex(&file->mutex, FALSE);
}

ib_device* _Dev(ib_uverbs_file* file) { return file->device->ib_dev; }


// Unpacks the caller's address vector by byte offset, 31 bytes in all, with the 16 bytes of the
// GID first. Byte 23 is not read. The structure is cleared first so that fields without a source
// hold zero instead of stack contents.
void _GetAhAttr(ib_ah_attr* a, const UCHAR* p)
{
    RtlZeroMemory(a, sizeof(*a));
    RtlCopyMemory(a->grh.dgid.raw, p, 16);
    a->grh.flow_label = uv_get32(p + 16);
    a->grh.sgid_index = p[20];
    a->grh.hop_limit = p[21];
    a->grh.traffic_class = p[22];
    a->dlid = uv_get16(p + 24);
    a->sl = p[26];
    a->src_path_bits = p[27];
    a->static_rate = p[28];
    // The caller's byte is a plain yes or no, so each nonzero value becomes the one flag IB_AH_GRH
    // and no other flag can be passed in.
    a->ah_flags = p[29] != 0 ? IB_AH_GRH : 0;
    a->port_num = p[30];
}


}  // namespace

// --- Uobject helpers.

void uobj_init(ib_uobject* uobj, ULONG64 user_handle, ib_ucontext* context)
{
    uobj->user_handle = user_handle;
    uobj->context = context;
    kref_init(&uobj->ref);
    KeInitializeSemaphore(&uobj->lock, 1, 0x7fffffff);
    // The semaphore starts at 1 and is taken at once, which cannot block since nobody else knows
    // the record. From here until _Publish or uobj_put, a thread that finds the handle waits here
    // instead of seeing a half-built object.
    _Lock(uobj);
    uobj->live = 0;
    InitializeListHead(&uobj->list);
}

// Finds a record and takes a reference, but not its lock. NULL means no such handle or one that
// belongs to another context.
ib_uobject* uobj_idr_lookup(idr* map, int id, ib_ucontext* context)
{
    // Handles arrive as unsigned words and are cast to int, so 0x80000000 and above turn negative
    // and end here.
    if (id < 0) return NULL;
    KIRQL irql;
    KeAcquireSpinLock(&uverbs_idr_lock, &irql);
    auto* uobj = (ib_uobject*)idr_find(map, id);
    // The tables are shared by all contexts, so the handle alone proves nothing: the context must
    // match too. The reference is taken under the spin lock because a destroy removes the entry
    // under the same lock before it gives up the creation's reference; the count therefore cannot
    // reach zero between the find and the get.
    if (uobj != NULL && uobj->context == context)
        kref_get(&uobj->ref);
    else
        uobj = NULL;
    KeReleaseSpinLock(&uverbs_idr_lock, irql);
    return uobj;
}

// Returns the record locked and referenced, or NULL with nothing held.
ib_uobject* uobj_get_locked(idr* map, int id, ib_ucontext* context)
{
    ib_uobject* uobj = uobj_idr_lookup(map, id, context);
    if (uobj == NULL) return NULL;
    // The wait comes after the lookup has released the spin lock, since a thread cannot block
    // while holding one. The reference keeps the record in memory meanwhile.
    _Lock(uobj);
    // The object may have been destroyed, or its creation may have failed, while this thread
    // waited. live tells the two apart from a usable object, and the reference taken for nothing
    // is given back below.
    if (uobj->live != 0) return uobj;
    _Unlock(uobj);
    kref_put(&uobj->ref, _ReleaseUobj);
    return NULL;
}

// Gives the kernel object behind a handle with its record still locked and referenced. While the
// caller holds it, no destroy command can take the object away. The caller must hand the object's
// uobject to uobj_put_object when done; after NULL there is nothing to release.
PVOID uobj_get_object(idr* map, int id, ib_ucontext* context)
{
    ib_uobject* uobj = uobj_get_locked(map, id, context);
    return uobj != NULL ? uobj->object : NULL;
}

void uobj_put(ib_uobject* uobj)
{
    // The lock lies inside the record, so it is released first: the put may free the memory.
    _Unlock(uobj);
    kref_put(&uobj->ref, _ReleaseUobj);
}

// Gives the record an id and stores it in uobj->id. The result is 0, -12 when memory runs out, or
// another error from the table.
int uobj_idr_add(idr* map, ib_uobject* uobj)
{
    int ret;
    do {
        // The table's memory is reserved before the spin lock is taken. Another thread can use up
        // the reserve in between; idr_get_new then answers -11 and the loop reserves again.
        if (!idr_pre_get(map, kIdrTag)) return -12;
        KIRQL irql;
        KeAcquireSpinLock(&uverbs_idr_lock, &irql);
        ret = idr_get_new(map, uobj, &uobj->id);
        KeReleaseSpinLock(&uverbs_idr_lock, irql);
    } while (ret == -11);
    return ret;
}

// Ends new lookups of the handle. Threads that already found the record keep their references and
// are turned away by live, so callers clear live before they come here.
void uobj_idr_remove(idr* map, ib_uobject* uobj)
{
    KIRQL irql;
    KeAcquireSpinLock(&uverbs_idr_lock, &irql);
    idr_remove(map, uobj->id);
    KeReleaseSpinLock(&uverbs_idr_lock, irql);
}

// Puts a new object in its table and answers the caller: the object's handle in the
// answer's first word, the rest as the command filled it. An answer that cannot be
// written takes the object out again, so no handle exists that its owner never learnt.
static int _AddAndAnswer(idr* map, ib_uobject* uobj, ULONG64 response, ULONG* answer, ULONG words)
{
    // From here the handle can be found, but the record is still locked and not live, so a thread
    // that guesses the number waits. If the answer then fails, the caller's uobj_put wakes that
    // thread and it gets NULL.
    int ret = uobj_idr_add(map, uobj);
    if (ret != 0) return ret;
    // The first word belongs to the handle whatever the caller put there, which is why the
    // commands fill their answers with a leading 0.
    answer[0] = (ULONG)uobj->id;
    // The length is in words: a create with two words of answer writes 8 bytes.
    if (_CopyOut(response, answer, words * sizeof(ULONG)) != 0) {
        uobj_idr_remove(map, uobj);
        return -14;
    }
    return 0;
}

namespace {

// The uobject of a kernel object (every kind keeps it in its record).
ib_uobject* _PdU(ib_pd* pd) { return (ib_uobject*)pd->uobject; }
// Works for the CQ, SRQ and QP records because each begins with its ib_uobject, directly or inside
// its event part. Moving that member would break these casts.
ib_uobject* _CqU(ib_cq* cq) { return (ib_uobject*)cq->uobject; }
ib_uobject* _SrqU(ib_srq* srq) { return (ib_uobject*)srq->uobject; }

// These getters inherit the contract of uobj_get_object: a non-NULL result is locked, and getting
// the same handle again before releasing it would block for good.
ib_pd* _GetPd(ib_uverbs_file* f, ULONG h) { return (ib_pd*)uobj_get_object(&ib_uverbs_pd_idr, (int)h, f->ucontext); }
ib_cq* _GetCq(ib_uverbs_file* f, ULONG h) { return (ib_cq*)uobj_get_object(&ib_uverbs_cq_idr, (int)h, f->ucontext); }
ib_srq* _GetSrq(ib_uverbs_file* f, ULONG h)
{
    return (ib_srq*)uobj_get_object(&ib_uverbs_srq_idr, (int)h, f->ucontext);
}

}  // namespace

// The QP comes back locked, which also protects its multicast list. Release it with
// uobj_put_object(qp->uobject).
ib_qp* uverbs_get_qp(ib_uverbs_file* f, ULONG h)
{
    return (ib_qp*)uobj_get_object(&ib_uverbs_qp_idr, (int)h, f->ucontext);
}

// --- Commands.

LONG ib_uverbs_get_context(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void* out, ULONG out_len)
{
    UNREFERENCED_PARAMETER(out);
    // The room for the fixed answer is checked before anything is created, so a short buffer costs
    // no undoing.
    if (out_len < 16) return -28;
    UCHAR cmd[8];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    const ULONG64 response = uv_get64(cmd);
    ib_device* ibdev = _Dev(file);
    // The mutex is held from the test of ucontext to its setting. Two threads asking at once would
    // otherwise both see NULL and each create a context for the same file.
    KeWaitForSingleObject(&file->mutex, Executive, KernelMode, FALSE, NULL);
    if (file->ucontext != NULL) {
        KeReleaseMutex(&file->mutex, FALSE);
        return -22;
    }
    // The provider's output begins 16 bytes into the response, right behind the fixed answer
    // written below.
    ib_udata udata = _Udata(in, in_len, sizeof(cmd), response, out_len, 16);
    ib_ucontext* ctx = ibdev->alloc_ucontext(ibdev, &udata);
    if (IS_ERR(ctx)) {
        KeReleaseMutex(&file->mutex, FALSE);
        return PTR_ERR(ctx);
    }
    ctx->device = ibdev;
    ctx->owner = PsGetCurrentProcess();
    // All seven lists are made valid before the context is attached to the file, because teardown
    // walks each of them even when no object was ever created.
    InitializeListHead(&ctx->pd_list);
    InitializeListHead(&ctx->mr_list);
    InitializeListHead(&ctx->mw_list);
    InitializeListHead(&ctx->cq_list);
    InitializeListHead(&ctx->qp_list);
    InitializeListHead(&ctx->srq_list);
    InitializeListHead(&ctx->ah_list);
    ib_uverbs_event_file* ev = NULL;
    // The 1 asks for the asynchronous kind of event file and hands its record back in ev; the
    // completion channels pass 0.
    ib_file* filp = ib_uverbs_alloc_event_file(file, 1, &ev);
    if (filp == NULL) {
        ibdev->dealloc_ucontext(ctx);
        KeReleaseMutex(&file->mutex, FALSE);
        return -12;
    }
    // The async file holds the VERBS file from its birth: its close gives that reference
    // back, also when the response below faults and the file goes at once.
    kref_get(&file->ref);
    UCHAR resp[16] = {};
    uv_put64(resp, filp->key);
    uv_put32(resp + 8, (ULONG)file->device->num_comp_vectors);
    if (_CopyOut(response, resp, sizeof(resp)) != 0) {
        // Dropping the file undoes the allocation and, through its close, the reference just taken
        // on the VERBS file. The context goes after it, and ucontext is still NULL, so the caller
        // can ask again.
        _fput(filp);
        ibdev->dealloc_ucontext(ctx);
        KeReleaseMutex(&file->mutex, FALSE);
        return -14;
    }
    file->async_file = ev;
    file->event_handler.device = ibdev;
    file->event_handler.handler = ib_uverbs_event_handler;
    (void)ib_register_event_handler(&file->event_handler);
    // The VERBS file holds the async file until its own release.
    kref_get(&ev->ref);
    // Set last, when nothing can fail any more. Everything that tests ucontext then sees either no
    // context or a finished one.
    file->ucontext = ctx;
    KeReleaseMutex(&file->mutex, FALSE);
    // Success is reported as the number of input bytes consumed, as a write would; errors are
    // negative. The other commands follow the same convention.
    return (LONG)in_len;
}

LONG ib_uverbs_query_device(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG out_len)
{
    if (out_len < 176) return -28;
    UCHAR cmd[8];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    ib_device* ibdev = _Dev(file);
    ib_device_attr attr = {};
    ret = ib_query_device(ibdev, &attr);
    if (ret != 0) return ret;
    // Cleared as a whole because the last four bytes, 172 to 175, get no value and would otherwise
    // carry kernel stack contents to the caller.
    UCHAR resp[176] = {};
    uv_put64(resp, attr.fw_ver);
    uv_put64(resp + 8, ibdev->node_guid);
    uv_put64(resp + 16, attr.sys_image_guid);
    uv_put64(resp + 24, attr.max_mr_size);
    uv_put64(resp + 32, attr.page_size_cap);
    // The 32 words from vendor_id to max_srq_sge lie in that order in the attributes.
    RtlCopyMemory(resp + 40, &attr.vendor_id, 32 * 4);
    // The block copied above starts at 40 and is 32 words long, so the next free byte is 40 + 128
    // = 168.
    uv_put16(resp + 168, attr.max_pkeys);
    resp[170] = attr.local_ca_ack_delay;
    resp[171] = ibdev->phys_port_cnt;
    return _CopyOut(uv_get64(cmd), resp, sizeof(resp)) != 0 ? -14 : (LONG)in_len;
}

LONG ib_uverbs_query_port(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG out_len)
{
    if (out_len < 40) return -28;
    UCHAR cmd[16];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    ib_port_attr attr = {};
    // The port number is byte 8 of the command, behind the response address, and goes to the query
    // unchecked by this function.
    ret = ib_query_port(_Dev(file), cmd[8], &attr);
    if (ret != 0) return ret;
    // Fields end at byte 36. The three bytes up to 40 stay zero from this initialisation.
    UCHAR resp[40] = {};
    uv_put32(resp, attr.port_cap_flags);
    uv_put32(resp + 4, attr.max_msg_sz);
    uv_put32(resp + 8, attr.bad_pkey_cntr);
    uv_put32(resp + 12, attr.qkey_viol_cntr);
    uv_put32(resp + 16, (ULONG)attr.gid_tbl_len);
    uv_put16(resp + 20, attr.pkey_tbl_len);
    uv_put16(resp + 22, attr.lid);
    uv_put16(resp + 24, attr.sm_lid);
    resp[26] = (UCHAR)attr.state;
    resp[27] = (UCHAR)attr.max_mtu;
    resp[28] = (UCHAR)attr.active_mtu;
    resp[29] = attr.lmc;
    resp[30] = attr.max_vl_num;
    resp[31] = attr.sm_sl;
    resp[32] = attr.subnet_timeout;
    resp[33] = attr.init_type_reply;
    resp[34] = attr.active_width;
    resp[35] = attr.active_speed;
    resp[36] = attr.phys_state;
    return _CopyOut(uv_get64(cmd), resp, sizeof(resp)) != 0 ? -14 : (LONG)in_len;
}

LONG ib_uverbs_alloc_pd(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG out_len)
{
    if (out_len < 4) return -28;
    UCHAR cmd[8];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    const ULONG64 response = uv_get64(cmd);
    ib_udata udata = _Udata(in, in_len, sizeof(cmd), response, out_len, 4);
    // The record is made before the provider is asked, so running out of memory here leaves
    // nothing to undo on the device.
    ib_uobject* uobj = _NewUobj(sizeof(ib_uobject), kPdTag, 0, file->ucontext);
    if (uobj == NULL) return -12;
    ib_device* ibdev = _Dev(file);
    ib_pd* pd = ibdev->alloc_pd(ibdev, file->ucontext, &udata);
    if (IS_ERR(pd)) {
        uobj_put(uobj);
        return PTR_ERR(pd);
    }
    pd->device = ibdev;
    pd->uobject = uobj;
    // usecnt counts the objects built on this PD; the creation of regions, SRQs and QPs in this
    // code raises it.
    pd->usecnt = 0;
    uobj->object = pd;
    ULONG handle = 0;
    ret = _AddAndAnswer(&ib_uverbs_pd_idr, uobj, response, &handle, 1);
    // No other thread can hold the PD yet, as its record was never live. The kernel object goes
    // first, then uobj_put unlocks the record and drops its only owner's reference.
    if (ret != 0) {
        (void)ib_dealloc_pd(pd);
        uobj_put(uobj);
        return ret;
    }
    _Publish(file, uobj, &file->ucontext->pd_list);
    return (LONG)in_len;
}

namespace {

// The destroy commands' shared steps for the kinds without extra cleanup.
LONG _DestroySimple(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, idr* map, int (*verb)(PVOID))
{
    UCHAR cmd[4];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    ib_uobject* uobj = uobj_get_locked(map, (int)uv_get32(cmd), file->ucontext);
    if (uobj == NULL) return -22;
    // Runs under the record's lock, so a command using the object has finished and a new one
    // waits.
    ret = verb(uobj->object);
    // Cleared before the unlock so that waiting threads find a dead object. When the verb refuses,
    // live stays 1 and the handle, list entry and creation's reference remain, so the caller can
    // try again later.
    if (ret == 0) uobj->live = 0;
    _Unlock(uobj);
    if (ret != 0) {
        kref_put(&uobj->ref, _ReleaseUobj);
        return ret;
    }
    // The thread that saw the verb succeed is the only one to reach this point for the object,
    // since later ones fail on live. That makes it right to drop the creation's reference as well
    // as the lookup's below.
    uobj_idr_remove(map, uobj);
    _Unlink(file, uobj);
    kref_put(&uobj->ref, _ReleaseUobj);  // the lookup's
    kref_put(&uobj->ref, _ReleaseUobj);  // the creation's
    return (LONG)in_len;
}

// These give each verb the one signature _DestroySimple calls. Casting the function pointers
// instead would be undefined behaviour.
int _DeallocPd(PVOID o) { return ib_dealloc_pd((ib_pd*)o); }
int _DestroyAh(PVOID o) { return ib_destroy_ah((ib_ah*)o); }
int _DeallocMw(PVOID o) { return ib_dealloc_mw((ib_mw*)o); }

}  // namespace

LONG ib_uverbs_dealloc_pd(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG)
{
    return _DestroySimple(file, in, in_len, &ib_uverbs_pd_idr, _DeallocPd);
}

LONG ib_uverbs_create_ah(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG out_len)
{
    if (out_len < 4) return -28;
    // The layout is response address at 0, user handle at 8, PD handle at 16 and the address
    // vector at 24, whose last byte read is 24 + 30 = 54.
    UCHAR cmd[56];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    const ULONG64 response = uv_get64(cmd);
    ib_uobject* uobj = _NewUobj(sizeof(ib_uobject), kAhTag, uv_get64(cmd + 8), file->ucontext);
    if (uobj == NULL) return -12;
    // The PD stays locked until the AH is created and answered, so it cannot be deallocated under
    // the creation. Each exit from here on must release it.
    ib_pd* pd = _GetPd(file, uv_get32(cmd + 16));
    if (pd == NULL) {
        uobj_put(uobj);
        return -22;
    }
    ib_ah_attr attr;
    _GetAhAttr(&attr, cmd + 24);
    ib_ah* ah = ib_create_ah(pd, &attr);
    if (IS_ERR(ah)) {
        uobj_put_object(_PdU(pd));
        uobj_put(uobj);
        return PTR_ERR(ah);
    }
    ah->uobject = uobj;
    uobj->object = ah;
    ULONG handle = 0;
    ret = _AddAndAnswer(&ib_uverbs_ah_idr, uobj, response, &handle, 1);
    if (ret != 0) {
        (void)ib_destroy_ah(ah);
        uobj_put_object(_PdU(pd));
        uobj_put(uobj);
        return ret;
    }
    uobj_put_object(_PdU(pd));
    _Publish(file, uobj, &file->ucontext->ah_list);
    return (LONG)in_len;
}

// Takes an untyped pointer because the uobject member of a PD, CQ, QP or SRQ may point at a larger
// record; the cast is valid since the ib_uobject is at its start.
void uobj_put_object(PVOID uobject) { uobj_put((ib_uobject*)uobject); }

LONG ib_uverbs_destroy_ah(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG)
{
    return _DestroySimple(file, in, in_len, &ib_uverbs_ah_idr, _DestroyAh);
}

LONG ib_uverbs_reg_mr(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG out_len)
{
    if (out_len < 12) return -28;
    UCHAR cmd[40];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    const ULONG64 response = uv_get64(cmd);
    const ULONG64 start = uv_get64(cmd + 8);
    const ULONG64 length = uv_get64(cmd + 16);
    const ULONG64 hca_va = uv_get64(cmd + 24);
    const ULONG access = uv_get32(cmd + 36);
    // Pages are mapped whole, so both addresses must have the same offset in their page. A start
    // of 0x12345678 goes with an hca_va of 0x40000678, both at 0x678, but not with 0x40000000.
    if ((start & 0xfff) != (hca_va & 0xfff)) return -22;
    // A region that others may change must be writable locally too. IB_ACCESS_REMOTE_WRITE alone,
    // or the 8 bit alone, gives -22; either together with IB_ACCESS_LOCAL_WRITE passes.
    if ((access & (IB_ACCESS_REMOTE_WRITE | 8)) != 0 && (access & IB_ACCESS_LOCAL_WRITE) == 0) return -22;
    auto* umr = (ib_umr_object*)_NewUobj(sizeof(ib_umr_object), kMrTag, 0, file->ucontext);
    if (umr == NULL) return -12;
    ib_device* ibdev = _Dev(file);
    // Pages are pinned for reading only when access is 0 or nothing but IB_ACCESS_REMOTE_READ. Any
    // other bit, such as IB_ACCESS_LOCAL_WRITE, asks for writable pages.
    const ULONG writable = (access & ~(ULONG)IB_ACCESS_REMOTE_READ) != 0 ? 1 : 0;
    // Pins the caller's pages before the PD is looked up, so the PD is not locked during what can
    // be long work. From here on each failure must also release the pages.
    ret = ib_umem_get(ibdev, &umr->umem, start, length, writable);
    if (ret != 0) {
        uobj_put(&umr->uobject);
        return ret;
    }
    // The region is addressed from hca_va, which may differ from start in everything except the
    // page offset.
    umr->umem.virt_base = hca_va;
    ib_pd* pd = _GetPd(file, uv_get32(cmd + 32));
    if (pd == NULL) {
        ib_umem_release(ibdev, &umr->umem);
        uobj_put(&umr->uobject);
        return -22;
    }
    ib_udata udata = _Udata(in, in_len, sizeof(cmd), response, out_len, 12);
    ib_mr* mr = ibdev->reg_user_mr(pd, &umr->umem, (int)access, &udata);
    if (IS_ERR(mr)) {
        // The creation is undone step by step: the PD is unlocked, the pages are unpinned, and the
        // record goes last because umem lies inside it.
        uobj_put_object(_PdU(pd));
        ib_umem_release(ibdev, &umr->umem);
        uobj_put(&umr->uobject);
        return PTR_ERR(mr);
    }
    mr->device = ibdev;
    mr->pd = pd;
    mr->uobject = umr;
    mr->usecnt = 0;
    // Counts the region as a user of the PD. The increment is interlocked since other paths may
    // change the count without the PD's lock.
    InterlockedIncrement(&pd->usecnt);
    umr->uobject.object = mr;
    ULONG resp[3] = {0, mr->lkey, mr->rkey};
    ret = _AddAndAnswer(&ib_uverbs_mr_idr, &umr->uobject, response, resp, 3);
    if (ret != 0) {
        // The result matters here, unlike in most failed creations: it decides whether the pages
        // may be unpinned.
        const int dereg = ib_dereg_mr(mr);
        uobj_put_object(_PdU(pd));
        if (dereg != 0) {
            // The device may still reach the pages: they stay pinned, with the region,
            // on the context's list (under no handle) for its end to try again.
            umr->uobject.id = -1;
            KeWaitForSingleObject(&file->mutex, Executive, KernelMode, FALSE, NULL);
            InsertTailList(&file->ucontext->mr_list, &umr->uobject.list);
            KeReleaseMutex(&file->mutex, FALSE);
            // live stays 0 and the creation's reference is kept. No command can reach the record,
            // and _Drain is what finally ends it.
            _Unlock(&umr->uobject);
            return ret;
        }
        // The device has given the region up, so it no longer reaches the pages and they can be
        // unpinned.
        ib_umem_release(ibdev, &umr->umem);
        uobj_put(&umr->uobject);
        return ret;
    }
    uobj_put_object(_PdU(pd));
    _Publish(file, &umr->uobject, &file->ucontext->mr_list);
    return (LONG)in_len;
}

// Follows the steps of _DestroySimple, but needs its own body because the pinned pages must be
// released between the device's part and the end of the record.
LONG ib_uverbs_dereg_mr(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG)
{
    UCHAR cmd[4];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    ib_uobject* uobj = uobj_get_locked(&ib_uverbs_mr_idr, (int)uv_get32(cmd), file->ucontext);
    if (uobj == NULL) return -22;
    ret = ib_dereg_mr((ib_mr*)uobj->object);
    if (ret == 0) uobj->live = 0;
    _Unlock(uobj);
    if (ret != 0) {
        kref_put(&uobj->ref, _ReleaseUobj);
        return ret;
    }
    uobj_idr_remove(&ib_uverbs_mr_idr, uobj);
    _Unlink(file, uobj);
    // Comes after a successful ib_dereg_mr, or the device could still write to pages that were
    // given back. It comes before the puts because umem is part of the record.
    ib_umem_release(_Dev(file), &((ib_umr_object*)uobj)->umem);
    kref_put(&uobj->ref, _ReleaseUobj);
    kref_put(&uobj->ref, _ReleaseUobj);
    return (LONG)in_len;
}

LONG ib_uverbs_alloc_mw(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG out_len)
{
    if (out_len < 8) return -28;
    UCHAR cmd[16];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    const ULONG64 response = uv_get64(cmd);
    ib_uobject* uobj = _NewUobj(sizeof(ib_uobject), kMwTag, 0, file->ucontext);
    if (uobj == NULL) return -12;
    ib_pd* pd = _GetPd(file, uv_get32(cmd + 8));
    if (pd == NULL) {
        uobj_put(uobj);
        return -22;
    }
    // The PD is locked here and stays so until the answer is written or the window is undone.
    ib_mw* mw = ib_alloc_mw(pd);
    if (IS_ERR(mw)) {
        uobj_put_object(_PdU(pd));
        uobj_put(uobj);
        return PTR_ERR(mw);
    }
    mw->uobject = uobj;
    uobj->object = mw;
    ULONG resp[2] = {0, mw->rkey};
    ret = _AddAndAnswer(&ib_uverbs_mw_idr, uobj, response, resp, 2);
    if (ret != 0) {
        // The PD is still locked during this undo. A failure is kept apart from the answer's
        // error: ret, the -14 or table error, is what the caller gets either way.
        const int dealloc = ib_dealloc_mw(mw);
        uobj_put_object(_PdU(pd));
        if (dealloc != 0) {
            // The device keeps the window and its hold on the PD: it stays, under no
            // handle, on the context's list for its end to try again and give it up.
            uobj->id = -1;
            KeWaitForSingleObject(&file->mutex, Executive, KernelMode, FALSE, NULL);
            InsertTailList(&file->ucontext->mw_list, &uobj->list);
            KeReleaseMutex(&file->mutex, FALSE);
            _Unlock(uobj);
            return ret;
        }
        uobj_put(uobj);
        return ret;
    }
    uobj_put_object(_PdU(pd));
    _Publish(file, uobj, &file->ucontext->mw_list);
    return (LONG)in_len;
}

LONG ib_uverbs_dealloc_mw(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG)
{
    return _DestroySimple(file, in, in_len, &ib_uverbs_mw_idr, _DeallocMw);
}

LONG ib_uverbs_create_comp_channel(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG out_len)
{
    if (out_len < 8) return -28;
    UCHAR cmd[8];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    // The 0 asks for a completion channel. The event record is not needed here, so no pointer is
    // passed for it.
    ib_file* filp = ib_uverbs_alloc_event_file(file, 0, NULL);
    if (filp == NULL) return -12;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "allocated %p -> %u", filp, (ULONG)filp->key);
    // A channel is named by its file's key and not by an id table entry. ib_uverbs_create_cq takes
    // this same 64-bit value to find the channel again.
    ULONG64 handle = filp->key;
    if (_CopyOut(uv_get64(cmd), &handle, 8) != 0) {
        // Closes the channel again, since the caller never learnt the key it would need to do so
        // itself.
        _fput(filp);
        return -14;
    }
    return (LONG)in_len;
}

LONG ib_uverbs_create_cq(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG out_len)
{
    if (out_len < 8) return -28;
    UCHAR cmd[32];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    const ULONG64 response = uv_get64(cmd);
    // Vectors run from 0 to num_comp_vectors - 1. With 4 of them, 3 passes while 4 is refused, and
    // 0xffffffff is refused as -1.
    if ((int)uv_get32(cmd + 20) < 0 || (int)uv_get32(cmd + 20) >= file->device->num_comp_vectors) return -22;
    ib_uverbs_event_file* channel = NULL;
    // A zero key means a CQ without a channel; a nonzero key that names no channel is an error
    // rather than being ignored.
    if (uv_get64(cmd + 24) != 0) {
        channel = ib_uverbs_lookup_comp_file(uv_get64(cmd + 24), file);
        if (channel == NULL) return -22;
    }
    auto* ucq = (ib_ucq_object*)_NewUobj(sizeof(ib_ucq_object), kCqTag, uv_get64(cmd + 8), file->ucontext);
    if (ucq == NULL) {
        // There is no CQ record yet, so the channel is put directly. The later failures pass it to
        // ib_uverbs_release_ucq instead, and must not do both.
        if (channel != NULL) ib_uverbs_put_event_file(channel);
        return -12;
    }
    ucq->uverbs_file = file;
    // Both event lists are made valid before the first path that can hand the record to
    // ib_uverbs_release_ucq.
    InitializeListHead(&ucq->comp_list);
    InitializeListHead(&ucq->async_list);
    ib_device* ibdev = _Dev(file);
    ib_udata udata = _Udata(in, in_len, sizeof(cmd), response, out_len, 8);
    ib_cq* cq = ibdev->create_cq(ibdev, (int)uv_get32(cmd + 16), (int)uv_get32(cmd + 20), file->ucontext, &udata);
    if (IS_ERR(cq)) {
        ib_uverbs_release_ucq(file, channel, ucq);
        uobj_put(&ucq->uobject);
        return PTR_ERR(cq);
    }
    cq->device = ibdev;
    cq->uobject = ucq;
    cq->comp_handler = ib_uverbs_comp_handler;
    cq->event_handler = ib_uverbs_cq_event_handler;
    // The CQ carries its channel, or NULL. Destruction and context teardown read it back from here
    // to release it.
    cq->cq_context = channel;
    cq->usecnt = 0;
    ucq->uobject.object = cq;
    // The second word is the size the CQ really has, taken from the CQ after its creation, and may
    // differ from the number asked for.
    ULONG resp[2] = {0, cq->cqe};
    ret = _AddAndAnswer(&ib_uverbs_cq_idr, &ucq->uobject, response, resp, 2);
    if (ret != 0) {
        (void)ib_destroy_cq(cq);
        ib_uverbs_release_ucq(file, channel, ucq);
        uobj_put(&ucq->uobject);
        return ret;
    }
    _Publish(file, &ucq->uobject, &file->ucontext->cq_list);
    return (LONG)in_len;
}

LONG ib_uverbs_resize_cq(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG out_len)
{
    UCHAR cmd[16];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    const ULONG64 response = uv_get64(cmd);
    ib_cq* cq = _GetCq(file, uv_get32(cmd + 8));
    if (cq == NULL) return -22;
    // The provider's output starts behind an 8-byte fixed answer, although only the first 4 bytes
    // of that answer are written here.
    ib_udata udata = _Udata(in, in_len, sizeof(cmd), response, out_len, 8);
    ret = cq->device->resize_cq(cq, (int)uv_get32(cmd + 12), &udata);
    if (ret == 0) {
        ULONG cqe = cq->cqe;
        if (_CopyOut(response, &cqe, 4) != 0) ret = -14;
    }
    // Held until after the copy, so the size reported is the one this call set and not that of a
    // second resize.
    uobj_put_object(_CqU(cq));
    return ret != 0 ? ret : (LONG)in_len;
}

LONG ib_uverbs_destroy_cq(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG)
{
    UCHAR cmd[16];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    ib_uobject* uobj = uobj_get_locked(&ib_uverbs_cq_idr, (int)uv_get32(cmd + 8), file->ucontext);
    if (uobj == NULL) return -22;
    auto* cq = (ib_cq*)uobj->object;
    // Read before the CQ is destroyed, because the cq memory must not be touched after a
    // successful ib_destroy_cq.
    auto* channel = (ib_uverbs_event_file*)cq->cq_context;
    ret = ib_destroy_cq(cq);
    if (ret == 0) uobj->live = 0;
    _Unlock(uobj);
    if (ret != 0) {
        kref_put(&uobj->ref, _ReleaseUobj);
        return ret;
    }
    uobj_idr_remove(&ib_uverbs_cq_idr, uobj);
    _Unlink(file, uobj);
    auto* ucq = (ib_ucq_object*)uobj;
    ib_uverbs_release_ucq(file, channel, ucq);
    // The counts are in the record, so they are copied out while its references still keep it in
    // memory.
    ULONG resp[2] = {ucq->comp_events_reported, ucq->async_events_reported};
    kref_put(&uobj->ref, _ReleaseUobj);
    kref_put(&uobj->ref, _ReleaseUobj);
    // The CQ is gone by now whatever this copy does: a fault returns -14 but does not bring the
    // handle back.
    return _CopyOut(uv_get64(cmd), resp, sizeof(resp)) != 0 ? -14 : (LONG)in_len;
}

LONG ib_uverbs_create_qp(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG out_len)
{
    if (out_len < 32) return -28;
    UCHAR cmd[56];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    const ULONG64 response = uv_get64(cmd);
    auto* uqp = (ib_uqp_object*)_NewUobj(sizeof(ib_uqp_object), kQpTag, uv_get64(cmd + 8), file->ucontext);
    if (uqp == NULL) return -12;
    // Set before any exit, since the record is used as soon as it is published and its multicast
    // list is tested at destruction.
    InitializeListHead(&uqp->uevent.event_list);
    InitializeListHead(&uqp->mcast_list);
    const ULONG scq_h = uv_get32(cmd + 20);
    const ULONG rcq_h = uv_get32(cmd + 24);
    // Objects are locked in one order, whatever the command names: SRQ, PD, then the
    // CQs by handle. Two creates naming two CQs crosswise would otherwise each hold one
    // and wait for the other for good (and the device's removal behind them).
    ib_srq* srq = cmd[54] != 0 ? _GetSrq(file, uv_get32(cmd + 28)) : NULL;
    ib_pd* pd = _GetPd(file, uv_get32(cmd + 16));
    // With scq_h 7 and rcq_h 3, low_h is 3, so CQ 3 is locked first and CQ 7 second. As low_h is
    // not scq_h, scq then takes high, CQ 7, and rcq takes low, CQ 3.
    const ULONG low_h = scq_h <= rcq_h ? scq_h : rcq_h;
    ib_cq* low = _GetCq(file, low_h);
    // One CQ may serve both directions. Looking it up twice would wait for a lock this thread
    // already holds, so the first result is used again.
    ib_cq* high = rcq_h == scq_h ? low : _GetCq(file, low_h == scq_h ? rcq_h : scq_h);
    ib_cq* scq = low_h == scq_h ? low : high;
    ib_cq* rcq = low_h == scq_h ? high : low;
    ib_qp* qp = NULL;
    ib_qp_init_attr attr = {};
    // The test waits until all lookups are done. Some may have succeeded, and the code at put
    // releases exactly those that did.
    if (pd == NULL || scq == NULL || rcq == NULL || (cmd[54] != 0 && srq == NULL)) {
        ret = -22;
        goto put;
    }
    attr.event_handler = ib_uverbs_qp_event_handler;
    attr.qp_context = file;
    attr.send_cq = scq;
    attr.recv_cq = rcq;
    attr.srq = srq;
    attr.cap.max_send_wr = uv_get32(cmd + 32);
    attr.cap.max_recv_wr = uv_get32(cmd + 36);
    attr.cap.max_send_sge = uv_get32(cmd + 40);
    attr.cap.max_recv_sge = uv_get32(cmd + 44);
    attr.cap.max_inline_data = uv_get32(cmd + 48);
    // The senses are opposite: a nonzero byte becomes 0 and a zero byte becomes 1.
    // ib_uverbs_query_qp turns the value back the same way.
    attr.sq_sig_type = cmd[52] != 0 ? 0 : 1;
    attr.qp_type = cmd[53];
    {
        // The block keeps udata out of the way of the jumps to put, which may not pass over an
        // initialised variable in the same scope. The answer below has a block for the same
        // reason.
        ib_udata udata = _Udata(in, in_len, sizeof(cmd), response, out_len, 32);
        qp = pd->device->create_qp(pd, &attr, &udata);
    }
    if (IS_ERR(qp)) {
        ret = PTR_ERR(qp);
        qp = NULL;
        goto put;
    }
    qp->device = pd->device;
    qp->pd = pd;
    qp->send_cq = scq;
    qp->recv_cq = rcq;
    qp->srq = srq;
    qp->uobject = uqp;
    qp->event_handler = attr.event_handler;
    qp->qp_context = attr.qp_context;
    qp->qp_type = attr.qp_type;
    // The QP counts once for each role. When one CQ serves both directions its usecnt rises by 2.
    InterlockedIncrement(&pd->usecnt);
    InterlockedIncrement(&scq->usecnt);
    InterlockedIncrement(&rcq->usecnt);
    if (srq != NULL) InterlockedIncrement(&srq->usecnt);
    uqp->uevent.uobject.object = qp;
    {
        // Eight words make the 32 bytes checked at the start. The capacities are read from attr
        // after the creation, so the provider's changes to them reach the caller.
        ULONG resp[8] = {0, qp->qp_num, attr.cap.max_send_wr, attr.cap.max_recv_wr,
                         attr.cap.max_send_sge, attr.cap.max_recv_sge, attr.cap.max_inline_data, 0};
        ret = _AddAndAnswer(&ib_uverbs_qp_idr, &uqp->uevent.uobject, response, resp, 8);
    }
    if (ret != 0) (void)ib_destroy_qp(qp);
// Success and failure both come through here, as the locks on the SRQ, PD and CQs are needed only
// while the QP is being built. ret tells the two apart afterwards.
put:
    if (srq != NULL) uobj_put_object(_SrqU(srq));
    if (pd != NULL) uobj_put_object(_PdU(pd));
    if (scq != NULL) uobj_put_object(_CqU(scq));
    // A shared CQ was locked once and must be released once. A second release would raise its
    // semaphore to 2 and let two threads in together, besides dropping a reference too many.
    if (rcq != NULL && rcq != scq) uobj_put_object(_CqU(rcq));
    if (ret != 0) {
        uobj_put(&uqp->uevent.uobject);
        return ret;
    }
    _Publish(file, &uqp->uevent.uobject, &file->ucontext->qp_list);
    return (LONG)in_len;
}

namespace {

void _PutPath(UCHAR* p) { RtlZeroMemory(p, 32); }

}  // namespace

LONG ib_uverbs_query_qp(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG)
{
    UCHAR cmd[16];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    // Both structures come from the pool and not the kernel stack. Each later exit must free both,
    // with the tag each was allocated under.
    auto* attr = (ib_qp_attr*)rdma_zalloc(sizeof(ib_qp_attr), kQueryAttrTag);
    auto* init = (ib_qp_init_attr*)rdma_zalloc(sizeof(ib_qp_init_attr), kQueryInitTag);
    if (attr == NULL || init == NULL) {
        rdma_free(attr, kQueryAttrTag);
        rdma_free(init, kQueryInitTag);
        return -12;
    }
    ib_qp* qp = uverbs_get_qp(file, uv_get32(cmd + 8));
    if (qp == NULL) {
        ret = -22;
    } else {
        ret = ib_query_qp(qp, attr, (int)uv_get32(cmd + 12), init);
        // Released as soon as the attributes are copied out of the QP; building and writing the
        // answer needs only the two local structures.
        uobj_put_object(qp->uobject);
    }
    if (ret == 0) {
        UCHAR resp[128] = {};
        // Paths: this transport has no address vectors of its own to report.
        _PutPath(resp);
        // The two path blocks fill bytes 0 to 63, so the capacities start at 64.
        _PutPath(resp + 32);
        uv_put32(resp + 64, init->cap.max_send_wr);
        uv_put32(resp + 68, init->cap.max_recv_wr);
        uv_put32(resp + 72, init->cap.max_send_sge);
        uv_put32(resp + 76, init->cap.max_recv_sge);
        uv_put32(resp + 80, init->cap.max_inline_data);
        uv_put32(resp + 88, attr->rq_psn);
        uv_put32(resp + 92, attr->sq_psn);
        uv_put32(resp + 100, attr->qp_access_flags);
        resp[108] = (UCHAR)attr->qp_state;
        resp[113] = attr->max_rd_atomic;
        resp[114] = attr->max_dest_rd_atomic;
        // Undoes the inversion made at creation: a stored 0 is reported as 1, anything else as 0.
        resp[122] = init->sq_sig_type == 0 ? 1 : 0;
        if (_CopyOut(uv_get64(cmd), resp, sizeof(resp)) != 0) ret = -14;
    }
    rdma_free(attr, kQueryAttrTag);
    rdma_free(init, kQueryInitTag);
    return ret != 0 ? ret : (LONG)in_len;
}

LONG ib_uverbs_modify_qp(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG)
{
    UCHAR cmd[112];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    auto* attr = (ib_qp_attr*)rdma_zalloc(sizeof(ib_qp_attr), kQpAttrTag);
    if (attr == NULL) return -12;
    ib_qp* qp = uverbs_get_qp(file, uv_get32(cmd + 64));
    if (qp == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "could not find QP %#lx associated with file %p\n",
                 (unsigned long)uv_get32(cmd + 64), file);
        rdma_free(attr, kQpAttrTag);
        return -22;
    }
    // Only the fields below are taken from the 112-byte command. Its first 64 bytes are not read,
    // and the attributes without a source stay zero from the allocation.
    attr->qp_state = cmd[96];
    attr->rq_psn = uv_get32(cmd + 76);
    attr->sq_psn = uv_get32(cmd + 80);
    attr->qp_access_flags = uv_get32(cmd + 88);
    attr->max_rd_atomic = cmd[101];
    attr->max_dest_rd_atomic = cmd[102];
    // There is no answer, so the provider gets a NULL output of length 0. Its input is what
    // follows the command: an in_len of 144 leaves 144 - 16 - 112 = 16 bytes.
    ib_udata udata = _Udata(in, in_len, sizeof(cmd), 0, 0, 0);
    // The mask at offset 68 goes to the provider beside the values, since a zero in attr alone
    // could not tell an unset field from one set to 0.
    ret = qp->device->modify_qp(qp, attr, (int)uv_get32(cmd + 68), &udata);
    uobj_put_object(qp->uobject);
    rdma_free(attr, kQpAttrTag);
    return ret != 0 ? ret : (LONG)in_len;
}

namespace {

// Empties the QP's multicast list for teardown. Each entry leaves the list before it is freed, and
// it is freed whatever the detach returns, so the loop ends even if the device refuses.
void _DetachAll(ib_uqp_object* uqp, ib_qp* qp)
{
    while (!IsListEmpty(&uqp->mcast_list)) {
        auto* m = CONTAINING_RECORD(RemoveHeadList(&uqp->mcast_list), ib_mcast_entry, list);
        (void)ib_detach_mcast(qp, &m->gid, m->lid);
        rdma_free(m, kMcastTag);
    }
}

}  // namespace

LONG ib_uverbs_destroy_qp(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG)
{
    UCHAR cmd[16];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    ib_uobject* uobj = uobj_get_locked(&ib_uverbs_qp_idr, (int)uv_get32(cmd + 8), file->ucontext);
    if (uobj == NULL) return -22;
    auto* uqp = (ib_uqp_object*)uobj;
    // A QP with groups attached is refused with -16, and the caller must detach them first. Only
    // context teardown detaches them by itself, through _DetachAll.
    if (!IsListEmpty(&uqp->mcast_list)) {
        uobj_put(uobj);
        return -16;
    }
    ret = ib_destroy_qp((ib_qp*)uobj->object);
    if (ret == 0) uobj->live = 0;
    _Unlock(uobj);
    if (ret != 0) {
        kref_put(&uobj->ref, _ReleaseUobj);
        return ret;
    }
    uobj_idr_remove(&ib_uverbs_qp_idr, uobj);
    _Unlink(file, uobj);
    ib_uverbs_release_uevent(file, &uqp->uevent);
    // Copied while the record is still referenced; the second put below may free it.
    ULONG reported = uqp->uevent.events_reported;
    kref_put(&uobj->ref, _ReleaseUobj);
    kref_put(&uobj->ref, _ReleaseUobj);
    return _CopyOut(uv_get64(cmd), &reported, 4) != 0 ? -14 : (LONG)in_len;
}

LONG ib_uverbs_attach_mcast(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG)
{
    UCHAR cmd[24];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    ib_qp* qp = uverbs_get_qp(file, uv_get32(cmd + 16));
    if (qp == NULL) return -22;
    auto* uqp = (ib_uqp_object*)qp->uobject;
    const USHORT lid = uv_get16(cmd + 20);
    // The QP's lock is held, so the list cannot change during the walk. A GID and LID pair already
    // in it counts as success without a second attach, which keeps each pair in the list at most
    // once.
    for (PLIST_ENTRY e = uqp->mcast_list.Flink; e != &uqp->mcast_list; e = e->Flink) {
        auto* m = CONTAINING_RECORD(e, ib_mcast_entry, list);
        if (m->lid == lid && RtlEqualMemory(m->gid.raw, cmd, 16)) {
            uobj_put_object(uqp);
            return (LONG)in_len;
        }
    }
    // Allocated before the attach. In the other order, running out of memory would leave the
    // device attached to a group that no list entry records.
    auto* m = (ib_mcast_entry*)rdma_zalloc(sizeof(ib_mcast_entry), kMcastTag);
    if (m == NULL) {
        uobj_put_object(uqp);
        return -12;
    }
    RtlCopyMemory(m->gid.raw, cmd, 16);
    m->lid = lid;
    ret = ib_attach_mcast(qp, &m->gid, lid);
    if (ret == 0)
        InsertTailList(&uqp->mcast_list, &m->list);
    else
        rdma_free(m, kMcastTag);
    uobj_put_object(uqp);
    return ret != 0 ? ret : (LONG)in_len;
}

LONG ib_uverbs_detach_mcast(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG)
{
    UCHAR cmd[24];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    ib_qp* qp = uverbs_get_qp(file, uv_get32(cmd + 16));
    if (qp == NULL) return -22;
    auto* uqp = (ib_uqp_object*)qp->uobject;
    ib_gid gid;
    RtlCopyMemory(gid.raw, cmd, 16);
    const USHORT lid = uv_get16(cmd + 20);
    // The device goes first. If it refuses, the entry stays, so teardown will still detach the
    // group.
    ret = ib_detach_mcast(qp, &gid, lid);
    if (ret == 0) {
        for (PLIST_ENTRY e = uqp->mcast_list.Flink; e != &uqp->mcast_list; e = e->Flink) {
            auto* m = CONTAINING_RECORD(e, ib_mcast_entry, list);
            if (m->lid == lid && RtlEqualMemory(m->gid.raw, gid.raw, 16)) {
                RemoveEntryList(e);
                rdma_free(m, kMcastTag);
                // The entry has just been freed, so the loop must not step on through it. Stopping
                // is enough because attach admits no duplicates.
                break;
            }
        }
    }
    uobj_put_object(uqp);
    return ret != 0 ? ret : (LONG)in_len;
}

LONG ib_uverbs_create_srq(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG out_len)
{
    if (out_len < 16) return -28;
    UCHAR cmd[32];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    const ULONG64 response = uv_get64(cmd);
    auto* usrq = (ib_usrq_object*)_NewUobj(sizeof(ib_usrq_object), kSrqTag, uv_get64(cmd + 8), file->ucontext);
    if (usrq == NULL) return -12;
    InitializeListHead(&usrq->event_list);
    ib_pd* pd = _GetPd(file, uv_get32(cmd + 16));
    if (pd == NULL) {
        uobj_put(&usrq->uobject);
        return -22;
    }
    ib_srq_init_attr attr = {};
    attr.event_handler = ib_uverbs_srq_event_handler;
    attr.srq_context = file;
    // The limits asked for go in through attr and the resulting ones are read from it again for
    // the answer, so the caller learns what it really got.
    attr.attr.max_wr = uv_get32(cmd + 20);
    attr.attr.max_sge = uv_get32(cmd + 24);
    attr.attr.srq_limit = uv_get32(cmd + 28);
    ib_udata udata = _Udata(in, in_len, sizeof(cmd), response, out_len, 16);
    ib_srq* srq = pd->device->create_srq(pd, &attr, &udata);
    if (IS_ERR(srq)) {
        uobj_put_object(_PdU(pd));
        uobj_put(&usrq->uobject);
        return PTR_ERR(srq);
    }
    srq->device = pd->device;
    srq->pd = pd;
    srq->uobject = usrq;
    srq->event_handler = attr.event_handler;
    srq->srq_context = attr.srq_context;
    srq->usecnt = 0;
    InterlockedIncrement(&pd->usecnt);
    usrq->uobject.object = srq;
    // Four words fill the 16 bytes promised by the length check; the last is a constant 0.
    ULONG resp[4] = {0, attr.attr.max_wr, attr.attr.max_sge, 0};
    ret = _AddAndAnswer(&ib_uverbs_srq_idr, &usrq->uobject, response, resp, 4);
    if (ret != 0) {
        (void)ib_destroy_srq(srq);
        // The PD is unlocked only after the SRQ built on it has been destroyed above.
        uobj_put_object(_PdU(pd));
        uobj_put(&usrq->uobject);
        return ret;
    }
    uobj_put_object(_PdU(pd));
    _Publish(file, &usrq->uobject, &file->ucontext->srq_list);
    return (LONG)in_len;
}

LONG ib_uverbs_modify_srq(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG)
{
    UCHAR cmd[16];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    // This command has no response address, so the handle is its first word and not at offset 8 as
    // in the query and destroy commands.
    ib_srq* srq = _GetSrq(file, uv_get32(cmd));
    if (srq == NULL) return -22;
    ib_srq_attr attr = {};
    attr.max_wr = uv_get32(cmd + 8);
    attr.srq_limit = uv_get32(cmd + 12);
    ib_udata udata = _Udata(in, in_len, sizeof(cmd), 0, 0, 0);
    ret = srq->device->modify_srq(srq, &attr, (int)uv_get32(cmd + 4), &udata);
    uobj_put_object(_SrqU(srq));
    return ret != 0 ? ret : (LONG)in_len;
}

LONG ib_uverbs_query_srq(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG out_len)
{
    if (out_len < 16) return -28;
    UCHAR cmd[16];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    ib_srq* srq = _GetSrq(file, uv_get32(cmd + 8));
    if (srq == NULL) return -22;
    ib_srq_attr attr = {};
    ret = ib_query_srq(srq, &attr);
    // attr holds a copy, so the SRQ is released before the result is even tested, and one call
    // covers both outcomes.
    uobj_put_object(_SrqU(srq));
    if (ret != 0) return ret;
    ULONG resp[4] = {attr.max_wr, attr.max_sge, attr.srq_limit, 0};
    return _CopyOut(uv_get64(cmd), resp, sizeof(resp)) != 0 ? -14 : (LONG)in_len;
}

LONG ib_uverbs_destroy_srq(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG)
{
    UCHAR cmd[16];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    ib_uobject* uobj = uobj_get_locked(&ib_uverbs_srq_idr, (int)uv_get32(cmd + 8), file->ucontext);
    if (uobj == NULL) return -22;
    ret = ib_destroy_srq((ib_srq*)uobj->object);
    if (ret == 0) uobj->live = 0;
    _Unlock(uobj);
    if (ret != 0) {
        kref_put(&uobj->ref, _ReleaseUobj);
        return ret;
    }
    uobj_idr_remove(&ib_uverbs_srq_idr, uobj);
    _Unlink(file, uobj);
    auto* usrq = (ib_usrq_object*)uobj;
    // Events are released before the count is read, and both need the record, so the two puts come
    // last.
    ib_uverbs_release_uevent(file, usrq);
    ULONG reported = usrq->events_reported;
    kref_put(&uobj->ref, _ReleaseUobj);
    kref_put(&uobj->ref, _ReleaseUobj);
    return _CopyOut(uv_get64(cmd), &reported, 4) != 0 ? -14 : (LONG)in_len;
}

// --- Context teardown.

namespace {

// Ends every object on one list. It takes neither the file's mutex nor the records' locks, so the
// caller must make sure that no command still runs on this context. The destroy callback ends the
// kernel object and its extras but must not free the record, which is done here.
void _Drain(LIST_ENTRY* list, idr* map, void (*destroy)(ib_uverbs_file*, ib_uobject*), ib_uverbs_file* file)
{
    while (!IsListEmpty(list)) {
        auto* uobj = CONTAINING_RECORD(RemoveHeadList(list), ib_uobject, list);
        if (uobj->id >= 0) uobj_idr_remove(map, uobj);  // a kept region has no handle
        destroy(file, uobj);
        // Whatever the count: nobody may use the object once its context is gone.
        rdma_free(uobj, uobj->tag);
    }
}

void _EndAh(ib_uverbs_file*, ib_uobject* u) { (void)ib_destroy_ah((ib_ah*)u->object); }
void _EndQp(ib_uverbs_file* f, ib_uobject* u)
{
    auto* uqp = (ib_uqp_object*)u;
    // The groups are detached while the QP still exists, as the detach needs it; then the QP goes,
    // and last the events queued for it.
    _DetachAll(uqp, (ib_qp*)u->object);
    (void)ib_destroy_qp((ib_qp*)u->object);
    ib_uverbs_release_uevent(f, &uqp->uevent);
}
void _EndCq(ib_uverbs_file* f, ib_uobject* u)
{
    auto* cq = (ib_cq*)u->object;
    // Read before the CQ is destroyed, as in ib_uverbs_destroy_cq.
    auto* channel = (ib_uverbs_event_file*)cq->cq_context;
    (void)ib_destroy_cq(cq);
    ib_uverbs_release_ucq(f, channel, (ib_ucq_object*)u);
}
void _EndSrq(ib_uverbs_file* f, ib_uobject* u)
{
    (void)ib_destroy_srq((ib_srq*)u->object);
    ib_uverbs_release_uevent(f, (ib_usrq_object*)u);
}
void _EndMw(ib_uverbs_file*, ib_uobject* u)
{
    // A window the device will not take back (the adapter did not answer) is the device's
    // from now on, as a region is: it frees it at its end, so that the PD can go.
    auto* mw = (ib_mw*)u->object;
    // This is the last try. It also covers the windows ib_uverbs_alloc_mw left on the list without
    // a handle.
    const int ret = ib_dealloc_mw(mw);
    if (ret != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "uverbs: a window the device would not take back (%d) "
                 "ends with its context", ret);
        ib_abandon_mw(mw);
    }
}
void _EndMr(ib_uverbs_file* f, ib_uobject* u)
{
    // The pages cannot outlive the context: its process may be ending, and a process
    // must not end with pages locked. A region the device will not take back is the
    // device's from now on (it frees it at its end), so that the PD can go.
    auto* mr = (ib_mr*)u->object;
    const int ret = ib_dereg_mr(mr);
    if (ret != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "uverbs: a region the device would not take back (%d) "
                 "ends with its context", ret);
        ib_abandon_mr(mr);
    }
    // Reached whether the region was taken back or abandoned, so the pages are unpinned in both
    // cases.
    ib_umem_release(f->device->ib_dev, &((ib_umr_object*)u)->umem);
}
void _EndPd(ib_uverbs_file*, ib_uobject* u) { (void)ib_dealloc_pd((ib_pd*)u->object); }

}  // namespace

// Ends all of a context's objects and then the context, which is invalid afterwards. NULL, for a
// file that never got a context, does nothing.
void ib_uverbs_cleanup_ucontext(ib_uverbs_file* file, ib_ucontext* context)
{
    if (context == NULL) return;
    // The order follows who uses whom. QPs go before the CQs and SRQs they count on, windows
    // before regions, and PDs last because regions, SRQs and QPs raise their usecnt. A new kind of
    // object must be drained before everything it refers to.
    _Drain(&context->ah_list, &ib_uverbs_ah_idr, _EndAh, file);
    _Drain(&context->qp_list, &ib_uverbs_qp_idr, _EndQp, file);
    _Drain(&context->cq_list, &ib_uverbs_cq_idr, _EndCq, file);
    _Drain(&context->srq_list, &ib_uverbs_srq_idr, _EndSrq, file);
    _Drain(&context->mw_list, &ib_uverbs_mw_idr, _EndMw, file);
    _Drain(&context->mr_list, &ib_uverbs_mr_idr, _EndMr, file);
    _Drain(&context->pd_list, &ib_uverbs_pd_idr, _EndPd, file);
    context->device->dealloc_ucontext(context);
}
