// The connection-manager proxy: one user process per adapter takes the disconnect
// requests the kernel side hands over and answers them.
#pragma once

#include <wdm.h>

#include "uverbs/ib_file.h"

inline constexpr ULONG CM_PROXY_DREQ_SIZE = 320;
inline constexpr ULONG CM_PROXY_NOTICE_SIZE = 290;
inline constexpr ULONG CM_PROXY_PRIVATE_MAX = 256;

// A disconnect request of the kernel side (owned by it).
typedef struct _cm_proxy_dreq {
    ULONG64 kernel_word;
    LIST_ENTRY link;
    UCHAR record[CM_PROXY_DREQ_SIZE];  // u64, u64 identity, i32 status, the rest
    KEVENT answered;
} cm_proxy_dreq;

struct cm_proxy {
    KMUTEX mutex;
    LIST_ENTRY dreqs;  // queued, not yet taken
    LIST_ENTRY dreps;  // taken, awaiting the reply
    KEVENT notify;
    LONG waiters;
    KSPIN_LOCK waiter_lock;
    ib_file* proxy;
    LONG closing;
    LONG in_progress;
};

// Starts the record with no proxy attached.
void cm_proxy_init(cm_proxy* proxy);
// The kernel side hands a request over: it waits on item->answered.
void cm_proxy_queue_dreq(cm_proxy* proxy, cm_proxy_dreq* item);

int cm_proxy_open(ib_file* file);
void cm_proxy_close(ib_file* file);
// Takes over the caller's reference on the file (dropped before it waits, so that the
// file's last close detaches the proxy and wakes it).
int cmproxy_get_dreq(ib_file* file, PIRP Irp);
int cmproxy_reply_dreq(ib_file* file, PIRP Irp);
int cmproxy_notify_dreq(ib_file* file, PIRP Irp);
