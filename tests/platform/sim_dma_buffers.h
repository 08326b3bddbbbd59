// Host memory a test hands a simulated adapter: common buffers of the adapter's DMA
// adapter, zeroed, freed together (before the adapter goes) or one at a time.
#pragma once

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "wdm.h"

namespace simtest {

struct Buffer {
    uint8_t* va;
    ULONG64 bus;
    ULONG length;
};

class DmaBuffers {
public:
    // The DMA adapter the buffers come from (nullptr: none yet).
    void Use(PDMA_ADAPTER dma) { dma_ = dma; }

    Buffer Alloc(ULONG length)
    {
        PHYSICAL_ADDRESS pa{};
        auto* va = static_cast<uint8_t*>(dma_->DmaOperations->AllocateCommonBuffer(dma_, length, &pa, TRUE));
        EXPECT_NE(va, nullptr);
        if (va != nullptr) std::memset(va, 0, length);
        Buffer b{va, static_cast<ULONG64>(pa.QuadPart), length};
        buffers_.push_back(b);
        return b;
    }

    void Free(const Buffer& b)
    {
        for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
            if (it->va == b.va) {
                buffers_.erase(it);
                break;
            }
        }
        Release(b);
    }

    void FreeAll()
    {
        for (const Buffer& b : buffers_) Release(b);
        buffers_.clear();
    }

private:
    void Release(const Buffer& b)
    {
        PHYSICAL_ADDRESS pa;
        pa.QuadPart = static_cast<LONGLONG>(b.bus);
        dma_->DmaOperations->FreeCommonBuffer(dma_, b.length, pa, b.va, TRUE);
    }

    PDMA_ADAPTER dma_ = nullptr;
    std::vector<Buffer> buffers_;
};

}  // namespace simtest
