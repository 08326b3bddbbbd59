// The system's part of a stress round on A's network adapter: the events as NDIS and PnP
// make them (pause and halt, D3 and D0, the surprise removal), the firmware's fatal
// error, and what the system does afterwards to have the adapter back.
#include "g7/bus.h"
#include "g7/ndis.h"
#include "g7/ndis_oid.h"
#include "g7bus.h"
#include "stress.h"

namespace g7sim {

namespace {

// Enters A's machine scope itself, so callers may ask before taking their own. With no adapter it
// answers Added, so a caller that must tell a removed device from one added but not initialised
// has to test the pointer too, as NicBackUp does.
g7::NdisAdapterRunState StateOf(RoundEnv& env)
{
    g7::NdisAdapter* a = env.pair().a().adapter;
    if (a == nullptr) return g7::NdisAdapterRunState::Added;
    g7::MachineScope scope(env.a());
    return g7::NdisAdapterStateOf(a);
}

// Turns an NDIS status into a go-on flag: anything but NDIS_STATUS_SUCCESS, other success-class
// codes included, fails the round with `what` and the code.
bool Check(RoundEnv& env, NDIS_STATUS s, const std::string& what)
{
    if (s == NDIS_STATUS_SUCCESS) return true;
    env.outcome().Fail(what + Printf(" failed (%#x)", static_cast<unsigned>(s)));
    return false;
}

}  // namespace

// Returns what OnA does, so false means the steps did not run to their end within kEventBound. An
// adapter already paused skips the pause, and one neither running nor paused skips `leave` as
// well; the halt is issued in every case.
bool NicPauseAndHalt(RoundEnv& env, NDIS_HALT_ACTION action, const NicLeave& leave)
{
    g7::NdisAdapter* a = env.pair().a().adapter;
    return env.OnA([&] {
        const g7::NdisAdapterRunState state = g7::NdisAdapterStateOf(a);
        if (leave && (state == g7::NdisAdapterRunState::Running || state == g7::NdisAdapterRunState::Paused)) leave();
        // The state is read afresh because `leave` ran in between and may have changed it.
        if (g7::NdisAdapterStateOf(a) == g7::NdisAdapterRunState::Running) g7::NdisPauseAdapter(a);
        g7::NdisHaltAdapter(a, action);
    }, "A: pause and halt", kEventBound);
}

// `*refused` is written only when this returns true. A refusal still returns true: it is an
// outcome for the caller to act on, not a failed round.
bool NicPowerCycle(RoundEnv& env, bool* refused, const NicLeave& leave)
{
    g7::NdisAdapter* a = env.pair().a().adapter;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    // Names the last call tried, so it matches `status` after an early return: a refused D0 leaves
    // "D0" here and the restart untried.
    const char* step = "";
    if (!env.OnA([&] {
            if (leave) leave();
            if (g7::NdisAdapterStateOf(a) == g7::NdisAdapterRunState::Running) g7::NdisPauseAdapter(a);
            step = "D3";
            status = g7::NdisSetDevicePower(a, NdisDeviceStateD3);
            if (status != NDIS_STATUS_SUCCESS) return;
            step = "D0";
            status = g7::NdisSetDevicePower(a, NdisDeviceStateD0);
            if (status != NDIS_STATUS_SUCCESS) return;
            step = "the restart after D0";
            status = g7::NdisRestartAdapter(a);
        }, "A: D3 and back to D0", kEventBound))
        return false;
    // A power change the driver refused (short of memory, say) leaves the device failed:
    // the system restarts it as it does a failed one.
    *refused = status != NDIS_STATUS_SUCCESS;
    if (*refused) printf("A: %s answered %#x; the system restarts the device\n", step, static_cast<unsigned>(status));
    return true;
}

bool NicFatalError(RoundEnv& env)
{
    g7::BusChild& bus = *env.pair().a().bus;
    g7::MachineScope scope(env.a());
    // An empty result means that the driver registered no callback for this event, so nothing was
    // raised.
    if (!bus.FireEvent(VbdCallbackFatalError, nullptr, DISPATCH_LEVEL).has_value()) {
        env.outcome().Fail("A: no fatal-error callback registered");
        return false;
    }
    return true;
}

// `pulled` runs before the driver hears of the removal, `leave` between the notice and the halt.
// Unlike the orderly halt there is no pause, whatever state the adapter is in.
bool NicSurpriseRemoval(RoundEnv& env, const NicLeave& leave, const NicLeave& pulled)
{
    g7::NdisAdapter* a = env.pair().a().adapter;
    return env.OnA([&] {
        if (pulled) pulled();
        g7::NdisDevicePnPEventNotify(a, NdisDevicePnPEventSurpriseRemoved);
        if (leave) leave();
        g7::NdisHaltAdapter(a, NdisHaltDeviceSurpriseRemoved);
    }, "A: surprise removal and halt", kEventBound);
}

void NicRemoveDevice(RoundEnv& env)
{
    g7::BackToBackHost& a = env.pair().a();
    if (a.adapter == nullptr) return;
    g7::MachineScope scope(env.a());
    g7::NdisRemoveDevice(a.adapter);
    // Cleared so that a second call does nothing and NicBackUp adds the device anew.
    a.adapter = nullptr;
}

// Only a running adapter is asked; one absent, paused or halted counts as not failed.
bool NicFailed(RoundEnv& env)
{
    g7::NdisAdapter* a = env.pair().a().adapter;
    if (a == nullptr || StateOf(env) != g7::NdisAdapterRunState::Running) return false;
    g7::MachineScope scope(env.a());
    return g7::NdisCheckForHang(a) != FALSE;
}

// Brings the adapter up from wherever the event left it, each stage skipped if not needed. With
// `restart`, a running one goes through Halted, initialise, Paused and restart; without it, a
// running one is left untouched.
bool NicBackUp(RoundEnv& env, NET_IFINDEX if_index, bool restart, const NicLeave& leave)
{
    g7::BackToBackHost& a = env.pair().a();
    const g7::NdisAdapterRunState before = StateOf(env);
    if (restart && a.adapter != nullptr &&
        (before == g7::NdisAdapterRunState::Running || before == g7::NdisAdapterRunState::Paused) &&
        !NicPauseAndHalt(env, NdisHaltDeviceFailed, leave))
        return false;
    if (a.adapter == nullptr) {
        g7::MachineScope scope(env.a());
        if (!Check(env, g7::NdisAddDevice(*a.machine, a.image->driver_object(), a.bus->pdo(), &a.adapter),
                   "A: add the device again"))
            return false;
    }
    // Read again, since the halt or the add above may have made `before` stale.
    const g7::NdisAdapterRunState state = StateOf(env);
    g7::MachineScope scope(env.a());
    if (state == g7::NdisAdapterRunState::Added || state == g7::NdisAdapterRunState::Halted) {
        g7::NdisInitializeOptions init;
        init.if_index = if_index;
        if (!Check(env, g7::NdisInitializeAdapter(a.adapter, init), "A: initialise again")) return false;
    }
    // Asks NDIS rather than `state`, which predates the initialise: a miniport just initialised is
    // paused and passes no traffic until restarted.
    if (g7::NdisAdapterStateOf(a.adapter) == g7::NdisAdapterRunState::Paused &&
        !Check(env, g7::NdisRestartAdapter(a.adapter), "A: restart"))
        return false;
    return true;
}

}  // namespace g7sim
