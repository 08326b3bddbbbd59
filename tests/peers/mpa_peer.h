// A scripted iWARP host at the far end of a wire: it plays TCP and MPA (RFC 5044, with
// the enhanced connection set-up of RFC 6581: IRD/ORD words and the ready-to-receive
// message) over IPv4 on one port of a simulated adapter, as an independent peer would.
// It is written from the RFCs alone and shares no code with the adapter's engine: its own
// frames, checksums, CRC32C and framing.
//
// It is strict: what a real peer refuses it refuses (a bad checksum, a segment outside
// its window, a malformed MPA frame, an FPDU with a bad CRC, an RDMAP message out of
// order) and writes down why; tests expect that list empty unless they provoke it.
//
// Roles: a listener (the adapter opens actively to it) answers the MPA request with a
// reply (or a reject); an initiator (it opens to a server of the adapter) sends the
// request, checks the reply and sends the RTR. In RDMA mode it answers RDMA Read
// requests from its own registered buffers, takes WRITEs and SENDs, and sends SENDs,
// WRITEs and Read requests of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "g7/adapter.h"
#include "g7/pcap.h"

namespace mpapeer {

using Bytes = std::vector<uint8_t>;

// What the peer offers or answers in MPA.
struct MpaSettings {
    int revision = 2;
    bool enhanced = true;  // RFC 6581 (revision 2 only)
    uint16_t ird = 8;
    uint16_t ord = 8;
    bool read_rtr = true;   // offers (initiator) or accepts (responder) a zero-length READ as RTR
    bool write_rtr = false; // ... a zero-length WRITE
    bool reject = false;    // responder: rejects the request
    Bytes private_data;
    // Responder misbehaviour for tests: the reply's key, revision and a trailing byte.
    std::string reply_key = "MPA ID Rep Frame";
    std::optional<int> reply_revision;
    bool trailing_byte = false;
    bool split_reply = false;  // sent in three segments
    // Responder misbehaviour: answers a zero-length WRITE as its RTR whatever was offered.
    bool answer_write_rtr = false;
    // Initiator misbehaviour: the request's key, and trailing_byte above after it too.
    std::string request_key = "MPA ID Req Frame";
    // Responder: answers the adapter's first SEND (its buffers, see Hostility) with a SEND
    // of its own, as the hostile mode's connections that meet no misbehaviour are served.
    bool answer_first_send = false;
    // Answers no READ request (its bytes are acknowledged as ever) until
    // AnswerWithheldReads, as a peer slow to answer.
    bool withhold_read_responses = false;
    // Closes its end as soon as the adapter's FIN came, as a host whose application
    // closes on end of stream.
    bool close_on_fin = false;
};

// The hostile peer of the stress run: of the connections an adapter makes to it, a seeded
// share each meets one misbehaviour of this table, in its MPA exchange or once the
// adapter's first SEND told it the adapter's buffers (the buffer it may read, then the
// one it may write: stag, tagged offset and length, each 16 bytes, little-endian). The
// others are served as ever: the peer answers that SEND with one of its own.
enum class Hostility : uint8_t {
    kReplyTwice,              // the MPA reply sent twice
    kFpduBeforeReply,         // a SEND ahead of the MPA reply
    kReplyPrivateLength,      // a reply whose private data length runs past the 512 bytes MPA allows
    kRtrNotOffered,           // the reply picks a zero-length WRITE as RTR, which was not offered
    kReadPastBuffer,          // an RDMA Read request straddling the end of the buffer it may read
    kReadUnknownStag,         // an RDMA Read request under an STag the adapter never gave
    kReadWriteOnly,           // an RDMA Read request of the buffer given for writing only
    kWritePastBuffer,         // an RDMA Write straddling the end of the buffer given for writing
    kSendWrongMsn,            // a SEND five messages ahead of the next one
    kDuplicateSend,           // a SEND under the MSN of the one before
    kUnsolicitedReadResponse, // a Read Response for no READ of the adapter's
};
constexpr int kHostilities = 11;
const char* HostilityName(Hostility h);
// What every SEND the adapter must refuse begins with: an adapter that delivers one
// lets what the protocol forbids through.
inline constexpr char kHostileMark[] = "HOSTILE";

struct HostileReport {
    uint64_t acts = 0;
    uint64_t by_kind[kHostilities] = {};
    // The adapter answered a READ it must refuse: its memory reached the wire.
    std::vector<std::string> breaches;
};

// What the MPA exchange left.
struct MpaResult {
    bool done = false;
    bool rejected = false;
    int revision = 0;
    bool enhanced = false;
    bool crc = false;
    uint16_t peer_ird = 0, peer_ord = 0;
    bool peer_read_rtr = false, peer_write_rtr = false;
    Bytes peer_private_data;
};

class MpaPeer {
public:
    struct Config {
        std::array<uint8_t, 6> mac{0x02, 0x50, 0x45, 0x45, 0x52, 0x01};
        std::array<uint8_t, 4> ip{10, 9, 0, 2};
        uint16_t mss = 1460;
        uint16_t window = 65535;
    };
    // Plugs into `port` of `adapter` (its transmit handler); unplugs when destroyed.
    MpaPeer(g7::SimAdapter& adapter, ULONG port, Config config);
    // On a link the caller carries (a station beside a machine on a wire): `send` puts
    // the peer's frames on it, and the caller hands the peer every frame for it with
    // Receive.
    MpaPeer(std::function<void(const uint8_t* frame, size_t length)> send, Config config);
    void Receive(const uint8_t* frame, size_t length);
    ~MpaPeer();
    MpaPeer(const MpaPeer&) = delete;
    MpaPeer& operator=(const MpaPeer&) = delete;

