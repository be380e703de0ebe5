// Text from the server, the cloud or a downloaded archive, made safe to write to a terminal.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::cli {

// `text` with every control character shown as an escape, so that no byte of it can move the
// cursor, clear the screen, set a window title or write the clipboard: C0 but newline and tab,
// and DEL, become "\x1b", "\x7f"; C1 (code points U+0080..U+009F of valid UTF-8) becomes
// "\u009b"; each byte that is not part of valid UTF-8 becomes "\xNN". Everything else stays
// as it is (backslashes too), so the result of an escaped text is the same text.
std::string printable(std::string_view text);

}  // namespace ostrel::cli
