// Memory registration: TPT entries and page lists in adapter memory, and the memory
// verbs.
#include "nic/trace_log.h"

#include "iwarp/mem.h"

#include <g7_rdma_formats.h>

#include "iwarp/adapter_access.h"
#include "iwarp/ofld_send.h"
#include "iwarp/device.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/provider_verbs.h"
#include "iwarp/qp.h"
#include "iwarp/raw_qp.h"
#include "iwarp/wait.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"
#include "rdma/mem.h"
#include "rdma/skb.h"
#include "rdma/sync.h"
#include "uverbs/dma_map.h"
#include "uverbs/umem.h"

LONG xriw_dma_writes_enabled = 1;
ULONG xriw_inline_write_threshold = 128;

namespace {

constexpr const char* kDevName = "xriw";

constexpr ULONG kDsglWrTag = RDMA_TAG("mm01");
constexpr ULONG kDmaSourceTag = RDMA_TAG("mm21");
constexpr ULONG kInlineWrTag = RDMA_TAG("mm02");
constexpr ULONG kPhysPageListTag = RDMA_TAG("mm03");
constexpr ULONG kUserPageListTag = RDMA_TAG("mm04");
constexpr ULONG kPhysMrTag = RDMA_TAG("mm05");
constexpr ULONG kDmaMrTag = RDMA_TAG("mm06");
constexpr ULONG kUserMrTag = RDMA_TAG("mm07");
constexpr ULONG kMwTag = RDMA_TAG("mm08");
constexpr ULONG kFastRegMrTag = RDMA_TAG("mm09");
constexpr ULONG kFastRegPageListTag = RDMA_TAG("mm10");
// Deregistration message buffers, and their spare packet contexts (the same order:
// physical, DMA, user, window, fast-register).
constexpr ULONG kPhysMrBufTag = RDMA_TAG("mm11");
constexpr ULONG kDmaMrBufTag = RDMA_TAG("mm12");
constexpr ULONG kUserMrBufTag = RDMA_TAG("mm13");
constexpr ULONG kMwBufTag = RDMA_TAG("mm14");
constexpr ULONG kFastRegBufTag = RDMA_TAG("mm15");
constexpr ULONG kPhysMrSpareTag = RDMA_TAG("mm16");
constexpr ULONG kDmaMrSpareTag = RDMA_TAG("mm17");
constexpr ULONG kUserMrSpareTag = RDMA_TAG("mm18");
constexpr ULONG kMwSpareTag = RDMA_TAG("mm19");
constexpr ULONG kFastRegSpareTag = RDMA_TAG("mm20");

constexpr ULONG kMsgBufSize = 512;
constexpr ULONG kDmaSlice = 1024;
constexpr ULONG kUnit = G7NIC_ADAPTER_MEM_UNIT;
constexpr ULONG kStagBytes = G7NIC_TPT_ENTRY_SIZE;
constexpr ULONG kUserStageEntries = 512;  // one 4 KB staging page of addresses
constexpr int kDmaToDevice = 1;

// The key byte of every new stag comes from this counter, shared by all devices.
volatile LONG g_stag_key;

xriw_dev* _DevOf(ib_device* device) { return CONTAINING_RECORD(device, xriw_dev, ibdev); }

ULONG _PdId(ib_pd* pd) { return to_xriw_pd(pd)->pdid; }

// (flags << 2) & 7 | (flags >> 1) & 3 | local read.
ULONG _TptPerms(int access)
{
    const ULONG f = (ULONG)access;
    return ((f << 2) & 7) | ((f >> 1) & 3) | G7NIC_TPT_PERM_LOCAL_READ;
}

constexpr ULONG kAccessMwBind = 0x10;

BOOLEAN _IsG7OrG8(xriw_rdev* rdev)
{
    const UCHAR gen = rdev->lli.chip_version >> 4;
    return gen == 4 || gen == 5;
}

BOOLEAN _DsglCapable(xriw_rdev* rdev)
{
    // The adapter fetches adapter-memory data by DMA descriptor on a physical function;
    // a virtual function's requests travel through the PF-VF channel, which carries no
    // bus addresses of the guest.
    NicCtx* adapter = rdev->lli.adapter;
    return adapter != NULL && adapter->NicModeOps->IsVfMode == 0;
}

skb* _AllocMsg(ULONG tag) { return alloc_skb(kMsgBufSize, tag); }

pkt_ctx* _AllocSpare(ULONG tag) { return (pkt_ctx*)rdma_zalloc(sizeof(pkt_ctx), tag); }

void _FreeMsgAndSpare(skb* buf, pkt_ctx* spare)
{
    kfree_skb(buf);
    if (spare != NULL) ExFreePool(spare);
}

// A control-path request of `len` bytes in the given buffer or a new one (tag); NULL
// when none could be had (the spare is then freed as well).
PUCHAR _TakeRequest(skb** given, pkt_ctx** spare, ULONG len, ULONG tag, skb** out)
{
    skb* buf = *given;
    *given = NULL;
    if (buf == NULL) buf = alloc_skb(len, tag);
    if (buf == NULL) {
        if (*spare != NULL) ExFreePool(*spare);
        *spare = NULL;
        return NULL;
    }
    buf->len = 0;
    PUCHAR p = skb_put(buf, len);
    RtlZeroMemory(p, len);
    buf->queue = 1;  // the control queue
    *out = buf;
    return p;
}

int _Send(xriw_rdev* rdev, skb* buf, pkt_ctx** spare)
{
    pkt_ctx* s = *spare;
    *spare = NULL;
    return xriw_ofld_send(rdev, buf, s, NULL);
}

// Sends `len` bytes (zeros when data is NULL) at `addr` as inline chunks of at most 96
// bytes; with a `cookie` the last chunk asks for the adapter's answer under it.
// The given buffer and spare go with the first chunk.
int _SendInlineChunks(xriw_rdev* rdev, ULONG addr, ULONG len, const UCHAR* data, skb** buf, pkt_ctx** spare,
                      ULONG64 cookie)
{
    const ULONG chunks = (len + G7NIC_ULPTX_INLINE_CHUNK - 1) / G7NIC_ULPTX_INLINE_CHUNK;
    int rc = 0;
    for (ULONG i = 0; i < chunks && rc == 0; i++) {
        const ULONG c = i + 1 < chunks ? G7NIC_ULPTX_INLINE_CHUNK : len - i * G7NIC_ULPTX_INLINE_CHUNK;
        const ULONG padded = (c + kUnit - 1) / kUnit * kUnit;
        const ULONG L = G7UlptxInlineLength(c);
        const bool last = i + 1 == chunks;
        skb* req = NULL;
        PUCHAR p = _TakeRequest(buf, spare, L, kInlineWrTag, &req);
        if (p == NULL) return -RDMA_ENOMEM;
        G7PutBe32(p, G7NIC_ULPTX_WORD0 | (last && cookie != 0 ? G7NIC_RI_WR_REPLY : 0));
        G7PutBe32(p + 4, L / 16);
        if (last && cookie != 0) G7PutBe64(p + G7NIC_RI_WR_COOKIE, cookie);
        G7PutBe32(p + G7NIC_ULPTX_CMD, G7NIC_ULPTX_MEM_WRITE_INLINE);
        G7PutBe32(p + G7NIC_ULPTX_CMD_LEN16, (L - 16) / 16);
        G7PutBe32(p + G7NIC_ULPTX_LEN32, padded / kUnit);
        G7PutBe32(p + G7NIC_ULPTX_ADDR, (addr + i * (G7NIC_ULPTX_INLINE_CHUNK / kUnit)) & G7NIC_ULPTX_ADDR_MASK);
        G7PutBe32(p + G7NIC_ULPTX_SUBCMD, G7NIC_ULPTX_IMMEDIATE);
        G7PutBe32(p + G7NIC_ULPTX_DATA_LEN, padded);
        if (data != NULL) RtlCopyMemory(p + G7NIC_ULPTX_INLINE_DATA, data + i * G7NIC_ULPTX_INLINE_CHUNK, c);
        rc = _Send(rdev, req, spare);
    }
    return rc;
}

// Sends one DMA-descriptor write of `len` bytes (a multiple of 32) from bus address
// `bus` at `addr`; with `wr` it asks for the answer.
int _SendDmaSlice(xriw_rdev* rdev, ULONG addr, ULONG len, ULONG64 bus, skb** buf, pkt_ctx** spare,
                  ULONG64 cookie)
{
    skb* req = NULL;
    PUCHAR p = _TakeRequest(buf, spare, G7NIC_ULPTX_DSGL_SIZE, kDsglWrTag, &req);
    if (p == NULL) return -RDMA_ENOMEM;
    const ULONG iq = rdev->lli.rxq_ids != NULL ? rdev->lli.rxq_ids[0] : 0;
    G7PutBe32(p, G7NIC_ULPTX_WORD0 | (cookie != 0 ? G7NIC_RI_WR_REPLY : 0));
    G7PutBe32(p + 4, G7NIC_ULPTX_DSGL_SIZE / 16);
    if (cookie != 0) G7PutBe64(p + G7NIC_RI_WR_COOKIE, cookie);
    G7PutBe32(p + G7NIC_ULPTX_CMD,
              G7NIC_ULPTX_MEM_WRITE_DSGL | (iq & G7NIC_ULPTX_DSGL_IQ_MASK) << G7NIC_ULPTX_DSGL_IQ_SHIFT);
    G7PutBe32(p + G7NIC_ULPTX_CMD_LEN16, 2);
    G7PutBe32(p + G7NIC_ULPTX_LEN32, len / kUnit);
    G7PutBe32(p + G7NIC_ULPTX_ADDR, addr & G7NIC_ULPTX_ADDR_MASK);
    G7PutBe32(p + G7NIC_ULPTX_SUBCMD, G7NIC_ULPTX_DSGL_ONE);
    G7PutBe32(p + G7NIC_ULPTX_DATA_LEN, len);
    G7PutBe64(p + G7NIC_ULPTX_DSGL_ADDR, bus);
    return _Send(rdev, req, spare);
}

// Asks the adapter to answer on `wr` behind the requests already sent, and waits for the
// answer: the requests of the control queue are taken in order, so the answer says the
// adapter has read everything before it. The request rewrites the first unit of the
// data with what the first slice carried there. It cannot fail for memory: it is tried
// again each millisecond until it goes out, or the device stops or the adapter is known
// failed. TRUE once the adapter answered: it has read everything before.
BOOLEAN _FenceBehind(xriw_rdev* rdev, ULONG addr, const UCHAR* data, xriw_wait_record* wr, ULONG64 cookie)
{
    for (ULONG tries = 0;; tries++) {
        skb* buf = NULL;
        pkt_ctx* spare = NULL;
        if (_SendInlineChunks(rdev, addr, kUnit, data, &buf, &spare, cookie) == 0) {
            BOOLEAN answered = FALSE;
            (void)xriw_wait_for_reply(rdev, wr, 0, 0, "_xriw_write_mem_dma_aligned", &answered);
            return answered;
        }
        if ((InterlockedCompareExchange(&rdev->flags, 0, 0) & XRIW_RDEV_STOPPED) != 0) return FALSE;
        if (xriw_adapter_failed(rdev)) return FALSE;
        if (tries == 0) G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_NDK_QP, "%s: waiting to fence a failed write\n", kDevName);
        LARGE_INTEGER pause;
        pause.QuadPart = -10'000;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
}

// The source of a DMA write: a copy of the caller's data, mapped, that is the write's
// own, so that it can stay with the device (on its kept list) while the adapter may
// still read it: after a write the adapter never answered.
struct _DmaSource {
    xriw_db_held kept;  // kind XRIW_HELD_WRITE
    qviwarp_sge m;
    // The data follows, at the caller's offset in its page: the copy crosses page
    // boundaries where the caller's data does, and is sliced the same way.
};

_DmaSource* _AllocDmaSource(const UCHAR* caller_data, ULONG len, UCHAR** data)
{
    auto* s = (_DmaSource*)rdma_zalloc(sizeof(_DmaSource) + PAGE_SIZE + len, kDmaSourceTag);
    if (s == NULL) return NULL;
    const ULONG_PTR after = (ULONG_PTR)(s + 1);
    const ULONG_PTR want = (ULONG_PTR)caller_data % PAGE_SIZE;
    *data = (UCHAR*)(after + (want + PAGE_SIZE - after % PAGE_SIZE) % PAGE_SIZE);
    RtlCopyMemory(*data, caller_data, len);
    return s;
}

void _FreeDmaSource(xriw_rdev* rdev, _DmaSource* s)
{
    qviwarp_dma_unmap_buffer(tarnet_get_dma_handle(rdev->lli.adapter), &s->m, kDmaToDevice);
    rdma_free(s, kDmaSourceTag);
}

// The DMA form of a write: slices of at most 1024 bytes, each within one element of the
// buffer's list. A 32-byte unit that an element boundary cuts goes inline, as does the
// tail of at most the inline threshold. *sent tells whether any request went out (and
// with it the given buffer and spare): after that a failure cannot be retried inline.
int _xriw_write_mem_dma(xriw_rdev* rdev, ULONG addr, ULONG len, const UCHAR* caller_data, skb** buf, pkt_ctx** spare,
                        xriw_wait_record* wr, ULONG64 cookie, BOOLEAN* sent)
{
    *sent = FALSE;
    UCHAR* data = NULL;
    _DmaSource* source = _AllocDmaSource(caller_data, len, &data);
    if (source == NULL) return -1;
    // A non-paged buffer of more than one page is not contiguous in bus space: the list
    // has one element per physically contiguous run, and each is used as it is.
    vbd_dma_adapter_handle* device = tarnet_get_dma_handle(rdev->lli.adapter);
    qviwarp_sge& m = source->m;
    if (qviwarp_dma_map_buffer(device, (PVOID)data, len, kDmaToDevice, &m) == 0) {
        rdma_free(source, kDmaSourceTag);
        return -1;
    }
    *sent = TRUE;
    const ULONG addr0 = addr;
    BOOLEAN read_by_dma = FALSE;  // a slice the adapter reads from the mapping went out
    ULONG done = 0;
    ULONG element = 0;
    ULONG within = 0;  // bytes of the current element already written
    int rc = 0;
    while (rc == 0 && done < len) {
        const ULONG remaining = len - done;
        if (remaining <= xriw_inline_write_threshold) {
            rc = _SendInlineChunks(rdev, addr, remaining, data + done, buf, spare, cookie);
            done = len;
            break;
        }
        const SCATTER_GATHER_ELEMENT& e = m.sg_list->Elements[element];
        ULONG slice = remaining >= kDmaSlice ? kDmaSlice : remaining / kUnit * kUnit;
        const ULONG left = e.Length - within;
        if (slice > left) slice = left / kUnit * kUnit;
        ULONG step;
        if (slice == 0) {
            rc = _SendInlineChunks(rdev, addr, kUnit, data + done, buf, spare, 0);
            step = kUnit;
        } else {
            const bool last = slice == remaining;
            rc = _SendDmaSlice(rdev, addr, slice, (ULONG64)e.Address.QuadPart + within, buf, spare,
                               last ? cookie : 0);
            if (rc == 0) read_by_dma = TRUE;
            step = slice;
        }
        done += step;
        addr += step / kUnit;
        within += step;
        while (element < m.sg_list->NumberOfElements && within >= m.sg_list->Elements[element].Length) {
            within -= m.sg_list->Elements[element].Length;
            element++;
        }
    }
    BOOLEAN answered = TRUE;
    if (rc == 0) {
        rc = xriw_wait_for_reply(rdev, wr, 0, 0, "_xriw_write_mem_dma_aligned", &answered);
    } else if (read_by_dma) {
        // Slices before the failure are on their way: the buffer stays mapped until the
        // adapter has read them, which the answer to a request behind them tells.
        answered = _FenceBehind(rdev, addr0, data, wr, cookie);
    }
    if (answered) {
        _FreeDmaSource(rdev, source);
    } else {
        // Slices went out that the adapter may still carry out, whatever ended the write:
        // the caller keeps their target as it does for any write sent and unanswered.
        if (rc != 0 && read_by_dma) rc = -RDMA_ETIMEDOUT;
        // The adapter may read the slices yet: the source stays mapped until the device
        // ends.
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s: write at 0x%x unanswered, its source kept\n", kDevName,
                 addr0);
        xriw_dev* dev = CONTAINING_RECORD(rdev, xriw_dev, rdev);
        source->kept.kind = XRIW_HELD_WRITE;
        KIRQL irql;
        KeAcquireSpinLock(&dev->lock, &irql);
        InsertTailList(&dev->raw_kept, &source->kept.entry);
        KeReleaseSpinLock(&dev->lock, irql);
    }
    return rc;
}

