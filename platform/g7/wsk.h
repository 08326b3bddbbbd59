// Winsock Kernel of a simulated machine, for tests: the clients registered and the
// provider NPIs they hold. A machine shut down with a client still registered is a
// verifier finding.
//
// Fault points: "WskRegister", "WskCaptureProviderNPI", "WskControlClient" (each
// returns the rule's status), and "WskProviderNotReady" (WskCaptureProviderNPI with
// WSK_NO_WAIT finds the provider not attached yet: STATUS_NOINTERFACE).
#pragma once

#include <cstddef>

#include "g7/machine.h"

namespace g7 {

struct WskClientCounts {
    size_t registered = 0;  // registrations not yet deregistered
    size_t captured = 0;    // provider NPIs captured and not yet released
    size_t control_requests = 0;  // WskControlClient calls that succeeded
};
WskClientCounts WskCounts(Machine& machine);

}  // namespace g7
