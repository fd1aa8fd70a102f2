/*
 * Turns an errno value or error code into its message, first ASCII letter lowered to follow "open
 * /x: ".
 */
#include <system_error>

#include "platform/platform.h"

namespace platform {

std::string ErrorText(int err) { return ErrorText(std::error_code(err, std::generic_category())); }

std::string ErrorText(const std::error_code& ec) {
  std::string msg = ec.message();
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return msg;
}

}  // namespace platform
