// The test controller's own reading and writing of NVMe over Fabrics wire formats, taken
// from the published NVMe base, NVMe over Fabrics and NVMe/RDMA transport documents: the
// 64-byte submission entry, the 16-byte completion entry, the keyed SGL data block
// descriptor, the Fabrics commands (Connect, Property Get/Set) and the Connect data, the
// RDMA connection manager's request, accept and reject private data, the controller
// registers and the status values. All of it is little-endian on the wire. It is written
// apart from the initiator's code and shares nothing with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nvmfctl {

// --- Little-endian byte order.

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) { return static_cast<uint32_t>(Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16); }
inline uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }
inline uint32_t Le24(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16); }
inline void PutLe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v)
{
    PutLe16(p, static_cast<uint16_t>(v));
    PutLe16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline void PutLe64(uint8_t* p, uint64_t v)
{
    PutLe32(p, static_cast<uint32_t>(v));
    PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void PutLe24(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
}

// --- Sizes.

constexpr size_t kSqeSize = 64;
constexpr size_t kCqeSize = 16;
constexpr size_t kConnectDataSize = 1024;
constexpr size_t kPrivateDataSize = 32;     // request and accept
constexpr size_t kRejectDataSize = 4;       // RECFMT, STS
constexpr size_t kIdentifySize = 4096;
constexpr size_t kNqnField = 256;           // SUBNQN, HOSTNQN fields of the Connect data
constexpr size_t kNqnMaxLength = 223;       // characters before the NUL
constexpr size_t kDiscoveryHeaderSize = 1024;
constexpr size_t kDiscoveryEntrySize = 1024;

inline constexpr char kDiscoveryNqn[] = "nqn.2014-08.org.nvmexpress.discovery";

// --- Submission entry fields (byte offsets).

namespace sqe {
constexpr size_t kOpcode = 0;
constexpr size_t kFlags = 1;   // FUSE 1:0, reserved 5:2, PSDT 7:6
constexpr size_t kCid = 2;
constexpr size_t kNsid = 4;    // FCTYPE at 4 for Fabrics commands
constexpr size_t kFctype = 4;
constexpr size_t kCdw2 = 8;
constexpr size_t kMptr = 16;
constexpr size_t kSgl = 24;    // 16 bytes
constexpr size_t kCdw10 = 40;
constexpr size_t kCdw11 = 44;
constexpr size_t kCdw12 = 48;
constexpr size_t kCdw13 = 52;
constexpr size_t kCdw14 = 56;
constexpr size_t kCdw15 = 60;
}  // namespace sqe

constexpr uint8_t kPsdtSglData = 0x40;     // PSDT 01b: SGLs, metadata pointer a buffer
constexpr uint8_t kPsdtSglSegment = 0x80;  // PSDT 10b: SGLs, metadata an SGL segment
constexpr uint8_t kPsdtMask = 0xC0;

// Opcodes.
constexpr uint8_t kOpFabrics = 0x7F;
// Admin.
constexpr uint8_t kOpGetLogPage = 0x02;
constexpr uint8_t kOpIdentify = 0x06;
constexpr uint8_t kOpAbort = 0x08;
constexpr uint8_t kOpSetFeatures = 0x09;
constexpr uint8_t kOpGetFeatures = 0x0A;
constexpr uint8_t kOpAsyncEvent = 0x0C;
constexpr uint8_t kOpKeepAlive = 0x18;
constexpr uint8_t kOpNamespaceManagement = 0x0D;
constexpr uint8_t kOpNamespaceAttachment = 0x15;
constexpr uint8_t kOpFormatNvm = 0x80;
// NVM command set.
constexpr uint8_t kOpFlush = 0x00;
constexpr uint8_t kOpWrite = 0x01;
constexpr uint8_t kOpRead = 0x02;
constexpr uint8_t kOpWriteUncorrectable = 0x04;
constexpr uint8_t kOpCompare = 0x05;
constexpr uint8_t kOpWriteZeroes = 0x08;
constexpr uint8_t kOpDatasetManagement = 0x09;

// Fabrics command types.
constexpr uint8_t kFcPropertySet = 0x00;
constexpr uint8_t kFcConnect = 0x01;
constexpr uint8_t kFcPropertyGet = 0x04;

// Connect fields.
constexpr size_t kConnectRecfmt = 40;
constexpr size_t kConnectQid = 42;
constexpr size_t kConnectSqsize = 44;
constexpr size_t kConnectCattr = 46;
constexpr size_t kConnectKato = 48;
// Property Get/Set fields.
constexpr size_t kPropAttrib = 40;
constexpr size_t kPropOffset = 44;
constexpr size_t kPropValue = 48;

// Connect data fields.
constexpr size_t kCdHostId = 0;
constexpr size_t kCdCntlid = 16;
constexpr size_t kCdSubNqn = 256;
constexpr size_t kCdHostNqn = 512;

// Controller properties.
constexpr uint32_t kPropCap = 0x00;
constexpr uint32_t kPropVs = 0x08;
constexpr uint32_t kPropCc = 0x14;
constexpr uint32_t kPropCsts = 0x1C;

constexpr uint32_t kCcEn = 1u << 0;
constexpr uint32_t kCcShnMask = 3u << 14;
constexpr uint32_t kCstsRdy = 1u << 0;
constexpr uint32_t kCstsCfs = 1u << 1;
constexpr uint32_t kCstsShstComplete = 2u << 2;

// --- Keyed SGL data block descriptor (submission entry bytes 24-39).

constexpr uint8_t kSglKeyedDataBlock = 0x4;  // descriptor type (high nibble of byte 15)
constexpr uint8_t kSglDataBlock = 0x0;
constexpr uint8_t kSglSubAddress = 0x0;
constexpr uint8_t kSglSubOffset = 0x1;
constexpr uint8_t kSglSubInvalidate = 0xF;

struct Sgl {
    uint64_t address = 0;
    uint32_t length = 0;
    uint32_t key = 0;
    uint8_t type = 0;
    uint8_t subtype = 0;
};
inline Sgl ReadSgl(const uint8_t* e)
{
    const uint8_t* d = e + sqe::kSgl;
    Sgl s;
    s.address = Le64(d);
    s.length = Le24(d + 8);
    s.key = Le32(d + 11);
    s.type = static_cast<uint8_t>(d[15] >> 4);
    s.subtype = static_cast<uint8_t>(d[15] & 0x0F);
    return s;
}
inline void WriteKeyedSgl(uint8_t* e, uint64_t address, uint32_t length, uint32_t key, bool invalidate)
{
    uint8_t* d = e + sqe::kSgl;
    PutLe64(d, address);
    PutLe24(d + 8, length);
    PutLe32(d + 11, key);
    d[15] = static_cast<uint8_t>(kSglKeyedDataBlock << 4 | (invalidate ? kSglSubInvalidate : kSglSubAddress));
}

// --- Completion entry.

struct Cqe {
    uint32_t dw0 = 0;
    uint32_t dw1 = 0;
    uint16_t sqhd = 0;
    uint16_t sqid = 0;
    uint16_t cid = 0;
    uint16_t status = 0;  // SCT 11:9 and SC 8:1 of the status field (phase, DNR, More apart)
    bool dnr = false;
};
inline void WriteCqe(uint8_t* c, const Cqe& q)
{
    PutLe32(c, q.dw0);
    PutLe32(c + 4, q.dw1);
    PutLe16(c + 8, q.sqhd);
    PutLe16(c + 10, q.sqid);
    PutLe16(c + 12, q.cid);
    PutLe16(c + 14, static_cast<uint16_t>((q.status & 0x7FF) << 1 | (q.dnr ? 0x8000 : 0)));
}
inline Cqe ReadCqe(const uint8_t* c)
{
    Cqe q;
    q.dw0 = Le32(c);
    q.dw1 = Le32(c + 4);
    q.sqhd = Le16(c + 8);
    q.sqid = Le16(c + 10);
    q.cid = Le16(c + 12);
    const uint16_t sf = Le16(c + 14);
    q.status = static_cast<uint16_t>(sf >> 1 & 0x7FF);
    q.dnr = (sf & 0x8000) != 0;
    return q;
}

// --- Status: SCT << 8 | SC, as kept in Cqe::status.

constexpr uint16_t Status(uint8_t sct, uint8_t sc) { return static_cast<uint16_t>((sct & 7) << 8 | sc); }
constexpr uint8_t StatusType(uint16_t s) { return static_cast<uint8_t>(s >> 8 & 7); }
constexpr uint8_t StatusCode(uint16_t s) { return static_cast<uint8_t>(s); }

constexpr uint16_t kScSuccess = Status(0, 0x00);
constexpr uint16_t kScInvalidOpcode = Status(0, 0x01);
constexpr uint16_t kScInvalidField = Status(0, 0x02);
constexpr uint16_t kScCidConflict = Status(0, 0x03);
constexpr uint16_t kScDataTransferError = Status(0, 0x04);
constexpr uint16_t kScAbortRequested = Status(0, 0x07);
constexpr uint16_t kScInvalidNamespace = Status(0, 0x0B);
constexpr uint16_t kScCommandSequence = Status(0, 0x0C);
constexpr uint16_t kScSglLengthInvalid = Status(0, 0x0F);
constexpr uint16_t kScSglTypeInvalid = Status(0, 0x11);
constexpr uint16_t kScSglOffsetInvalid = Status(0, 0x16);
constexpr uint16_t kScLbaOutOfRange = Status(0, 0x80);
constexpr uint16_t kScNamespaceNotReady = Status(0, 0x82);
// Command specific.
constexpr uint16_t kScAbortLimit = Status(1, 0x03);
constexpr uint16_t kScAerLimit = Status(1, 0x05);
constexpr uint16_t kScInvalidLogPage = Status(1, 0x09);
constexpr uint16_t kScFeatureNotSaveable = Status(1, 0x0D);
constexpr uint16_t kScNamespaceIdUnavailable = Status(1, 0x16);
constexpr uint16_t kScNamespaceAlreadyAttached = Status(1, 0x18);
constexpr uint16_t kScNamespaceNotAttached = Status(1, 0x1A);
constexpr uint16_t kScControllerListInvalid = Status(1, 0x1C);
constexpr uint16_t kScConnectIncompatibleFormat = Status(1, 0x80);
constexpr uint16_t kScConnectControllerBusy = Status(1, 0x81);
constexpr uint16_t kScConnectInvalidParameters = Status(1, 0x82);
constexpr uint16_t kScConnectInvalidHost = Status(1, 0x84);
// Media and data integrity errors.
constexpr uint16_t kScUnrecoveredRead = Status(2, 0x81);
constexpr uint16_t kScCompareFailure = Status(2, 0x85);

// The status's name as the NVMe documents give it ("Command Sequence Error"), or "SCT x SC y".
std::string StatusName(uint16_t status);

// The DW0 of a Connect Invalid Parameters response: the offset of the offending field
// (bits 31:16) and whether it lies in the Connect data (bit 0) or the entry.
constexpr uint32_t ConnectInvalidDw0(uint16_t offset, bool in_data) { return static_cast<uint32_t>(offset) << 16 | (in_data ? 1u : 0u); }

// --- RDMA connection manager private data.

struct RdmaRequest {
    uint16_t recfmt = 0;
    uint16_t qid = 0;
    uint16_t hrqsize = 0;
    uint16_t hsqsize = 0;
};
inline RdmaRequest ReadRdmaRequest(const uint8_t* p)
{
    return RdmaRequest{Le16(p), Le16(p + 2), Le16(p + 4), Le16(p + 6)};
}
inline void WriteRdmaRequest(uint8_t* p, const RdmaRequest& r)
{
    for (size_t i = 0; i < kPrivateDataSize; i++) p[i] = 0;
    PutLe16(p, r.recfmt);
    PutLe16(p + 2, r.qid);
    PutLe16(p + 4, r.hrqsize);
    PutLe16(p + 6, r.hsqsize);
}
// Accept: RECFMT, CRQSIZE (the receives the controller posted for the queue), 28 reserved.
inline void WriteRdmaAccept(uint8_t* p, uint16_t crqsize)
{
    for (size_t i = 0; i < kPrivateDataSize; i++) p[i] = 0;
    PutLe16(p + 2, crqsize);
}
// Reject: RECFMT, STS.
inline void WriteRdmaReject(uint8_t* p, uint16_t sts)
{
    PutLe16(p, 0);
    PutLe16(p + 2, sts);
}
constexpr uint16_t kRejectInvalidLength = 0x01;
constexpr uint16_t kRejectInvalidRecfmt = 0x02;
constexpr uint16_t kRejectInvalidQid = 0x03;
constexpr uint16_t kRejectInvalidHsqsize = 0x04;
constexpr uint16_t kRejectInvalidHrqsize = 0x05;
constexpr uint16_t kRejectNoResources = 0x06;

// --- Builders the tests' scripted host uses (the controller only reads these).

struct ConnectFields {
    uint16_t qid = 0;
    uint16_t sqsize = 31;
    uint8_t cattr = 0;
    uint32_t kato = 0;
};
void BuildConnect(uint8_t* e, uint16_t cid, const ConnectFields& f);
void BuildConnectData(uint8_t* d, const uint8_t hostid[16], uint16_t cntlid, const std::string& subnqn,
                      const std::string& hostnqn);
void BuildPropertyGet(uint8_t* e, uint16_t cid, uint32_t offset, bool eight_bytes);
void BuildPropertySet(uint8_t* e, uint16_t cid, uint32_t offset, uint64_t value, bool eight_bytes = false);
// An admin or I/O command with the no-data descriptor (keyed, all zero, type 0x40).
void BuildCommand(uint8_t* e, uint8_t opcode, uint16_t cid, uint32_t nsid);
void SetCdw(uint8_t* e, size_t offset, uint32_t value);

// An NQN as the Connect data carries it: the field's characters up to the first NUL,
// or all 256 bytes when none ends it (which a strict controller refuses).
std::string NqnField(const uint8_t* field, bool* terminated);

}  // namespace nvmfctl
