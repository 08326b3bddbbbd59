// The NDIS 6.x interface a miniport driver sees: registration and handlers, adapter
// attributes, configuration, processor information, general services, net buffers, QoS and
// timestamps.
// Only what the drivers use is declared; Windows names, widths and values throughout.
#pragma once

#include "wdm.h"

#include "ndis/types.h"
#include "ndis/miniport.h"
#include "ndis/attributes.h"
#include "ndis/offload.h"
#include "ndis/config.h"
#include "ndis/processor.h"
#include "ndis/services.h"
#include "ndis/net_buffer.h"
#include "ndis/dma.h"
#include "ndis/device.h"
#include "ndis/status.h"
#include "ndis/oid_request.h"
#include "ndis/oids.h"
#include "ndis/statistics.h"
#include "ndis/rss.h"
#include "ndis/pnp.h"
#include "ndis/oid_records.h"
#include "ndis/qos.h"
#include "ndis/receive_filter.h"
