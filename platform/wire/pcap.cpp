// The pcap capture file: header, records and the size bound.
#include "g7/pcap.h"

#include <cerrno>
#include <cstring>

namespace g7 {

namespace {

// Stores the low byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
void PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutLe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr uint32_t kLinkTypeEthernet = 1;
constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;

std::string SystemReason(int error) { return std::strerror(error); }

}  // namespace

std::unique_ptr<PcapFile> PcapFile::Create(const std::string& path, uint64_t size_bound, std::string* why)
{
    auto fail = [&](int error) -> std::unique_ptr<PcapFile> {
        if (why != nullptr) *why = "cannot write " + path + ": " + SystemReason(error);
        return nullptr;
    };
    if (path.empty()) return fail(ENOENT);
    // Refused before fopen, whose "wb" mode would empty an existing file. It also means a PcapFile
    // starts with its size within its bound, which the subtraction in Write relies on.
    if (size_bound < kFileHeaderSize) return fail(EFBIG);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return fail(errno);
    uint8_t header[kFileHeaderSize];
    PutLe32(header, kMagicNanoseconds);
    PutLe16(header + 4, 2);  // version 2.4
    PutLe16(header + 6, 4);
    PutLe32(header + 8, 0);   // time zone: UTC
    PutLe32(header + 12, 0);  // timestamp accuracy
    PutLe32(header + 16, kSnapLength);
    PutLe32(header + 20, kLinkTypeEthernet);
    if (std::fwrite(header, 1, sizeof(header), file) != sizeof(header) || std::fflush(file) != 0) {
        // Saved first, because fclose may change errno.
        const int error = errno;
        std::fclose(file);
        return fail(error);
    }
    std::unique_ptr<PcapFile> pcap(new PcapFile(path, file, size_bound));
    pcap->size_ = kFileHeaderSize;
    return pcap;
}

PcapFile::PcapFile(std::string path, std::FILE* file, uint64_t bound)
    : path_(std::move(path)), bound_(bound), file_(file)
{
}

PcapFile::~PcapFile() { Close(); }

bool PcapFile::Write(uint64_t nanoseconds, const uint8_t* frame, size_t length)
{
    // A longer frame is cut to kSnapLength, while the record's last field still carries its full
    // length.
    const uint32_t captured = static_cast<uint32_t>(length < kSnapLength ? length : kSnapLength);
    uint8_t header[kRecordHeaderSize];
    // Whole seconds, then the remainder in nanoseconds to match the magic: 1,500,000,000 becomes 1
    // and 500,000,000.
    PutLe32(header, static_cast<uint32_t>(nanoseconds / kNanosecondsPerSecond));
    PutLe32(header + 4, static_cast<uint32_t>(nanoseconds % kNanosecondsPerSecond));
    PutLe32(header + 8, captured);
    PutLe32(header + 12, static_cast<uint32_t>(length));
    std::lock_guard<std::mutex> lk(mu_);
    // The first write error is final: a record may be half written, and anything appended after it
    // would be misread.
    if (file_ == nullptr || !error_.empty()) return false;
    const uint64_t size = size_.load(std::memory_order_relaxed);
    // Cannot wrap below zero, since size_ grows only by records that passed this check. A record
    // that would not fit is left out whole, and a shorter one may still be accepted later.
    if (sizeof(header) + captured > bound_ - size) {
        full_.store(true, std::memory_order_relaxed);
        return false;
    }
    // Flushed record by record: a run a bug check stops keeps what it carried.
    if (std::fwrite(header, 1, sizeof(header), file_) != sizeof(header) ||
        std::fwrite(frame, 1, captured, file_) != captured || std::fflush(file_) != 0) {
        error_ = SystemReason(errno);
        return false;
    }
    // Advanced only once the whole record is written and flushed; mu_ keeps other writers out
    // between the load and this store.
    size_.store(size + sizeof(header) + captured, std::memory_order_relaxed);
    records_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

std::string PcapFile::error() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return error_;
}

bool PcapFile::Close(std::string* why)
{
    std::lock_guard<std::mutex> lk(mu_);
    // A repeated Close, such as the destructor's, skips the fclose and reports the same result.
    if (file_ != nullptr) {
        // Closing can fail too, but an earlier write error is kept as the cause.
        if (std::fclose(file_) != 0 && error_.empty()) error_ = SystemReason(errno);
        file_ = nullptr;
    }
    if (!error_.empty() && why != nullptr) *why = "capture " + path_ + ": " + error_;
    return error_.empty();
}

}  // namespace g7