int _xriw_write_mem_inline(xriw_rdev* rdev, ULONG addr, ULONG len, const UCHAR* data, skb** buf, pkt_ctx** spare,
                           xriw_wait_record* wr, ULONG64 cookie)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s addr 0x%x len %u\n", __func__, addr, len);
    int rc = _SendInlineChunks(rdev, addr, len, data, buf, spare, cookie);
    if (rc == 0) rc = xriw_wait_for_reply(rdev, wr, 0, 0, "_xriw_write_mem_inline");
    return rc;
}

void _StatsStag(xriw_rdev* rdev, LONG bytes)
{
    xriw_resource_stats* stats = rdev->stats;
    if (stats == NULL) return;
    mutex_acquire(&stats->lock);
    if (bytes > 0) {
        stats->stag.cur += (ULONG64)bytes;
        if (stats->stag.cur > stats->stag.max) stats->stag.max = stats->stag.cur;
    } else if (bytes < 0) {
        stats->stag.cur -= (ULONG64)(-bytes);
    } else {
        stats->stag.fail++;
    }
    mutex_release(&stats->lock);
}

ULONG _StagBase(xriw_rdev* rdev) { return rdev->lli.stag_offset / kStagBytes; }

// A stopped device reads no entry any more; a failed one answers no write, takes no new
// entry and never will: a region's stag and page list cannot be given to another, and
// its deregistration gives the record back rather than fail for good (its consumer must
// be able to end).
BOOLEAN _Stopped(xriw_rdev* rdev)
{
    return (InterlockedCompareExchange(&rdev->flags, 0, 0) & XRIW_RDEV_STOPPED) != 0 || xriw_adapter_failed(rdev);
}

