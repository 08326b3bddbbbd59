// The completion record, its waits, and the firmware-reply wait.
#include "nic/trace_log.h"

#include "iwarp/wait.h"

#include "iwarp/device.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "nic/queue_teardown.h"
#include "rdma/err.h"
#include "rdma/sync.h"

void xriw_init_counted_event(xriw_counted_event* ce)
{
    KeInitializeEvent(&ce->event, NotificationEvent, FALSE);
    ce->count = 0;
    KeInitializeSpinLock(&ce->lock);
}

void xriw_init_wait_record(xriw_wait_record* wr)
{
    wr->done = 0;
    wr->waiters = 0;
    KeInitializeSpinLock(&wr->lock);
    xriw_init_counted_event(&wr->event);
    wr->reply = 0;
}

static void _counted_event_enter(xriw_counted_event* ce)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&ce->lock, &lh);
    ce->count++;
    rdma_spin_unlock(&lh);
}

// Waits as a thread already counted on the event, then leaves; the last one out clears it.
static NTSTATUS _counted_event_wait_and_leave(xriw_counted_event* ce, BOOLEAN alertable, PLARGE_INTEGER timeout)
{
    NTSTATUS status = KeWaitForSingleObject(&ce->event, Executive, KernelMode, alertable, timeout);

    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&ce->lock, &lh);
    if (--ce->count == 0) KeClearEvent(&ce->event);
    rdma_spin_unlock(&lh);
    return status;
}

NTSTATUS _wait_event_counted(xriw_counted_event* ce, BOOLEAN alertable, PLARGE_INTEGER timeout)
{
    _counted_event_enter(ce);
    return _counted_event_wait_and_leave(ce, alertable, timeout);
}

BOOLEAN _wait_completion_count(xriw_wait_record* wr, LONGLONG timeout)
{
    ULONGLONG deadline = timeout != 0 ? KeQueryInterruptTime() + (ULONGLONG)timeout : 0;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&wr->lock, &lh);
    for (;;) {
        if (wr->done > 0) {
            wr->done--;
            rdma_spin_unlock(&lh);
            return TRUE;
        }
        wr->waiters++;
        // Counted on the event before the record's lock goes: otherwise a waiter that
        // leaves the event in the meantime, as the last one counted, would clear it
        // and this thread would sleep through a wake it was already promised.
        _counted_event_enter(&wr->event);
        rdma_spin_unlock(&lh);

        LARGE_INTEGER relative;
        PLARGE_INTEGER wait_timeout = NULL;
        if (timeout != 0) {
            ULONGLONG now = KeQueryInterruptTime();
            relative.QuadPart = now < deadline ? -(LONGLONG)(deadline - now) : 0;
            wait_timeout = &relative;
        }
        NTSTATUS status = _counted_event_wait_and_leave(&wr->event, FALSE, wait_timeout);

        rdma_spin_lock(&wr->lock, &lh);
        wr->waiters--;
        if (status == STATUS_TIMEOUT) {
            rdma_spin_unlock(&lh);
            return FALSE;
        }
        // One wake announces one completion but releases every waiter of the
        // notification event: whoever finds the completion gone has lost it to another
        // waiter and waits again. The event is cleared here, under the record's lock
        // that every wake takes too, so that the losers block instead of spinning.
        if (wr->done <= 0) KeClearEvent(&wr->event.event);
    }
}

void xriw_signal_reply(xriw_wait_record* wr, LONG value)
{
    // Atomic: a second signal (a peer's abort after the firmware's answer) may write it
    // while the waiter woken by the first reads it.
    InterlockedExchange(&wr->reply, value);
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&wr->lock, &lh);
    wr->done++;
    if (wr->waiters > 0) KeSetEvent(&wr->event.event, 0, FALSE);
    rdma_spin_unlock(&lh);
}

void xriw_dump_mbox(CommonCtx* common, ULONG mbox, ULONG reg_base)
{
    // Eight 64-bit registers, each read whole.
    ULONG64 value[8];
    for (ULONG i = 0; i < 8; i++) {
        value[i] = READ_REGISTER_ULONG64((volatile ULONG64*)(common->RegisterWindow + reg_base + 8 * i));
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT,
             "MBox %u: %016I64X %016I64X %016I64X %016I64X %016I64X %016I64X %016I64X %016I64X", mbox, value[0],
             value[1], value[2], value[3], value[4], value[5], value[6], value[7]);
}

// After a round without a reply, a physical function shows the firmware's mailbox 4 and
// its own mailbox.
static void _dump_fw_mailboxes(xriw_rdev* rdev)
{
    if (rdev == NULL || rdev->lli.adapter == NULL || rdev->lli.adapter->NicModeOps->IsVfMode) return;
    NicCtx* adapter = rdev->lli.adapter;
    xriw_dump_mbox(&adapter->Common, 4, XRIW_MBOX4_REG_BASE);
    xriw_dump_mbox(&adapter->Common, adapter->MailboxNumber, XRIW_PF_MBOX_REG_BASE + 1024 * adapter->MailboxNumber);
}

