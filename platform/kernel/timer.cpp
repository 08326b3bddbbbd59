// Kernel timers: armed on the clock of the machine that sets them; at expiry the
// timer is signalled and its DPC queued on the processor that set it.
#include "core.h"

using namespace g7;

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    memset(Timer, 0, sizeof(*Timer));
    Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    // A list head that points at itself is an empty list. The memset above would leave null links,
    // so both heads are set after it.
    Timer->Header.WaitListHead.Flink = Timer->Header.WaitListHead.Blink = &Timer->Header.WaitListHead;
    Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = &Timer->TimerListEntry;
}

void KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
    // The header type is the only mark that KeInitializeTimerEx ran, so it is checked before the
    // clock gets the timer.
    if (Timer->Header.Type != TimerNotificationObject && Timer->Header.Type != TimerSynchronizationObject)
        BugCheck(kDriverVerifierDetectedViolation, "KeSetTimer on %p, which is not an initialized timer",
                 static_cast<void*>(Timer));
    if (Period < 0) BugCheck(kDriverVerifierDetectedViolation, "KeSetTimerEx with period %d", Period);
    _KTHREAD* t = CurrentThread();
    MachineState& m = *t->machine;
    Clock& clock = *m.clock;
    std::lock_guard<std::mutex> lk(clock.lock());
    // Disarming first keeps a timer that is set twice from being armed twice, and it gives the
    // return value.
    BOOLEAN was_armed = clock.DisarmTimerLocked(Timer) ? TRUE : FALSE;
    // A negative DueTime is relative: -300 at Now() 1000 gives 1300. Zero or more is an absolute
    // system time, turned into clock time by taking off the boot time. A moment already past
    // becomes now.
    Ticks due = DueTime.QuadPart < 0 ? clock.Now() - DueTime.QuadPart : DueTime.QuadPart - clock.boot_system_time();
    if (due < clock.Now()) due = clock.Now();
    Timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
    Timer->Period = static_cast<ULONG>(Period);
    Timer->Dpc = Dpc;
    Timer->Processor = static_cast<ULONG>(t->processor);
    // A signal left from an earlier expiry must not satisfy a wait for this one.
    Timer->Header.SignalState = 0;
    clock.ArmTimerLocked(Timer, &m);
    return was_armed;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    // This is the caller's clock, so the caller must run on the clock that the timer was set on.
    Clock& clock = *CurrentState().clock;
    std::lock_guard<std::mutex> lk(clock.lock());
    return clock.DisarmTimerLocked(Timer) ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer)
{
    std::lock_guard<std::mutex> lk(CurrentState().clock->lock());
    return Timer->Header.SignalState != 0;
}