int _alloc_pbl(xriw_rdev* rdev, xriw_tpt_attributes* attr, ULONG entries)
{
    const ULONG addr = rdev->lli.adapter->IwarpModeOps->pblpool_alloc(rdev, entries * G7NIC_PBL_ENTRY_SIZE);
    if (addr == 0) return -RDMA_ENOMEM;
    attr->pbl_addr = addr;
    attr->pbl_size = entries;
    return 0;
}

void _free_pbl(xriw_rdev* rdev, xriw_tpt_attributes* attr)
{
    if (attr->pbl_size == 0) return;
    rdev->lli.adapter->IwarpModeOps->pblpool_free(rdev, attr->pbl_addr, attr->pbl_size * G7NIC_PBL_ENTRY_SIZE);
    attr->pbl_addr = 0;
    attr->pbl_size = 0;
}

void _FreeMr(xriw_mr* mr, ULONG tag)
{
    _FreeMsgAndSpare(mr->dereg_skb, mr->dereg_pkt);
    rdma_free(mr, tag);
}

// A region record with its deregistration buffer and spare, or NULL.
xriw_mr* _AllocMr(xriw_dev* dev, ULONG tag, ULONG buf_tag, ULONG spare_tag)
{
    auto* mr = (xriw_mr*)rdma_zalloc(sizeof(xriw_mr), tag);
    if (mr == NULL) return NULL;
    mr->dev = dev;
    mr->tag = tag;
    mr->dereg_skb = _AllocMsg(buf_tag);
    mr->dereg_pkt = _AllocSpare(spare_tag);
    if (mr->dereg_skb == NULL || mr->dereg_pkt == NULL) {
        _FreeMr(mr, tag);
        return NULL;
    }
    return mr;
}

// Resets the entry with the region's kept buffer and spare (they are gone afterwards).
int _dereg_mem(xriw_rdev* rdev, xriw_mr* mr)
{
    ULONG stag = mr->attr.stag;
    skb* buf = mr->dereg_skb;
    pkt_ctx* spare = mr->dereg_pkt;
    mr->dereg_skb = NULL;
    mr->dereg_pkt = NULL;
    return write_tpt_entry(rdev, TRUE, &stag, 0, 0, 0, 0, FALSE, FALSE, 0, 0, 0, mr->attr.pbl_size, mr->attr.pbl_addr,
                           buf, spare);
}

int _finish_mem_reg(xriw_mr* mr, ULONG stag)
{
    mr->attr.flags |= XRIW_MR_VALID;
    mr->attr.stag = stag;
    mr->ibmr.lkey = stag;
    mr->ibmr.rkey = stag;
    const ULONG mmid = stag >> G7NIC_STAG_INDEX_SHIFT;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s mmid 0x%x mhp %p %#x\n", __func__, mmid, mr, stag);
    return insert_handle(mr->dev, &mr->dev->mmidr, mr, mmid);
}

