// The server's own standard-error lines (not the service logger): a local "YYYY/MM/DD HH:MM:SS "
// prefix, one write(2) per line. And the http-date form with the cached Date header text.
#pragma once

#include <time.h>

#include <span>
#include <string>
#include <string_view>

namespace http {

// How grave a line is, for a sink that keeps the two apart, as the journal's priorities do.
enum class DiagGravity { kWarning, kError };

// Takes each whole line, prefix and final line feed included, in place of standard error. Set it
// once, before the server starts; without one the lines go to standard error.
using DiagSink = void (*)(std::string_view line, DiagGravity gravity);
void SetDiagSink(DiagSink sink);

// Writes prefix + text + "\n" to standard error in one write, or hands it to the sink.
void DiagLine(std::string_view text, DiagGravity gravity = DiagGravity::kWarning);

// Writes "http: failure <where>: <what>" followed by the stack of the calling thread, as one line
// of DiagLine at error gravity.
void DiagFailure(std::string_view where, std::string_view what);

// t in the http-date form with zone as its last word, "Sun, 06 Nov 1994 08:49:37 GMT", written
// to out.
inline constexpr std::size_t kDateRoom = 64;
std::string_view PutDate(std::span<char, kDateRoom> out, const tm& t, const char* zone);

// The current time in the http-date form, made at most once per second on each thread.
std::string_view DateText();

}  // namespace http
