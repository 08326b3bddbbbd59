// RAM logical units and the SCSI commands the target runs on them (SPC/SBC subset:
// TEST UNIT READY, REQUEST SENSE, INQUIRY with the supported-pages, serial and
// identification pages, MODE SENSE(6), READ CAPACITY(10/16), READ/WRITE(6/10/16),
// SYNCHRONIZE CACHE, REPORT LUNS). Anything else ends in CHECK CONDITION with fixed-format
// sense, as a real target answers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace isertgt {

struct ScsiResult {
    uint8_t status = 0;                // SAM status: 0 GOOD, 2 CHECK CONDITION
    std::vector<uint8_t> sense;        // fixed format, when status is CHECK CONDITION
    std::vector<uint8_t> data_in;      // what goes to the initiator (READ, INQUIRY, ...)
    uint64_t write_offset = 0;         // byte offset in the LUN of a write
    uint32_t write_length = 0;         // bytes the command writes (0: not a write)
    uint64_t lun = 0;
};

constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;
constexpr uint8_t kSenseIllegalRequest = 0x05;
constexpr uint8_t kSenseDataProtect = 0x07;

std::vector<uint8_t> FixedSense(uint8_t key, uint8_t asc, uint8_t ascq);

// The units of one target; guarded, since tests read and fill them from their thread
// while the target's thread serves commands.
class RamLuns {
public:
    void Add(uint64_t lun, uint64_t blocks, uint32_t block_size = 512, bool read_only = false);
    bool Has(uint64_t lun) const;
    // Runs a CDB. A write is only checked here: the caller fetches its data and stores it
    // with Store once it has arrived.
    ScsiResult Execute(uint64_t lun, const uint8_t* cdb, const std::vector<uint8_t>& serial);
    void Store(uint64_t lun, uint64_t offset, const uint8_t* p, size_t n);
    std::vector<uint8_t> Bytes(uint64_t lun, uint64_t offset, size_t n) const;
    void Fill(uint64_t lun, uint64_t offset, const std::vector<uint8_t>& bytes);

private:
    struct Unit {
        uint64_t blocks;
        uint32_t block_size;
        bool read_only;
        std::vector<uint8_t> bytes;
    };
    mutable std::mutex lock_;
    std::map<uint64_t, Unit> units_;
};

// LUN field of a BHS (SAM single-level: peripheral or flat addressing) to a number.
uint64_t DecodeLun(uint64_t field);
uint64_t EncodeLun(uint64_t lun);

}  // namespace isertgt
