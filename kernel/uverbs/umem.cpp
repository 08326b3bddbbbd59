// Pinned user memory for memory registration, and copies of RDMA core records into the
// user layouts.
#include "nic/trace_log.h"

#include "uverbs/umem.h"

#include "rdma/device.h"
#include "rdma/mem.h"
#include "uverbs/iobuf.h"

namespace {
// Pool tags pair an allocation with its free: the chunks that ib_umem_get makes are freed in
// ib_umem_release, so both must pass the same tag.
constexpr ULONG kChunkTag = RDMA_TAG("vmm1");
constexpr ULONG kPageBufTag = RDMA_TAG("vmm2");
constexpr ULONG kPage = 4096;
}  // namespace

// Can be called at any stage of ib_umem_get, which uses it to undo a half-built umem, and again
// after a release. The state of iobuf and of the list head decides what is left to do.
void ib_umem_release(ib_device* device, ib_umem* umem)
{
    UNREFERENCED_PARAMETER(device);
    if (umem->iobuf != NULL) {
        qviwarp_iobuf_deregister(umem->iobuf);
        // Clearing the pointer makes a repeated release skip the deregistration.
        umem->iobuf = NULL;
    }
    // A umem whose pinning failed before its list was set up has none.
    if (umem->chunk_list.Flink == NULL) return;
    while (!IsListEmpty(&umem->chunk_list)) {
        // The links lie inside the chunk, so it leaves the list before its memory is freed. The
        // emptied head stays valid, and a second release finds nothing to loop over.
        PLIST_ENTRY e = RemoveHeadList(&umem->chunk_list);
        rdma_free(CONTAINING_RECORD(e, ib_umem_chunk, list), kChunkTag);
    }
}

// Pins first, then reads the page addresses in batches and cuts each batch into chunks. A batch of
// 1024 pages gives ten chunks of 101 and one of 14, and the next batch starts a new chunk. A short
// chunk can therefore stand in the middle of the list, so walk it by nents.
int ib_umem_get(ib_device* device, ib_umem* umem, ULONG64 address, ULONG64 length, ULONG writable)
{
    // Scratch space for one batch, 1024 * 8 = 8192 bytes, which is too much for a kernel stack.
    // Each exit below frees it.
    auto* pages = (ULONG64*)rdma_zalloc(IB_UMEM_PAGE_BATCH * sizeof(ULONG64), kPageBufTag);
    if (pages == NULL) return -12;
    qviwarp_iobuf* iobuf = qviwarp_iobuf_register(device->dma_handle, address, length, TRUE, writable);
    if (iobuf == NULL) {
        rdma_free(pages, kPageBufTag);
        return -12;
    }
    // Nothing is written to the umem before the pin succeeds, so after an earlier failure the
    // caller's zeroed record still releases as empty. virt_base is left to the caller.
    umem->address = address;
    // Start of the buffer within its first page: address 0x12345678 gives 0x678.
    umem->offset = (ULONG)(address & 0xfff);
    umem->length = length;
    umem->page_size = kPage;
    umem->writable = writable;
    umem->iobuf = iobuf;
    // The iobuf and the list head must be set before the first chunk is allocated, because the
    // failure path below hands the umem to ib_umem_release.
    InitializeListHead(&umem->chunk_list);

    qviwarp_iobuf_iter iter;
    qviwarp_iobuf_iter_init(iobuf, &iter);
    ULONG total = 0;
    ULONG got = qviwarp_iobuf_get_pages(iobuf, &iter, IB_UMEM_PAGE_BATCH, pages);
    while (got != 0) {
        total += got;
        for (ULONG first = 0; first < got; first += IB_UMEM_CHUNK_ENTRIES) {
            const ULONG n = got - first < IB_UMEM_CHUNK_ENTRIES ? got - first : IB_UMEM_CHUNK_ENTRIES;
            auto* chunk = (ib_umem_chunk*)rdma_zalloc(sizeof(ib_umem_chunk), kChunkTag);
            if (chunk == NULL) {
                // Unpins the buffer and frees the chunks linked so far.
                ib_umem_release(device, umem);
                rdma_free(pages, kPageBufTag);
                return -12;
            }
            chunk->nents = n;
            chunk->nmap = n;
            for (ULONG i = 0; i < n; i++) {
                chunk->page_list[i].page_addr = pages[first + i];
                chunk->page_list[i].length = kPage;
                // The first index counts over the whole buffer. With 1024 pages done and a second
                // batch of 500, total is 1524, so entry 3 of the chunk at first = 101 is 1524 -
                // 500 + 101 + 3 = 1128.
                G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_MR, "idx:(%d/%d/%d)  page_phys_addr: %#llx len: %u\n",
                         (int)(total - got + first + i), (int)i, (int)n, (unsigned long long)pages[first + i], kPage);
            }
            // Adding at the tail keeps the chunks in the order in which the pages were fetched.
            InsertTailList(&umem->chunk_list, &chunk->list);
        }
        got = qviwarp_iobuf_get_pages(iobuf, &iter, IB_UMEM_PAGE_BATCH, pages);
    }
    rdma_free(pages, kPageBufTag);
    // The loop ends on a batch of 0 pages, which alone doesn't prove the buffer was covered, so
    // the sum must match the pinned page count. The trace reads iobuf before the release, which
    // deregisters it.
    if (total != iobuf->nr_pages) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "Number of pages in PBL is not expected %d != %d",
                 (int)iobuf->nr_pages, (int)total);
        ib_umem_release(device, umem);
        return -12;
    }
    return 0;
}

