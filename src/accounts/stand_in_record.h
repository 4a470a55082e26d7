// The record a login is checked against when its name has no account (or the
// account's record cannot be checked at all): a record of this server's own
// settings, so that the login costs the same hash as a wrong password for a
// real account and its time does not tell which names exist. No password is
// known to match it, and a login checked against it fails even if one did.

#ifndef STROV_ACCOUNTS_STAND_IN_RECORD_H_
#define STROV_ACCOUNTS_STAND_IN_RECORD_H_

#include <string>

namespace strov {

// An Argon2id PHC string with the settings of password_settings.h, a fixed
// salt and a tag of zero bytes, the same length as every record the server
// makes. Made once; safe to read from any thread.
const std::string& stand_in_record();

}  // namespace strov

#endif  // STROV_ACCOUNTS_STAND_IN_RECORD_H_
