// Text that comes from a file or a path (a script's words, file names) as a
// message shows it, so that a terminal only ever prints it.
#pragma once

#include <string>

// `text` with its control characters (C0, DEL and the C1 range) and every
// byte that is not part of valid UTF-8 escaped: \t, \n, \r, \v, \f, \a, \b,
// \e, else \xNN; printable UTF-8 is kept. Cut once 200 bytes are shown,
// with the length of the whole after it.
std::string host_shown(const std::string& text);
