// The target's RAM logical units.
#include "ram_lun.h"

#include <algorithm>
#include <cstring>

#include "g7_formats.h"

namespace isertgt {

// Keeps the target's logical units as zero-filled byte vectors in a map and answers SCSI commands
// against them. Execute decodes a CDB under the lock and returns a ScsiResult with data to send,
// sense, or the byte range a write covers. A write changes nothing there: the caller collects the
// data and calls Store afterwards, so the two steps take the lock separately. LUN numbers come in
// through DecodeLun and go out in REPORT LUNS through EncodeLun.
std::vector<uint8_t> FixedSense(uint8_t key, uint8_t asc, uint8_t ascq)
{
    std::vector<uint8_t> s(18, 0);
    s[0] = 0x70;
    s[2] = key;
    // Additional sense length counts the bytes after this one: 18 - 8 = 10.
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    return s;
}

// The top two bits pick the addressing method and the top 16 bits carry the number: 0x0005 there
// gives 5, and 0x412c gives 0x12c, which is 300. Other methods give all ones.
uint64_t DecodeLun(uint64_t field)
{
    const uint8_t method = uint8_t(field >> 62);
    if (method == 0) return (field >> 48) & 0xff;     // peripheral device addressing
    if (method == 1) return (field >> 48) & 0x3fff;   // flat space addressing
    return ~0ull;
}

uint64_t EncodeLun(uint64_t lun)
{
    // Round-trips with DecodeLun for 0 to 16383: 5 uses the peripheral form, 300 becomes 0x412c in
    // the top 16 bits.
    return lun < 256 ? lun << 48 : (0x4000ull | (lun & 0x3fff)) << 48;
}

void RamLuns::Add(uint64_t lun, uint64_t blocks, uint32_t block_size, bool read_only)
{
    std::lock_guard<std::mutex> g(lock_);
    // Adding a number that exists replaces the unit and zeroes its contents.
    units_[lun] = Unit{blocks, block_size, read_only, std::vector<uint8_t>(blocks * block_size, 0)};
}

bool RamLuns::Has(uint64_t lun) const
{
    std::lock_guard<std::mutex> g(lock_);
    return units_.count(lun) != 0;
}

void RamLuns::Store(uint64_t lun, uint64_t offset, const uint8_t* p, size_t n)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = units_.find(lun);
    // All or nothing: a range that runs past the end is dropped whole, without a report to the
    // caller.
    if (n == 0 || it == units_.end() || offset + n > it->second.bytes.size()) return;
    std::memcpy(it->second.bytes.data() + offset, p, n);
}

std::vector<uint8_t> RamLuns::Bytes(uint64_t lun, uint64_t offset, size_t n) const
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = units_.find(lun);
    // Has to come before the subtraction below, which would wrap for an offset past the end. A
    // range that starts inside is shortened: 100 bytes at offset 1000 of a 1024-byte unit gives
    // 24.
    if (it == units_.end() || offset >= it->second.bytes.size()) return {};
    n = std::min<size_t>(n, it->second.bytes.size() - offset);
    return std::vector<uint8_t>(it->second.bytes.begin() + long(offset), it->second.bytes.begin() + long(offset + n));
}

void RamLuns::Fill(uint64_t lun, uint64_t offset, const std::vector<uint8_t>& bytes)
{
    // Takes no lock here because Store does, and std::mutex cannot be locked twice by one thread.
    Store(lun, offset, bytes.data(), bytes.size());
}

