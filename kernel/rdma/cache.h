// The GID/P_Key cache: the RDMA core client "cache" keeps, for every registered device
// and port, a copy of the GID table, the P_Key table and the LMC, so that the
// connection manager finds the device that owns a GID without calling the provider.
// Reads and writes go under the device's cache spin lock (any IRQL up to DISPATCH_LEVEL);
// ib_update_port_gids calls the provider's query_gid with it held.
#pragma once

#include "rdma/device.h"

int ib_cache_setup(void);
void ib_cache_cleanup(void);

// The client's add and remove operations.
int ib_cache_setup_one(ib_device* device);
void ib_cache_release_one(ib_device* device);
void ib_cache_device_event(ib_event_handler* handler, ib_event* event);

// Re-reads one port's attributes and tables (PASSIVE_LEVEL).
int ib_cache_update(ib_device* device, UCHAR port);
// Re-reads every GID of every port into the cached tables; the last query's status.
int ib_update_port_gids(ib_device* device);

// 0 with the port and index of the first match (port, then index order), or -2 with
// port 0xff and index 0xffff. A miss re-reads the GID tables once and searches again.
int ib_cache_find_gid(ib_device* device, const ib_gid* gid, UCHAR* port, USHORT* index);
// P_Keys match on their low 15 bits. -22 for a port the device does not have.
int ib_cache_find_pkey(ib_device* device, UCHAR port, USHORT pkey, USHORT* index);
int ib_cache_read_gid(ib_device* device, UCHAR port, int index, ib_gid* gid);
int ib_cache_read_pkey(ib_device* device, UCHAR port, int index, USHORT* pkey);
