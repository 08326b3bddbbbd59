// The send completions of a transmit benchmark's adapter: NDIS's completion handler puts
// each list it hands back on a list of its own, counting those that failed, and the
// sender takes them from there to send again.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "g7/ndis.h"
#include "g7/ndis_send.h"

class SendCompletions {
public:
    // Room for Capacity lists, so that completing allocates nothing.
    explicit SendCompletions(size_t capacity) { completed_.reserve(capacity); }
    SendCompletions(const SendCompletions&) = delete;
    SendCompletions& operator=(const SendCompletions&) = delete;

    // Becomes the adapter's send-complete handler.
    void Attach(g7::NdisAdapter* adapter)
    {
        g7::NdisSetSendCompleteHandler(adapter, [this](PNET_BUFFER_LIST chain) {
            std::lock_guard<std::mutex> g(lock_);
            for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr;) {
                PNET_BUFFER_LIST next = NET_BUFFER_LIST_NEXT_NBL(nbl);
                NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
                if (NET_BUFFER_LIST_STATUS(nbl) != NDIS_STATUS_SUCCESS) failures_++;
                completed_.push_back(nbl);
                nbl = next;
            }
        });
    }
    // The adapter's completions go back to NDIS's own list.
    static void Detach(g7::NdisAdapter* adapter) { g7::NdisSetSendCompleteHandler(adapter, {}); }

    // Moves the lists completed since the last call to Out (no allocation when Out has
    // room for them).
    void Collect(std::vector<PNET_BUFFER_LIST>* out)
    {
        std::lock_guard<std::mutex> g(lock_);
        for (PNET_BUFFER_LIST nbl : completed_) out->push_back(nbl);
        completed_.clear();
    }
    uint64_t failures()
    {
        std::lock_guard<std::mutex> g(lock_);
        return failures_;
    }

private:
    std::mutex lock_;
    std::vector<PNET_BUFFER_LIST> completed_;
    uint64_t failures_ = 0;
};
