// Builders of the wire formats for the tests' scripted host.
#include "nvme_wire.h"

#include <cstdio>
#include <cstring>

namespace nvmfctl {

namespace {

// Clears the whole 64-byte entry, so it must run before a builder writes its own fields; whatever
// a builder leaves out stays zero. The command type sits at byte 4, where other commands have the
// namespace id.
void Fabrics(uint8_t* e, uint16_t cid, uint8_t fctype)
{
    std::memset(e, 0, kSqeSize);
    e[sqe::kOpcode] = kOpFabrics;
    e[sqe::kFlags] = kPsdtSglData;
    PutLe16(e + sqe::kCid, cid);
    e[sqe::kFctype] = fctype;
    // The type goes in the high nibble, giving 0x40 with zero address, length and key: a
    // descriptor for no data. A command that moves data needs WriteKeyedSgl afterwards.
    e[sqe::kSgl + 15] = kSglKeyedDataBlock << 4;
}

// Longer names are silently cut to 223 characters, so at least 33 of the field's 256 bytes stay
// NUL.
void PutNqn(uint8_t* field, const std::string& nqn)
{
    const size_t n = nqn.size() < kNqnMaxLength ? nqn.size() : kNqnMaxLength;
    std::memset(field, 0, kNqnField);
    std::memcpy(field, nqn.data(), n);
}

}  // namespace

// The record format stays 0 from the clearing. sqsize is written as given and is zero-based on the
// wire: 31 means 32 entries.
void BuildConnect(uint8_t* e, uint16_t cid, const ConnectFields& f)
{
    Fabrics(e, cid, kFcConnect);
    PutLe16(e + kConnectQid, f.qid);
    PutLe16(e + kConnectSqsize, f.sqsize);
    e[kConnectCattr] = f.cattr;
    PutLe32(e + kConnectKato, f.kato);
}

// d must have room for 1024 bytes. They are all cleared first, so the gaps between the fields go
// out as zero.
void BuildConnectData(uint8_t* d, const uint8_t hostid[16], uint16_t cntlid, const std::string& subnqn,
                      const std::string& hostnqn)
{
    std::memset(d, 0, kConnectDataSize);
    std::memcpy(d + kCdHostId, hostid, 16);
    PutLe16(d + kCdCntlid, cntlid);
    PutNqn(d + kCdSubNqn, subnqn);
    PutNqn(d + kCdHostNqn, hostnqn);
}

void BuildPropertyGet(uint8_t* e, uint16_t cid, uint32_t offset, bool eight_bytes)
{
    Fabrics(e, cid, kFcPropertyGet);
    e[kPropAttrib] = eight_bytes ? 1 : 0;
    PutLe32(e + kPropOffset, offset);
}

// The four-byte form keeps only the low half of value: 0x100000001 is written as 1, and the upper
// four bytes stay zero.
void BuildPropertySet(uint8_t* e, uint16_t cid, uint32_t offset, uint64_t value, bool eight_bytes)
{
    Fabrics(e, cid, kFcPropertySet);
    e[kPropAttrib] = eight_bytes ? 1 : 0;
    PutLe32(e + kPropOffset, offset);
    if (eight_bytes) {
        PutLe64(e + kPropValue, value);
    } else {
        PutLe32(e + kPropValue, static_cast<uint32_t>(value));
    }
}

// Command dwords 10 to 15 are left zero. Call SetCdw after this, as the clearing here would wipe
// earlier values.
void BuildCommand(uint8_t* e, uint8_t opcode, uint16_t cid, uint32_t nsid)
{
    std::memset(e, 0, kSqeSize);
    e[sqe::kOpcode] = opcode;
    e[sqe::kFlags] = kPsdtSglData;
    PutLe16(e + sqe::kCid, cid);
    PutLe32(e + sqe::kNsid, nsid);
    e[sqe::kSgl + 15] = kSglKeyedDataBlock << 4;
}

// offset is a byte offset into the entry, such as sqe::kCdw10 (40), not a dword index.
void SetCdw(uint8_t* e, size_t offset, uint32_t value) { PutLe32(e + offset, value); }

// Expects the status type and code as ReadCqe returns them, without the phase and DNR bits of the
// raw field.
std::string StatusName(uint16_t status)
{
    switch (status) {
    case kScSuccess: return "Successful Completion";
    case kScInvalidOpcode: return "Invalid Command Opcode";
    case kScInvalidField: return "Invalid Field in Command";
    case kScCidConflict: return "Command ID Conflict";
    case kScDataTransferError: return "Data Transfer Error";
    case kScAbortRequested: return "Command Abort Requested";
    case kScInvalidNamespace: return "Invalid Namespace or Format";
    case kScCommandSequence: return "Command Sequence Error";
    case kScSglLengthInvalid: return "Data SGL Length Invalid";
    case kScSglTypeInvalid: return "SGL Descriptor Type Invalid";
    case kScSglOffsetInvalid: return "SGL Offset Invalid";
    case kScLbaOutOfRange: return "LBA Out of Range";
    case kScNamespaceNotReady: return "Namespace Not Ready";
    case kScAerLimit: return "Asynchronous Event Request Limit Exceeded";
    case kScFeatureNotSaveable: return "Feature Identifier Not Saveable";
    case kScConnectIncompatibleFormat: return "Connect Incompatible Format";
    case kScConnectControllerBusy: return "Connect Controller Busy";
    case kScConnectInvalidParameters: return "Connect Invalid Parameters";
    case kScConnectInvalidHost: return "Connect Invalid Host";
    case kScUnrecoveredRead: return "Unrecovered Read Error";
    case kScCompareFailure: return "Compare Failure";
    // Also reached by constants without a case: kScAbortLimit (0x103) gives "SCT 1 SC 0x03".
    default: {
        char text[32];
        snprintf(text, sizeof(text), "SCT %u SC 0x%02x", StatusType(status), StatusCode(status));
        return text;
    }
    }
}

// The scan stops at 256 bytes, so it stays within the field even without a NUL. An empty field
// gives an empty string with *terminated true.
std::string NqnField(const uint8_t* field, bool* terminated)
{
    size_t n = 0;
    while (n < kNqnField && field[n] != 0) n++;
    *terminated = n < kNqnField;
    // The explicit length matters, since a field that isn't terminated has no NUL to stop a plain
    // C-string conversion.
    return std::string(reinterpret_cast<const char*>(field), n);
}

}  // namespace nvmfctl
