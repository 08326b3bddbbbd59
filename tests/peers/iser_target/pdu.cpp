// The target's iSER and iSCSI framing.
#include "pdu.h"

#include <cstring>

namespace isertgt {

// Converts iSER messages between raw bytes and Pdu, and names opcodes and framing errors for
// readable output. A received buffer passes through ParseMessage, which decodes the iSER header
// first, then the BHS, and uses the BHS lengths to cut out AHS and data. BuildMessage does the
// reverse, deriving those lengths from the vectors.
const char* OpcodeName(uint8_t opcode)
{
    switch (opcode) {
    case kNopOut: return "NOP-Out";
    case kScsiCommand: return "SCSI Command";
    case kTaskManagement: return "Task Management Request";
    case kLoginRequest: return "Login Request";
    case kTextRequest: return "Text Request";
    case kDataOut: return "SCSI Data-Out";
    case kLogoutRequest: return "Logout Request";
    case kSnack: return "SNACK";
    case kNopIn: return "NOP-In";
    case kScsiResponse: return "SCSI Response";
    case kTaskManagementResponse: return "Task Management Response";
    case kLoginResponse: return "Login Response";
    case kTextResponse: return "Text Response";
    case kDataIn: return "SCSI Data-In";
    case kLogoutResponse: return "Logout Response";
    case kR2t: return "R2T";
    case kAsyncMessage: return "Asynchronous Message";
    case kReject: return "Reject";
    default: return "unknown opcode";
    }
}

const char* FrameErrorName(FrameError e)
{
    switch (e) {
    case FrameError::kNone: return "none";
    case FrameError::kShort: return "shorter than the iSER and iSCSI headers";
    case FrameError::kNotControl: return "not an iSCSI control-type message";
    case FrameError::kLengthMismatch: return "length differs from what the BHS announces";
    }
    // Reached only by a value outside the enumerators, since the switch has no default.
    return "?";
}

void IserHeader::Encode(uint8_t* p) const
{
    // Zeroes reserved bytes 1-3, which no later store touches; reserved_nonzero is not written
    // back.
    std::memset(p, 0, kIserHeaderSize);
    p[0] = flags;
    G7PutBe32(p + 4, write_stag);
    G7PutBe64(p + 8, write_base_offset);
    G7PutBe32(p + 16, read_stag);
    G7PutBe64(p + 20, read_base_offset);
}

IserHeader IserHeader::Decode(const uint8_t* p)
{
    IserHeader h;
    h.flags = p[0];
    // Mask 0x03 picks the two bits of byte 0 below the W and R flags; they are recorded here, not
    // refused.
    h.reserved_nonzero = (p[0] & 0x03) != 0 || p[1] != 0 || p[2] != 0 || p[3] != 0;
    h.write_stag = G7GetBe32(p + 4);
    h.write_base_offset = G7GetBe64(p + 8);
    h.read_stag = G7GetBe32(p + 16);
    h.read_base_offset = G7GetBe64(p + 20);
    return h;
}

FrameError ParseMessage(const uint8_t* p, size_t n, Pdu* out)
{
    // Must come first: the decode and the BHS copy below read 76 bytes unchecked.
    if (n < kMessageHeaderSize) return FrameError::kShort;
    out->iser = IserHeader::Decode(p);
    if (out->iser.opcode() != IserHeader::kControlType) return FrameError::kNotControl;
    std::memcpy(out->bhs.b.data(), p + kIserHeaderSize, kBhsSize);
    const size_t ahs = size_t(out->bhs.ahs_words()) * 4;
    const size_t dsl = out->bhs.data_length();
    const size_t least = kMessageHeaderSize + ahs + dsl;
    // With no AHS and 5 data bytes, least is 81 and most is 84, so 81 to 84 bytes pass.
    const size_t most = kMessageHeaderSize + ahs + ((dsl + 3) & ~size_t(3));
    if (n < least || n > most) return FrameError::kLengthMismatch;
    out->ahs.assign(p + kMessageHeaderSize, p + kMessageHeaderSize + ahs);
    // Ends at least, so padding never reaches out->data.
    out->data.assign(p + kMessageHeaderSize + ahs, p + least);
    return FrameError::kNone;
}

std::vector<uint8_t> BuildMessage(const Pdu& pdu, bool pad)
{
    Bhs bhs = pdu.bhs;
    // The BHS counts AHS in 4-byte words in one byte, so the AHS must be a multiple of 4 and at
    // most 1020 bytes.
    bhs.b[4] = uint8_t(pdu.ahs.size() / 4);
    bhs.set_data_length(uint32_t(pdu.data.size()));
    size_t data = pdu.data.size();
    if (pad) data = (data + 3) & ~size_t(3);
    // The zero fill supplies the pad bytes, which the data length leaves out.
    std::vector<uint8_t> m(kMessageHeaderSize + pdu.ahs.size() + data, 0);
    pdu.iser.Encode(m.data());
    std::memcpy(m.data() + kIserHeaderSize, bhs.b.data(), kBhsSize);
    if (!pdu.ahs.empty()) std::memcpy(m.data() + kMessageHeaderSize, pdu.ahs.data(), pdu.ahs.size());
    if (!pdu.data.empty())
        std::memcpy(m.data() + kMessageHeaderSize + pdu.ahs.size(), pdu.data.data(), pdu.data.size());
    return m;
}

}  // namespace isertgt