// A new stag whose entry write was given up on stays with the device (write_tpt_entry
// kept *stag): the entry may still land naming the page list, whose range then stays the
// device's too, forgotten here so that the caller's cleanup leaves it.
static void _LeavePblWithStag(xriw_tpt_attributes* a, ULONG stag)
{
    if (stag == 0xffffffff) return;
    a->pbl_addr = 0;
    a->pbl_size = 0;
}

// Resets the entry of a region that could not be mapped. When the adapter did not take
// the reset, the entry may stay valid naming the page list: the stag stays with the
// device (write_tpt_entry kept it), and the page-list range too, forgotten here so that
// the caller's cleanup leaves it out of the pool.
static void _UnwindUnmappedEntry(xriw_rdev* rdev, xriw_mr* mr)
{
    if (_dereg_mem(rdev, mr) != 0 && !_Stopped(rdev)) _LeavePblWithStag(&mr->attr, mr->attr.stag);
}

int _register_mem(xriw_dev* dev, xriw_mr* mr, int shift)
{
    ULONG stag = 0xffffffff;
    xriw_tpt_attributes* a = &mr->attr;
    int rc = write_tpt_entry(&dev->rdev, FALSE, &stag, 1, a->pdid, XRIW_STAG_TYPE_NSMR, a->perms,
                             (a->flags & XRIW_MR_BIND_ENABLED) != 0, (a->flags & XRIW_MR_ZERO_BASED) != 0, a->va_fbo,
                             a->len, (ULONG)(shift - 12), a->pbl_size, a->pbl_addr, NULL, NULL);
    if (rc != 0) {
        _LeavePblWithStag(a, stag);
        return rc;
    }
    a->stag = stag;
    rc = _finish_mem_reg(mr, stag);
    if (rc != 0) _UnwindUnmappedEntry(&dev->rdev, mr);
    return rc;
}

void _SetMrFlags(xriw_tpt_attributes* a, int access, BOOLEAN zero_based, ULONG page_code)
{
    a->perms = _TptPerms(access);
    a->flags = (ULONG)XRIW_STAG_TYPE_NSMR << XRIW_MR_TYPE_SHIFT | (zero_based ? (ULONG)XRIW_MR_ZERO_BASED : 0u) |
               (((ULONG)access & kAccessMwBind) != 0 ? (ULONG)XRIW_MR_BIND_ENABLED : 0u) |
               (page_code << XRIW_MR_PAGE_SIZE_SHIFT & XRIW_MR_PAGE_SIZE_MASK);
}

// A region or window whose reset the adapter did not take stays as it was: back in the
// memory-id map, with a buffer and spare for the next attempt (taken when there is
// memory; the attempt allocates them otherwise). Windows share the map and the layout.
void _KeepForRetry(xriw_dev* dev, PVOID object, ULONG mmid, skb** buf, ULONG buf_tag, pkt_ctx** spare,
                   ULONG spare_tag)
{
    if (insert_handle(dev, &dev->mmidr, object, mmid) != 0)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s mmid 0x%x: not mapped again\n", kDevName, mmid);
    if (*buf == NULL) *buf = _AllocMsg(buf_tag);
    if (*spare == NULL) *spare = _AllocSpare(spare_tag);
}

// The caller may give a region or window kept for a retry up (its context ends, its PD
// closes): the device then frees it at its end, and the PD's id, which the entry still
// names, stays taken until then. Once per object.
void _KeepWithDevice(xriw_dev* dev, xriw_db_held* kept, ULONG kind, xriw_pd** kept_pd, ib_pd* pd)
{
    if (*kept_pd != NULL) return;
    *kept_pd = to_xriw_pd(pd);
    xriw_pd_hold(*kept_pd);
    kept->kind = kind;
    xriw_keep_raw_rings(dev, kept);
}

// A retry ended the entry: the device keeps the object no longer, nor its PD.
void _TakeBackFromDevice(xriw_dev* dev, xriw_db_held* kept, xriw_pd** kept_pd)
{
    if (*kept_pd == NULL) return;
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    RemoveEntryList(&kept->entry);
    KeReleaseSpinLock(&dev->lock, irql);
    xriw_pd_put(*kept_pd);
    *kept_pd = NULL;
}

}  // namespace

ULONG xriw_max_fastreg_pages(xriw_rdev* rdev)
{
    return _DsglCapable(rdev) && xriw_dma_writes_enabled != 0 ? 128 : 32;
}

BOOLEAN xriw_dsgl_capable(xriw_rdev* rdev) { return _DsglCapable(rdev); }

int word_first_set_bit(const ULONG* p)
{
    // The position of the lowest set bit of each byte value (1-based; 0 for 0).
    static constexpr UCHAR kFirstBit[256] = {
        0, 1, 2, 1, 3, 1, 2, 1, 4, 1, 2, 1, 3, 1, 2, 1, 5, 1, 2, 1, 3, 1, 2, 1, 4, 1, 2, 1, 3, 1, 2, 1,
        6, 1, 2, 1, 3, 1, 2, 1, 4, 1, 2, 1, 3, 1, 2, 1, 5, 1, 2, 1, 3, 1, 2, 1, 4, 1, 2, 1, 3, 1, 2, 1,
        7, 1, 2, 1, 3, 1, 2, 1, 4, 1, 2, 1, 3, 1, 2, 1, 5, 1, 2, 1, 3, 1, 2, 1, 4, 1, 2, 1, 3, 1, 2, 1,
        6, 1, 2, 1, 3, 1, 2, 1, 4, 1, 2, 1, 3, 1, 2, 1, 5, 1, 2, 1, 3, 1, 2, 1, 4, 1, 2, 1, 3, 1, 2, 1,
        8, 1, 2, 1, 3, 1, 2, 1, 4, 1, 2, 1, 3, 1, 2, 1, 5, 1, 2, 1, 3, 1, 2, 1, 4, 1, 2, 1, 3, 1, 2, 1,
        6, 1, 2, 1, 3, 1, 2, 1, 4, 1, 2, 1, 3, 1, 2, 1, 5, 1, 2, 1, 3, 1, 2, 1, 4, 1, 2, 1, 3, 1, 2, 1,
        7, 1, 2, 1, 3, 1, 2, 1, 4, 1, 2, 1, 3, 1, 2, 1, 5, 1, 2, 1, 3, 1, 2, 1, 4, 1, 2, 1, 3, 1, 2, 1,
        6, 1, 2, 1, 3, 1, 2, 1, 4, 1, 2, 1, 3, 1, 2, 1, 5, 1, 2, 1, 3, 1, 2, 1, 4, 1, 2, 1, 3, 1, 2, 1,
    };
    const ULONG w = *p;
    for (int byte = 0; byte < 4; byte++) {
        const UCHAR b = (UCHAR)(w >> (8 * byte));
        if (b != 0) return 8 * byte + kFirstBit[b];
    }
    return 0;
}

