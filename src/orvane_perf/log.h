#pragma once
// The process-wide log. Lines carry the local date and time ("2024/03/05 14:07:09 ")
// and no level. Before logging starts they go to standard error; while it runs to
// standard output, the run's log file and the in-memory copy; after it closes to
// standard output only.
//
// Any thread may log. One mutex serialises lines and the switching of sinks, so a
// line goes wholly to the old sinks or wholly to the new ones. StartLogging and
// CloseLogging are serialised by a second mutex taken before it; they block their
// caller for the mail-out of the closed run.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "orvane_error/error.h"

namespace orvane_perf {

// Writes one line to every current sink (adds the line feed when missing).
void LogLine(std::string_view message);

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// HOME + "/.qox/" + name, joined as plain text.
std::string GetBaseLogDir(std::string_view name);
// HOME/.qox/credentials.trv
std::string GetCredentialsFile();
// The folder a run's log goes to: HOME/.qox/Logs/X for a plain name X,
// HOME/.qox/Logs/.qox for "", HOME/.qox/a/Logs/b for "a/b".
std::string GetLogFolder(std::string_view logDir);

// Starts the run's log (closing and mailing a running one first). Failure: Code::StartLoggingFailed,
// the failure's text followed by "linux amd64". A log folder name that is absolute,
// has a ".." element or a control character is refused the same way.
orvane_error::Error StartLogging(std::string_view logName, std::string_view logDir);
// Mails the run's text, moves the output to standard output and closes the file.
void CloseLogging();
// Mails one log text; nullptr when the mail was accepted (or mail-out is off).
// Implemented in mail.cpp.
orvane_error::Error SendLogs(std::string_view logDir, std::string_view tag, std::string_view text);

// For tests and diagnostics: the memory copy of the running log ("" when logging
// does not run), and the path of the running log file ("" when none).
std::string CurrentLogCopy();
std::string CurrentLogFile();

}  // namespace orvane_perf
