// What the qvnvmfx64 fuzz targets that keep their machine and target 0 from one input to
// the next share: the driver's state that a request may change and a later request would
// see, to tell whether an input left the target as the first input found it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "nvme.h"

namespace g7_fuzz {

// The Format NVM record, the power action, the target table, target 0's state, its
// Identify Controller data and its namespace records, flattened field by field (no
// padding). Read after the machine drained: no driver thread writes them then.
inline std::vector<uint8_t> NvmfTargetState(const NvmeDeviceExtension* ext)
{
    // One buffer, filled by copies: the harness is built without optimisation, where a
    // vector grown field by field costs more than the input.
    std::vector<uint8_t> s(512 + sizeof(NvmeTargetSlot::ControllerData) +
                           NVME_MAX_NAMESPACES * (sizeof(NvmeNamespaceRecord) + sizeof(void*)));
    size_t n = 0;
    // By value: a volatile field is read once.
    auto put = [&s, &n](const auto v) {
        memcpy(s.data() + n, &v, sizeof(v));
        n += sizeof(v);
    };
    auto put_bytes = [&s, &n](const UCHAR* b, size_t length) {
        memcpy(s.data() + n, b, length);
        n += length;
    };
    put(ext->LastPowerAction);
    put(ext->FormatState);
    put(ext->FormatNamespaceIndex);
    put(ext->FormatNsid);
    put(ext->FormatPosition);
    put(ext->FormatAllNamespaces);
    put(ext->FormatRefreshNeeded);
    put(ext->FormatTargetIndex);
    put(ext->ControllerVersion);
    for (const NvmeTargetInfo& t : ext->TargetInfo) put(t.Flags);
    const NvmeTargetSlot& slot = ext->Targets[0];
    put(slot.Ready);
    put(slot.Paused);
    put(slot.Failed);
    put(slot.State);
    put(slot.Discovery);
    put(slot.NoReconnect);
    put(slot.NamespaceCount);
    put(slot.UsableNamespaces);
    put(slot.AsyncEventsPassedThrough);
    put(slot.IoQueuesCreated);
    put(slot.LearnedQueues);
    put(slot.Runtime.Removing);
    put(slot.Runtime.Resetting);
    put(slot.Runtime.ResumeWhenReady);
    put(slot.Runtime.Quiesced);
    put(slot.Runtime.Generation);
    put_bytes(slot.ControllerData, sizeof(slot.ControllerData));
    for (const NvmeNamespaceRecord* r : slot.Namespaces) {
        put(r);
        if (r == nullptr) continue;
        put_bytes(r->Identify, sizeof(r->Identify));
        put(r->Nsid);
        put(r->State);
        put(r->ReadOnly);
        put(r->Probed);
        put(r->UsableState);
        put(r->PendingChange);
    }
    s.resize(n);
    return s;
}

}  // namespace g7_fuzz
