// Text from the data directory (account names from users.json, file names
// in worlds/) as the admin command prints it. Anything could be in a
// hand-edited or planted file, and a terminal acts on the control sequences
// it is sent: every name goes out in plain printable ASCII only.

#ifndef STROV_ADMIN_SHOWN_TEXT_H_
#define STROV_ADMIN_SHOWN_TEXT_H_

#include <string>
#include <string_view>

namespace strov {

// `text` with every byte that is not printable ASCII (below 0x21, from 0x7F
// on: the space, controls, DEL and every byte of a non-ASCII character), the
// backslash and the double quote written as "\xNN" (two lower-case
// hexadecimal digits), so that one name stays one word and the output can be
// read back exactly. A name signup can make is shown as it is.
std::string shown_name(std::string_view text);

// Appends `text` as a JSON string that holds printable ASCII only: '"' and
// '\' escaped with a backslash, \b \t \n \f \r as such, other controls and
// DEL as \u00xx, and every other non-ASCII character as \uxxxx (a surrogate
// pair above U+FFFF); a JSON reader gets `text` back. A byte that is not
// part of well-formed UTF-8 (which users.json cannot hold) becomes \ufffd.
void append_ascii_json_string(std::string& out, std::string_view text);

}  // namespace strov

#endif  // STROV_ADMIN_SHOWN_TEXT_H_
