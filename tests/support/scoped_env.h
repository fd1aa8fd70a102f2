// Environment variables changed for the life of the object: each one gets its
// old value back, or is removed again when it was not set before.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets one variable at once.
  ScopedEnv(const std::string& name, const std::string& value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  // Only remembers the variables as they are now, for a test that changes
  // them by other means (the functions under test, say).
  void save(std::initializer_list<std::string> names);

 private:
  void remember(const std::string& name);
  // The state before the first change of each variable, in that order.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
