// The completion record by which threads wait for firmware replies, for the drain of
// endpoints, aborts and transmits and for the steps of RDMA connections, and the
// 30-second firmware-reply wait with its diagnostics.
#pragma once

#include <wdm.h>

struct _xriw_rdev;
struct CommonCtx;
struct NicCtx;

// A notification event with a count of the threads waiting on it: the last thread to
// stop waiting clears it.
typedef struct _xriw_counted_event {
    KEVENT event;
    LONG count;
    KSPIN_LOCK lock;
} xriw_counted_event;
static_assert(sizeof(xriw_counted_event) == 40);

// Each xriw_signal_reply adds one completion, and each completion is taken by exactly one
// waiter; the reply value is written before the completion is signalled.
typedef struct _xriw_wait_record {
    LONG done;     // completions not yet taken
    LONG waiters;  // threads waiting for one
    KSPIN_LOCK lock;
    xriw_counted_event event;
    LONG reply;  // the firmware's status, or the value given to the wake
} xriw_wait_record;
static_assert(offsetof(xriw_wait_record, done) == 0);
static_assert(offsetof(xriw_wait_record, waiters) == 4);
static_assert(offsetof(xriw_wait_record, lock) == 8);
static_assert(offsetof(xriw_wait_record, event) == 16);
static_assert(offsetof(xriw_wait_record, reply) == 56);
static_assert(sizeof(xriw_wait_record) == 64);

// Firmware replies are waited for in rounds of 30 seconds (100 ns units).
constexpr LONGLONG XRIW_REPLY_ROUND = 300'000'000;
// ... each waited in one-second slices; after this many rounds the firmware is taken for
// dead. Shorter than the two minutes the consumers' own removal and stop are given
// (Storport's, PnP's): a single answer lost must not make them fail too.
constexpr LONGLONG XRIW_REPLY_SLICE = 10'000'000;
constexpr int XRIW_REPLY_ROUNDS = 3;

// Register bases of the firmware mailboxes in the register window: mailbox 4, and the
// mailbox of PCI function n at XRIW_PF_MBOX_REG_BASE + 1024 * n.
constexpr ULONG XRIW_MBOX4_REG_BASE = 0x1F240;
constexpr ULONG XRIW_PF_MBOX_REG_BASE = 0x1E240;

// Empty: no completion, no waiter, event cleared, reply 0. Also resets a record before
// it is used again.
void xriw_init_counted_event(xriw_counted_event* ce);
void xriw_init_wait_record(xriw_wait_record* wr);

// Waits on the counted event (kernel mode, Executive) with the given alertable flag and
// relative timeout (NULL: none); returns the wait status.
NTSTATUS _wait_event_counted(xriw_counted_event* ce, BOOLEAN alertable, PLARGE_INTEGER timeout);

// Takes one completion, waiting up to `timeout` 100 ns units (0: no limit). TRUE when a
// completion was taken, FALSE on time-out. PASSIVE_LEVEL.
BOOLEAN _wait_completion_count(xriw_wait_record* wr, LONGLONG timeout);

// Stores `value` as the reply and signals one completion. Any IRQL up to DISPATCH_LEVEL.
void xriw_signal_reply(xriw_wait_record* wr, LONG value);

// Waits for a firmware reply in 30-second rounds, tracing and dumping the mailboxes after
// each round that passes without one. Gives up with -RDMA_EIO at once when the adapter is
// known failed (xriw_adapter_failed), after the round when the device is marked stopped,
// and with -RDMA_ETIMEDOUT after XRIW_REPLY_ROUNDS rounds (marking the device silent) or,
// on a device marked silent, after its first second (an answer clears the mark).
// Returns the reply value (0 success); `answered` (optional) tells whether the firmware
// answered at all: a request not answered may still be carried out, so what it names
// stays until the device ends. PASSIVE_LEVEL.
int xriw_wait_for_reply(struct _xriw_rdev* rdev, xriw_wait_record* wr, ULONG tid, ULONG qpid, const char* func,
                        BOOLEAN* answered = NULL);

// Waits for a drain (endpoints, aborts, transmit completions) signalled on `wr`, in the
// same rounds and traces, until it comes or the device is marked stopped (-RDMA_EIO).
// `completer` (optional) names the adapter that alone completes what is drained (its
// transmits): the wait then also ends (-RDMA_EIO) within a second of the adapter going
// (fatal error, removal), which completes nothing more. PASSIVE_LEVEL.
int xriw_wait_for_drain(struct _xriw_rdev* rdev, xriw_wait_record* wr, ULONG tid, ULONG qpid, const char* func,
                        NicCtx* completer = NULL);

// Requests given up on, on a device marked silent, after which creates are refused at
// once instead of waiting their second and keeping what they named.
constexpr LONG XRIW_SILENT_GIVE_UPS = 4;
// While creates are refused, one is let through this long (seconds) after the last
// request given up on or the last let through: only an answer clears the silent mark,
// and a consumer that only creates (a reconnect) would otherwise send nothing to draw one.
constexpr LONG XRIW_SILENT_PROBE_INTERVAL = 10;

// TRUE when a new CQ or QP is refused at once: the device is marked silent and has given
// up on XRIW_SILENT_GIVE_UPS requests since the firmware last answered. Each create
// given up on keeps its ring and ids until the device ends: without a bound, creates in
// a loop would keep memory and take ids until none are left. One create per
// XRIW_SILENT_PROBE_INTERVAL is let through (FALSE) as a probe: its answer clears the
// mark; lost, it keeps one create's memory per interval. NULL: FALSE.
BOOLEAN xriw_refuse_create(struct _xriw_rdev* rdev);
// An answer came from the firmware, to a request waited for or to one given up on: it
// answers again, the silent mark and the count of requests given up on go.
void xriw_firmware_answers(struct _xriw_rdev* rdev);

// TRUE when the adapter answers no firmware request any more: marked failed (a reply
// that never came, a fatal error, a removal), or gone by the adapter's state (then marked
// here). NULL: FALSE. Any IRQL up to DISPATCH_LEVEL.
BOOLEAN xriw_adapter_failed(struct _xriw_rdev* rdev);

// Traces the eight 64-bit registers of a firmware mailbox.
void xriw_dump_mbox(CommonCtx* common, ULONG mbox, ULONG reg_base);

// Firmware requests name the wait record their reply wakes by a cookie the record is
// expected under: the requester marks it expected before sending, which draws a cookie
// no other request has had, puts that cookie into the request, and forgets the record
// once it stops waiting. A reply naming anything else (a stale answer to a request given
// up on, a repeated or forged cookie) wakes nothing.
// Returns the cookie, or 0 when no more records can be expected at once (the request
// must not be sent).
ULONG64 xriw_wait_record_expect(xriw_wait_record* wr);
void xriw_wait_record_forget(xriw_wait_record* wr);
// As xriw_wait_record_expect, for a request that must reach the adapter before memory
// it may still use can go: while every record is taken it tries again each millisecond
// until one comes free (the cookie), or the device is marked stopped or the adapter is
// known failed (0: the request cannot go, and the caller keeps what the adapter may
// still use until the device ends). PASSIVE_LEVEL.
ULONG64 xriw_wait_record_expect_or_stop(struct _xriw_rdev* rdev, xriw_wait_record* wr);
// Signals the record expected under the cookie with `value`; FALSE when none is.
// Any IRQL up to DISPATCH_LEVEL.
BOOLEAN xriw_signal_cookie(ULONG64 cookie, LONG value);
