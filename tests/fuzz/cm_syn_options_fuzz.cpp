// A SYN's TCP options as filter mode reads them before asking the firmware for the
// connection: the walk must stay inside the option bytes (they sit in a buffer of
// exactly their length), report only what the segment kind allows, and cap the window
// scale at 14. Input: one byte (bit 0: the segment is a SYN), then the option bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "iwarp/cm/passive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzInput in(data, size);
    const BOOLEAN syn = (in.Byte() & 1) != 0;
    const std::vector<uint8_t> bytes = in.Bytes(in.Remaining());
    auto* opt = static_cast<UCHAR*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty()) std::memcpy(opt, bytes.data(), bytes.size());
    xriw_syn_options o;
    parse_syn_tcp_options(opt, static_cast<ULONG>(bytes.size()), syn, &o);
    if (o.wscale > 14) std::abort();
    if (!syn && (o.mss != 0 || o.has_wscale || o.sack_permitted)) std::abort();
    if (syn && o.sack_blocks) std::abort();
    if (!o.has_wscale && o.wscale != 0) std::abort();
    std::free(opt);
    return 0;
}
