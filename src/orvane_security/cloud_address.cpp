#include "orvane_security/cloud_address.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "orvane_perf/log.h"
#include "orvane_perf/timestamp.h"
#include "orvane_settings/settings.h"

namespace orvane_security {
namespace {

using orvane_perf::Log;

// The override file is honoured only in this window of local dates: January to
// November 2022.
constexpr int kOverrideYear = 2022;
constexpr int kOverrideLastMonth = 10;  // struct tm months count from 0: November

// The one override address accepted so far; empty when none. Written at most a
// few times, read at every dial.
std::mutex gSchemeMutex;
std::string gPlainAddress;

bool InOverrideWindow() {
  const std::time_t now = static_cast<std::time_t>(orvane_perf::GetTimestamp() / 1000000000);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return false;
  return local.tm_year + 1900 == kOverrideYear && local.tm_mon <= kOverrideLastMonth;
}

std::string OverridePath() {
  // Joined and cleaned: doubled or trailing separators fold.
  std::string path = std::filesystem::path(orvane_perf::GetBaseLogDir("robot") + "/cloud_ip").lexically_normal();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string DefaultCloudAddress() {
  orvane_settings::Settings settings;
  if (orvane_error::Error err = orvane_settings::Load(settings); orvane_error::IsFailure(err)) {
    Log("Could not read settings, using the built-in cloud address: {}", err->description());
    return orvane_settings::Settings{}.cloudAddress;
  }
  return settings.cloudAddress;
}

// An address is a few bytes; anything longer is not one and is not read whole.
constexpr size_t kMaxOverrideBytes = 4096;

bool ReadWhole(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  char buf[kMaxOverrideBytes];
  size_t total = 0;
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf + total, sizeof buf - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    if (total == sizeof buf) break;
  }
  ::close(fd);
  if (ok) out.assign(buf, total);
  return ok;
}

}  // namespace

bool IsIPV4(std::string_view text) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    ++parts;
    // A decimal integer with an optional sign, 0..255.
    std::string_view digits = part;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
    if (negative) value = -value;
    if (value < 0 || value > 255) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts >= 4;
}

std::string GetTarvenoxIP() {
  const std::string path = OverridePath();
  struct stat st {};
  const bool missing = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  const bool inWindow = InOverrideWindow();
  if (missing) {
    if (inWindow) Log("cloud IP file not found. Using default cloud IP");
    return DefaultCloudAddress();
  }
  if (!inWindow) return DefaultCloudAddress();

  std::string content;
  if (!ReadWhole(path, content)) {
    Log("Could not read cloud IP");
    return DefaultCloudAddress();
  }
  if (!content.empty() && content.back() == '\n') content.pop_back();
  if (!IsIPV4(content)) {
    Log("Cloud IP is not a valid IPv4 address");
    return DefaultCloudAddress();
  }
  Log("Connecting to cloud system at {}", content);
  std::lock_guard lock(gSchemeMutex);
  gPlainAddress = content;
  return content;
}

uint16_t CloudPort() {
  orvane_settings::Settings settings;
  if (orvane_error::IsFailure(orvane_settings::Load(settings))) return orvane_settings::Settings{}.cloudPort;
  return settings.cloudPort;
}

std::string CloudScheme(std::string_view host) {
  {
    std::lock_guard lock(gSchemeMutex);
    if (gPlainAddress.empty() || host != gPlainAddress) return "wss";
  }
  // The configured cloud is never dialled in the clear, even when an override
  // once named the same address.
  return host == DefaultCloudAddress() ? "wss" : "ws";
}

void ResetCloudSchemeForTesting() {
  std::lock_guard lock(gSchemeMutex);
  gPlainAddress.clear();
}

}  // namespace orvane_security
