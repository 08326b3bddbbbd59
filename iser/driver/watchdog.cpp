// The watchdog pass and the start and stop conditions.
#include "driver/watchdog.h"

#include "driver/trace.h"

namespace {

BOOLEAN _Condition(iSCSIHBAExtension* adapter, ULONG kind)
{
    switch (kind) {
    case EVENT_BOOT_LOGIN_DONE:
        return adapter->bootLoginDone != 0;
    case EVENT_NO_CONNECTIONS:
        return adapter->NoOfConnections == 0;
    case EVENT_ALL_WORK_ITEMS_BACK:
        return ReadAcquire(&adapter->workItems.count) == static_cast<LONG>(ISER_WORK_ITEMS);
    case EVENT_NONE_ESTABLISHING:
        return adapter->ConnectionsInEstablishingState == 0;
    case EVENT_LOGIN_QUEUES_EMPTY:
        return adapter->loginPendingq.head == nullptr && adapter->loginProcessq.head == nullptr;
    default:
        return FALSE;
    }
}

}  // namespace

BOOLEAN IsEventDone(iSCSIHBAExtension* adapter, ULONG kind)
{
    BOOLEAN done = _Condition(adapter, kind);
    if (!done && KeGetCurrentIrql() < DISPATCH_LEVEL) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -10'000'000LL;
        KeWaitForSingleObject(&adapter->adapterEvent, Executive, KernelMode, FALSE, &timeout);
        done = _Condition(adapter, kind);
    }
    return done;
}

void WatchDogRoutine(PVOID deviceExtension)
{
    auto* adapter = static_cast<iSCSIHBAExtension*>(deviceExtension);
    os_lock(__func__, &adapter->watchdogLock);
    if (adapter->stopAdapter && adapter->NoOfConnections == 0) {
        os_unlock(__func__, &adapter->watchdogLock);
        QVISER_TRACE(TRACE_LEVEL_INFORMATION, QVISER_TRACE_DRIVER, "adapter stopped: watchdog ends");
        return;
    }
    adapter->watchDogCounter++;
    // TODO(watchdog and time-outs): the boot receive kick, the advanced-property rewrite,
    // SRB aging on srbq, the login, logout and SendTargets time-outs, recovery logins,
    // command time-outs and the bus-reset completion.
    os_unlock(__func__, &adapter->watchdogLock);
    StorPortNotification(RequestTimerCall, adapter, WatchDogRoutine, ISER_WATCHDOG_INTERVAL_US);
}
