// What the NIC fuzz targets that keep their adapter from one input to the next share:
// the adapter comes up and goes down quietly and small, because a target renews it
// (after an input whose work cannot be undone, and every thousandth) and a renewal
// should cost a few inputs, not hundreds.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "nic/trace_log.h"

namespace g7_fuzz {

// The driver's trace gates closed while an adapter comes up or goes down: its traces
// would cost more than the inputs it then serves. The inputs run with the gates as the
// driver loaded them.
class TracesOff {
public:
    TracesOff() : windbg_(WindbgTraceFlags), eventlog_(EventlogTraceFlags) { WindbgTraceFlags = EventlogTraceFlags = 0; }
    ~TracesOff()
    {
        WindbgTraceFlags = windbg_;
        EventlogTraceFlags = eventlog_;
    }
    TracesOff(const TracesOff&) = delete;
    TracesOff& operator=(const TracesOff&) = delete;

private:
    ULONG windbg_;
    ULONG eventlog_;
};

// The smallest rings the registry allows: a bring-up fills every receive ring, and a
// ring of 256 entries wraps sooner under the inputs.
inline const std::vector<std::pair<std::string, ULONG>> kSmallestRings = {{"*ReceiveBuffers", 256},
                                                                          {"*TransmitBuffers", 256}};

}  // namespace g7_fuzz