ScsiResult RamLuns::Execute(uint64_t lun, const uint8_t* cdb, const std::vector<uint8_t>& serial)
{
    ScsiResult r;
    r.lun = lun;
    // Clears the data and the write length too, so a refused command cannot pass for a read or a
    // write.
    auto check = [&](uint8_t key, uint8_t asc, uint8_t ascq) {
        r.status = kStatusCheckCondition;
        r.sense = FixedSense(key, asc, ascq);
        r.data_in.clear();
        r.write_length = 0;
        return r;
    };
    std::lock_guard<std::mutex> g(lock_);
    const uint8_t op = cdb[0];
    // Answered before the unit is looked up, so it works on a LUN that does not exist.
    if (op == 0xa0) {  // REPORT LUNS
        const uint32_t alloc = G7GetBe32(cdb + 6);
        std::vector<uint8_t> d(8, 0);
        for (const auto& u : units_) {
            uint8_t e[8];
            G7PutBe64(e, EncodeLun(u.first));
            d.insert(d.end(), e, e + 8);
        }
        // Filled in before the cut below, so it tells the length of the full list: two units give
        // 16 even if the allocation length leaves room for the header alone.
        G7PutBe32(d.data(), uint32_t(d.size() - 8));
        d.resize(std::min<size_t>(d.size(), alloc));
        r.data_in = d;
        return r;
    }
    auto it = units_.find(lun);
    // A LUN without a unit still gets an answer, with qualifier 0x7f, so this has to stand before
    // the LOGICAL UNIT NOT SUPPORTED check.
    if (op == 0x12) {  // INQUIRY
        const bool evpd = (cdb[1] & 1) != 0;
        const uint16_t alloc = G7GetBe16(cdb + 3);
        std::vector<uint8_t> d;
        const uint8_t qualifier = it == units_.end() ? 0x7f : 0x00;
        if (!evpd) {
            if (cdb[2] != 0) return check(kSenseIllegalRequest, 0x24, 0);
            d.assign(36, 0);
            d[0] = qualifier;
            d[2] = 0x06;  // SPC-4
            d[3] = 0x02;
            d[4] = 31;
            std::memcpy(&d[8], "G7TEST  ", 8);
            std::memcpy(&d[16], "RAM DISK        ", 16);
            std::memcpy(&d[32], "0001", 4);
        } else if (cdb[2] == 0x00) {
            d = {qualifier, 0x00, 0x00, 3, 0x00, 0x80, 0x83};
        } else if (cdb[2] == 0x80) {
            d = {qualifier, 0x80, 0x00, uint8_t(serial.size())};
            d.insert(d.end(), serial.begin(), serial.end());
        } else if (cdb[2] == 0x83) {
            // One T10 vendor identifier descriptor naming the unit.
            std::vector<uint8_t> id = {'G', '7', 'T', 'E', 'S', 'T', ' ', ' '};
            id.insert(id.end(), serial.begin(), serial.end());
            d = {qualifier, 0x83, 0x00, uint8_t(4 + id.size()), 0x02, 0x01, 0x00, uint8_t(id.size())};
            d.insert(d.end(), id.begin(), id.end());
        } else {
            return check(kSenseIllegalRequest, 0x24, 0);
        }
        d.resize(std::min<size_t>(d.size(), alloc));
        r.data_in = d;
        return r;
    }
    if (it == units_.end()) return check(kSenseIllegalRequest, 0x25, 0);  // LOGICAL UNIT NOT SUPPORTED
    Unit& u = it->second;
    uint64_t lba = 0;
    uint32_t count = 0;
    bool write = false;
    switch (op) {
    case 0x00:  // TEST UNIT READY
    case 0x35:  // SYNCHRONIZE CACHE(10)
        return r;
    case 0x03: {  // REQUEST SENSE
        r.data_in = FixedSense(0, 0, 0);
        r.data_in.resize(std::min<size_t>(r.data_in.size(), cdb[4]));
        return r;
    }
    case 0x1a: {  // MODE SENSE(6): a header only (no pages)
        r.data_in = {3, 0, uint8_t(u.read_only ? 0x80 : 0), 0};
        r.data_in.resize(std::min<size_t>(r.data_in.size(), cdb[4]));
        return r;
    }
    case 0x25: {  // READ CAPACITY(10)
        r.data_in.assign(8, 0);
        // The field holds the last block's address, so 2048 blocks give 2047. All ones says the
        // unit is too large for this form.
        G7PutBe32(&r.data_in[0], u.blocks - 1 > 0xffffffffull ? 0xffffffff : uint32_t(u.blocks - 1));
        G7PutBe32(&r.data_in[4], u.block_size);
        return r;
    }
    case 0x9e: {  // SERVICE ACTION IN(16)
        if ((cdb[1] & 0x1f) != 0x10) return check(kSenseIllegalRequest, 0x24, 0);
        r.data_in.assign(32, 0);
        G7PutBe64(&r.data_in[0], u.blocks - 1);
        G7PutBe32(&r.data_in[8], u.block_size);
        r.data_in.resize(std::min<size_t>(r.data_in.size(), G7GetBe32(cdb + 10)));
        return r;
    }
    case 0x08:
    case 0x0a:
        lba = (uint32_t(cdb[1] & 0x1f) << 16) | G7GetBe16(cdb + 2);
        // In the 6-byte commands a length of 0 means 256 blocks; in the longer forms it means
        // none.
        count = cdb[4] == 0 ? 256 : cdb[4];
        write = op == 0x0a;
        break;
    case 0x28:
    case 0x2a:
        lba = G7GetBe32(cdb + 2);
        count = G7GetBe16(cdb + 7);
        write = op == 0x2a;
        break;
    case 0x88:
    case 0x8a:
        lba = G7GetBe64(cdb + 2);
        count = G7GetBe32(cdb + 10);
        write = op == 0x8a;
        break;
    default:
        return check(kSenseIllegalRequest, 0x20, 0);  // INVALID COMMAND OPERATION CODE
    }
    // Compares by subtraction because lba + count could wrap. With 100 blocks, LBA 98 and count 3
    // fail, since 3 > 2; LBA 100 with count 0 passes.
    if (lba > u.blocks || count > u.blocks - lba) return check(kSenseIllegalRequest, 0x21, 0);  // LBA OUT OF RANGE
    if (write && u.read_only) return check(kSenseDataProtect, 0x27, 0);  // WRITE PROTECTED
    const uint64_t offset = lba * u.block_size;
    const uint64_t length = uint64_t(count) * u.block_size;
    if (write) {
        r.write_offset = offset;
        r.write_length = uint32_t(length);
    } else {
        r.data_in.assign(u.bytes.begin() + long(offset), u.bytes.begin() + long(offset + length));
    }
    return r;
}

}  // namespace isertgt
