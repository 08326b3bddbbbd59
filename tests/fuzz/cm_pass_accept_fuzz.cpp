// The adapter's connection request (PASS_ACCEPT_REQ) as the passive open reads it: the
// chip generation's header-lengths encoding, then the SYN's Ethernet, IP and TCP headers
// located by those lengths. The input is one chip byte and the request; the request
// sits in a buffer of exactly its length so that a read past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "iwarp/cm/passive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzInput in(data, size);
    const UCHAR chip = in.Byte();
    const std::vector<uint8_t> bytes = in.Bytes(in.Remaining());
    auto* req = static_cast<UCHAR*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty()) std::memcpy(req, bytes.data(), bytes.size());
    xriw_4tuple t;
    if (get_4tuple(req, (ULONG)bytes.size(), chip, &t)) {
        if (t.family != 2 && t.family != 23) std::abort();
        // What was found lies inside the request: its SYN headers follow the 24 bytes.
        if (bytes.size() < 24 + 20 + 4) std::abort();
    }
    std::free(req);
    return 0;
}
