// Address resolution over the iWARP provider's lower layer and the IP helper.
#include "rdma/addr.h"

#include "iwarp/device_lookup.h"

#include "iwarp/adapter_access.h"
#include "iwarp/route.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "nic/trace_log.h"
#include "rdma/err.h"
#include "rdma/mem.h"
#include "rdma/sync.h"
#include "rdma/verbs.h"

namespace {

// Turns a source and a destination IP address into a filled device address record, provided a
// local adapter owns the source and a route entry to the destination can be had.
// rdma_address_resolve copies both addresses into a request, resolves it in the caller's thread,
// calls back on success and frees the request. The adapter is found by source IP, and the
// reference from that lookup is put back on success and failure alike. The client's reference
// count spans the request and its callback, so releasing a client waits for both. addr_init must
// run before rdma_address_cancel, which uses its mutex and list.
constexpr ULONG kRequestTag = RDMA_TAG("cad1");

// One resolution, for the duration of rdma_address_resolve.
struct addr_req {
    LIST_ENTRY list;
    SOCKADDR_INET src_addr;
    SOCKADDR_INET dst_addr;
    rdma_device_address* addr;
    rdma_address_client* client;
    rdma_address_callback callback;
    PVOID context;
    ULONG timeout_ms;
    int status;
};

KMUTEX addr_mutex;
LIST_ENTRY req_list;

// Gives 28 bytes for IPv6 and 16 for whatever else comes in, which is thereby copied as an IPv4
// address.
size_t _SockaddrSize(const SOCKADDR* a)
{
    return a->sa_family == AF_INET6 ? sizeof(SOCKADDR_IN6) : sizeof(SOCKADDR_IN);
}

bool _IsAny(const SOCKADDR_INET& a)
{
    if (a.si_family == AF_INET) return ((const UCHAR*)&a.Ipv4.sin_addr)[0] == 0;
    if (a.si_family == AF_INET6) {
        for (UCHAR b : a.Ipv6.sin6_addr.u.Byte)
            if (b != 0) return false;
        return true;
    }
    // A zeroed address has family AF_UNSPEC (0), so a request made without a source ends here and
    // is refused.
    return a.si_family == AF_UNSPEC;
}

bool _IsLoopback(const SOCKADDR_INET& a)
{
    if (a.si_family == AF_INET) return ((const UCHAR*)&a.Ipv4.sin_addr)[0] == 127;
    if (a.si_family == AF_INET6) {
        static const UCHAR loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return memcmp(a.Ipv6.sin6_addr.u.Byte, loopback, 16) == 0;
    }
    return false;
}

// The count can reach zero here only once rdma_address_client_release has dropped the initial
// reference, so the signal wakes that waiter. The client may be gone right after it and must not
// be touched again.
void _PutClient(rdma_address_client* client)
{
    if (InterlockedDecrement(&client->refcount) == 0) xriw_signal_reply(&client->comp, 0);
}

int _AddrResolveOn(NicCtx* adapter, const SOCKADDR_INET& src, const SOCKADDR_INET& dst, rdma_device_address* addr)
{
    if (rdma_translate_ip((const SOCKADDR*)&src, addr) != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "could not translate  IP - EADDRNOTAVAIL\n");
        return -RDMA_EADDRNOTAVAIL;
    }
    tarnet_get_dev_addr(adapter, addr->dst_dev_addr);

    // Nothing in the lookup above writes if_selector, so the caller must have set it before
    // resolving; -1 is passed on as 0xFFFFFFFF.
    const ULONG selector = (ULONG)addr->if_selector;
    l2t_entry* entry = dst.si_family == AF_INET6 ? xriw_resolve_route6(adapter, &dst.Ipv6, selector)
                                                 : xriw_resolve_route(adapter, dst.Ipv4.sin_addr.s_addr, selector);
    // The record has been filled by now, so a caller that gets this error still finds it changed.
    if (entry == NULL) return -RDMA_EHOSTUNREACH;
    // Only reachability was asked: the connection takes its own reference later.
    adapter->IwarpModeOps->l2t_unref(xriw_uld_to_rdev(adapter->UldContext), entry);
    return 0;
}

