// The port spaces of the RDMA connection manager: which identifiers own which port in
// each of the three spaces, and the choice of a free port from the local range.
#include "rdma/cma.h"

#include "nic/trace_log.h"

#include <ntstrsafe.h>

#include "iwarp/route.h"
#include "rdma/cma_priv.h"
#include "rdma/err.h"
#include "rdma/list.h"
#include "rdma/mem.h"
#include "rdma/sync.h"

namespace {

constexpr ULONG kBindTag = RDMA_TAG("ca09");
constexpr ULONG kIdrLayerTag = RDMA_TAG("ca12");

constexpr int kPortLow = 1024;
constexpr int kPortHigh = 65535;
// The range holds 65535 - 1024 + 1 = 64512 ports, so this many tries, each starting one port
// further on, cover every starting point once. kPortLow limits only the automatic choice; a port
// the consumer names may lie below it.
constexpr int kPortAttempts = kPortHigh - kPortLow + 1;

// One map per port space, from port number to its rdma_port_binding; guarded by cma_mutex.
idr sdp_ps;
idr tcp_ps;
idr udp_ps;
USHORT next_port;  // where the next search for a free port starts; 0 before the first

// Works for IPv6 too, since the port sits at the same offset in both address layouts. Addresses
// hold it in network order, the maps and bindings in host order.
USHORT _PortOf(const SOCKADDR_INET* addr) { return RtlUshortByteSwap(addr->Ipv4.sin_port); }

void _SetPort(SOCKADDR_INET* addr, USHORT port) { addr->Ipv4.sin_port = RtlUshortByteSwap(port); }

idr* _PortSpace(int ps)
{
    switch (ps) {
    case RDMA_PS_SDP:
        return &sdp_ps;
    case RDMA_PS_TCP:
        return &tcp_ps;
    case RDMA_PS_UDP:
        return &udp_ps;
    default:
        return NULL;
    }
}

// cma_mutex held.
void cma_bind_port(rdma_port_binding* bind, rdma_cm_id* id)
{
    _SetPort(&id->src_addr, bind->port);
    id->bind_list = bind;
    InsertHeadList(&bind->owners, &id->node);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "BINDING port h:%u n:%u to priv 0x%p\n", (ULONG)bind->port,
             (ULONG)RtlUshortByteSwap(bind->port), id);
}

// The number returned is the lowest free one at or above start and may exceed 65535, so the caller
// checks it. -RDMA_EAGAIN means the memory set aside by idr_pre_get did not suffice, and the loop
// sets more aside.
int _IdrGetAbove(idr* ps, PVOID ptr, int start, int* id)
{
    int ret;
    do {
        if (!idr_pre_get(ps, kIdrLayerTag)) return -RDMA_ENOMEM;
        ret = idr_get_new_above(ps, ptr, start, id);
    } while (ret == -RDMA_EAGAIN);
    return ret;
}

// cma_mutex held.
int cma_alloc_port(idr* ps, rdma_cm_id* id, USHORT snum)
{
    auto* bind = (rdma_port_binding*)rdma_zalloc(sizeof(rdma_port_binding), kBindTag);
    if (bind == NULL) return -RDMA_ENOMEM;

    int remaining = kPortAttempts;
    int port = -1;
    for (;;) {
        int start = snum;
        // Each automatic search starts one port after the previous one: 1024 is followed by 1025,
        // and 65535 wraps to 1024.
        if (snum == 0) {
            start = next_port != 0 ? next_port : kPortLow;
            next_port = (USHORT)(start + 1 > kPortHigh ? kPortLow : start + 1);
        }
        int ret = _IdrGetAbove(ps, bind, start, &port);
        if (ret != 0) {
            rdma_free(bind, kBindTag);
            return ret;
        }
        // When every port from start upward is taken, the map gives a number such as 65536. That
        // number is handed back and the search repeated from the next start, until it wraps to the
        // low ports. A named port gets a single try. A port of -1 means nothing is held.
        if (snum == 0 && port > kPortHigh) {
            idr_remove(ps, port);
            port = -1;
            if (--remaining > 0) continue;
        } else if (snum != 0 && port != snum) {
            idr_remove(ps, port);
            port = -1;
        }
        break;
    }
    if (port < 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "EADDRNOTAVAIL port=%u remain %d\n", (ULONG)snum, remaining);
        rdma_free(bind, kBindTag);
        return -RDMA_EADDRNOTAVAIL;
    }
    bind->ps = ps;
    bind->port = (USHORT)port;
    InitializeListHead(&bind->owners);
    cma_bind_port(bind, id);
    return 0;
}

bool _SameAddress(const SOCKADDR_INET* a, const SOCKADDR_INET* b)
{
    if (a->si_family != b->si_family) return false;
    if (a->si_family == AF_INET6) return memcmp(&a->Ipv6.sin6_addr, &b->Ipv6.sin6_addr, 16) == 0;
    return a->Ipv4.sin_addr.s_addr == b->Ipv4.sin_addr.s_addr;
}