int write_adapter_mem(xriw_rdev* rdev, ULONG addr, ULONG len, const void* data, skb* buf, pkt_ctx* spare)
{
    xriw_wait_record wr;
    xriw_init_wait_record(&wr);
    // A write cannot fail for want of a reply record: a deregistration's reset must reach
    // the adapter before the memory behind the entry goes back to its owner. Only a
    // stopped device, which reads no entry any more, ends the wait.
    const ULONG64 cookie = xriw_wait_record_expect_or_stop(rdev, &wr);
    if (cookie == 0) {
        _FreeMsgAndSpare(buf, spare);
        return -RDMA_EIO;
    }
    int rc = 0;
    BOOLEAN written = FALSE;
    if (_DsglCapable(rdev) && xriw_dma_writes_enabled != 0 && len > xriw_inline_write_threshold && data != NULL) {
        BOOLEAN sent = FALSE;
        rc = _xriw_write_mem_dma(rdev, addr, len, (const UCHAR*)data, &buf, &spare, &wr, cookie, &sent);
        if (rc == 0 || sent) {
            // Once a request went out the given buffer and spare are gone, and the adapter
            // may hold part of the data: a failure now fails the write.
            written = TRUE;
            if (rc != 0) G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s: dma write failed %d\n", kDevName, rc);
        } else {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s: dma map failure (non fatal)\n", kDevName);
        }
    }
    if (!written) rc = _xriw_write_mem_inline(rdev, addr, len, (const UCHAR*)data, &buf, &spare, &wr, cookie);
    xriw_wait_record_forget(&wr);
    // Whatever a failure left unused.
    _FreeMsgAndSpare(buf, spare);
    return rc;
}

// A new stag or page list on a firmware silent for a few requests is refused at once, as
// creates are: each write given up on keeps its mapped source until the device ends, and
// registrations are open to any process. Resets still go out.
static BOOLEAN _RefuseNewWrite(xriw_rdev* rdev, const char* func)
{
    if (!xriw_refuse_create(rdev)) return FALSE;
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s: firmware silent, not written", func);
    return TRUE;
}

int write_tpt_entry(xriw_rdev* rdev, BOOLEAN reset, ULONG* stag, ULONG state, ULONG pdid, ULONG type, ULONG perms,
                    BOOLEAN bind_enabled, BOOLEAN zero_based, ULONG64 va, ULONG64 len, ULONG page_size_code,
                    ULONG pbl_size, ULONG pbl_addr, skb* buf, pkt_ctx* spare)
{
    // A reset goes on: on a stopped device it gives the stag back without a write.
    if (!reset && _Stopped(rdev)) {
        _FreeMsgAndSpare(buf, spare);
        return -RDMA_EIO;
    }
    ULONG index = *stag >> G7NIC_STAG_INDEX_SHIFT;
    const BOOLEAN new_stag = !reset && *stag == 0xffffffff;
    if (new_stag && _RefuseNewWrite(rdev, __func__)) {
        _FreeMsgAndSpare(buf, spare);
        return XRIW_WRITE_NOT_SENT;
    }
    if (new_stag) {
        const ULONG id = rdev->lli.adapter->IwarpModeOps->alloc_resource_id(rdev, &rdev->slot->tpt_table);
        if (id == 0) {
            _StatsStag(rdev, 0);
            _FreeMsgAndSpare(buf, spare);
            return -RDMA_ENOMEM;
        }
        index = id + _StagBase(rdev);
        _StatsStag(rdev, kStagBytes);
        const ULONG key = (ULONG)InterlockedIncrement(&g_stag_key) & G7NIC_STAG_KEY_MASK;
        *stag = index << G7NIC_STAG_INDEX_SHIFT | key;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s stag_state 0x%0x type 0x%0x pdid 0x%0x, stag_idx 0x%x\n",
             __func__, state, type, pdid, index);

    UCHAR entry[G7NIC_TPT_ENTRY_SIZE] = {};
    if (!reset) {
        G7PutBe32(entry + G7NIC_TPT_W0, G7TptWord0(*stag & G7NIC_STAG_KEY_MASK, state != 0, type, pdid));
        G7PutBe32(entry + G7NIC_TPT_W1, G7TptWord1(perms, zero_based, bind_enabled, page_size_code));
        if (pbl_size != 0)
            G7PutBe32(entry + G7NIC_TPT_PBL, (pbl_addr - rdev->lli.vres->pbl.start) / G7NIC_PBL_ENTRY_SIZE);
        G7PutBe32(entry + G7NIC_TPT_LEN_LO, (ULONG)len);
        G7PutBe32(entry + G7NIC_TPT_VA_HI, (ULONG)(va >> 32));
        G7PutBe32(entry + G7NIC_TPT_VA_LO, (ULONG)va);
        G7PutBe32(entry + G7NIC_TPT_LEN_HI, (ULONG)(len >> 32));
    }
    const ULONG addr = rdev->lli.vres->stag.start / kUnit + index;
    const int rc = write_adapter_mem(rdev, addr, kStagBytes, reset ? NULL : entry, buf, spare);
    // The index goes back once the entry is cleared, or once the adapter reads none any
    // more: a reset the adapter did not take leaves the entry valid, and a new stag on it
    // would share the old one's pages. A new stag whose entry was not written is nobody's;
    // one whose write went out but was given up on may still land, and stays with the
    // device as a failed reset does (*stag kept: the caller leaves its page list too).
    const BOOLEAN may_land = rc == -RDMA_ETIMEDOUT && !_Stopped(rdev);
    if ((reset && (rc == 0 || _Stopped(rdev))) || (new_stag && rc != 0 && !may_land)) {
        rdev->lli.adapter->IwarpModeOps->put_resource(rdev, &rdev->slot->tpt_table, index - _StagBase(rdev));
        _StatsStag(rdev, -(LONG)kStagBytes);
        if (new_stag) *stag = 0xffffffff;
    } else if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s: stag 0x%x kept, its %s failed %d\n", kDevName, *stag,
                 reset ? "reset" : "write", rc);
    }
    return rc;
}

void xriw_free_kept_write(xriw_dev* dev, xriw_db_held* kept)
{
    _FreeDmaSource(&dev->rdev, CONTAINING_RECORD(kept, _DmaSource, kept));
}

void xriw_free_kept_mr(xriw_dev* dev, xriw_db_held* kept)
{
    xriw_mr* mr = CONTAINING_RECORD(kept, xriw_mr, kept);
    xriw_rdev* rdev = &dev->rdev;
    remove_handle(dev, &dev->mmidr, mr->attr.stag >> G7NIC_STAG_INDEX_SHIFT);
    rdev->lli.adapter->IwarpModeOps->put_resource(rdev, &rdev->slot->tpt_table,
                                                  (mr->attr.stag >> G7NIC_STAG_INDEX_SHIFT) - _StagBase(rdev));
    _StatsStag(rdev, -(LONG)kStagBytes);
    _free_pbl(rdev, &mr->attr);
    _FreeMsgAndSpare(mr->dereg_skb, mr->dereg_pkt);
    if (mr->kva != NULL) ExFreePoolWithTag(mr->kva, mr->kva_tag);
    xriw_pd_put(mr->kept_pd);
    rdma_free(mr, mr->tag);
}

