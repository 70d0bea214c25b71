// Text from outside the program (arguments, environment) made safe to
// write to a terminal in a message.
#pragma once
#include <string>
#include <string_view>

// The bytes of s with every control (below 0x20, 0x7F, and the C1
// controls U+0080 to U+009F) and every byte that is not part of valid
// UTF-8 written as \xHH; the rest as it stands.
std::string printable(std::string_view s);
