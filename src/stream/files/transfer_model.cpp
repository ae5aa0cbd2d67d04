/*
 * Produces transfer ids that mark which side made them, tells whether an id belongs to this end,
 * and turns transfer states, refusal reasons, byte counts and bit rates into display text.
 * NextTransferId is the only function here with an effect beyond its result: it advances the
 * caller's counter, so each side must keep one counter and pass it to every call.
 */
#include "stream/files/transfer_model.h"

#include <cstdio>

namespace kx::stream {

namespace {

constexpr uint32_t kIdBits = 0x7FFFFFFFu;
constexpr uint32_t kHostBit = 0x80000000u;
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1073741824;

}  // namespace

uint32_t NextTransferId(uint32_t& counter, Role role) {
  // Only the low 31 bits of the counter become the id, so the counter values 0 and 0x80000000 both
  // give id 0 and are skipped the same way.
  uint32_t id = counter & kIdBits;
  counter += 1;
  // Example: counter 0 gives id 0, which is skipped, so the id is 1 and the counter ends at 2.
  if (id == 0) {
    // 0 marks "no transfer" on the wire side of things: skip it.
    id = counter & kIdBits;
    counter += 1;
  }
  // Host ids get bit 31 so both sides can number from 1 without clashing: host id 5 becomes
  // 0x80000005.
  return role == Role::Host ? (id | kHostBit) : id;
}

// Compares the side named by bit 31 with this end's role: for a viewer, 0x80000005 is not its own
// while 5 is.
bool IsOwnTransferId(uint32_t id, Role role) { return (role == Role::Host) == ((id & kHostBit) != 0); }

const char* TransferStateName(TransferState state) {
  switch (state) {
    case TransferState::Queued: return "queued";
    case TransferState::Offered: return "offered";
    case TransferState::Active: return "active";
    case TransferState::Finishing: return "finishing";
    case TransferState::Done: return "done";
    case TransferState::Failed: return "failed";
    case TransferState::Cancelled: return "cancelled";
  }
  return "?";
}

const char* TransferReasonText(TransferReason reason) {
  switch (reason) {
    case TransferReason::NotAccepted: return "the other side does not accept files";
    case TransferReason::Busy: return "the other side is busy with other transfers";
    case TransferReason::TooLarge: return "the file is larger than the other side allows";
    case TransferReason::NameRefused: return "the other side refused the file name";
    case TransferReason::WriteFailed: return "the other side could not write the file";
    case TransferReason::Cancelled: return "cancelled by the other side";
    case TransferReason::SizeMismatch: return "size mismatch";
  }
  return "refused";
}

std::string FormatBytes(uint64_t n) {
  char buf[64];
  if (n < kKiB) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  } else if (n < kMiB) {
    // Kilobytes are cut by integer division, so 2047 bytes shows as "1 KB", while megabytes and
    // gigabytes are rounded by printf: 1572864 shows as "1.5 MB".
    std::snprintf(buf, sizeof buf, "%llu KB", static_cast<unsigned long long>(n / kKiB));
  } else if (n < kGiB) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / kMiB);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(n) / kGiB);
  }
  return buf;
}

std::string FormatRate(double bitsPerSecond) {
  const double bytes = bitsPerSecond / 8;
  char buf[64];
  // Below one MiB per second the rate shows whole kilobytes, rounded: 800000 bits/s is 100000
  // bytes/s, shown as "98 KB/s".
  if (bytes < kMiB) {
    std::snprintf(buf, sizeof buf, "%.0f KB/s", bytes / kKiB);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB/s", bytes / kMiB);
  }
  return buf;
}

}  // namespace kx::stream