int write_pbl(xriw_rdev* rdev, const ULONG64* pbl, ULONG pbl_addr, ULONG entries)
{
    if (_RefuseNewWrite(rdev, "write_pbl")) return XRIW_WRITE_NOT_SENT;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s *pdb_addr 0x%x, pbl_base 0x%x, pbl_size %d\n", "write_pbl",
             pbl_addr, rdev->lli.vres->pbl.start, (int)entries);
    return write_adapter_mem(rdev, pbl_addr / kUnit, entries * G7NIC_PBL_ENTRY_SIZE, pbl, NULL, NULL);
}

// Writes `entries` of a region's page list from entry `first`. A write that went out and
// was given up on may still land in the range, after a later registration took it: the
// range stays the device's, forgotten here so that the caller's cleanup leaves it out of
// the pool, as a kept stag's is. A refused write sent nothing, and a stopped device lands
// nothing more.
static int _WriteRegionPbl(xriw_rdev* rdev, xriw_tpt_attributes* a, const ULONG64* pbl, ULONG first, ULONG entries)
{
    const int rc = write_pbl(rdev, pbl, a->pbl_addr + first * G7NIC_PBL_ENTRY_SIZE, entries);
    if (rc == -RDMA_ETIMEDOUT && !_Stopped(rdev)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s: page list at 0x%x kept, its write failed %d\n", kDevName,
                 a->pbl_addr, rc);
        a->pbl_addr = 0;
        a->pbl_size = 0;
    }
    return rc;
}

int build_phys_page_list(const ib_phys_buf* buffer_list, int num_phys_buf, ULONG64* iova_start, ULONG64* total_size,
                         int* npages, int* shift, ULONG64** page_list)
{
    *page_list = NULL;
    *total_size = 0;
    *npages = 0;
    if (num_phys_buf <= 0) return -RDMA_EINVAL;
    ULONG64 mask = 0;
    for (int i = 0; i < num_phys_buf; i++) {
        const ib_phys_buf& b = buffer_list[i];
        const bool last = i == num_phys_buf - 1;
        if (i != 0 && (b.addr & 0xfff) != 0) return -RDMA_EINVAL;
        if (i != 0 && !last && (b.size & 0xfff) != 0) return -RDMA_EINVAL;
        *total_size += b.size;
        mask |= i == 0 ? b.addr & ~0xfffull : b.addr;
        mask |= last ? (b.addr + b.size + 0xfff) & ~0xfffull : b.addr + b.size;
    }
    if (*total_size > 0xffffffffull) return -RDMA_ENOMEM;

    int s = 12;
    while (s < 27 && (mask & (1ull << s)) == 0) s++;
    const ULONG64 page = 1ull << s;
    // The first buffer starts at its page's boundary.
    const ULONG64 first_addr = buffer_list[0].addr & ~(page - 1);
    const ULONG64 first_size = buffer_list[0].size + (buffer_list[0].addr & (page - 1));
    ULONG64 pages = 0;
    for (int i = 0; i < num_phys_buf; i++) {
        const ULONG64 size = i == 0 ? first_size : buffer_list[i].size;
        pages += (size + page - 1) >> s;
    }
    if (pages == 0) return -RDMA_EINVAL;
    auto* list = (ULONG64*)rdma_zalloc(pages * sizeof(ULONG64), kPhysPageListTag);
    if (list == NULL) return -RDMA_ENOMEM;
    ULONG64 n = 0;
    for (int i = 0; i < num_phys_buf; i++) {
        const ULONG64 addr = i == 0 ? first_addr : buffer_list[i].addr;
        const ULONG64 size = i == 0 ? first_size : buffer_list[i].size;
        for (ULONG64 k = 0; k < (size + page - 1) >> s; k++) G7PutBe64((PUCHAR)&list[n++], addr + (k << s));
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s va 0x%llx mask 0x%llx shift %d len %lld pbl_size %d\n",
             __func__, (unsigned long long)*iova_start, (unsigned long long)mask, s, (long long)*total_size,
             (int)pages);
    *npages = (int)pages;
    *shift = s;
    *page_list = list;
    return 0;
}

// --- Regions.

ib_mr* xriw_get_dma_mr(ib_pd* pd, int access)
{
    xriw_dev* dev = _DevOf(pd->device);
    xriw_mr* mr = _AllocMr(dev, kDmaMrTag, kDmaMrBufTag, kDmaMrSpareTag);
    if (mr == NULL) return (ib_mr*)ERR_PTR(-RDMA_ENOMEM);
    xriw_tpt_attributes* a = &mr->attr;
    a->pdid = _PdId(pd);
    _SetMrFlags(a, access, FALSE, 0);
    a->va_fbo = 0;
    a->len = ~0ull;
    ULONG stag = 0xffffffff;
    int rc = write_tpt_entry(&dev->rdev, FALSE, &stag, 1, a->pdid, XRIW_STAG_TYPE_NSMR, a->perms,
                             (a->flags & XRIW_MR_BIND_ENABLED) != 0, FALSE, 0, ~0ull, 0, 0, 0, NULL, NULL);
    if (rc == 0) {
        a->stag = stag;
        rc = _finish_mem_reg(mr, stag);
        if (rc != 0) _dereg_mem(&dev->rdev, mr);
    }
    if (rc != 0) {
        _FreeMr(mr, kDmaMrTag);
        return (ib_mr*)ERR_PTR(rc);
    }
    return &mr->ibmr;
}

ib_mr* xriw_register_phys_mem(ib_pd* pd, ib_phys_buf* buffer_list, int num_phys_buf, int access, ULONG64* iova_start)
{
    xriw_dev* dev = _DevOf(pd->device);
    xriw_rdev* rdev = &dev->rdev;
    xriw_mr* mr = _AllocMr(dev, kPhysMrTag, kPhysMrBufTag, kPhysMrSpareTag);
    if (mr == NULL) return (ib_mr*)ERR_PTR(-RDMA_ENOMEM);
    int rc = 0;
    if (num_phys_buf <= 0 || (*iova_start & 0xfff) != (buffer_list[0].addr & 0xfff) ||
        (num_phys_buf > 1 && ((buffer_list[0].addr + buffer_list[0].size) & 0xfff) != 0))
        rc = -RDMA_EINVAL;
    ULONG64 total = 0;
    int npages = 0;
    int shift = 0;
    ULONG64* page_list = NULL;
    if (rc == 0) rc = build_phys_page_list(buffer_list, num_phys_buf, iova_start, &total, &npages, &shift, &page_list);
    if (rc == 0 && _IsG7OrG8(rdev) && total >= 0x200000000ull) rc = -RDMA_EINVAL;
    if (rc == 0) rc = _alloc_pbl(rdev, &mr->attr, (ULONG)npages);
    if (rc == 0) rc = _WriteRegionPbl(rdev, &mr->attr, page_list, 0, (ULONG)npages);
    rdma_free(page_list, kPhysPageListTag);
    if (rc == 0) {
        xriw_tpt_attributes* a = &mr->attr;
        a->pdid = _PdId(pd);
        _SetMrFlags(a, access, FALSE, (ULONG)(shift - 12));
        a->va_fbo = *iova_start;
        a->len = total;
        rc = _register_mem(dev, mr, shift);
    }
    if (rc != 0) {
        _free_pbl(rdev, &mr->attr);
        _FreeMr(mr, kPhysMrTag);
        return (ib_mr*)ERR_PTR(rc);
    }
    return &mr->ibmr;
}

