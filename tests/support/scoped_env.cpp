/*
 * Records how each variable stood before its first change and, on destruction, puts those states
 * back in reverse order through the platform functions.
 */
#include "support/scoped_env.h"

#include "platform/platform.h"

namespace testsupport {

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      platform::Setenv(it->first, *it->second);
    } else {
      platform::Unsetenv(it->first);
    }
  }
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  platform::Setenv(name, value);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  platform::Unsetenv(name);
}

void ScopedEnv::save(std::initializer_list<std::string> names) {
  for (const auto& name : names) remember(name);
}

void ScopedEnv::remember(const std::string& name) {
  for (const auto& [n, old] : saved_) {
    // A later change of the same variable must not be recorded, or the destructor would bring back
    // a value set by the test.
    if (n == name) return;
  }
  saved_.emplace_back(name,
                      platform::IsEnvSet(name) ? std::optional<std::string>(platform::Getenv(name)) : std::nullopt);
}

}  // namespace testsupport
