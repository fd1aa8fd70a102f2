#include "ui/app.h"

namespace ui {

App::App(std::string v, std::string p) : version(std::move(v)), platformType(std::move(p)) {}

void App::Run() {}

std::unique_ptr<App> NewApp(const std::string& version, const std::string& platformType) {
  return std::make_unique<App>(version, platformType);
}

}  // namespace ui