ib_mr* xriw_reg_user_mr(ib_pd* pd, PVOID umem_arg, int access, PVOID reserved)
{
    UNREFERENCED_PARAMETER(reserved);
    auto* umem = (ib_umem*)umem_arg;
    xriw_dev* dev = _DevOf(pd->device);
    xriw_rdev* rdev = &dev->rdev;
    if (_IsG7OrG8(rdev) && umem->length > 0x1ffffffffull) return (ib_mr*)ERR_PTR(-RDMA_EINVAL);
    xriw_mr* mr = _AllocMr(dev, kUserMrTag, kUserMrBufTag, kUserMrSpareTag);
    if (mr == NULL) return (ib_mr*)ERR_PTR(-RDMA_ENOMEM);
    const int shift = word_first_set_bit(&umem->page_size) - 1;
    const ULONG64 page_size = umem->page_size;
    ULONG n = 0;
    for (PLIST_ENTRY e = umem->chunk_list.Flink; e != &umem->chunk_list; e = e->Flink) {
        const ib_umem_chunk* chunk = CONTAINING_RECORD(e, ib_umem_chunk, list);
        for (ULONG j = 0; j < chunk->nmap; j++) n += (ULONG)(chunk->page_list[j].length / page_size);
    }
    int rc = shift >= 12 && n != 0 ? _alloc_pbl(rdev, &mr->attr, n) : -RDMA_EINVAL;
    ULONG64* stage = NULL;
    if (rc == 0) {
        stage = (ULONG64*)rdma_zalloc(kUserStageEntries * sizeof(ULONG64), kUserPageListTag);
        if (stage == NULL) rc = -RDMA_ENOMEM;
    }
    ULONG staged = 0;
    ULONG written = 0;
    for (PLIST_ENTRY e = umem->chunk_list.Flink; rc == 0 && e != &umem->chunk_list; e = e->Flink) {
        const ib_umem_chunk* chunk = CONTAINING_RECORD(e, ib_umem_chunk, list);
        for (ULONG j = 0; rc == 0 && j < chunk->nmap; j++) {
            const ib_umem_page& pg = chunk->page_list[j];
            for (ULONG64 k = 0; rc == 0 && k < pg.length / page_size; k++) {
                G7PutBe64((PUCHAR)&stage[staged++], pg.page_addr + k * page_size);
                if (staged == kUserStageEntries) {
                    rc = _WriteRegionPbl(rdev, &mr->attr, stage, written, staged);
                    written += staged;
                    staged = 0;
                }
            }
        }
    }
    if (rc == 0 && staged != 0)
        rc = _WriteRegionPbl(rdev, &mr->attr, stage, written, staged);
    rdma_free(stage, kUserPageListTag);
    if (rc == 0) {
        xriw_tpt_attributes* a = &mr->attr;
        a->pdid = _PdId(pd);
        _SetMrFlags(a, access, FALSE, (ULONG)(shift - 12));
        a->va_fbo = umem->virt_base;
        a->len = umem->length;
        mr->umem = umem;
        rc = _register_mem(dev, mr, shift);
    }
    if (rc != 0) {
        _free_pbl(rdev, &mr->attr);
        _FreeMr(mr, kUserMrTag);
        return (ib_mr*)ERR_PTR(rc);
    }
    return &mr->ibmr;
}

int xriw_dereg_mr(ib_mr* ibmr)
{
    xriw_mr* mr = to_xriw_mr(ibmr);
    if (InterlockedCompareExchange(&ibmr->usecnt, 0, 0) != 0) return -RDMA_EINVAL;
    xriw_dev* dev = mr->dev;
    const ULONG mmid = mr->attr.stag >> G7NIC_STAG_INDEX_SHIFT;
    remove_handle(dev, &dev->mmidr, mmid);
    const int rc = _dereg_mem(&dev->rdev, mr);
    if (rc != 0 && !_Stopped(&dev->rdev)) {
        // The adapter may still translate the stag: its pages and page list stay the
        // region's, and the caller keeps the region (and its pinned pages) for a retry.
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s mmid 0x%x: TPT reset failed %d\n", __func__, mmid, rc);
        _KeepForRetry(dev, mr, mmid, &mr->dereg_skb, kPhysMrBufTag, &mr->dereg_pkt, kPhysMrSpareTag);
        // The pages record is the caller's: it releases it when it gives the region up,
        // and the kept region stays in the id map where the memory dump reads it. The
        // retry needs only the stag and page list.
        mr->umem = NULL;
        _KeepWithDevice(dev, &mr->kept, XRIW_HELD_MR, &mr->kept_pd, ibmr->pd);
        return rc;
    }
    _TakeBackFromDevice(dev, &mr->kept, &mr->kept_pd);
    _free_pbl(&dev->rdev, &mr->attr);
    if (mr->kva != NULL) ExFreePoolWithTag(mr->kva, mr->kva_tag);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s mmid 0x%x ptr %p\n", __func__, mmid, mr);
    rdma_free(mr, mr->tag);
    return 0;
}

ib_mr* xriw_alloc_fast_reg_mr(ib_pd* pd, int max_pages)
{
    xriw_dev* dev = _DevOf(pd->device);
    xriw_rdev* rdev = &dev->rdev;
    if (max_pages <= 0) return (ib_mr*)ERR_PTR(-RDMA_EINVAL);
    xriw_mr* mr = _AllocMr(dev, kFastRegMrTag, kFastRegBufTag, kFastRegSpareTag);
    if (mr == NULL) return (ib_mr*)ERR_PTR(-RDMA_ENOMEM);
    xriw_tpt_attributes* a = &mr->attr;
    int rc = _alloc_pbl(rdev, a, (ULONG)max_pages);
    ULONG stag = 0xffffffff;
    a->pdid = _PdId(pd);
    if (rc == 0)
        rc = write_tpt_entry(rdev, FALSE, &stag, 0, a->pdid, XRIW_STAG_TYPE_NSMR, 0, FALSE, FALSE, 0, 0, 0, a->pbl_size,
                             a->pbl_addr, NULL, NULL);
    if (rc != 0) _LeavePblWithStag(a, stag);
    if (rc == 0) {
        a->stag = stag;
        a->flags = XRIW_MR_VALID | (ULONG)XRIW_STAG_TYPE_NSMR << XRIW_MR_TYPE_SHIFT;
        mr->ibmr.lkey = stag;
        mr->ibmr.rkey = stag;
        if (insert_handle(dev, &dev->mmidr, mr, stag >> G7NIC_STAG_INDEX_SHIFT) != 0) {
            _UnwindUnmappedEntry(rdev, mr);
            rc = -RDMA_ENOMEM;
        }
    }
    if (rc != 0) {
        _free_pbl(rdev, a);
        _FreeMr(mr, kFastRegMrTag);
        return (ib_mr*)ERR_PTR(rc);
    }
    return &mr->ibmr;
}