// The trace of a round that passed without the reply, with the mailboxes.
static void _TraceSilentRound(xriw_rdev* rdev, ULONG tid, ULONG qpid, int retry, const char* func)
{
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "Device not responding - tid %u qpid %u retry %d caller %s",
             tid, qpid, retry, func);
    _dump_fw_mailboxes(rdev);
}

// A round without the answer: traced; on a stopped device the wait ends with -5.
static BOOLEAN _RoundEndsStopped(xriw_rdev* rdev, xriw_wait_record* wr, ULONG tid, ULONG qpid, int retry,
                                 const char* func)
{
    _TraceSilentRound(rdev, tid, qpid, retry, func);
    if (rdev == NULL || (InterlockedCompareExchange(&rdev->flags, 0, 0) & XRIW_RDEV_STOPPED) == 0) return FALSE;
    InterlockedExchange(&wr->reply, -RDMA_EIO);
    return TRUE;
}

static void _TraceTook(LARGE_INTEGER start, const char* func)
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "reply took %ld ms func %s",
             (LONG)((now.QuadPart - start.QuadPart) / 10'000), func);
}

// The interrupt time in seconds: the silent mark's probe interval is counted in them.
static LONG _SecondsNow() { return (LONG)(KeQueryInterruptTime() / 10'000'000); }

BOOLEAN xriw_refuse_create(xriw_rdev* rdev)
{
    if (rdev == NULL || (InterlockedCompareExchange(&rdev->flags, 0, 0) & XRIW_RDEV_SILENT) == 0) return FALSE;
    if (InterlockedCompareExchange(&rdev->given_up, 0, 0) < XRIW_SILENT_GIVE_UPS) return FALSE;
    LONG now = _SecondsNow();
    LONG last = InterlockedCompareExchange(&rdev->silent_probe_at, 0, 0);
    if (now - last < XRIW_SILENT_PROBE_INTERVAL) return TRUE;
    // Only the caller that moves the time on probes; one racing with it is refused.
    return InterlockedCompareExchange(&rdev->silent_probe_at, now, last) == last ? FALSE : TRUE;
}

void xriw_firmware_answers(xriw_rdev* rdev)
{
    if (rdev == NULL) return;
    InterlockedAnd(&rdev->flags, ~(LONG)XRIW_RDEV_SILENT);
    InterlockedExchange(&rdev->given_up, 0);
}

BOOLEAN xriw_adapter_failed(xriw_rdev* rdev)
{
    if (rdev == NULL) return FALSE;
    if ((InterlockedCompareExchange(&rdev->flags, 0, 0) & XRIW_RDEV_FAILED) != 0) return TRUE;
    // A fatal error or a removal the bus reported answers nothing either: marked here, so
    // that every later request fails at once.
    NicCtx* adapter = rdev->lli.adapter;
    if (adapter == NULL || !G7Nic_AdapterGone(adapter)) return FALSE;
    InterlockedOr(&rdev->flags, XRIW_RDEV_FAILED);
    return TRUE;
}

int xriw_wait_for_reply(xriw_rdev* rdev, xriw_wait_record* wr, ULONG tid, ULONG qpid, const char* func,
                        BOOLEAN* answered)
{
    if (answered != NULL) *answered = FALSE;
    LARGE_INTEGER start;
    KeQuerySystemTime(&start);
    int retry = 0;
    LONGLONG waited = 0;  // of the current round
    for (;;) {
        // In slices, so that an adapter known failed meanwhile ends the wait at once.
        if (_wait_completion_count(wr, XRIW_REPLY_SLICE)) {
            if (answered != NULL) *answered = TRUE;
            xriw_firmware_answers(rdev);
            break;
        }
        if (xriw_adapter_failed(rdev)) {
            InterlockedExchange(&wr->reply, -RDMA_EIO);
            break;
        }
        if (rdev != NULL && (InterlockedCompareExchange(&rdev->flags, 0, 0) & XRIW_RDEV_SILENT) != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM,
                     "%s: no reply for %s within a second, the firmware silent since an earlier request", "xriw",
                     func);
            InterlockedIncrement(&rdev->given_up);
            InterlockedExchange(&rdev->silent_probe_at, _SecondsNow());
            InterlockedExchange(&wr->reply, -RDMA_ETIMEDOUT);
            break;
        }
        waited += XRIW_REPLY_SLICE;
        if (waited < XRIW_REPLY_ROUND) continue;
        waited = 0;
        if (_RoundEndsStopped(rdev, wr, tid, qpid, retry, func)) break;
        if (++retry == XRIW_REPLY_ROUNDS) {
            // Given up on: what the request named stays with the device. The device is not
            // marked failed for it: one answer lost must not take RDMA away until the
            // adapter restarts, and a firmware that is really gone is reported as such
            // (fatal error, removal), which ends every wait at once. Marked silent, it
            // costs the next requests a second each until an answer comes again.
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s: no reply for %s after %d rounds, given up", "xriw",
                     func, retry);
            if (rdev != NULL) {
                InterlockedIncrement(&rdev->given_up);
                InterlockedExchange(&rdev->silent_probe_at, _SecondsNow());
                InterlockedOr(&rdev->flags, XRIW_RDEV_SILENT);
            }
            InterlockedExchange(&wr->reply, -RDMA_ETIMEDOUT);
            break;
        }
    }
    if (retry != 0) _TraceTook(start, func);
    LONG reply = ReadAcquire(&wr->reply);
    if (reply != 0) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s: FW reply %d tid %u qpid %u func %s", "xriw", reply, tid,
                 qpid, func);
    }
    return reply;
}