    // Every frame both ways into a capture.
    void CaptureTo(std::shared_ptr<g7::PcapFile> file);

    // --- TCP.
    // Accepts connections on `port` and answers their MPA request with `mpa`. A SYN to
    // any other port is refused with a reset.
    void Listen(uint16_t port, MpaSettings mpa);
    // Nothing is answered or sent while silent (a host that is gone).
    void SetSilent(bool silent);
    // Opens to `ip`:`port` (an adapter's server) from `local_port` and sends the MPA
    // request with `mpa` once connected.
    void Connect(const std::array<uint8_t, 4>& ip, uint16_t port, uint16_t local_port, MpaSettings mpa,
                 std::array<uint8_t, 6> mac);
    // A FIN (after what is queued), a reset.
    void Close();
    void Reset();

    // --- RDMA mode.
    // A buffer the adapter may READ from or WRITE to, by stag.
    void Register(uint32_t stag, Bytes bytes);
    Bytes Memory(uint32_t stag) const;
    // An untagged SEND of `data` (MSN in order).
    void Send(const Bytes& data);
    // A WRITE of `data` to the adapter's `stag` at `to`.
    void Write(uint32_t stag, uint64_t to, const Bytes& data);
    // A SEND whose FPDU's CRC is wrong, as a broken peer would send it.
    void SendWithBadCrc(const Bytes& data);
    // A READ of `length` bytes of the adapter's `stag` at `to` into local `sink_stag`.
    void Read(uint32_t sink_stag, uint32_t stag, uint64_t to, uint32_t length);
    // Answers the READ requests withheld so far (MpaSettings::withhold_read_responses).
    void AnswerWithheldReads();

    // --- The hostile mode (on again: a new seed; off: every connection served as ever).
    void SetHostile(uint64_t seed, uint32_t rate_of_1024, std::vector<Hostility> only = {});
    void EndHostile();
    HostileReport Hostile() const;
    // The STag the peer's hostile READs name as their sink (what arrives there breaches).
    static constexpr uint32_t kHostileSink = 0x5EE0;

    // --- What happened.
    MpaResult mpa() const;
    bool connected() const;
    bool rdma_mode() const;
    bool peer_fin() const;     // the adapter's FIN came
    bool reset_seen() const;   // the adapter sent a reset
    bool fin_acked() const;    // our FIN was acknowledged
    std::vector<Bytes> sends() const;  // SENDs received, whole
    int read_responses() const;        // READ responses completed (ours)
    int rtr_seen() const;              // RTR messages received
    std::vector<std::string> refusals() const;
    uint64_t syns_seen() const;
    uint64_t segments_seen() const;
    uint64_t bytes_acked_by_adapter() const;
    // The initial sequence number of the peer's SYNs.
    static uint32_t Iss();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// CRC32C of RFC 3385, bit by bit.
uint32_t Crc32c(const uint8_t* data, size_t length);

}  // namespace mpapeer
