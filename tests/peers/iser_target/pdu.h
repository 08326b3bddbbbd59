// The target's own iSCSI and iSER wire formats: the 28-byte iSER header of RFC 7145 and
// the 48-byte Basic Header Segment of RFC 7143, with field accessors by byte offset,
// and the framing of one received iSER message (header, BHS, AHS, data segment). Written
// apart from the initiator's codec so that a fault in either shows against the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "g7_formats.h"

namespace isertgt {

constexpr size_t kIserHeaderSize = 28;
constexpr size_t kBhsSize = 48;
constexpr size_t kMessageHeaderSize = kIserHeaderSize + kBhsSize;  // 76
constexpr uint32_t kReservedTag = 0xffffffff;

// Opcodes (RFC 7143 11.1.1).
enum Opcode : uint8_t {
    kNopOut = 0x00,
    kScsiCommand = 0x01,
    kTaskManagement = 0x02,
    kLoginRequest = 0x03,
    kTextRequest = 0x04,
    kDataOut = 0x05,
    kLogoutRequest = 0x06,
    kSnack = 0x10,
    kNopIn = 0x20,
    kScsiResponse = 0x21,
    kTaskManagementResponse = 0x22,
    kLoginResponse = 0x23,
    kTextResponse = 0x24,
    kDataIn = 0x25,
    kLogoutResponse = 0x26,
    kR2t = 0x31,
    kAsyncMessage = 0x32,
    kReject = 0x3f,
};
const char* OpcodeName(uint8_t opcode);

// RFC 7145 iSER header: byte 0 holds the opcode in its high nibble (1 = iSCSI control
// type, 2 = Hello, 3 = HelloReply) and the W and R flags.
struct IserHeader {
    static constexpr uint8_t kControlType = 0x10;
    static constexpr uint8_t kHello = 0x20;
    static constexpr uint8_t kHelloReply = 0x30;
    static constexpr uint8_t kWriteValid = 0x08;
    static constexpr uint8_t kReadValid = 0x04;

    uint8_t flags = kControlType;  // byte 0 whole
    uint32_t write_stag = 0;
    uint64_t write_base_offset = 0;
    uint32_t read_stag = 0;
    uint64_t read_base_offset = 0;
    bool reserved_nonzero = false;  // bytes 1-3 (decode only)

    uint8_t opcode() const { return flags & 0xf0; }
    bool write_valid() const { return (flags & kWriteValid) != 0; }
    bool read_valid() const { return (flags & kReadValid) != 0; }
    void Encode(uint8_t* p) const;
    static IserHeader Decode(const uint8_t* p);
};

// One BHS with accessors by RFC 7143 offset. Fields that every PDU shares have names;
// opcode-specific ones are read with u8/u16/u32 at their offset.
struct Bhs {
    std::array<uint8_t, kBhsSize> b{};

    uint8_t opcode() const { return b[0] & 0x3f; }
    bool immediate() const { return (b[0] & 0x40) != 0; }
    bool final_bit() const { return (b[1] & 0x80) != 0; }
    uint8_t ahs_words() const { return b[4]; }
    uint32_t data_length() const { return uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7]; }
    uint32_t itt() const { return u32(16); }

    void set_opcode(uint8_t op, bool immediate = false) { b[0] = uint8_t(op | (immediate ? 0x40 : 0)); }
    void set_data_length(uint32_t n)
    {
        b[5] = uint8_t(n >> 16);
        b[6] = uint8_t(n >> 8);
        b[7] = uint8_t(n);
    }
    uint16_t u16(size_t off) const { return G7GetBe16(&b[off]); }
    uint32_t u32(size_t off) const { return G7GetBe32(&b[off]); }
    uint64_t u64(size_t off) const { return G7GetBe64(&b[off]); }
    void set_u16(size_t off, uint16_t v) { G7PutBe16(&b[off], v); }
    void set_u32(size_t off, uint32_t v) { G7PutBe32(&b[off], v); }
    void set_u64(size_t off, uint64_t v) { G7PutBe64(&b[off], v); }
};