int xriw_wait_for_drain(xriw_rdev* rdev, xriw_wait_record* wr, ULONG tid, ULONG qpid, const char* func,
                        NicCtx* completer)
{
    LARGE_INTEGER start;
    KeQuerySystemTime(&start);
    int retry = 0;
    // With a completer, in slices: an adapter that goes during the wait (a fatal error
    // after the teardown looked) ends it as one gone before it does.
    const LONGLONG slice = completer != NULL ? XRIW_REPLY_SLICE : XRIW_REPLY_ROUND;
    LONGLONG waited = 0;  // of the current round
    for (;;) {
        if (_wait_completion_count(wr, slice)) break;
        if (completer != NULL && G7Nic_AdapterGone(completer)) {
            InterlockedExchange(&wr->reply, -RDMA_EIO);
            break;
        }
        waited += slice;
        if (waited < XRIW_REPLY_ROUND) continue;
        waited = 0;
        if (_RoundEndsStopped(rdev, wr, tid, qpid, retry, func)) break;
        retry++;
    }
    if (retry != 0) _TraceTook(start, func);
    return ReadAcquire(&wr->reply);
}

// ---------------------------------------------------------------------------
// Expected cookies

namespace {
constexpr ULONG kExpectedMax = 256;
// A record expected, under the cookie of the one request it waits for. The cookie is a
// number drawn afresh for each request, not the record's address: a request given up on
// may still be answered, and its record (a caller's stack, an endpoint's reused one) may
// by then wait for another request, which must not take that late answer for its own.
struct _ExpectedReply {
    xriw_wait_record* wr;
    ULONG64 cookie;
};
_ExpectedReply g_expected[kExpectedMax];
ULONG64 g_last_cookie;       // under the lock; 0 is never handed out
KSPIN_LOCK g_expected_lock;  // zero is the released state
}  // namespace

ULONG64 xriw_wait_record_expect(xriw_wait_record* wr)
{
    RDMA_LOCK_HANDLE h;
    rdma_spin_lock(&g_expected_lock, &h);
    ULONG64 cookie = 0;
    for (ULONG i = 0; i < kExpectedMax; i++) {
        if (g_expected[i].wr == NULL) {
            if (++g_last_cookie == 0) ++g_last_cookie;
            cookie = g_last_cookie;
            g_expected[i].wr = wr;
            g_expected[i].cookie = cookie;
            break;
        }
    }
    rdma_spin_unlock(&h);
    return cookie;
}

ULONG64 xriw_wait_record_expect_or_stop(xriw_rdev* rdev, xriw_wait_record* wr)
{
    for (ULONG tries = 0;; tries++) {
        const ULONG64 cookie = xriw_wait_record_expect(wr);
        if (cookie != 0) return cookie;
        if ((InterlockedCompareExchange(&rdev->flags, 0, 0) & XRIW_RDEV_STOPPED) != 0) return 0;
        // No reply would come to a request sent now: the caller keeps what the adapter
        // may still use.
        if (xriw_adapter_failed(rdev)) return 0;
        if (tries == 0)
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_NDK_CM, "%s: every reply record taken, waiting for one", "xriw");
        LARGE_INTEGER pause;
        pause.QuadPart = -10'000;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
}

void xriw_wait_record_forget(xriw_wait_record* wr)
{
    RDMA_LOCK_HANDLE h;
    rdma_spin_lock(&g_expected_lock, &h);
    for (ULONG i = 0; i < kExpectedMax; i++) {
        if (g_expected[i].wr == wr) {
            g_expected[i].wr = NULL;
            g_expected[i].cookie = 0;
            break;
        }
    }
    rdma_spin_unlock(&h);
}

BOOLEAN xriw_signal_cookie(ULONG64 cookie, LONG value)
{
    if (cookie == 0) return FALSE;
    RDMA_LOCK_HANDLE h;
    rdma_spin_lock(&g_expected_lock, &h);
    BOOLEAN found = FALSE;
    for (ULONG i = 0; i < kExpectedMax; i++) {
        if (g_expected[i].wr != NULL && g_expected[i].cookie == cookie) {
            // Signalled under the lock: the requester cannot forget and free the record
            // in between.
            xriw_signal_reply(g_expected[i].wr, value);
            found = TRUE;
            break;
        }
    }
    rdma_spin_unlock(&h);
    return found;
}
