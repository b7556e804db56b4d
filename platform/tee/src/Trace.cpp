// trace_printf: the TAs' trace lines, on standard error, one write per line so lines of
// concurrent sessions do not interleave.
#include <trace.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Objects.h"
#include "Runtime.h"

namespace {

// Read on every call, so the threshold follows the environment; unset or empty means TRACE_INFO,
// and text atoi cannot parse gives 0, which hides every message with a positive level.
int wantedLevel() {
    const char* text = std::getenv("TEE_HOST_TRACE_LEVEL");
    return text && *text ? std::atoi(text) : TRACE_INFO;
}

}  // namespace

extern "C" void trace_printf(const char* function, int line, int level, bool level_ok,
                             const char* fmt, ...) {
    if (!level_ok || level > wantedLevel()) return;
    static const char kLevels[] = "?EIDF";
    char message[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(message, sizeof message, fmt, args);
    va_end(args);

    std::string text;
    // Levels outside TRACE_ERROR..TRACE_FLOW are tagged with the question mark; the message was
    // already cut to 511 characters by vsnprintf.
    text += kLevels[level >= TRACE_ERROR && level <= TRACE_FLOW ? level : 0];
    text += "/TA ";
    text += teehost::current().name();
    text += " ";
    text += function ? function : "?";
    text += ":" + std::to_string(line) + " " + message;
    if (text.back() != '\n') text += '\n';
    const ssize_t written = ::write(2, text.data(), text.size());
    (void)written;
}