int xriw_check_fastreg(xriw_dev* dev, ULONG rkey, ULONG pages)
{
    // Regions and windows share the map and keep their attributes at one offset. The
    // device lock is taken in its ordinary form, as everywhere else.
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    auto* mr = (xriw_mr*)idr_find(&dev->mmidr, (int)(rkey >> G7NIC_STAG_INDEX_SHIFT));
    int rc = 0;
    if (mr == NULL || (mr->attr.flags & XRIW_MR_TYPE_MASK) >> XRIW_MR_TYPE_SHIFT != XRIW_STAG_TYPE_NSMR ||
        pages > mr->attr.pbl_size)
        rc = -RDMA_EINVAL;
    const ULONG capacity = mr != NULL ? mr->attr.pbl_size : 0;
    KeReleaseSpinLock(&dev->lock, irql);
    if (rc != 0)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s stag %#x: %u pages, page list holds %u\n", __func__, rkey,
                 pages, capacity);
    return rc;
}

ib_fast_reg_page_list* xriw_alloc_fastreg_pbl(ib_device* device, int page_list_len)
{
    xriw_dev* dev = _DevOf(device);
    if (page_list_len <= 0) return (ib_fast_reg_page_list*)ERR_PTR(-RDMA_ENOMEM);
    auto* pl = (xriw_fr_page_list*)rdma_zalloc(sizeof(xriw_fr_page_list), kFastRegPageListTag);
    if (pl == NULL) return (ib_fast_reg_page_list*)ERR_PTR(-RDMA_ENOMEM);
    const ULONG size = ((ULONG)page_list_len * sizeof(ULONG64) + 31) & ~31u;
    PVOID va = NULL;
    if (!NT_SUCCESS(tarnet_alloc_dma_mem(dev->rdev.lli.adapter, size, &va, &pl->bus, &pl->dma))) {
        rdma_free(pl, kFastRegPageListTag);
        return (ib_fast_reg_page_list*)ERR_PTR(-RDMA_ENOMEM);
    }
    pl->dev = dev;
    pl->ibpl.device = device;
    pl->ibpl.page_list = (ULONG64*)va;
    pl->ibpl.max_page_list_len = (ULONG)page_list_len;
    return &pl->ibpl;
}

void xriw_free_fastreg_pbl(ib_fast_reg_page_list* page_list)
{
    xriw_fr_page_list* pl = to_xriw_fr_page_list(page_list);
    tarnet_free_dma_mem(pl->dev->rdev.lli.adapter, pl->dma);
    rdma_free(pl, kFastRegPageListTag);
}

// --- Windows.

namespace {

int _deallocate_window(xriw_rdev* rdev, xriw_mw* mw)
{
    ULONG stag = mw->attr.stag;
    skb* buf = mw->dereg_skb;
    pkt_ctx* spare = mw->dereg_pkt;
    mw->dereg_skb = NULL;
    mw->dereg_pkt = NULL;
    return write_tpt_entry(rdev, TRUE, &stag, 0, 0, 0, 0, FALSE, FALSE, 0, 0, 0, 0, 0, buf, spare);
}

void _FreeMw(xriw_mw* mw)
{
    _FreeMsgAndSpare(mw->dereg_skb, mw->dereg_pkt);
    rdma_free(mw, kMwTag);
}

}  // namespace

void xriw_free_kept_mw(xriw_dev* dev, xriw_db_held* kept)
{
    xriw_mw* mw = CONTAINING_RECORD(kept, xriw_mw, kept);
    xriw_rdev* rdev = &dev->rdev;
    remove_handle(dev, &dev->mmidr, mw->attr.stag >> G7NIC_STAG_INDEX_SHIFT);
    rdev->lli.adapter->IwarpModeOps->put_resource(rdev, &rdev->slot->tpt_table,
                                                  (mw->attr.stag >> G7NIC_STAG_INDEX_SHIFT) - _StagBase(rdev));
    _StatsStag(rdev, -(LONG)kStagBytes);
    xriw_pd_put(mw->kept_pd);
    _FreeMw(mw);
}

ib_mw* xriw_alloc_mw(ib_pd* pd)
{
    xriw_dev* dev = _DevOf(pd->device);
    auto* mw = (xriw_mw*)rdma_zalloc(sizeof(xriw_mw), kMwTag);
    if (mw == NULL) return (ib_mw*)ERR_PTR(-RDMA_ENOMEM);
    mw->dev = dev;
    mw->dereg_skb = _AllocMsg(kMwBufTag);
    mw->dereg_pkt = _AllocSpare(kMwSpareTag);
    if (mw->dereg_skb == NULL || mw->dereg_pkt == NULL) {
        _FreeMw(mw);
        return (ib_mw*)ERR_PTR(-RDMA_ENOMEM);
    }
    ULONG stag = 0xffffffff;
    mw->attr.pdid = _PdId(pd);
    int rc = write_tpt_entry(&dev->rdev, FALSE, &stag, 0, mw->attr.pdid, XRIW_STAG_TYPE_MW, 0, FALSE, FALSE, 0, 0, 0, 0,
                             0, NULL, NULL);
    if (rc == 0) {
        mw->attr.stag = stag;
        mw->attr.flags = (ULONG)XRIW_STAG_TYPE_MW << XRIW_MR_TYPE_SHIFT;
        mw->ibmw.rkey = stag;
        if (insert_handle(dev, &dev->mmidr, mw, stag >> G7NIC_STAG_INDEX_SHIFT) != 0) {
            _deallocate_window(&dev->rdev, mw);
            rc = -RDMA_ENOMEM;
        }
    }
    if (rc != 0) {
        _FreeMw(mw);
        return (ib_mw*)ERR_PTR(rc);
    }
    return &mw->ibmw;
}

int xriw_dealloc_mw(ib_mw* ibmw)
{
    xriw_mw* mw = to_xriw_mw(ibmw);
    xriw_dev* dev = mw->dev;
    const ULONG mmid = mw->attr.stag >> G7NIC_STAG_INDEX_SHIFT;
    remove_handle(dev, &dev->mmidr, mmid);
    const int rc = _deallocate_window(&dev->rdev, mw);
    if (rc != 0 && !_Stopped(&dev->rdev)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s stag %#x: TPT reset failed %d\n", __func__, mw->attr.stag,
                 rc);
        // The window may still be bound and its stag used: it stays, as a region does.
        _KeepForRetry(dev, mw, mmid, &mw->dereg_skb, kMwBufTag, &mw->dereg_pkt, kMwSpareTag);
        _KeepWithDevice(dev, &mw->kept, XRIW_HELD_MW, &mw->kept_pd, ibmw->pd);
        return rc;
    }
    _TakeBackFromDevice(dev, &mw->kept, &mw->kept_pd);
    _FreeMw(mw);
    return 0;
}
