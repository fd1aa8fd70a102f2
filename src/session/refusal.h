// Which failed logins are final. Only an explicit refusal of the account or
// the password ends an unattended run: trying the same password again
// would only get the account locked. Everything else (a proxy's 502 page,
// an empty answer, a challenge that expired, an unreachable server, a tool
// that timed out) may pass, and is tried again after a pause.
#pragma once

#include <string>

namespace session {

// code and message as the auth module reports them with OnError.
bool IsCredentialRefusal(int code, const std::string& message);

}  // namespace session