// Offsets shared by several PDUs (RFC 7143 chapter 11).
namespace off {
constexpr size_t kLun = 8;
constexpr size_t kItt = 16;
constexpr size_t kTtt = 20;          // NOP, Text, also SCSI Command's Expected Data Transfer Length
constexpr size_t kExpectedLength = 20;
constexpr size_t kCmdSn = 24;        // requests
constexpr size_t kExpStatSn = 28;    // requests
constexpr size_t kStatSn = 24;       // responses
constexpr size_t kExpCmdSn = 28;     // responses
constexpr size_t kMaxCmdSn = 32;     // responses
constexpr size_t kCdb = 32;
// Login.
constexpr size_t kIsid = 8;
constexpr size_t kTsih = 14;
constexpr size_t kCid = 20;
constexpr size_t kStatusClass = 36;
constexpr size_t kStatusDetail = 37;
}  // namespace off

// Login request/response byte 1: T, C, CSG, NSG.
constexpr uint8_t kLoginTransit = 0x80;
constexpr uint8_t kLoginContinue = 0x40;
inline uint8_t LoginCsg(const Bhs& h) { return (h.b[1] >> 2) & 3; }
inline uint8_t LoginNsg(const Bhs& h) { return h.b[1] & 3; }
// SCSI Command byte 1.
constexpr uint8_t kCmdRead = 0x40;
constexpr uint8_t kCmdWrite = 0x20;
// Text byte 1.
constexpr uint8_t kTextContinue = 0x40;

// One received or built PDU.
struct Pdu {
    IserHeader iser;
    Bhs bhs;
    std::vector<uint8_t> ahs;
    std::vector<uint8_t> data;
};

enum class FrameError {
    kNone,
    kShort,             // fewer than 76 bytes
    kNotControl,        // iSER opcode other than control type (Hello, HelloReply, unknown)
    kLengthMismatch,    // the message does not carry what the BHS announces (or carries more than its padding)
};
const char* FrameErrorName(FrameError e);

// Frames one received iSER message. The data segment may arrive padded to a multiple of
// 4 or unpadded; anything shorter, or longer than its padding, is refused.
FrameError ParseMessage(const uint8_t* p, size_t n, Pdu* out);

// One iSER message: header, BHS (its data length set from `data`), AHS, data, padded to 4
// when `pad`.
std::vector<uint8_t> BuildMessage(const Pdu& pdu, bool pad = true);

// Serial number arithmetic of RFC 1982 over 32 bits.
inline bool SnLess(uint32_t a, uint32_t b) { return a != b && int32_t(a - b) < 0; }
inline bool SnLessEq(uint32_t a, uint32_t b) { return a == b || SnLess(a, b); }

// Login statuses (RFC 7143 11.13.5).
enum LoginStatus : uint16_t {
    kLoginSuccess = 0x0000,
    kTargetMovedTemporarily = 0x0101,
    kTargetMovedPermanently = 0x0102,
    kInitiatorError = 0x0200,
    kAuthenticationFailure = 0x0201,
    kAuthorizationFailure = 0x0202,
    kNotFound = 0x0203,
    kTargetRemoved = 0x0204,
    kUnsupportedVersion = 0x0205,
    kTooManyConnections = 0x0206,
    kMissingParameter = 0x0207,
    kCantIncludeInSession = 0x0208,
    kSessionTypeNotSupported = 0x0209,
    kSessionDoesNotExist = 0x020a,
    kInvalidDuringLogin = 0x020b,
    kTargetError = 0x0300,
    kServiceUnavailable = 0x0301,
    kOutOfResources = 0x0302,
};

// Reject reasons (RFC 7143 11.17.1).
enum RejectReason : uint8_t {
    kRejectDataDigest = 0x02,
    kRejectSnack = 0x03,
    kRejectProtocolError = 0x04,
    kRejectNotSupported = 0x05,
    kRejectImmediateCommand = 0x06,
    kRejectTaskInProgress = 0x07,
    kRejectInvalidDataAck = 0x08,
    kRejectInvalidField = 0x09,
    kRejectLongOperation = 0x0a,
    kRejectNegotiationReset = 0x0b,
    kRejectWaitingForLogout = 0x0c,
};

}  // namespace isertgt
