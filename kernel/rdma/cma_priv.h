// What the RDMA connection manager's own files share: its global state, the deferred
// work of its thread and the identifier helpers. Nothing outside the manager includes
// this header.
#pragma once

#include "rdma/cma.h"

// A record core_cma_thread runs: it calls func with the record.
struct cma_work {
    PVOID reserved;
    LIST_ENTRY list;
    void (*func)(cma_work* work);
};
static_assert(offsetof(cma_work, list) == 8 && offsetof(cma_work, func) == 24);

// An event delivered from the thread when the identifier's state moves from old_state
// to new_state; dropped when it no longer can.
struct cma_deferred_work {
    cma_work work;
    rdma_cm_id* id;
    ULONG old_state;
    ULONG new_state;
    rdma_cm_event event;
};

// Guards the device list, the listen-any list, the identifier lists and the port spaces.
extern KMUTEX cma_mutex;
extern LIST_ENTRY cma_dev_list;
extern LIST_ENTRY cma_listen_any_list;
extern ib_client cma_client;

void queue_cma_work(cma_work* work);

// State changes under the identifier's spin lock.
bool cma_comp(rdma_cm_id* id, ULONG state);
bool cma_comp_exch(rdma_cm_id* id, ULONG old_state, ULONG new_state);
ULONG cma_exch(rdma_cm_id* id, ULONG new_state);

// Drops a reference; the last one completes the identifier's wait record.
void cma_deref_id(rdma_cm_id* id);

// Drops the creation reference, waits until no other remains and frees the record.
void cma_free_id(rdma_cm_id* id);

// Calls the identifier's handler (its handler mutex held) and answers its result; a
// handler that called rdma_destroy_id on its own identifier answers non-zero.
int cma_deliver(rdma_cm_id* id, rdma_cm_event* event);

// Undoes what the state's operation left running: a pending address query, or the
// per-device listeners of a listener without a device.
void cma_cancel_operation(rdma_cm_id* id, ULONG state);

bool cma_any_addr(const SOCKADDR_INET* addr);
bool cma_loopback_addr(const SOCKADDR_INET* addr);
size_t cma_addr_size(const SOCKADDR* addr);

// Attaching to devices: by the GID of the source hardware address, or to a given entry
// (cma_mutex held). cma_detach_device may be called for an identifier that is no longer
// on its device's list (device removal took it off).
int cma_attach_device(rdma_cm_id* id);
void cma_attach_to_dev(rdma_cm_id* id, cma_dev_entry* cma_dev);
void cma_detach_device(rdma_cm_id* id);
void cma_deref_dev(cma_dev_entry* cma_dev);

// Port spaces: the identifier's bind record for its source port (0: a free one from the
// range), and its release; -93 for an unknown space.
void cma_port_spaces_init(void);
void cma_port_spaces_destroy(void);
int cma_get_port(rdma_cm_id* id);
void cma_release_port(rdma_cm_id* id);

// Binds an unbound identifier to the local address that routes to `dst`, port 0.
int cma_bind_source(rdma_cm_id* id, const SOCKADDR* dst);

// Per-device listeners of a listener without a device.
void cma_start_device_listener(rdma_cm_id* listener, cma_dev_entry* cma_dev);
// Takes the per-device listener off its parent's listen list and its device's list, so
// that no other path reaches it (cma_mutex held).
void cma_claim_device_listener(rdma_cm_id* id);
void cma_destroy_device_listener(rdma_cm_id* id);
