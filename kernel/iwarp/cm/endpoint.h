// The provider connection manager's endpoint records.
#pragma once

#include <wdm.h>

struct ep_common;  // the leading fields of listening and connection endpoints

// Traces the endpoint's state line (listener or connection).
void xriw_dump_ep(ep_common* ep);