void _TraceInUse(rdma_cm_id* owner, rdma_cm_id* id)
{
    const USHORT sport = _PortOf(&id->src_addr);
    const USHORT dport = _PortOf(&owner->src_addr);
    if (id->src_addr.si_family == AF_INET6) {
        char src[64];
        char dst[64];
        xriw_print_addr((const SOCKADDR*)&id->src_addr, src, sizeof(src));
        xriw_print_addr((const SOCKADDR*)&owner->src_addr, dst, sizeof(dst));
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM,
                 "EADDRINUSE priv %p src_addr= %s port=(%u: 0x%x)\n\t dst_addr= %s port=(%u : 0x%x)\n", id, src,
                 (ULONG)sport, (ULONG)sport, dst, (ULONG)dport, (ULONG)dport);
    } else {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM,
                 "EADDRINUSE priv %p src_addr=0x%x port=(%u: 0x%x)\n\t dst_addr= 0x%x port=(%u : 0x%x)\n", id,
                 RtlUlongByteSwap(id->src_addr.Ipv4.sin_addr.s_addr), (ULONG)sport, (ULONG)sport,
                 RtlUlongByteSwap(owner->src_addr.Ipv4.sin_addr.s_addr), (ULONG)dport, (ULONG)dport);
    }
}

// cma_mutex held.
int cma_use_port(idr* ps, rdma_cm_id* id)
{
    const USHORT snum = _PortOf(&id->src_addr);
    char text[XRIW_ADDR_TEXT_SIZE];
    if (id->src_addr.si_family == AF_INET6)
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "src_addr=%s port=%x\n",
                 xriw_print_addr((const SOCKADDR*)&id->src_addr, text, sizeof(text)), (ULONG)snum);
    else
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "src_addr=%x port=%x\n",
                 RtlUlongByteSwap(id->src_addr.Ipv4.sin_addr.s_addr), (ULONG)snum);

    // A port without a record gets a fresh one. An existing record is shared only between
    // different specific addresses: a wildcard or loopback address on either side gives
    // -RDMA_EADDRNOTAVAIL, an equal address -RDMA_EADDRINUSE. Two local addresses can thus both
    // own port 5000, but neither can own it twice.
    auto* bind = (rdma_port_binding*)idr_find(ps, snum);
    if (bind == NULL) return cma_alloc_port(ps, id, snum);

    if (cma_any_addr(&id->src_addr) || cma_loopback_addr(&id->src_addr)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM,
                 "cma_any_addr (1) not supported  - returning EADDRNOTAVAIL\n");
        return -RDMA_EADDRNOTAVAIL;
    }
    for (PLIST_ENTRY e = bind->owners.Flink; e != &bind->owners; e = e->Flink) {
        rdma_cm_id* owner = CONTAINING_RECORD(e, rdma_cm_id, node);
        if (cma_any_addr(&owner->src_addr) || cma_loopback_addr(&owner->src_addr)) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM,
                     "cma_any_addr (2) not supported  - returning EADDRNOTAVAIL\n");
            return -RDMA_EADDRNOTAVAIL;
        }
        if (_SameAddress(&owner->src_addr, &id->src_addr) && _PortOf(&owner->src_addr) == snum) {
            _TraceInUse(owner, id);
            return -RDMA_EADDRINUSE;
        }
    }
    cma_bind_port(bind, id);
    return 0;
}

void _EmptyPortSpace(idr* ps)
{
    // Identifiers are gone by now; a record left over belongs to nobody.
    idr_for_each(
        ps,
        [](int, PVOID ptr, PVOID) {
            // The 0 lets the walk go on. Until idr_remove_all runs, the map still points to freed
            // records, so no lookup may come in between.
            rdma_free(ptr, kBindTag);
            return 0;
        },
        NULL);
    idr_remove_all(ps);
    idr_destroy(ps);
}

}  // namespace

int cma_get_port(rdma_cm_id* id)
{
    idr* ps = _PortSpace(id->ps);
    if (ps == NULL) return -RDMA_EPROTONOSUPPORT;
    mutex_acquire(&cma_mutex);
    // Port 0 leaves the choice to the manager. Lookup and insertion run under one hold of the
    // mutex, so two identifiers cannot both find the same port free.
    const int ret = _PortOf(&id->src_addr) != 0 ? cma_use_port(ps, id) : cma_alloc_port(ps, id, 0);
    mutex_release(&cma_mutex);
    return ret;
}

void cma_release_port(rdma_cm_id* id)
{
    rdma_port_binding* bind = id->bind_list;
    if (bind == NULL) return;
    mutex_acquire(&cma_mutex);
    rdma_list_del_init(&id->node);
    // The record lives as long as it has an owner: the last one to leave takes the port out of the
    // map and frees the record. Clearing bind_list makes a repeated release return early.
    if (IsListEmpty(&bind->owners)) {
        idr_remove(bind->ps, bind->port);
        rdma_free(bind, kBindTag);
    }
    id->bind_list = NULL;
    mutex_release(&cma_mutex);
}

void cma_port_spaces_init(void)
{
    // Must run before the first cma_get_port. Resetting next_port makes the first automatic search
    // begin at 1024 after each start of the manager.
    idr_init(&sdp_ps);
    idr_init(&tcp_ps);
    idr_init(&udp_ps);
    next_port = 0;
}

void cma_port_spaces_destroy(void)
{
    _EmptyPortSpace(&sdp_ps);
    _EmptyPortSpace(&tcp_ps);
    _EmptyPortSpace(&udp_ps);
}