void ib_copy_ah_attr_to_user(UCHAR* dst, const ib_ah_attr* src)
{
    // The route fields are copied whether or not the route is valid; the is_global byte below
    // tells the user. Bytes 23 and 31 are the ones not written.
    RtlCopyMemory(dst + IB_USER_AH_DGID, &src->grh.dgid, 16);
    RtlCopyMemory(dst + IB_USER_AH_FLOW_LABEL, &src->grh.flow_label, 4);
    dst[IB_USER_AH_SGID_INDEX] = src->grh.sgid_index;
    dst[IB_USER_AH_HOP_LIMIT] = src->grh.hop_limit;
    dst[IB_USER_AH_TRAFFIC_CLASS] = src->grh.traffic_class;
    RtlCopyMemory(dst + IB_USER_AH_DLID, &src->dlid, 2);
    dst[IB_USER_AH_SL] = src->sl;
    dst[IB_USER_AH_SRC_PATH_BITS] = src->src_path_bits;
    dst[IB_USER_AH_STATIC_RATE] = src->static_rate;
    // Reduces the flags to 0 or 1, so other flag bits don't reach the user: flags 3 gives 1, flags
    // 2 gives 0.
    dst[IB_USER_AH_IS_GLOBAL] = (src->ah_flags & IB_AH_GRH) != 0 ? 1 : 0;
    dst[IB_USER_AH_PORT_NUM] = src->port_num;
}

void ib_copy_qp_attr_to_user(UCHAR* dst, const ib_qp_attr* src)
{
    // Everything after the caller's mask word; what the core's record does not carry
    // reads as 0.
    RtlZeroMemory(dst + 4, IB_USER_QP_ATTR_SIZE - 4);
    // Taken through a ULONG so that the four bytes copied match the user field, whatever the width
    // of the core's type.
    const ULONG state = (ULONG)src->qp_state;
    RtlCopyMemory(dst + IB_USER_QP_ATTR_STATE, &state, 4);
    RtlCopyMemory(dst + IB_USER_QP_ATTR_RQ_PSN, &src->rq_psn, 4);
    RtlCopyMemory(dst + IB_USER_QP_ATTR_SQ_PSN, &src->sq_psn, 4);
    RtlCopyMemory(dst + IB_USER_QP_ATTR_ACCESS, &src->qp_access_flags, 4);
    RtlCopyMemory(dst + IB_USER_QP_ATTR_MAX_SEND_WR, &src->cap.max_send_wr, 4);
    RtlCopyMemory(dst + IB_USER_QP_ATTR_MAX_RECV_WR, &src->cap.max_recv_wr, 4);
    RtlCopyMemory(dst + IB_USER_QP_ATTR_MAX_SEND_SGE, &src->cap.max_send_sge, 4);
    RtlCopyMemory(dst + IB_USER_QP_ATTR_MAX_RECV_SGE, &src->cap.max_recv_sge, 4);
    RtlCopyMemory(dst + IB_USER_QP_ATTR_MAX_INLINE, &src->cap.max_inline_data, 4);
    dst[IB_USER_QP_ATTR_MAX_RD_ATOMIC] = src->max_rd_atomic;
    dst[IB_USER_QP_ATTR_MAX_DEST_RD_ATOMIC] = src->max_dest_rd_atomic;
}

void ib_copy_path_rec_to_user(UCHAR* dst, const ib_sa_path_rec* src)
{
    // Widened in a local first, since the copy below takes four bytes. No zeroing is needed here:
    // the fields written cover the 64 bytes without a gap.
    const ULONG mtu = src->mtu;
    RtlCopyMemory(dst + IB_USER_PATH_DGID, &src->dgid, 16);
    RtlCopyMemory(dst + IB_USER_PATH_SGID, &src->sgid, 16);
    RtlCopyMemory(dst + IB_USER_PATH_DLID, &src->dlid, 2);
    RtlCopyMemory(dst + IB_USER_PATH_SLID, &src->slid, 2);
    RtlCopyMemory(dst + IB_USER_PATH_RAW_TRAFFIC, &src->raw_traffic, 4);
    RtlCopyMemory(dst + IB_USER_PATH_FLOW_LABEL, &src->flow_label, 4);
    RtlCopyMemory(dst + IB_USER_PATH_REVERSIBLE, &src->reversible, 4);
    RtlCopyMemory(dst + IB_USER_PATH_MTU, &mtu, 4);
    RtlCopyMemory(dst + IB_USER_PATH_PKEY, &src->pkey, 2);
    dst[IB_USER_PATH_HOP_LIMIT] = src->hop_limit;
    dst[IB_USER_PATH_TRAFFIC_CLASS] = src->traffic_class;
    dst[IB_USER_PATH_NUMB_PATH] = src->numb_path;
    dst[IB_USER_PATH_SL] = src->sl;
    dst[IB_USER_PATH_MTU_SELECTOR] = src->mtu_selector;
    dst[IB_USER_PATH_RATE_SELECTOR] = src->rate_selector;
    dst[IB_USER_PATH_RATE] = src->rate;
    dst[IB_USER_PATH_PACKET_LIFE_TIME_SELECTOR] = src->packet_life_time_selector;
    dst[IB_USER_PATH_PACKET_LIFE_TIME] = src->packet_life_time;
    dst[IB_USER_PATH_PREFERENCE] = src->preference;
}
