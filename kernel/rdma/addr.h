// Address resolution of the RDMA core: from IP addresses to the device address record of
// the local adapter (its hardware and broadcast addresses and node type), with a check
// that the destination can be reached (a route and a neighbour entry can be had).
//
// Resolution completes inside the call, in the caller's thread: rdma_address_resolve
// either reports the result to its callback before it returns or fails without calling
// it. PASSIVE_LEVEL throughout (the IP helper is asked).
#pragma once

#include <wdm.h>
#include <ws2ipdef.h>

#include "iwarp/wait.h"

struct NicCtx;

// The device address record inside every RDMA CM identifier.
struct rdma_device_address {
    UCHAR src_dev_addr[32];  // the adapter's MAC address in the first six bytes
    UCHAR dst_dev_addr[32];
    UCHAR broadcast[32];
    LONG if_selector;  // VPort index 0..63, or -1 for the adapter itself
    UCHAR dev_type;    // node type: 4 RNIC (Ethernet), 1 channel adapter (InfiniBand)
};
static_assert(offsetof(rdma_device_address, dst_dev_addr) == 32);
static_assert(offsetof(rdma_device_address, broadcast) == 64);
static_assert(offsetof(rdma_device_address, if_selector) == 96);
static_assert(offsetof(rdma_device_address, dev_type) == 100);

// A user of address resolution (the RDMA connection manager owns the only one): a
// reference count, 1 after initialisation, and the record its release waits on.
struct rdma_address_client {
    volatile LONG refcount;
    xriw_wait_record comp;
};

typedef void (*rdma_address_callback)(int status, SOCKADDR* src_addr, rdma_device_address* addr, PVOID context);

int addr_init(void);

void rdma_address_client_init(rdma_address_client* client);
// Drops the registration reference and waits, without a time-out, until every request
// of the client has dropped its own.
void rdma_address_client_release(rdma_address_client* client);

// 0 after the callback ran with status 0, or -99 (no local adapter owns the source, or
// the source is any or loopback), -113 (no route or neighbour for the destination) or
// -12, without calling it. The time-out is not used: nothing waits.
int rdma_address_resolve(rdma_address_client* client, const SOCKADDR* src_addr, const SOCKADDR* dst_addr,
                         rdma_device_address* addr, ULONG timeout_ms, rdma_address_callback callback,
                         PVOID context);
// Marks a pending request for the record cancelled; resolution never leaves one pending.
void rdma_address_cancel(rdma_device_address* addr);

// Fills the record from the adapter that owns `address`: 0 or -99.
int rdma_translate_ip(const SOCKADDR* address, rdma_device_address* dev_addr);
// Fills the record from the adapter (and the destination hardware address when given):
// 0, or -99 for a link type other than Ethernet or InfiniBand.
int rdma_copy_addr(rdma_device_address* dev_addr, NicCtx* adapter, const UCHAR* dst_dev_addr);
