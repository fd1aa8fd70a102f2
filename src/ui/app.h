// Placeholder of the window application until the window lands.
#pragma once

#include <memory>
#include <string>

namespace ui {

class App {
 public:
  App(std::string version, std::string platformType);
  void Run();

 private:
  std::string version;
  std::string platformType;
};

std::unique_ptr<App> NewApp(const std::string& version, const std::string& platformType);

}  // namespace ui
