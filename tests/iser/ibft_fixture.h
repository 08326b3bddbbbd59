// iBFT fixtures built from the table's published layout, with its checksum: an
// initiator, NIC 0 (IPv4, prefix 24, VLAN 7) and up to two targets.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <ntdef.h>

namespace iser_test {

// Builds a 1024-byte table image in a public vector that a test can hand over or edit. The
// constructor writes the fixed-offset fields, lets Name append each string to a growing area at
// the end, and finishes with Seal. A later edit through Put16, Put32 or Name needs another Seal,
// as Vlan does, or the checksum goes stale.
struct IbftTarget {
    bool boot = true;
    UCHAR ip[4] = {10, 1, 0, 9};
    USHORT port = 3260;
    UCHAR chap = 0;
    std::string name = "iqn.2024-01.com.example:boot";
    std::string chap_name, secret, reverse_secret;
};

// Header 48 bytes, control at 48, initiator at 80, NIC 0 at 160, targets at 272 and
// 352, names from 512.
class IbftFixture {
public:
    static constexpr UCHAR kDefaultNicIp[4] = {10, 1, 0, 5};

    std::vector<UCHAR> table = std::vector<UCHAR>(1024, 0);
    ULONG names = 512;

    void Put16(size_t at, ULONG v) { std::memcpy(&table[at], &v, 2); }
    void Put32(size_t at, ULONG v) { std::memcpy(&table[at], &v, 4); }
    // Stores a length and offset pair at `field` and copies the text to the next free place; the
    // extra 1 leaves a zero byte behind it. With `names` at 512, a 29-character string is recorded
    // as 29 and 512, and the next begins at 542. An empty string leaves the pair zero.
    void Name(size_t field, const std::string& s)
    {
        if (s.empty()) return;
        Put16(field, static_cast<ULONG>(s.size()));
        Put16(field + 2, names);
        std::memcpy(&table[names], s.data(), s.size());
        names += static_cast<ULONG>(s.size()) + 1;
    }

    IbftFixture(const UCHAR mac[6], const std::string& initiator, const IbftTarget* t0, const IbftTarget* t1,
                const UCHAR nic_ip[4] = kDefaultNicIp)
    {
        std::memcpy(&table[0], "iBFT", 4);
        table[8] = 1;
        Put16(48 + 8, 80);
        Put16(48 + 10, 160);
        Name(80 + 70, initiator);
        table[160 + 6 + 10] = table[160 + 6 + 11] = 0xFF;
        std::memcpy(&table[160 + 6 + 12], nic_ip, 4);
        table[160 + 22] = 24;
        Put16(160 + 88, 7);
        std::memcpy(&table[160 + 90], mac, 6);
        const IbftTarget* targets[2] = {t0, t1};
        for (int i = 0; i < 2; i++) {
            if (targets[i] == nullptr) continue;
            const size_t at = 272 + 80 * i;
            Put16(48 + 12 + 4 * i, static_cast<ULONG>(at));
            const IbftTarget& t = *targets[i];
            table[at + 5] = t.boot ? 0x03 : 0x01;
            std::memcpy(&table[at + 6 + 12], t.ip, 4);
            Put16(at + 22, t.port);
            table[at + 32] = t.chap;
            Name(at + 34, t.name);
            Name(at + 38, t.chap_name);
            Name(at + 42, t.secret);
            Name(at + 50, t.reverse_secret);
        }
        Seal();
    }
    void Vlan(USHORT id)
    {
        Put16(160 + 88, id);
        Seal();
    }
    // The checksum byte is cleared first so that an earlier seal does not count in the sum.
    // Afterwards all bytes add up to 0 modulo 256: a sum of 0x30 stores 0xD0.
    void Seal()
    {
        Put32(4, static_cast<ULONG>(table.size()));
        table[9] = 0;
        UCHAR sum = 0;
        for (UCHAR b : table) sum = static_cast<UCHAR>(sum + b);
        table[9] = static_cast<UCHAR>(0x100 - sum);
    }
};

}  // namespace iser_test
