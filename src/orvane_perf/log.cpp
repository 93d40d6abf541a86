#include "orvane_perf/log.h"

#include "orvane_common/no_sigpipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

using orvane_error::Code;

namespace orvane_perf {
namespace {

// Glued to every StartLogging failure text, without a separator.
constexpr std::string_view kPlatformSuffix = "linux amd64";
constexpr std::string_view kPlatformFileTag = "linux-amd64";
constexpr std::string_view kMailTag = "default";
// Only the owner may read the log: it holds whatever the library logs.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// The memory sink: everything written while logging runs, without a bound.
struct infoWriter {
  std::string mStore;
  size_t Write(std::string_view b) {
    mStore.append(b);
    return b.size();
  }
};

enum class Output { kStandardError, kRunning, kStandardOutput };

// Sinks of the logger. Guarded by `lineMutex`; a line is written whole under it.
struct Sinks {
  Output output = Output::kStandardError;
  int fileFd = -1;                  // borrowed from Run while running
  infoWriter* memory = nullptr;     // borrowed from Run while running
};

// One run of logging. Touched only by StartLogging and CloseLogging under
// `lifecycleMutex`; the sinks borrow its file and memory copy.
struct Run {
  bool running = false;
  int fileFd = -1;
  std::string filePath;
  std::unique_ptr<infoWriter> memory;
  std::string logDirName = "default";
};

// Lock order: lifecycleMutex before lineMutex.
struct LoggerState {
  std::mutex lifecycleMutex;
  Run run;
  std::mutex lineMutex;
  Sinks sinks;
};

// Never destroyed: threads may still log while static objects are torn down.
LoggerState& State() {
  static LoggerState* state = new LoggerState;
  return *state;
}

std::string Home() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string ErrnoText(int err) { return std::strerror(err); }

// Path rules on '/' separators: lexical cleaning, parent and last element, where
// trailing separators are dropped before the last element is taken, and the parent
// of a path ending in a separator is the path less that separator.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string ParentPath(std::string_view p) {
  size_t i = p.rfind('/');
  return CleanPath(i == std::string_view::npos ? std::string_view{} : p.substr(0, i + 1));
}

std::string LastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

// The log folder name comes from the host's setup request: keep it under ~/.qox
// and free of anything that could break a mail header.
bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool HasDotDotElement(std::string_view s) {
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    if (s.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

std::string CheckNames(std::string_view logName, std::string_view logDir) {
  if (!logDir.empty() && logDir.front() == '/') return "log folder name must be relative";
  if (HasDotDotElement(logDir)) return "log folder name must not contain \"..\"";
  if (HasControl(logDir)) return "log folder name must not contain control characters";
  if (logName.empty() || logName.find('/') != std::string_view::npos || logName == "." || logName == ".." ||
      HasControl(logName))
    return "log name must be a plain file name";
  return {};
}

// mkdir -p with owner-only folders; existing folders keep their mode.
std::string MakeFolders(const std::string& folder) {
  std::string prefix;
  size_t i = 0;
  while (i < folder.size()) {
    size_t j = folder.find('/', i + 1);
    if (j == std::string::npos) j = folder.size();
    prefix = folder.substr(0, j);
    i = j;
    if (prefix == "/") continue;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return "mkdir " + prefix + ": " + ErrnoText(ENOTDIR);
      continue;
    }
    if (::mkdir(prefix.c_str(), kFolderMode) != 0) {
      int err = errno;
      // Someone else may have made it meanwhile.
      if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return "mkdir " + prefix + ": " + ErrnoText(err);
    }
  }
  return {};
}

std::string LogFileName(std::string_view logName, const std::tm& t) {
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%02d-%02d-%04d-%02d-%02d-%02d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900,
                t.tm_hour, t.tm_min, t.tm_sec);
  return std::string(logName) + "-_" + std::string(kPlatformFileTag) + "_" + stamp;
}

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

// A sink that fails keeps the line from the sinks after it.
bool WriteStdio(std::FILE* f, std::string_view line) {
  // Standard output may be a pipe whose reader has gone.
  const orvane_common::SigpipeGuard noSigpipe;
  if (std::fwrite(line.data(), 1, line.size(), f) != line.size()) return false;
  return std::fflush(f) == 0;
}

bool WriteFd(int fd, std::string_view line) {
  const orvane_common::SigpipeGuard noSigpipe;
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void SetOutput(LoggerState& s, Output output, int fd, infoWriter* memory) {
  std::lock_guard lock(s.lineMutex);
  s.sinks = Sinks{output, fd, memory};
}

// CloseLogging's body; the caller holds lifecycleMutex.
void CloseLocked(LoggerState& s) {
  Run& run = s.run;
  if (!run.running) {
    SetOutput(s, Output::kStandardOutput, -1, nullptr);
    return;
  }
  std::string text;
  {
    std::lock_guard lock(s.lineMutex);
    text = run.memory->mStore;
  }
  // A failed mail-out is reported nowhere; the copy goes with the run.
  (void)SendLogs(run.logDirName, kMailTag, text);

  // No line may reach the file once it is closed.
  SetOutput(s, Output::kStandardOutput, -1, nullptr);
  std::string closeError;
  if (::close(run.fileFd) != 0) closeError = "close " + run.filePath + ": " + ErrnoText(errno);
  run.running = false;
  run.fileFd = -1;
  run.filePath.clear();
  run.memory.reset();
  if (!closeError.empty()) LogLine(closeError);
}

orvane_error::Error StartFailure(const std::string& text) {
  return orvane_error::WrapCustom(Code::StartLoggingFailed, text + std::string(kPlatformSuffix));
}

}  // namespace

void LogLine(std::string_view message) {
  std::tm t = LocalNow();
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  std::string line;
  line.reserve(std::strlen(stamp) + message.size() + 1);
  line += stamp;
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';

  LoggerState& s = State();
  std::lock_guard lock(s.lineMutex);
  switch (s.sinks.output) {
    case Output::kStandardError:
      WriteStdio(stderr, line);
      break;
    case Output::kStandardOutput:
      WriteStdio(stdout, line);
      break;
    case Output::kRunning:
      if (!WriteStdio(stdout, line)) break;
      if (!WriteFd(s.sinks.fileFd, line)) break;
      s.sinks.memory->Write(line);
      break;
  }
}

std::string GetBaseLogDir(std::string_view name) { return Home() + "/.qox/" + std::string(name); }

std::string GetCredentialsFile() {
  std::string folder = ParentPath(GetBaseLogDir("robot"));
  return CleanPath(folder + "/credentials.trv");
}

std::string GetLogFolder(std::string_view logDir) {
  const std::string base = GetBaseLogDir(logDir);
  return CleanPath(ParentPath(base) + "/Logs/" + LastElement(base));
}

orvane_error::Error StartLogging(std::string_view logName, std::string_view logDir) {
  LoggerState& s = State();
  std::lock_guard lifecycle(s.lifecycleMutex);
  if (s.run.running) CloseLocked(s);

  if (std::string refused = CheckNames(logName, logDir); !refused.empty()) return StartFailure(refused);
  const std::string folder = GetLogFolder(logDir);
  if (std::string failed = MakeFolders(folder); !failed.empty()) return StartFailure(failed);

  const std::string path = folder + "/" + LogFileName(logName, LocalNow());
  // Goes to the sinks of the moment: never to the new file or memory copy.
  Log("Logging to {}", path);

  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return StartFailure("open " + path + ": " + ErrnoText(errno));

  s.run.running = true;
  s.run.fileFd = fd;
  s.run.filePath = path;
  s.run.memory = std::make_unique<infoWriter>();
  s.run.logDirName = std::string(logDir);
  SetOutput(s, Output::kRunning, fd, s.run.memory.get());
  return nullptr;
}

void CloseLogging() {
  LoggerState& s = State();
  std::lock_guard lifecycle(s.lifecycleMutex);
  CloseLocked(s);
}

std::string CurrentLogCopy() {
  LoggerState& s = State();
  std::lock_guard lock(s.lineMutex);
  return s.sinks.memory ? s.sinks.memory->mStore : std::string();
}

std::string CurrentLogFile() {
  LoggerState& s = State();
  std::lock_guard lifecycle(s.lifecycleMutex);
  return s.run.filePath;
}

}  // namespace orvane_perf