int _AddrResolve(const SOCKADDR_INET& src, const SOCKADDR_INET& dst, rdma_device_address* addr)
{
    if (_IsAny(src) || _IsLoopback(src)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "could not find LOOPBACK  IP - EADDRNOTAVAIL\n");
        return -RDMA_EADDRNOTAVAIL;
    }
    // Held to the end: the route's resolution reads the adapter through slow IP-helper
    // calls that its halt may overtake.
    NicCtx* adapter = tarnet_find_adapter_by_ip((const SOCKADDR*)&src, 0);
    if (adapter == NULL) return -RDMA_EADDRNOTAVAIL;
    const int ret = _AddrResolveOn(adapter, src, dst, addr);
    tarnet_put_adapter(adapter);
    return ret;
}

}  // namespace

int addr_init(void)
{
    mutex_init(&addr_mutex);
    InitializeListHead(&req_list);
    return 0;
}

void rdma_address_client_init(rdma_address_client* client)
{
    InterlockedExchange(&client->refcount, 1);
    xriw_init_wait_record(&client->comp);
}

void rdma_address_client_release(rdma_address_client* client)
{
    // At zero no request is left to signal, and a wait would not end. With one request running the
    // count goes from 2 to 1, and the wait lasts until _PutClient takes it to 0.
    if (InterlockedDecrement(&client->refcount) != 0) _wait_completion_count(&client->comp, 0);
}

int rdma_address_resolve(rdma_address_client* client, const SOCKADDR* src_addr, const SOCKADDR* dst_addr,
                         rdma_device_address* addr, ULONG timeout_ms, rdma_address_callback callback,
                         PVOID context)
{
    auto* req = (addr_req*)rdma_zalloc(sizeof(addr_req), kRequestTag);
    if (req == NULL) return -RDMA_ENOMEM;
    if (src_addr != NULL) memcpy(&req->src_addr, src_addr, _SockaddrSize(src_addr));
    memcpy(&req->dst_addr, dst_addr, _SockaddrSize(dst_addr));
    req->addr = addr;
    req->callback = callback;
    req->context = context;
    req->timeout_ms = timeout_ms;
    req->client = client;
    InterlockedIncrement(&client->refcount);

    req->status = _AddrResolve(req->src_addr, req->dst_addr, addr);
    // Copied out because the request is freed before the return.
    const int status = req->status;
    // The callback gets the request's own copy of the source address, which is freed below: it
    // must copy what it wants to keep.
    if (status == 0) req->callback(0, (SOCKADDR*)&req->src_addr, req->addr, req->context);
    _PutClient(client);
    rdma_free(req, kRequestTag);
    return status;
}

void rdma_address_cancel(rdma_device_address* addr)
{
    mutex_acquire(&addr_mutex);
    for (PLIST_ENTRY e = req_list.Flink; e != &req_list; e = e->Flink) {
        addr_req* req = CONTAINING_RECORD(e, addr_req, list);
        if (req->addr != addr) continue;
        req->status = -RDMA_ECANCELED;
        RemoveEntryList(&req->list);
        InsertHeadList(&req_list, &req->list);
        break;
    }
    mutex_release(&addr_mutex);
}

int rdma_translate_ip(const SOCKADDR* address, rdma_device_address* dev_addr)
{
    NicCtx* adapter = tarnet_find_adapter_by_ip(address, 0);
    if (adapter == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "could not find dev for IP - EADDRNOTAVAIL\n");
        return -RDMA_EADDRNOTAVAIL;
    }
    const int ret = rdma_copy_addr(dev_addr, adapter, NULL);
    tarnet_put_adapter(adapter);
    return ret;
}

int rdma_copy_addr(rdma_device_address* dev_addr, NicCtx* adapter, const UCHAR* dst_dev_addr)
{
    // The link type is checked before anything is written, so an unsupported one leaves the record
    // untouched.
    const ULONG type = tarnet_get_dev_type(adapter);
    switch (type) {
    case TARNET_DEV_TYPE_ETHER:
        dev_addr->dev_type = RDMA_NODE_RNIC;
        break;
    case TARNET_DEV_TYPE_INFINIBAND:
        dev_addr->dev_type = RDMA_NODE_IB_CA;
        break;
    default:
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "Unknown type %d: error EADDRNOTAVAIL\n", (int)type);
        return -RDMA_EADDRNOTAVAIL;
    }
    tarnet_get_dev_addr(adapter, dev_addr->src_dev_addr);
    tarnet_get_broadcast_addr(adapter, dev_addr->broadcast);
    // Copies all 32 bytes, so the caller's buffer must be that long even when it holds a six-byte
    // MAC address.
    if (dst_dev_addr != NULL) memcpy(dev_addr->dst_dev_addr, dst_dev_addr, sizeof(dev_addr->dst_dev_addr));
    return 0;
}
